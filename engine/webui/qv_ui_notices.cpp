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

UINoticeOwner SessionNoticeOwner(const VLStringWCHAR& sAccount, const VLStringWCHAR& sToken) {
    if (sAccount.empty()) return UINoticeOwner{true, "session:" + WStringToUTF8(sToken)};
    return UINoticeOwner{true, "account:" + WStringToUTF8(LowerCasedWString(sAccount))};
}

void UINotices::Put(UIPageContext& xContext, UINotice xNotice, const UINoticeOwner& xOwner,
                    std::chrono::steady_clock::time_point tNow) {
    std::string sKey = NewKey();
    if (sKey.empty()) return;
    {
        std::lock_guard<std::mutex> xGuard(m_xLock);
        Pool& xPool = PoolOf(xOwner.bSession);
        DropOld(xPool, tNow);
        if (const auto it = xPool.xByOwner.find(xOwner.sKey);
            it != xPool.xByOwner.end() && it->second.size() >= kMaxNoticesPerOwner)
            Drop(m_xHeld.find(it->second.front()));
        if (xPool.xOrder.size() >= kMaxNotices) {
            // Owners that fill the pool wait for their notices to age: the
            // one an administrator is about to read stays.
            const auto itOldest = m_xHeld.find(xPool.xOrder.front());
            if (tNow - itOldest->second.tPut < kKeptAtLeast) return;
            Drop(itOldest);
        }
        xPool.xOrder.push_back(sKey);
        xPool.xByOwner[xOwner.sKey].push_back(sKey);
        m_xHeld[sKey] =
            Held{std::move(xNotice), tNow, xOwner.bSession, xOwner.sKey, std::prev(xPool.xOrder.end())};
    }
    xContext.RemoveResponseCookie(kNoticeCookieName);
    xContext.AddResponseCookie(kNoticeCookieName, sKey);
}

bool UINotices::Take(UIPageContext& xContext, UINotice& xNotice, std::chrono::steady_clock::time_point tNow) {
    VLStringWCHAR sKey;
    if (!xContext.GetRequestCookie(kNoticeCookieName, sKey)) return false;
    xContext.ExpireRequestCookie(kNoticeCookieName);
    std::lock_guard<std::mutex> xGuard(m_xLock);
    const auto it = m_xHeld.find(WStringToLatin1(sKey));
    if (it == m_xHeld.end()) return false;
    const bool bFresh = tNow - it->second.tPut <= kLifetime;
    if (bFresh) xNotice = std::move(it->second.xNotice);
    Drop(it);
    return bFresh;
}

void UINotices::Drop(std::map<std::string, Held>::iterator it) {
    Pool& xPool = PoolOf(it->second.bSession);
    if (const auto itOwner = xPool.xByOwner.find(it->second.sOwner); itOwner != xPool.xByOwner.end()) {
        std::erase(itOwner->second, it->first);
        if (itOwner->second.empty()) xPool.xByOwner.erase(itOwner);
    }
    xPool.xOrder.erase(it->second.itOrder);
    m_xHeld.erase(it);
}

void UINotices::DropOld(Pool& xPool, std::chrono::steady_clock::time_point tNow) {
    // Every key of a pool's order is held.
    while (!xPool.xOrder.empty()) {
        const auto it = m_xHeld.find(xPool.xOrder.front());
        if (tNow - it->second.tPut <= kLifetime) break;
        Drop(it);
    }
}

}  // namespace vl::qv::ui
