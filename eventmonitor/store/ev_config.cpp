/*
 * Holds the event monitor's settings and maps them to a nested XML property tree for loading and
 * saving. A load or save goes through BuildPropertyMap for the rows, OnBegin to take the object's
 * lock, and OnEnd to release it. On a load, OnBegin first resets the members, and OnEnd then
 * checks the version, fills in missing values and folders, and collects messages in a shared error
 * list. The accessors take the same lock for each call and copy values in or out, so callers hold
 * no reference into the object. Setting the instance name has to come before a load, because the
 * default folders depend on it.
 */
#include "eventmonitor/store/ev_config.h"

#include "common/core/vl_format.h"
#include "common/fs/vl_fs_appdir.h"
#include "common/fs/vl_fs_path.h"

namespace vl::qv::event_monitor {

namespace {

using Row = CXMLPropertyMapEntry;

constexpr std::uint32_t kDefEMInterval = 30000;
constexpr std::uint32_t kDefESInterval = 60000;
constexpr std::uint32_t kDefEPInterval = 60000;
constexpr std::uint32_t kMaxLogLevel = 8;
// Replaces a level outside 1 to 8. It differs from the 4 given in the Level row, so a loaded 0 or
// 9 ends up as 5.
constexpr std::uint32_t kCorrectedLogLevel = 5;
constexpr std::uint32_t kMaxRolloverType = 5;
constexpr std::uint32_t kCorrectedRolloverType = 3;  // daily
constexpr std::uint32_t kCorrectedRetentionCount = 10;

}  // namespace

EventConfig::EventConfig() {
    Reset();
}

// Also runs inside a load while OnBegin's lock is held, so the lock must be one that its owning
// thread can take again. The instance name is left alone, which lets a name set beforehand survive
// the reset and still steer the default folders.
void EventConfig::Reset() {
    CMTALock xLock(this);
    m_nVersion = 0;
    m_sDataPath.clear();
    m_nEMInterval = kDefEMInterval;
    m_nESInterval = kDefESInterval;
    m_nEPInterval = kDefEPInterval;
    // EPThreadPoolSize keeps its value: it is only read after a load.
    m_nWatchdogInterval = 0;
    m_nWaitForDSReadyInterval = 0;
    m_nWaitForDSReadyRetryLimit = 0;
    m_nHTTPXClientTimeout = 0;
    m_nEventMonitorFilterTS = 0;
    m_xEventMonitorFilter.Reset();
    m_sHostAddress.clear();
    m_nPort = 0;
    m_bSSL = false;
    m_nHBInterval = 0;
    m_bPersistent = false;
    m_sCAFile.clear();
    m_sLogPath.clear();
    m_nLogLevel = 0;
    m_nLogRolloverType = 0;
    m_nLogRetentionLimit = 0;
    m_nLogRetentionCount = 0;
    m_xSecurity.Clear();
    m_lstLoadErrors.clear();
    m_bChanged = true;
}

// Each row ties a tag name to the address of a member, so the map must not be used after this
// object is gone. Section begin and end rows must balance: Event, Engine and Logger each close
// before the next one opens, all inside Config.
VLResult EventConfig::BuildPropertyMap(CXMLPropertyMap& map) {
    map.clear();
    map.push_back(Row::SectionBegin(u"Config"));
    map.push_back(Row::Int32(u"Version", &m_nVersion, 0));
    map.push_back(Row::SectionBegin(u"Event"));
    map.push_back(Row::WString(u"DataPath", &m_sDataPath));
    map.push_back(Row::UInt32(u"EMInterval", &m_nEMInterval, kDefEMInterval));
    map.push_back(Row::UInt32(u"ESInterval", &m_nESInterval, kDefESInterval));
    map.push_back(Row::UInt32(u"EPInterval", &m_nEPInterval, kDefEPInterval));
    map.push_back(Row::UInt32(u"EPThreadPoolSize", &m_nEPThreadPoolSize, 50));
    map.push_back(Row::UInt32(u"WatchdogInterval", &m_nWatchdogInterval, 5000));
    map.push_back(Row::UInt32(u"WaitForDSReadyInterval", &m_nWaitForDSReadyInterval, 5000));
    map.push_back(Row::UInt32(u"WaitForDSReadyRetryLimit", &m_nWaitForDSReadyRetryLimit, 24));
    map.push_back(Row::Int32(u"HTTPXClientTimeout", &m_nHTTPXClientTimeout, 60));
    map.push_back(Row::Time(u"EventMonitorFilterTS", &m_nEventMonitorFilterTS, 0));
    map.push_back(Row::Object(u"EventMonitorFilter", &m_xEventMonitorFilter));
    map.push_back(Row::SectionEnd());
    map.push_back(Row::SectionBegin(u"Engine"));
    map.push_back(Row::WString(u"HostAddress", &m_sHostAddress));
    map.push_back(Row::UInt32(u"Port", &m_nPort, 0));
    map.push_back(Row::Bool(u"SSL", &m_bSSL, true));
    map.push_back(Row::UInt32(u"HBInterval", &m_nHBInterval, 60000));
    map.push_back(Row::Bool(u"Persistent", &m_bPersistent, false));
    map.push_back(Row::WString(u"CAFile", &m_sCAFile));
    map.push_back(Row::SectionEnd());
    map.push_back(Row::SectionBegin(u"Logger"));
    map.push_back(Row::WString(u"Path", &m_sLogPath));
    map.push_back(Row::UInt32(u"Level", &m_nLogLevel, 4));
    map.push_back(Row::UInt32(u"RolloverType", &m_nLogRolloverType, 0));
    map.push_back(Row::UInt64(u"RetentionLimit", &m_nLogRetentionLimit, 0));
    map.push_back(Row::UInt32(u"RetentionCount", &m_nLogRetentionCount, kCorrectedRetentionCount));
    map.push_back(Row::SectionEnd());
    // Appended before the last SectionEnd, so the security rows fall inside Config.
    m_xSecurity.AppendRows(map);
    map.push_back(Row::SectionEnd());
    return VLR_SUCCESS;
}

// On success the lock stays held when this returns and is released only by OnEnd. Other threads
// thus cannot see or change half-loaded values, and a save writes one consistent state.
VLResult EventConfig::OnBegin(std::int32_t mode) {
    if (!Lock()) return VLR_SYNC_FAILURE;
    if (mode == XMLModeLoad) {
        Reset();
        return VLR_SUCCESS;
    }
    if (mode == XMLModeSave) return VLR_SUCCESS;
    // No end hook follows a failed begin: the lock must not stay taken.
    Unlock();
    return VLR_INVALID_PARAMETER;
}

// Every return path has to release the lock taken by OnBegin, including the early failures. The
// checks run under that lock and call setters that take it again on the same thread.
VLResult EventConfig::OnEnd(std::int32_t mode) {
    if (mode != XMLModeLoad) {
        Unlock();
        return mode == XMLModeSave ? VLR_SUCCESS : VLR_INVALID_PARAMETER;
    }
    m_lstLoadErrors.clear();
    VLStringWCHAR sText;
    if (m_nVersion > kMaxEventConfigVersion) {
        // Reset sets the member to 0, so the rejected number is copied first for the message.
        const std::int32_t nVersion = m_nVersion;
        // Reset first: it empties the list that is to carry the reason.
        Reset();
        m_lstLoadErrors.push_back(FormatWString(
            sText, u"Configuration file version # must be no higher than %u, but is %u.",
            static_cast<std::uint32_t>(kMaxEventConfigVersion), static_cast<std::uint32_t>(nVersion)));
        Unlock();
        return VLR_CONFIG_INVALID;
    }
    // A zero interval is replaced silently, without an entry in the error list, unlike the logger
    // values below.
    if (m_nEMInterval == 0) m_nEMInterval = kDefEMInterval;
    if (m_nEPInterval == 0) m_nEPInterval = kDefEPInterval;
    if (m_nESInterval == 0) m_nESInterval = kDefESInterval;

    // Folders are resolved in order, and a failure on the data path skips the log path. Either
    // failure ends the load.
    if (!FillKnownFolder(m_sDataPath, fs::file_known_path_common_data, u"file_known_path_common_data") ||
        !FillKnownFolder(m_sLogPath, fs::file_known_path_common_log, u"file_known_path_common_log")) {
        Unlock();
        return VLR_CONFIG_INVALID;
    }

    // The setter leaves the member untouched when it refuses a value, so the message can still
    // print what was loaded. With 9 loaded, the text shows 9 and the level then becomes 5. A bad
    // level does not fail the load.
    if (!SetLogLevel(m_nLogLevel)) {
        m_lstLoadErrors.push_back(
            FormatWString(sText,
                          u"The \"Level\" tag has a value [%u] that could not be validated by "
                          u"SetLogLevel().  The built-in default value will be used instead.",
                          m_nLogLevel));
        SetLogLevel(kCorrectedLogLevel);
    }
    // Types 1 to 5 pass. A loaded 0 is refused, reported and replaced by 3.
    if (!SetLogFileRolloverType(m_nLogRolloverType)) {
        m_lstLoadErrors.push_back(
            FormatWString(sText,
                          u"The \"RolloverType\" tag has a value [%u] that could not be validated by "
                          u"SetLogFileRolloverType().  "
                          u"The built-in default value will be used instead (Rollover every day.",
                          m_nLogRolloverType));
        SetLogFileRolloverType(kCorrectedRolloverType);
    }
    if (m_nLogRetentionCount == 0) {
        m_lstLoadErrors.push_back(
            FormatWString(sText,
                          u"The \"RetentionCount\" tag has a value [%u] that could not be validated by "
                          u"SetLogFileRolloverType().  "
                          u"The built-in default value will be used instead (Retention count of 10).",
                          m_nLogRetentionCount));
        m_nLogRetentionCount = kCorrectedRetentionCount;
    }
    m_bChanged = true;
    Unlock();
    return VLR_SUCCESS;
}

// Returns true at once if the file gave a path, so only an empty member gets the default folder.
// The caller must already hold the lock, since the member is read here without taking it.
bool EventConfig::FillKnownFolder(VLStringWCHAR& sMember, std::uint32_t nKind, const char16_t* pszKindName) {
    if (!sMember.empty()) return true;
    // A named instance keeps its queues, replica and logs apart from the others.
    VLStringWCHAR sFolder;
    const VLResult r = fs::GetApplicationDirSpec(u"Event", m_sInstanceName, nKind, false,
                                                 fs::kVendorFolderName, fs::kProductFolderName, sFolder);
    if (VLFailed(r)) {
        VLStringWCHAR sText;
        // Drops everything loaded so far and empties the error list, so it must come before the
        // message is added.
        Reset();
        m_lstLoadErrors.push_back(FormatWString(
            sText, u"Could not get KnownPathSpec for vl::fs::%ls, Result = %d.", pszKindName, r));
        return false;
    }
    return SetPath(sMember, sFolder);
}

// Rebuilds the same list that a load fills, so load messages must be fetched with GetLoadErrors
// before this call. Afterwards that list holds one entry for each missing item among data path,
// host address and port.
bool EventConfig::IsValid() {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_lstLoadErrors.clear();
    if (m_sDataPath.empty())
        m_lstLoadErrors.emplace_back(u"The 'DataPath' tag is missing or contains an invalid value.");
    if (m_sHostAddress.empty())
        m_lstLoadErrors.emplace_back(
            u"The 'Engine - HostAddress' tag is missing or contains an invalid value.");
    if (m_nPort == 0)
        m_lstLoadErrors.emplace_back(u"The 'Engine - Port' tag is missing or contains an invalid value.");
    return m_lstLoadErrors.empty();
}

std::vector<VLStringWCHAR> EventConfig::GetLoadErrors() {
    CMTALock xLock(this);
    if (!xLock) return {};
    return m_lstLoadErrors;
}

bool EventConfig::SetInstanceName(const VLStringWCHAR& sName) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_sInstanceName = sName;
    return true;
}

// The reference is only bound by the caller; the text itself is read and copied here under the
// lock.
VLStringWCHAR EventConfig::GetText(const VLStringWCHAR& sMember) {
    CMTALock xLock(this);
    if (!xLock) return {};
    return sMember;
}

bool EventConfig::SetPath(VLStringWCHAR& sMember, const VLStringWCHAR& sPath) {
    // "a//b" names "a/b" to the system, but the path parser takes a doubled
    // separator for the start of a server name and gives nothing: inside a
    // path it counts as one (a leading "//" is left to the parser).
    VLStringWCHAR sSingle = sPath;
    // The search starts at 1 to spare a leading pair, and resumes at the same position after each
    // erase so that longer runs collapse too: "a///b" becomes "a//b", then "a/b", while "//srv//x"
    // becomes "//srv/x".
    for (std::size_t n = sSingle.find(u"//", 1); n != VLStringWCHAR::npos; n = sSingle.find(u"//", n))
        sSingle.erase(n, 1);
    const VLStringWCHAR sConverted = fs::ConvertFSObjSpec(sSingle, false, false, false);
    CMTALock xLock(this);
    if (!xLock) return false;
    sMember = sConverted;
    m_bChanged = true;
    // An empty path is accepted and clears the member. A non-empty one that converts to nothing
    // also leaves the member empty, but returns false.
    return sPath.empty() || !sConverted.empty();
}

VLStringWCHAR EventConfig::GetDataPath() {
    return GetText(m_sDataPath);
}
VLStringWCHAR EventConfig::GetLogPath() {
    return GetText(m_sLogPath);
}
bool EventConfig::SetDataPath(const VLStringWCHAR& sPath) {
    return SetPath(m_sDataPath, sPath);
}
bool EventConfig::SetLogPath(const VLStringWCHAR& sPath) {
    return SetPath(m_sLogPath, sPath);
}
VLStringWCHAR EventConfig::GetEngineCAFile() {
    return GetText(m_sCAFile);
}

std::int32_t EventConfig::GetLogLevel() {
    CMTALock xLock(this);
    // Accepted levels start at 1 and a reset gives 0, so -1 can only mean that the lock was not
    // obtained.
    if (!xLock) return -1;
    return static_cast<std::int32_t>(m_nLogLevel);
}

bool EventConfig::SetLogLevel(std::uint32_t nLevel) {
    if (nLevel < 1 || nLevel > kMaxLogLevel) return false;
    CMTALock xLock(this);
    if (!xLock) return false;
    m_nLogLevel = nLevel;
    m_bChanged = true;
    return true;
}

bool EventConfig::SetLogFileRolloverType(std::uint32_t nType) {
    if (nType < 1 || nType > kMaxRolloverType) return false;
    CMTALock xLock(this);
    if (!xLock) return false;
    m_nLogRolloverType = nType;
    m_bChanged = true;
    return true;
}

void EventConfig::GetEngineHostAddress(std::string& sHost) {
    sHost.clear();
    CMTALock xLock(this);
    if (xLock) sHost = WStringToLatin1(m_sHostAddress);
}

std::uint32_t EventConfig::GetEPThreadPoolSize() {
    CMTALock xLock(this);
    return xLock ? m_nEPThreadPoolSize : 0;
}

// Copies all the connection values under one lock, so host, port and SSL flag belong to the same
// configuration. If the lock fails, the caller gets a default-constructed link and false.
bool EventConfig::GetEngineLink(EventEngineLink& xLink) {
    xLink = EventEngineLink();
    CMTALock xLock(this);
    if (!xLock) return false;
    xLink.sHost = m_sHostAddress;
    xLink.nPort = m_nPort;
    xLink.bSSL = m_bSSL;
    xLink.nTimeout = m_nHTTPXClientTimeout;
    xLink.sCAFile = m_sCAFile;
    xLink.nHBInterval = m_nHBInterval;
    xLink.nESInterval = m_nESInterval;
    return true;
}

bool EventConfig::GetEventMonitorFilter(EventMonitorFilter& xFilter) {
    xFilter.Reset();
    CMTALock xLock(this);
    if (!xLock) return false;
    xFilter = m_xEventMonitorFilter;
    return true;
}

// Filter and time stamp change under one lock, so a save, which holds that lock throughout, cannot
// write a new filter with an old stamp.
bool EventConfig::SetEventMonitorFilter(const EventMonitorFilter& xFilter, std::int64_t nTimeStamp) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_xEventMonitorFilter = xFilter;
    m_nEventMonitorFilterTS = nTimeStamp;
    m_bChanged = true;
    return true;
}

bool EventConfig::GetEventMonitorFilterTS(std::int64_t& nTimeStamp) {
    nTimeStamp = 0;
    CMTALock xLock(this);
    if (!xLock) return false;
    nTimeStamp = m_nEventMonitorFilterTS;
    return true;
}

bool EventConfig::IsChanged() {
    CMTALock xLock(this);
    return xLock && m_bChanged;
}

// A load leaves the flag set, as do the setters for paths, logging and filter, so the caller
// clears it here once the state has been dealt with.
void EventConfig::SetChanged(bool bChanged) {
    CMTALock xLock(this);
    if (xLock) m_bChanged = bChanged;
}

VLResult EventConfig::ApplySecuritySettings(VLLogHandle& xLog) {
    VLSecuritySettings xSettings;
    {
        CMTALock xLock(this);
        if (!xLock) return VLR_SYNC_FAILURE;
        // Works on a copy so that the lock is released before the settings are applied.
        xSettings = m_xSecurity;
    }
    // The vl:: prefix is needed: inside this class the bare name finds the member function, which
    // hides the free one.
    return vl::ApplySecuritySettings(xSettings, xLog);
}

}  // namespace vl::qv::event_monitor
