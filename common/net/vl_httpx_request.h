// One accepted connection being served by the HTTPx server: the request that
// was read and checked, its decoded path and form values, and the response
// state. Created by the server's accept callback (or by the request thread
// for the next request on a kept-alive connection), owned and destroyed by
// the request thread that serves the request.
//
// Also the pure steps of the request pipeline (target, form and path
// decoding), which the server applies before the handler runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/net/vl_http_connection.h"
#include "common/net/vl_http_cookie.h"
#include "common/net/vl_http_message.h"
#include "common/net/vl_socket.h"
#include "common/net/vl_socket_server.h"

namespace vl {

class VLHTTPxServer;

using VLFormValueMap = std::map<VLStringWCHAR, VLStringWCHAR>;
// Every name and value in request order, repeated names kept.
using VLFormValueList = std::vector<std::pair<VLStringWCHAR, VLStringWCHAR>>;

class VLHTTPxRequestContext {
public:
    VLHTTPxRequestContext(VLHTTPxServer* pServer, vl::comm::VLSocketConnectionServer* pListener,
                          vl::comm::VLSocket* pTransport, std::int32_t lTimeoutSeconds);
    // Closes and deletes a transport the context still owns.
    ~VLHTTPxRequestContext();
    VLHTTPxRequestContext(const VLHTTPxRequestContext&) = delete;
    VLHTTPxRequestContext& operator=(const VLHTTPxRequestContext&) = delete;

    VLHTTPxServer* m_pServer;
    vl::comm::VLSocketConnectionServer* m_pListener;
    vl::comm::VLSocket* m_pTransport;  // null once parked or deleted
    std::unique_ptr<vl::http::VLHttpConnection> m_pConnection;
    vl::http::VLHttpRequest m_xRequest;
    vl::http::VLHttpResponse m_xResponse;
    bool m_bIsXMLMessage = false;
    bool m_bIsMultipart = false;
    bool m_bIsForm = false;
    VLStringWCHAR m_sPath;
    std::string m_sSignature;
    std::string m_sBody;
    VLFormValueMap m_xFormValues;
    // The same values in request order with every value of a repeated name
    // (a form posting one field per list entry).
    VLFormValueList m_xFormValueList;
    vl::http::VLHttpCookieList m_xCookiesToSet;
    bool m_bResponseSent = false;
    // The exchange left the connection open for the next request.
    bool m_bKeepAlive = false;
    // The decoded path held a NUL or a ".." segment.
    bool m_bUnsafePath = false;
    std::uint64_t m_ullId = 0;  // the server's key of this request
    // Who proved the connection (a request on it carried their valid
    // signature or session), 0 for nobody; and who offered a proof last, so
    // that a session's next requests on it ask nothing of the server.
    std::uint64_t m_ullProver = 0;
    std::uint64_t m_ullOffered = 0;
    // Woken from a park: the head must be whole by the park's deadline.
    std::chrono::steady_clock::time_point m_tHeadDeadline = std::chrono::steady_clock::time_point::max();
};

// The request target without the scheme and host of an absolute-form target
// ("http://host/a/b" -> "/a/b", "http://host" -> "/"); any other target is
// returned as it stands.
std::string StripAbsoluteFormTarget(const std::string& target);

// Splits "a=1&b=2" at "&" and each piece at its first "="; names and values
// are form-decoded ("+" is a space) and read as UTF-8. Pieces without "=" or
// with an empty name are skipped; a repeated name keeps its last value.
// Empties the map first; false for an empty text and (map emptied) for an
// undecodable name or value.
bool ParseFormValues(const std::string& text, VLFormValueMap& values);
// The same pairs in order, every value of a repeated name kept.
bool ParseFormValues(const std::string& text, VLFormValueList& values);

// Percent-decodes a request path, each decoded byte read as one ISO-8859-1
// character; false (empty path) when it does not decode.
bool DecodeRequestPath(const std::string& target, VLStringWCHAR& path);

// True when the decoded path holds no NUL and no ".." segment ("/" and
// "\" both separate segments), so that it cannot leave the folder it is
// mapped into.
bool IsSafeRequestPath(const VLStringWCHAR& path);

// Maps a request path into a web root folder: the root joined with the path
// as UTF-8, after IsSafeRequestPath and with the resolved file checked to lie
// inside the root (symbolic links included). False when it would not.
bool ResolveWebRootPath(const std::string& root, const VLStringWCHAR& path, std::string& file);

}  // namespace vl
