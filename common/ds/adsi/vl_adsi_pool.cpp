/*
 * Keeps idle LDAP connections for reuse by server and identity, and finds the domain controllers
 * to connect to. Acquire hands out a Lease, either from the idle list or newly opened, and the
 * Lease's destructor gives the connection back through Return, unless Discard closed it first. Run
 * wraps this for one operation, with a single retry on a stale connection and optional referral
 * hops. The idle list, limits, counters and clock share one mutex, which is not recursive, and
 * connections are opened and closed outside it. LocateDomainControllers has a DNS cache with a
 * lock of its own.
 */
#include "common/core/vl_string.h"
#include "common/ds/adsi/vl_adsi.h"

// libldap after our headers: its macros share names with vl::ldap_rc.
#include <arpa/nameser.h>
#include <ldap.h>
#include <resolv.h>
#include <strings.h>
#include <algorithm>
#include <map>
#include <mutex>
#include <ctime>

namespace vl::adsi {
namespace {

// Constant-time comparison, so that a pooled identity does not leak how much
// of a guessed password was right.
bool SameSecret(const std::string& a, const std::string& b) {
    // The length check must seed the result: the shorter string is padded with zeros below, so "a"
    // and "a" followed by a zero byte would otherwise compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

std::string Lower(std::string s) {
    return vl::LowerCaseString(s);
}

struct SrvRecord {
    int nPriority;
    int nWeight;
    std::string sHost;
};

// Returns hosts in the order to try them, or an empty list on any failure, so callers cannot tell
// "no records" from "no answer". The port in each record is not read, as the endpoint's port comes
// from the settings.
std::vector<SrvRecord> QuerySRV(const std::string& sName) {
    std::vector<SrvRecord> x;
    struct __res_state state {};
    if (res_ninit(&state) != 0) return x;
    state.retry = 1;
    state.retrans = 2;  // a lost answer costs 2 s, not 5
    unsigned char answer[8192];
    const int n = res_nquery(&state, sName.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    // The answer section by hand (libc has dn_expand/dn_skipname; the ns_*
    // parsers live in libresolv).
    auto get16 = [](const unsigned char* p) { return static_cast<int>((p[0] << 8) | p[1]); };
    // A reply has a 12-byte header, with the question and answer counts at offsets 4 and 6. The
    // length returned can exceed the buffer when the reply did not fit, and such a reply is
    // ignored.
    if (n > 12 && n <= static_cast<int>(sizeof answer)) {
        const unsigned char* const pBegin = answer;
        const unsigned char* const pEnd = answer + n;
        const int nQuestions = get16(answer + 4);
        const int nAnswers = get16(answer + 6);
        const unsigned char* p = answer + 12;
        bool bOk = true;
        for (int i = 0; i < nQuestions && bOk; ++i) {
            const int k = dn_skipname(p, pEnd);
            // After each question's name come 4 bytes, type and class, which must lie inside the
            // reply too.
            bOk = k >= 0 && p + k + 4 <= pEnd;
            if (bOk) p += k + 4;
        }
        for (int i = 0; i < nAnswers && bOk; ++i) {
            const int k = dn_skipname(p, pEnd);
            // After the name a record has 10 fixed bytes: type 2, class 2, TTL 4, data length 2,
            // which puts the length at offset 8. A record that runs past the end stops the walk
            // and keeps those already read.
            if (k < 0 || p + k + 10 > pEnd) break;
            p += k;
            const int nType = get16(p);
            const int nLength = get16(p + 8);
            p += 10;
            if (p + nLength > pEnd) break;
            // SRV data is priority, weight and port, 2 bytes each, then the target name, whose
            // shortest form is one byte; hence at least 7.
            if (nType == ns_t_srv && nLength >= 7) {
                char szTarget[NS_MAXDNAME];
                if (dn_expand(pBegin, pEnd, p + 6, szTarget, sizeof szTarget) >= 0) {
                    x.push_back({get16(p), get16(p + 2), szTarget});
                }
            }
            p += nLength;
        }
    }
    res_nclose(&state);
    // Lowest priority first, then highest weight: (10, 100, c), (0, 10, a), (0, 50, b) becomes b,
    // a, c. Weight gives a fixed order here, not a random share.
    std::stable_sort(x.begin(), x.end(), [](const SrvRecord& a, const SrvRecord& b) {
        return a.nPriority != b.nPriority ? a.nPriority < b.nPriority : a.nWeight > b.nWeight;
    });
    return x;
}

}  // namespace

ConnectionPool::Lease::Lease(Lease&& o) noexcept
    : m_pPool(o.m_pPool), m_pConnection(std::move(o.m_pConnection)), m_bReused(o.m_bReused) {
    o.m_pPool = nullptr;
}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        // The connection held so far goes back to the pool before it is overwritten; the
        // unique_ptr assignment alone would close it.
        if (m_pPool != nullptr && m_pConnection) m_pPool->Return(std::move(m_pConnection));
        m_pPool = o.m_pPool;
        m_pConnection = std::move(o.m_pConnection);
        m_bReused = o.m_bReused;
        o.m_pPool = nullptr;
    }
    return *this;
}

ConnectionPool::Lease::~Lease() {
    if (m_pPool != nullptr && m_pConnection) m_pPool->Return(std::move(m_pConnection));
}

// The pool pointer and the reused flag stay, which RetireFailed relies on when it asks IsReused
// after the discard. With no connection left, the destructor returns nothing.
void ConnectionPool::Lease::Discard() {
    m_pConnection.reset();
}

ConnectionPool& ConnectionPool::Instance() {
    // With no destructor run at exit, a Lease that ends late in shutdown still has a pool to
    // return to.
    static ConnectionPool* p = new ConnectionPool();  // lives to the end of the process
    return *p;
}

// Host DC1, port 636, no global catalog gives "dc1|636|LDAP|", and KeyOf appends the lowered bind
// name. The closing bar lets DropEndpoint match a whole server by prefix.
std::string ConnectionPool::ServerKeyOf(const Endpoint& e) {
    return Lower(e.sHost) + "|" + std::to_string(e.nPort) + "|" + (e.bGC ? "GC" : "LDAP") + "|";
}

std::string ConnectionPool::KeyOf(const Endpoint& e, const std::string& sBindName) {
    return ServerKeyOf(e) + Lower(sBindName);
}

// Called with m_mutex held, so a clock set through SetClock must not call back into the pool.
std::int64_t ConnectionPool::Now() {
    return m_fnClock ? m_fnClock() : static_cast<std::int64_t>(std::time(nullptr));
}

void ConnectionPool::SetClock(Clock fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fnClock = std::move(fn);
}

// On LDAP_SUCCESS xOut holds a connection; on failure it is empty. bFresh skips the search for an
// idle connection but still clears out expired ones.
int ConnectionPool::Acquire(const Endpoint& xEndpoint, const Settings& xSettings,
                            const Credential& xCredential, Lease& xOut, std::string* pDiagnostic,
                            bool bFresh) {
    // Done before the lock is taken: a connection still in xOut goes back through Return, which
    // locks the same mutex and would deadlock further down.
    xOut = Lease();
    Endpoint xKeyEndpoint = xEndpoint;
    // Port 0 is resolved before the key is built. Return builds its key from the connection's own
    // endpoint, and the two must agree for a connection to be found again.
    if (xKeyEndpoint.nPort == 0) xKeyEndpoint.nPort = xSettings.PortFor(xEndpoint.bGC);
    const std::string sKey = KeyOf(xKeyEndpoint, xCredential.sBindName);
    std::vector<std::unique_ptr<Connection>> xExpired;  // closed outside the lock
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The limits of the latest caller apply to the whole pool, including the next Return,
        // which gets no settings.
        m_nCap = xSettings.nPoolCap;
        m_nIdleSeconds = xSettings.nPoolIdleSeconds;
        const std::int64_t nNow = Now();
        for (auto it = m_xIdle.begin(); it != m_xIdle.end();) {
            // With a limit of 60, a connection returned at 100 is kept at 159 and dropped at 160.
            if (nNow - it->nSince >= m_nIdleSeconds) {
                xExpired.push_back(std::move(it->pConnection));
                it = m_xIdle.erase(it);
            } else {
                ++it;
            }
        }
        // Newest first: the connection most likely still open.
        for (auto it = m_xIdle.rbegin(); !bFresh && it != m_xIdle.rend(); ++it) {
            // The password is compared apart from the key, so the same name with another password
            // does not get this connection.
            if (it->sKey == sKey &&
                SameSecret(it->pConnection->GetCredential().sPassword, xCredential.sPassword)) {
                xOut.m_pPool = this;
                xOut.m_pConnection = std::move(it->pConnection);
                xOut.m_bReused = true;
                // A reverse iterator's base is the element after the one it refers to, so it is
                // advanced once to erase the matched entry itself.
                m_xIdle.erase(std::next(it).base());
                ++m_xStats.nReused;
                return LDAP_SUCCESS;
            }
        }
    }
    std::unique_ptr<Connection> p;
    // Opened without the lock, since connecting and binding wait on the network and would hold up
    // every other user of the pool.
    const int rc = Connection::Open(xKeyEndpoint, xSettings, xCredential, p, pDiagnostic);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (rc != LDAP_SUCCESS) {
        ++m_xStats.nBindFailed;
        return rc;
    }
    ++m_xStats.nOpened;
    // The identity bound with a password the idle ones do not carry: theirs is
    // out of date.
    for (auto it = m_xIdle.begin(); it != m_xIdle.end();) {
        if (it->sKey == sKey &&
            !SameSecret(it->pConnection->GetCredential().sPassword, xCredential.sPassword)) {
            xExpired.push_back(std::move(it->pConnection));
            it = m_xIdle.erase(it);
        } else {
            ++it;
        }
    }
    xOut.m_pPool = this;
    xOut.m_pConnection = std::move(p);
    return LDAP_SUCCESS;
}

void ConnectionPool::Return(std::unique_ptr<Connection> p) {
    if (!p) return;
    // Declared before the lock so that it is destroyed after the unlock; closing the connection
    // then happens outside the mutex.
    std::unique_ptr<Connection> pDropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nCap == 0) return;
    // Entries are appended, so the front is the one idle longest. With a cap of 2 and a, b idle,
    // returning c leaves b, c.
    if (m_xIdle.size() >= m_nCap) {
        pDropped = std::move(m_xIdle.front().pConnection);
        m_xIdle.erase(m_xIdle.begin());
    }
    Idle x;
    x.sKey = KeyOf(p->GetEndpoint(), p->GetCredential().sBindName);
    x.nSince = Now();
    x.pConnection = std::move(p);
    m_xIdle.push_back(std::move(x));
}

// fn may run more than once, on another connection or another server, so it must tolerate a repeat
// or refuse one as ADsObject::SearchEach does. Failures to connect or bind are returned at once
// without calling it.
int ConnectionPool::Run(const Endpoint& xEndpoint, const Settings& xSettings, const Credential& xCredential,
                        const std::function<int(Connection&)>& fn, std::string* pDiagnostic,
                        int nReferralHops) {
    Endpoint xTarget = xEndpoint;
    int rc = LDAP_SERVER_DOWN;
    for (int nHop = 0; nHop <= nReferralHops; ++nHop) {
        std::vector<std::string> xReferrals;
        rc = LDAP_SERVER_DOWN;
        // An idle connection the server has since closed fails on the first try; RetireFailed
        // drops its idle siblings and the second try opens a new one. A failure on that new
        // connection is final.
        for (int nTry = 0; nTry < 2; ++nTry) {
            Lease xLease;
            rc = Acquire(xTarget, xSettings, xCredential, xLease, pDiagnostic, nTry > 0);
            if (rc != LDAP_SUCCESS) return rc;
            rc = fn(*xLease.Get());
            if (IsConnectFailure(rc)) {
                if (RetireFailed(xLease, xTarget, xSettings, rc)) continue;
                return rc;
            }
            if (rc != LDAP_SUCCESS && pDiagnostic != nullptr) *pDiagnostic = xLease->GetDiagnostic();
            if (rc == LDAP_REFERRAL) xReferrals = xLease->GetReferrals();
            break;
        }
        // The last permitted hop hands the referral back unfollowed, so with 0 hops the first
        // server's answer is the result.
        if (rc != LDAP_REFERRAL || xReferrals.empty() || nHop == nReferralHops) return rc;
        Reference xReferral;
        if (!ParseReference(xReferrals.front(), xReferral)) return rc;
        // The referred server on the TLS port of its kind: a global catalog
        // referral (3268/3269) stays with the global catalog.
        xTarget = Endpoint{xReferral.sHost, 0, xReferral.nPort == 3268 || xReferral.nPort == 3269};
    }
    return rc;
}

// False for a URL that does not parse or names no host; xOut is then left at its defaults, not at
// the caller's earlier values.
bool ParseReference(const std::string& sURL, Reference& xOut) {
    xOut = Reference{};
    LDAPURLDesc* pURL = nullptr;
    if (ldap_url_parse(sURL.c_str(), &pURL) != LDAP_URL_SUCCESS || pURL == nullptr) return false;
    const bool bHost = pURL->lud_host != nullptr && *pURL->lud_host != '\0';
    if (bHost) {
        xOut.sHost = pURL->lud_host;
        xOut.nPort = pURL->lud_port;
        xOut.sDN = pURL->lud_dn != nullptr ? pURL->lud_dn : "";
        // A scope only where the URL spells one ("DN??base").
        const std::size_t nQuery = sURL.find('?');
        if (nQuery != std::string::npos && nQuery + 1 < sURL.size() && pURL->lud_scope >= LDAP_SCOPE_BASE &&
            pURL->lud_scope <= LDAP_SCOPE_SUBTREE) {
            xOut.nScope = pURL->lud_scope;
        }
    }
    ldap_free_urldesc(pURL);
    return bHost;
}

ConnectionPool::Stats ConnectionPool::GetStats() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stats x = m_xStats;
    // The idle count is taken at the time of the call; the other figures are running totals.
    x.nIdle = m_xIdle.size();
    return x;
}

void ConnectionPool::Clear() {
    // Declared before the lock, so the connections close after the mutex is released; Forget does
    // the same.
    std::vector<Idle> xOld;
    std::lock_guard<std::mutex> lock(m_mutex);
    xOld.swap(m_xIdle);
}

// Matches by name in any letter case, across servers and passwords. It reaches idle connections
// only, not those out on a lease.
void ConnectionPool::Forget(const std::string& sBindName) {
    std::vector<std::unique_ptr<Connection>> xOld;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_xIdle.begin(); it != m_xIdle.end();) {
        if (strcasecmp(it->pConnection->GetCredential().sBindName.c_str(), sBindName.c_str()) == 0) {
            xOld.push_back(std::move(it->pConnection));
            it = m_xIdle.erase(it);
        } else {
            ++it;
        }
    }
}

// True means the caller may try once more on a new connection. That takes a reused connection and
// a server reported down. A failed connection is closed either way, while any other result leaves
// the lease untouched.
bool ConnectionPool::RetireFailed(Lease& xLease, const Endpoint& xEndpoint, const Settings& xSettings,
                                  int rc) {
    if (!xLease || !IsConnectFailure(rc)) return false;
    xLease.Discard();
    // Down, not timed out: a server that is slow to answer may still be
    // working on the request, and its other connections may be well.
    if (!xLease.IsReused() || rc != LDAP_SERVER_DOWN) return false;
    DropEndpoint(xEndpoint, xSettings);
    return true;
}

void ConnectionPool::DropEndpoint(const Endpoint& xEndpoint, const Settings& xSettings) {
    Endpoint x = xEndpoint;
    if (x.nPort == 0) x.nPort = xSettings.PortFor(x.bGC);
    const std::string sServer = ServerKeyOf(x);
    std::vector<std::unique_ptr<Connection>> xOld;  // closed outside the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_xIdle.begin(); it != m_xIdle.end();) {
        if (it->sKey.compare(0, sServer.size(), sServer) == 0) {
            xOld.push_back(std::move(it->pConnection));
            it = m_xIdle.erase(it);
        } else {
            ++it;
        }
    }
}

// Fills xHosts in the order to try, without duplicates. An empty domain means the one in the
// settings; if that is empty too, the call fails with LDAP_PARAM_ERROR.
int LocateDomainControllers(const Settings& xSettings, const std::string& sDomainDNS, bool bGC,
                            std::vector<std::string>& xHosts, bool bRediscover) {
    xHosts.clear();
    const std::string sDomain = sDomainDNS.empty() ? xSettings.sDomainDNS : sDomainDNS;
    if (sDomain.empty()) return LDAP_PARAM_ERROR;
    auto add = [&](const std::string& s) {
        // DNS names may end in a dot: "DC1.x." and "dc1.x" give the single entry "DC1.x". A bare
        // "." as target shrinks to nothing and is skipped.
        std::string h = s;
        while (!h.empty() && h.back() == '.') h.pop_back();
        if (!h.empty() && std::none_of(xHosts.begin(), xHosts.end(), [&](const std::string& x) {
                return strcasecmp(x.c_str(), h.c_str()) == 0;
            })) {
            xHosts.push_back(h);
        }
    };
    if (xSettings.bUseDNS) {
        // DNS answers (found or not) are kept for five minutes: every bind asks.
        struct Cached {
            std::int64_t nUntil = 0;
            std::vector<std::string> xHosts;
        };
        static std::mutex s_mutex;
        static std::map<std::string, Cached> s_xCache;
        const std::string sKey = Lower(sDomain) + (bGC ? "|gc|" : "|dc|") + Lower(xSettings.sSite);
        const std::int64_t nNow = static_cast<std::int64_t>(std::time(nullptr));
        bool bCached = false;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            const auto it = s_xCache.find(sKey);
            // bRediscover passes over a valid entry, but the new answer is still stored for later
            // callers.
            if (!bRediscover && it != s_xCache.end() && nNow < it->second.nUntil) {
                for (const auto& h : it->second.xHosts) add(h);
                bCached = true;
            }
        }
        if (!bCached) {
            const std::string sService = bGC ? "_gc._tcp." : "_ldap._tcp.";
            const std::string sZone = bGC ? "gc._msdcs." : "dc._msdcs.";
            // Site "S" in domain "x.test" asks for "_ldap._tcp.S._sites.dc._msdcs.x.test". These
            // hosts go in first, so the nearer servers are tried before the domain-wide ones.
            if (!xSettings.sSite.empty()) {
                for (const auto& r : QuerySRV(sService + xSettings.sSite + "._sites." + sZone + sDomain))
                    add(r.sHost);
            }
            for (const auto& r : QuerySRV(sService + sZone + sDomain)) add(r.sHost);
            // The lock was free during the queries, so two threads may both ask; the later one
            // overwrites the entry. The configured hosts are added only after this, so they never
            // enter the cache.
            std::lock_guard<std::mutex> lock(s_mutex);
            s_xCache[sKey] = Cached{nNow + 300, xHosts};
        }
    }
    // The join file's list serves the host's own domain.
    if (xHosts.empty() && strcasecmp(sDomain.c_str(), xSettings.sDomainDNS.c_str()) == 0) {
        for (const auto& h : xSettings.xDCHosts) add(h);
    }
    return xHosts.empty() ? LDAP_SERVER_DOWN : LDAP_SUCCESS;
}

// The first DC that can be reached decides: a rejected bind is returned at once and not tried
// elsewhere. If none can be reached, the last connection error is returned.
int VerifyCredential(const Credential& xCredential, std::string* pDiagnostic) {
    Settings xSettings;
    if (GetSettings(xSettings) != VLR_SUCCESS) return LDAP_LOCAL_ERROR;
    std::vector<std::string> xHosts;
    int rc = LocateDomainControllers(xSettings, "", false, xHosts);
    if (rc != LDAP_SUCCESS) return rc;
    for (const auto& sHost : xHosts) {
        // Always a fresh bind: only the DC may say whether the password is right.
        ConnectionPool::Lease xLease;
        // On success the new connection joins the pool when the lease ends, and Acquire has
        // already dropped idle ones of this identity on this server that carry another password.
        rc = ConnectionPool::Instance().Acquire(Endpoint{sHost, 0, false}, xSettings, xCredential, xLease,
                                                pDiagnostic, true);
        if (IsConnectFailure(rc)) continue;  // next DC
        return rc;
    }
    return rc;
}

}  // namespace vl::adsi
