// The web administration interface as the engine's HTTPx server sees it: the
// pages, form actions, static files and reports below "/QV". The page
// machinery fills this seam; until it does, the stand-in answers every
// request 404, so that the server shows its "404.html".
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_string.h"
#include "common/net/vl_httpx_request.h"

namespace vl::qv::engine {

class QVWebGlobalState;

class QVWebUI {
public:
    virtual ~QVWebUI() = default;

    // Answers one browser request: the HTTP status, and for 200 the body and
    // its content type (UTF-8). Any other status is shown as the server's
    // error page of that status. May throw; the server answers 500 then.
    virtual std::int32_t HandleRequest(VLHTTPxRequestContext& xRequest, std::string& sBody,
                                       std::string& sContentType) = 0;
    // The engine's global state; each holder takes a reference of its own.
    virtual bool SetGlobals(QVWebGlobalState* pGlobals) = 0;
    virtual bool ReleaseGlobals() = 0;
    virtual bool SetWebRoot(const VLStringWCHAR& sWebRoot) = 0;
    // Fills the page and action maps and registers the UI commands.
    virtual bool RegisterCommands() = 0;
    virtual bool DetachLogHandles() = 0;
};

// No pages in this build: every request is "not found".
class QVWebUIStandIn : public QVWebUI {
public:
    std::int32_t HandleRequest(VLHTTPxRequestContext&, std::string&, std::string&) override { return 404; }
    bool SetGlobals(QVWebGlobalState*) override { return true; }
    bool ReleaseGlobals() override { return true; }
    bool SetWebRoot(const VLStringWCHAR&) override { return true; }
    bool RegisterCommands() override { return true; }
    bool DetachLogHandles() override { return true; }
};

}  // namespace vl::qv::engine
