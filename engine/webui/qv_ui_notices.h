// The message of a refused action or page for the page the browser shows
// next, kept on the server under a key the browser holds in a cookie. A URL
// carries no message: a link can put no words in the product's error box.
//
// A notice belongs to the account of the session that asked, else to the
// client address. The notices of sessions and those of visitors without one
// are bounded apart, each owner holds a few at most, and a fresh notice never
// makes way for another owner's: no visitor, however many pages he asks for,
// and no account, however many sessions it holds, pushes out another's.
//
// The answers of a failed log-on are the server's own few words: the cookie
// names them itself and no pool holds them, so that a log-on always gets its
// answer, however full the pools are.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/vl_string.h"
#include "common/net/vl_httpx_request.h"

namespace vl::qv::ui {

class UIPageContext;

// The cookie that carries a notice's key to the next page.
inline constexpr char kNoticeCookieName[] = "Notice";

// The answers of a failed log-on.
inline constexpr char16_t kLogonNoNameAnswer[] = u"Please enter a valid username.";
inline constexpr char16_t kLogonNoPasswordAnswer[] = u"Please enter a password.";
inline constexpr char16_t kLogonRefusedAnswer[] = u"Login Failure: Invalid username or password.";
inline constexpr char16_t kLogonUnreachableAnswer[] =
    u"Login Failure: The directory could not be reached. Please try again later.";
inline constexpr char16_t kLogonProxyAnswer[] = u"Login Failure: Proxy account login failed.";
inline constexpr char16_t kLogonNotDomainAdminAnswer[] = u"Login Failure: This user is not a domain admin.";
inline constexpr char16_t kLogonNotAdminAnswer[] = u"Login Failure: This user is not a Quorvane admin.";
// With the seconds still to wait.
inline constexpr char16_t kLogonWaitAnswer[] =
    u"Too many failed log-ons. Please wait %d seconds, then try again.";

struct UINotice {
    VLStringWCHAR sMessage;
    // The refused form, for a page that shows what was typed again.
    VLFormValueList xForm;
};

// Whose notice it is: a valid session's account, else the client address.
struct UINoticeOwner {
    bool bSession = false;
    std::string sKey;
};
// The owner of a valid session's notices: its account (in any case), so that
// one account's many sessions hold one share; the token where the session
// names no account.
UINoticeOwner SessionNoticeOwner(const VLStringWCHAR& sAccount, const VLStringWCHAR& sToken);

class UINotices {
public:
    // Notices nobody took are dropped after this time; beyond the bounds the
    // owner's oldest goes, else the oldest of its kind (session or not), but
    // never another owner's younger than kKeptAtLeast: then the new notice
    // is not kept.
    static constexpr std::chrono::minutes kLifetime{10};
    static constexpr std::chrono::minutes kKeptAtLeast{1};
    static constexpr std::size_t kMaxNotices = 1024;  // of sessions, and apart of visitors
    static constexpr std::size_t kMaxNoticesPerOwner = 16;
    // The largest refused form a notice keeps (in characters).
    static constexpr std::size_t kMaxFormCharacters = 256 * 1024;

    // Keeps the notice and sets its key as the response's cookie (a log-on's
    // answer: the cookie names the answer, and nothing is kept); the
    // request's own notice cookie, if any, is replaced.
    void Put(UIPageContext& xContext, UINotice xNotice, const UINoticeOwner& xOwner,
             std::chrono::steady_clock::time_point tNow = std::chrono::steady_clock::now());
    // The notice of the request's cookie, once; the cookie goes back
    // expired. False when there is none (or it is unknown or too old).
    bool Take(UIPageContext& xContext, UINotice& xNotice,
              std::chrono::steady_clock::time_point tNow = std::chrono::steady_clock::now());

private:
    // The notices of one kind: keys oldest first, and each owner's.
    struct Pool {
        std::list<std::string> xOrder;
        std::map<std::string, std::vector<std::string>> xByOwner;
    };
    struct Held {
        UINotice xNotice;
        std::chrono::steady_clock::time_point tPut;
        bool bSession = false;
        std::string sOwner;
        std::list<std::string>::iterator itOrder;
    };
    Pool& PoolOf(bool bSession) { return bSession ? m_xSessions : m_xVisitors; }
    void Drop(std::map<std::string, Held>::iterator it);
    void DropOld(Pool& xPool, std::chrono::steady_clock::time_point tNow);

    std::mutex m_xLock;
    std::map<std::string, Held> m_xHeld;
    Pool m_xSessions;
    Pool m_xVisitors;
};

}  // namespace vl::qv::ui
