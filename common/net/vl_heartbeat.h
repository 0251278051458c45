// The heartbeat request: the "RECORD" a component posts to the engine at
// every heartbeat interval, with who and where it is, what it asks for and
// its embedded component status. The operation, platform and component
// codes travel through transfer fields so that only valid values reach the
// record: a load keeps the raw numbers in the transfer fields and takes over
// those in range; the request is then checked as a whole (45 when invalid).
//
// No lock: built, sent or parsed by one thread.
#pragma once

#include <cstdint>

#include "common/core/vl_comparable.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"
#include "common/net/vl_component_status.h"

namespace vl {

inline constexpr std::uint32_t HeartBeatOperation = 1;  // the only valid operation
inline constexpr std::uint32_t kMaxHeartBeatOperation = 5;
inline constexpr std::uint32_t kMaxServerPlatform = 5;
// "VERSION": 1 legacy sender, 2 current (written when left 0), 3 accepted.
inline constexpr std::int32_t HeartBeatVersionLegacy = 1;
inline constexpr std::int32_t HeartBeatVersionCurrent = 2;
inline constexpr std::int32_t kMaxHeartBeatVersion = 3;

class VLHeartBeatRequest : public CXMLObject, public CComparable<VLHeartBeatRequest> {
public:
    VLHeartBeatRequest();
    ~VLHeartBeatRequest() override;
    VLHeartBeatRequest(const VLHeartBeatRequest&) = default;
    VLHeartBeatRequest& operator=(const VLHeartBeatRequest&) = default;

    // Save: copies operation, platform and component into the transfer
    // fields and writes version 2 when it was left 0.
    VLResult OnBegin(std::int32_t mode) override;
    // Load: upper-cases the GUID, takes the codes over (0 when out of range)
    // and checks the request; 45 when it is invalid (fields stay as loaded).
    VLResult OnEnd(std::int32_t mode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

    // Host addresses compared case-insensitively; nothing else takes part.
    std::int32_t Compare(const VLHeartBeatRequest& other) const override;

    void Reset();

    VLStringWCHAR GetHostAddr() const { return m_sHostAddr; }
    VLStringWCHAR GetServer() const { return m_sServer; }
    VLStringWCHAR GetServerVersion() const { return m_sServerVersion; }
    VLStringWCHAR GetServerOSVersion() const { return m_sServerOSVersion; }
    VLStringWCHAR GetTargetServer() const { return m_sTargetServer; }
    VLStringWCHAR GetGUID() const { return m_sGUID; }

    void SetHostAddr(const VLStringWCHAR& s) { m_sHostAddr = s; }
    void SetServer(const VLStringWCHAR& s) { m_sServer = s; }
    void SetServerVersion(const VLStringWCHAR& s) { m_sServerVersion = s; }
    void SetServerOSVersion(const VLStringWCHAR& s) { m_sServerOSVersion = s; }
    void SetTargetServer(const VLStringWCHAR& s) { m_sTargetServer = s; }
    void SetGUID(const VLStringWCHAR& s) { m_sGUID = s; }

    ComponentType GetComponent() const { return m_eComponent; }
    void SetComponent(ComponentType c) { m_eComponent = c; }
    std::int32_t GetVersion() const { return m_nVersion; }
    void SetVersion(std::int32_t v) { m_nVersion = v; }
    std::uint32_t GetOperation() const { return m_nOperation; }
    void SetOperation(std::uint32_t op) { m_nOperation = op; }
    std::uint32_t GetServerPlatform() const { return m_nServerPlatform; }
    void SetServerPlatform(std::uint32_t p) { m_nServerPlatform = p; }
    std::int32_t GetStatus() const { return m_nStatus; }
    void SetStatus(std::int32_t s) { m_nStatus = s; }
    std::uint64_t GetServerStatus() const { return m_nServerStatus; }
    void SetServerStatus(std::uint64_t s) { m_nServerStatus = s; }
    std::uint32_t GetHTTPPort() const { return m_nHTTPPort; }
    void SetHTTPPort(std::uint32_t p) { m_nHTTPPort = p; }
    std::uint32_t GetHTTPSPort() const { return m_nHTTPSPort; }
    void SetHTTPSPort(std::uint32_t p) { m_nHTTPSPort = p; }
    bool GetSSL() const { return m_bSSL; }
    void SetSSL(bool ssl) { m_bSSL = ssl; }
    std::uint64_t GetStorageResourcesTS() const { return m_nStorageResourcesTS; }
    void SetStorageResourcesTS(std::uint64_t ts) { m_nStorageResourcesTS = ts; }
    bool GetQMBXCapable() const { return m_bQMBXCapable; }
    void SetQMBXCapable(bool b) { m_bQMBXCapable = b; }

    std::uint32_t GetTransferOperation() const { return m_nTransferOperation; }
    std::uint32_t GetTransferPlatform() const { return m_nTransferPlatform; }
    std::uint32_t GetTransferComponent() const { return m_nTransferComponent; }

    VLComponentStatus& GetComponentStatus() { return m_xComponentStatus; }
    const VLComponentStatus& GetComponentStatus() const { return m_xComponentStatus; }

private:
    VLStringWCHAR m_sHostAddr;
    ComponentType m_eComponent = ComponentTypeNone;
    std::int32_t m_nVersion = 0;
    std::uint32_t m_nOperation = HeartBeatOperation;
    VLStringWCHAR m_sServer;
    VLStringWCHAR m_sServerVersion;
    std::uint32_t m_nServerPlatform = 0;
    VLStringWCHAR m_sServerOSVersion;
    std::int32_t m_nStatus = 0;
    std::uint64_t m_nServerStatus = 0;
    std::uint32_t m_nHTTPPort = 0;
    std::uint32_t m_nHTTPSPort = 0;
    VLStringWCHAR m_sTargetServer;
    VLStringWCHAR m_sGUID;
    bool m_bSSL = true;
    std::uint64_t m_nStorageResourcesTS = 0;
    bool m_bQMBXCapable = false;
    std::uint32_t m_nTransferOperation = 0;
    std::uint32_t m_nTransferPlatform = 0;
    std::uint32_t m_nTransferComponent = 0;
    VLComponentStatus m_xComponentStatus;
};

}  // namespace vl
