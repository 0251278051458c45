// The event monitor's configuration: the contents of "qvevent.cfg" with its
// own lock, the corrections made at the end of a load and the completeness
// test. The lock is held from the begin hook to the end hook of a load or
// save, so no reader sees a half-loaded configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_xml_persistence.h"
#include "common/net/vl_event_component.h"
#include "common/net/vl_security_settings.h"
#include "common/runtime/vl_log_handle.h"

namespace vl::qv::event_monitor {

// Highest file format version a load accepts.
inline constexpr std::int32_t kMaxEventConfigVersion = 3;

// The engine's address and the workers' intervals as one consistent copy.
// Values when the configuration's lock cannot be taken: port 0, no TLS,
// time-out -1, intervals all ones (which the workers turn into their
// defaults).
struct EventEngineLink {
    VLStringWCHAR sHost;
    std::uint32_t nPort = 0;
    bool bSSL = false;
    std::int32_t nTimeout = -1;
    VLStringWCHAR sCAFile;
    std::uint32_t nHBInterval = 0xFFFFFFFFu;
    std::uint32_t nESInterval = 0xFFFFFFFFu;
};

class EventConfig : public CXMLObject, public CMTACritSecImpl {
public:
    EventConfig();
    EventConfig(const EventConfig&) = delete;
    EventConfig& operator=(const EventConfig&) = delete;
    ~EventConfig() override = default;

    // Load: takes the lock and resets. Save: takes the lock. 173 when the
    // lock cannot be taken, 14 (lock released) for another mode.
    VLResult OnBegin(std::int32_t mode) override;
    // Load: version check (106 above 3), interval and log corrections, known
    // folders for empty paths (106 when one cannot be determined). Releases
    // the lock.
    VLResult OnEnd(std::int32_t mode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

    // Reset values (not the file defaults); empties the error list, marks changed.
    void Reset();
    // Data folder, engine host and engine port set; the reasons go to the list.
    bool IsValid();
    std::vector<VLStringWCHAR> GetLoadErrors();

    // The instance whose default folders a load fills in (not in the file):
    // a named instance gets its own data and log folder below the defaults.
    bool SetInstanceName(const VLStringWCHAR& sName);

    VLStringWCHAR GetDataPath();
    VLStringWCHAR GetLogPath();
    bool SetDataPath(const VLStringWCHAR& sPath);
    bool SetLogPath(const VLStringWCHAR& sPath);
    // -1 when the lock cannot be taken.
    std::int32_t GetLogLevel();
    // 1 to 8 only.
    bool SetLogLevel(std::uint32_t nLevel);
    // 1 to 5 only.
    bool SetLogFileRolloverType(std::uint32_t nType);
    // ISO-8859-1; empty when the lock cannot be taken.
    void GetEngineHostAddress(std::string& sHost);
    // The CA file the engine's certificate must chain to; empty = system store.
    VLStringWCHAR GetEngineCAFile();
    std::uint32_t GetEPThreadPoolSize();
    bool GetEngineLink(EventEngineLink& xLink);
    bool GetEventMonitorFilter(EventMonitorFilter& xFilter);
    bool SetEventMonitorFilter(const EventMonitorFilter& xFilter, std::int64_t nTimeStamp);
    bool GetEventMonitorFilterTS(std::int64_t& nTimeStamp);
    bool IsChanged();
    void SetChanged(bool bChanged);

    // Config/Security: the message signature and the salt-derivation
    // constants, which the engine must be given the same. Empty values keep
    // the built-in ones. Applies them process-wide through the shared
    // vl::ApplySecuritySettings (one Warning for built-in values, never a
    // value); 14 (nothing changed) when a set value is refused.
    VLResult ApplySecuritySettings(VLLogHandle& xLog);

    // Elements of the file, in file order. Users of the values without an
    // accessor read them under the configuration's lock.
    std::int32_t m_nVersion = 0;
    // Event
    VLStringWCHAR m_sDataPath;
    std::uint32_t m_nEMInterval = 0;
    std::uint32_t m_nESInterval = 0;
    std::uint32_t m_nEPInterval = 0;
    std::uint32_t m_nEPThreadPoolSize = 50;
    std::uint32_t m_nWatchdogInterval = 0;
    std::uint32_t m_nWaitForDSReadyInterval = 0;
    std::uint32_t m_nWaitForDSReadyRetryLimit = 0;
    std::int32_t m_nHTTPXClientTimeout = 0;
    std::int64_t m_nEventMonitorFilterTS = 0;
    EventMonitorFilter m_xEventMonitorFilter;
    // Engine
    VLStringWCHAR m_sHostAddress;
    std::uint32_t m_nPort = 0;
    bool m_bSSL = false;
    std::uint32_t m_nHBInterval = 0;
    bool m_bPersistent = false;
    VLStringWCHAR m_sCAFile;
    // Logger
    VLStringWCHAR m_sLogPath;
    std::uint32_t m_nLogLevel = 0;
    std::uint32_t m_nLogRolloverType = 0;
    std::uint64_t m_nLogRetentionLimit = 0;
    std::uint32_t m_nLogRetentionCount = 0;
    // Security
    VLSecuritySettings m_xSecurity;

private:
    VLStringWCHAR GetText(const VLStringWCHAR& sMember);
    bool SetPath(VLStringWCHAR& sMember, const VLStringWCHAR& sPath);
    // Fills an empty path with the known folder; false (load refused) when
    // it cannot be determined.
    bool FillKnownFolder(VLStringWCHAR& sMember, std::uint32_t nKind, const char16_t* pszKindName);

    bool m_bChanged = false;
    std::vector<VLStringWCHAR> m_lstLoadErrors;
    VLStringWCHAR m_sInstanceName;
};

}  // namespace vl::qv::event_monitor
