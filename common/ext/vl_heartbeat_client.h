// One heartbeat exchange of an event monitor with the engine: posts the
// heartbeat request to the engine's heartbeat path and keeps the fields of
// the reply (status, the engine's verdict on the monitor, the proxy salt
// state, the batch size, the control document). No thread and no lock: the
// owner serialises every call and every read of the fields.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml_persistence.h"
#include "common/net/vl_component_status.h"
#include "common/net/vl_heartbeat.h"
#include "common/net/vl_httpx_client.h"
#include "common/net/vl_salt_state.h"
#include "common/net/vl_xml_signature.h"

namespace vl {

// CMDSTATUS stored when the reply lacks one or it does not parse.
inline constexpr std::int32_t kHeartbeatCmdStatusMissing = 6;

class VLHeartBeat {
public:
    VLHeartBeat();
    virtual ~VLHeartBeat() = default;
    VLHeartBeat(const VLHeartBeat&) = delete;
    VLHeartBeat& operator=(const VLHeartBeat&) = delete;

    // One exchange. 0 when a reply with a RESULT element arrived, whatever its
    // STATUS; the post's failure, 7 for an empty reply, 45 without RESULT, -3
    // on an exception. Each exchange starts from ResetResponse.
    VLResult DoHeartBeat(const VLHeartBeatRequest& xRequest);
    // Empty reply, the three numbers -1, salt states reset, texts empty,
    // batch size 0, control cleared.
    void ResetResponse();
    void GetHost(VLStringWCHAR& sHost) const;
    // Identity and both key parts set in the client's signature.
    bool HasSignature() const;
    // Requires signed requests from now on, then hands the client a copy;
    // false (and no signature) when one of its parts is empty, or while the
    // client is connected (nothing changed).
    bool SetSignature(VLXMLMessageSignature xSignature);

    // The two post forms of the one-shot client: narrow body and reply, and
    // an XML record (compact, UTF-8, with the declaration) with the reply
    // converted from UTF-8.
    static VLResult Post(VLHTTPxSimpleClient& xClient, const std::string& sBody, std::string& sReply);
    static VLResult Post(VLHTTPxSimpleClient& xClient, CXMLPersistence& xRecord, VLStringWCHAR& sReply);

    VLHTTPxSimpleClient m_xClient;
    VLStringWCHAR m_sResponseXML;
    std::int32_t m_nVersion = 0;
    std::int32_t m_nStatus = 0;
    std::int32_t m_nCmdStatus = 0;
    VLSaltState m_xProxySaltState;
    VLSaltState m_xQMBXSaltState;
    VLStringWCHAR m_sCurrentStorageResources;
    VLStringWCHAR m_sDefaultServerName;
    std::uint32_t m_nEventRecordBatchSize = 0;
    VLComponentControl m_xComponentControl;

private:
    VLResult ReadReply();
};

}  // namespace vl
