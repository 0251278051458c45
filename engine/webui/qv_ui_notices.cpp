/*
 * Carries a message from one response to the page the browser asks for next, by way of a cookie.
 * Put first tries to turn the notice into a short answer code that the cookie can hold by itself;
 * otherwise it stores the notice under a random key in the pool for sessions or the one for
 * visitors. Take reads the cookie back, tries it as a code, then as a key, and removes what it
 * finds. One mutex guards the map of held notices and both pools, which must change together.
 */
#include "engine/webui/qv_ui_notices.h"

#include <iterator>
#include <string_view>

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

// A log-on's answer as the cookie names it: "~" and its number in the
// table, or "~w" and the seconds of a wait; empty for any other notice.
constexpr const char16_t* kLogonAnswers[] = {
    kLogonNoNameAnswer, kLogonNoPasswordAnswer,     kLogonRefusedAnswer, kLogonUnreachableAnswer,
    kLogonProxyAnswer,  kLogonNotDomainAdminAnswer, kLogonNotAdminAnswer};
// No hex digit, so a key from NewKey can never be read as an answer code.
constexpr char kAnswerMark = '~';
constexpr char kWaitMark = 'w';
// Digits of a wait the cookie names at most (a domain's observation window
// is at most some 99,999 days).
constexpr std::size_t kMaxWaitDigits = 10;

std::string LogonAnswerCode(const UINotice& xNotice) {
    // A code has no room for a form, so such a notice goes to a pool even if its words match an
    // answer.
    if (!xNotice.xForm.empty()) return std::string();
    // The code is the position in the table: kLogonRefusedAnswer, third in it, becomes "~2".
    for (std::size_t i = 0; i < std::size(kLogonAnswers); ++i)
        if (xNotice.sMessage == kLogonAnswers[i]) return kAnswerMark + std::to_string(i);
    const std::u16string_view sWait(kLogonWaitAnswer);
    const std::size_t nNumber = sWait.find(u"%d");
    const std::u16string_view sHead = sWait.substr(0, nNumber), sTail = sWait.substr(nNumber + 2);
    const std::u16string_view sMessage(xNotice.sMessage);
    // The size test comes first so that head and tail cannot overlap and at least one character is
    // left between them. A wait of 120 seconds becomes "~w120".
    if (sMessage.size() <= sHead.size() + sTail.size() || !sMessage.starts_with(sHead) ||
        !sMessage.ends_with(sTail))
        return std::string();
    const std::u16string_view sDigits =
        sMessage.substr(sHead.size(), sMessage.size() - sHead.size() - sTail.size());
    if (sDigits.size() > kMaxWaitDigits) return std::string();
    std::string sCode{kAnswerMark, kWaitMark};
    for (const char16_t c : sDigits) {
        if (c < u'0' || c > u'9') return std::string();
        sCode += static_cast<char>(c);
    }
    return sCode;
}

// The words of a log-on answer's code; false for any other cookie value.
bool LogonAnswerOfCode(const std::string& sCode, VLStringWCHAR& sMessage) {
    if (sCode.size() < 2 || sCode[0] != kAnswerMark) return false;
    const bool bWait = sCode[1] == kWaitMark;
    const std::string_view sDigits = std::string_view(sCode).substr(bWait ? 2 : 1);
    // The value comes from the browser, so it must be plain digits before it is converted or put
    // into the message.
    if (sDigits.empty() || sDigits.size() > kMaxWaitDigits ||
        sDigits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    if (!bWait) {
        const std::size_t n = std::stoul(std::string(sDigits));
        if (n >= std::size(kLogonAnswers)) return false;
        sMessage = kLogonAnswers[n];
        return true;
    }
    const std::u16string_view sWait(kLogonWaitAnswer);
    const std::size_t nNumber = sWait.find(u"%d");
    sMessage = VLStringWCHAR(sWait.substr(0, nNumber)) + UTF8ToWString(std::string(sDigits)) +
               VLStringWCHAR(sWait.substr(nNumber + 2));
    return true;
}

}  // namespace

UINoticeOwner SessionNoticeOwner(const VLStringWCHAR& sAccount, const VLStringWCHAR& sToken) {
    // The two prefixes keep a token from ever matching an account's name.
    if (sAccount.empty()) return UINoticeOwner{true, "session:" + WStringToUTF8(sToken)};
    return UINoticeOwner{true, "account:" + WStringToUTF8(LowerCasedWString(sAccount))};
}

void UINotices::Put(UIPageContext& xContext, UINotice xNotice, const UINoticeOwner& xOwner,
                    std::chrono::steady_clock::time_point tNow) {
    std::string sKey = LogonAnswerCode(xNotice);
    if (!sKey.empty()) {
        xContext.RemoveResponseCookie(kNoticeCookieName);
        xContext.AddResponseCookie(kNoticeCookieName, sKey);
        return;
    }
    sKey = NewKey();
    if (sKey.empty()) return;
    {
        std::lock_guard<std::mutex> xGuard(m_xLock);
        Pool& xPool = PoolOf(xOwner.bSession);
        // Expired notices go first, so that they do not count against the bounds below.
        DropOld(xPool, tNow);
        // An owner at its bound makes room from its own notices, which also frees a place in a
        // full pool.
        if (const auto it = xPool.xByOwner.find(xOwner.sKey);
            it != xPool.xByOwner.end() && it->second.size() >= kMaxNoticesPerOwner)
            Drop(m_xHeld.find(it->second.front()));
        if (xPool.xOrder.size() >= kMaxNotices) {
            // Owners that fill the pool wait for their notices to age: the
            // one an administrator is about to read stays.
            const auto itOldest = m_xHeld.find(xPool.xOrder.front());
            // With the oldest put 59 seconds ago the new notice is given up and no cookie is set;
            // at 60 seconds the oldest goes instead.
            if (tNow - itOldest->second.tPut < kKeptAtLeast) return;
            Drop(itOldest);
        }
        // The key must be in the list before Held is built, since std::prev of the end is then its
        // own node. List iterators stay valid as other keys come and go.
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
    if (LogonAnswerOfCode(WStringToLatin1(sKey), xNotice.sMessage)) {
        xNotice.xForm.clear();
        return true;
    }
    std::lock_guard<std::mutex> xGuard(m_xLock);
    const auto it = m_xHeld.find(WStringToLatin1(sKey));
    if (it == m_xHeld.end()) return false;
    const bool bFresh = tNow - it->second.tPut <= kLifetime;
    if (bFresh) xNotice = std::move(it->second.xNotice);
    // Dropped whether fresh or not, after the notice is moved out, so a second request with the
    // same key finds nothing.
    Drop(it);
    return bFresh;
}

// The caller holds m_xLock and passes an iterator to a held notice. The map entry is erased last
// because the steps before it still read its key, owner and list position.
void UINotices::Drop(std::map<std::string, Held>::iterator it) {
    Pool& xPool = PoolOf(it->second.bSession);
    if (const auto itOwner = xPool.xByOwner.find(it->second.sOwner); itOwner != xPool.xByOwner.end()) {
        std::erase(itOwner->second, it->first);
        // Without this an empty entry would stay for every owner that once had a notice.
        if (itOwner->second.empty()) xPool.xByOwner.erase(itOwner);
    }
    xPool.xOrder.erase(it->second.itOrder);
    m_xHeld.erase(it);
}

void UINotices::DropOld(Pool& xPool, std::chrono::steady_clock::time_point tNow) {
    // Every key of a pool's order is held.
    while (!xPool.xOrder.empty()) {
        const auto it = m_xHeld.find(xPool.xOrder.front());
        // Keys stand in the order they were put, so the first one still within its lifetime ends
        // the sweep.
        if (tNow - it->second.tPut <= kLifetime) break;
        Drop(it);
    }
}

}  // namespace vl::qv::ui
