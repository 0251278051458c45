#include "engine/webui/qv_ui_notices.h"

#include "common/core/vl_guid.h"
#include "engine/webui/qv_ui_page_context.h"

namespace vl::qv::ui {

namespace {

// 128 random bits in hex; empty when no randomness is to be had.
std::string NewKey() {
    unsigned char xBytes[16];
    if (FillRandomBytes(xBytes, sizeof xBytes) != VLR_SUCCESS) return std::string();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (const unsigned char b : xBytes) {
        s += kHex[b >> 4];
        s += kHex[b & 0xF];
    }
    return s;
}

}  // namespace

void UINotices::Put(UIPageContext& xContext, UINotice xNotice) {
    const std::string sKey = NewKey();
    if (sKey.empty()) return;
    {
        const auto tNow = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> xGuard(m_xLock);
        DropOld(tNow);
        if (m_xHeld.size() >= kMaxNotices) {
            auto itOldest = m_xHeld.begin();
            for (auto it = m_xHeld.begin(); it != m_xHeld.end(); ++it)
                if (it->second.tPut < itOldest->second.tPut) itOldest = it;
            m_xHeld.erase(itOldest);
        }
        m_xHeld[sKey] = Held{std::move(xNotice), tNow};
    }
    xContext.RemoveResponseCookie(kNoticeCookieName);
    xContext.AddResponseCookie(kNoticeCookieName, sKey);
}

bool UINotices::Take(UIPageContext& xContext, UINotice& xNotice) {
    VLStringWCHAR sKey;
    if (!xContext.GetRequestCookie(kNoticeCookieName, sKey)) return false;
    xContext.ExpireRequestCookie(kNoticeCookieName);
    const auto tNow = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> xGuard(m_xLock);
    DropOld(tNow);
    const auto it = m_xHeld.find(WStringToLatin1(sKey));
    if (it == m_xHeld.end()) return false;
    xNotice = std::move(it->second.xNotice);
    m_xHeld.erase(it);
    return true;
}

void UINotices::DropOld(std::chrono::steady_clock::time_point tNow) {
    for (auto it = m_xHeld.begin(); it != m_xHeld.end();)
        it = tNow - it->second.tPut > kLifetime ? m_xHeld.erase(it) : std::next(it);
}

}  // namespace vl::qv::ui
