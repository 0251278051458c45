// The message of a refused action or page for the page the browser shows
// next, kept on the server under a key the browser holds in a cookie. A URL
// carries no message: a link can put no words in the product's error box.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "common/core/vl_string.h"
#include "common/net/vl_httpx_request.h"

namespace vl::qv::ui {

class UIPageContext;

// The cookie that carries a notice's key to the next page.
inline constexpr char kNoticeCookieName[] = "Notice";

struct UINotice {
    VLStringWCHAR sMessage;
    // The refused form, for a page that shows what was typed again.
    VLFormValueList xForm;
};

class UINotices {
public:
    // Notices nobody took are dropped after this time, and the oldest when
    // more are held.
    static constexpr std::chrono::minutes kLifetime{10};
    static constexpr std::size_t kMaxNotices = 1024;
    // The largest refused form a notice keeps (in characters).
    static constexpr std::size_t kMaxFormCharacters = 256 * 1024;

    // Keeps the notice and sets its key as the response's cookie; the
    // request's own notice cookie, if any, is replaced.
    void Put(UIPageContext& xContext, UINotice xNotice);
    // The notice of the request's cookie, once; the cookie goes back
    // expired. False when there is none (or it is unknown or too old).
    bool Take(UIPageContext& xContext, UINotice& xNotice);

private:
    struct Held {
        UINotice xNotice;
        std::chrono::steady_clock::time_point tPut;
    };
    void DropOld(std::chrono::steady_clock::time_point tNow);

    std::mutex m_xLock;
    std::map<std::string, Held> m_xHeld;
};

}  // namespace vl::qv::ui
