/*
 * Opens one TLS-protected, bound LDAP handle at a time and runs searches, ranged reads and changes
 * on it, turning libldap's C structures into the directory layer's own types. Open is the only way
 * to a Connection: it sets the options, connects under a watchdog thread and binds last, so the
 * password leaves only once TLS is up. Search and Read share the synchronous Page loop, SearchEach
 * runs its own asynchronous one, and StartSearch with NextSearchMessage leaves the loop to the
 * caller. Changes travel as Modification lists, which ModArray lays out for libldap. The settings
 * sit in one process-wide store behind a mutex.
 */
#include "common/core/vl_string.h"
#include "common/ds/adsi/vl_adsi.h"
#include "common/platform/vl_domain_join.h"

// libldap after our headers: its macros share names with vl::ldap_rc.
#include <lber.h>
#include <ldap.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstring>

namespace vl::adsi {
namespace {

// Entries Page asks for per request: 2500 matches take three requests when the server fills each
// page (1000, 1000, 500).
constexpr int kPageSize = 1000;
constexpr int kMaxRangeRounds = 100000;  // a server that never ends a range
constexpr char kPagedResultsOID[] = "1.2.840.113556.1.4.319";
constexpr char kSDFlagsOID[] = "1.2.840.113556.1.4.801";

// The settings shared by the whole process. x counts only while bInstalled is true, and both are
// touched only with m held.
struct SettingsStore {
    std::mutex m;
    bool bInstalled = false;
    Settings x;
};
SettingsStore& Store() {
    // A function-local static is built on first use, under the language's own locking, so the
    // order of static initialisation in other files does not matter.
    static SettingsStore s;
    return s;
}

// Frees a libldap result on every way out of the search loops. ReadEntry copies what it needs, so
// entries may outlive the message.
struct MsgFree {
    void operator()(LDAPMessage* p) const {
        if (p != nullptr) ldap_msgfree(p);
    }
};
using MsgPtr = std::unique_ptr<LDAPMessage, MsgFree>;

// The SD-flags control: SEQUENCE { INTEGER flags }.
LDAPControl* MakeSDFlagsControl(std::uint32_t nFlags) {
    // A null return means the control could not be built; the caller decides what that means for
    // its request.
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    if (ber == nullptr) return nullptr;
    LDAPControl* pControl = nullptr;
    berval bv{0, nullptr};
    // With its last argument 0, ber_flatten2 lends the encoder's own buffer instead of copying it,
    // so bv is valid only until ber_free. Flags 7 encode as the bytes 30 03 02 01 07.
    if (ber_printf(ber, "{i}", static_cast<ber_int_t>(nFlags)) != -1 && ber_flatten2(ber, &bv, 0) == 0) {
        // The first 1 marks the control critical; the last 1 makes libldap copy the value, which
        // must happen before the encoder is freed below.
        if (ldap_control_create(kSDFlagsOID, 1, &bv, 1, &pControl) != LDAP_SUCCESS) pControl = nullptr;
    }
    ber_free(ber, 1);
    return pControl;
}

// Copies the DN and all values out of the message. Values are appended to what xOut already holds,
// so callers pass a fresh Entry.
void ReadEntry(LDAP* ld, LDAPMessage* pEntry, Entry& xOut) {
    if (char* pszDN = ldap_get_dn(ld, pEntry); pszDN != nullptr) {
        xOut.sDN = pszDN;
        ldap_memfree(pszDN);
    }
    BerElement* ber = nullptr;
    for (char* pszAttr = ldap_first_attribute(ld, pEntry, &ber); pszAttr != nullptr;
         pszAttr = ldap_next_attribute(ld, pEntry, ber)) {
        // The lookup creates the attribute even when no values follow, so it shows up with an
        // empty list instead of being absent.
        ValueList& xValues = xOut.xAttributes[pszAttr];
        if (berval** vals = ldap_get_values_len(ld, pEntry, pszAttr); vals != nullptr) {
            // Values are taken by length, not as C strings, so binary ones with zero bytes inside
            // (SIDs, GUIDs, security descriptors) come through whole.
            for (int i = 0; vals[i] != nullptr; ++i) xValues.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
            ldap_value_free_len(vals);
        }
        ldap_memfree(pszAttr);
    }
    // The 0 keeps the buffer: this cursor only points into the message, which MsgFree releases
    // later.
    if (ber != nullptr) ber_free(ber, 0);
}

// Builds the null-ended char* array libldap wants. The pointers borrow from xAttributes, which
// must stay unchanged until the request is sent. Callers pass a null pointer instead of this array
// when the list is empty, which asks for all user attributes.
std::vector<char*> AttrArray(const std::vector<std::string>& xAttributes) {
    std::vector<char*> x;
    for (const auto& s : xAttributes) x.push_back(const_cast<char*>(s.c_str()));
    x.push_back(nullptr);
    return x;
}

// The LDAPMod array of a change list; it points into the list, which must
// outlive it.
class ModArray {
public:
    // Builds three layers: the values, pointers to them, and the LDAPMod that points at those
    // pointers. The outer vectors get their full size up front, so the addresses taken inside the
    // loop stay valid.
    explicit ModArray(const std::vector<Modification>& xChanges)
        : m_xMods(xChanges.size()), m_xVals(xChanges.size()), m_xValPtrs(xChanges.size()) {
        for (std::size_t i = 0; i < xChanges.size(); ++i) {
            const Modification& c = xChanges[i];
            for (const auto& v : c.xValues) {
                m_xVals[i].push_back(berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
            }
            // Runs only after the last berval is in place, because a growing vector would move its
            // elements and leave earlier pointers dangling.
            for (auto& bv : m_xVals[i]) m_xValPtrs[i].push_back(&bv);
            m_xValPtrs[i].push_back(nullptr);
            const int nOp = c.eOp == ModOp::Add      ? LDAP_MOD_ADD
                            : c.eOp == ModOp::Delete ? LDAP_MOD_DELETE
                                                     : LDAP_MOD_REPLACE;
            // LDAP_MOD_BVALUES makes libldap read mod_bvalues with explicit lengths; a UTF-16
            // password, where every second byte may be zero, would otherwise end at its first
            // zero.
            m_xMods[i].mod_op = nOp | LDAP_MOD_BVALUES;
            m_xMods[i].mod_type = const_cast<char*>(c.sAttribute.c_str());
            // A null value list on Delete removes the whole attribute. A Replace without values
            // sends an empty set instead, which LDAP also takes as removing the attribute.
            m_xMods[i].mod_bvalues =
                c.xValues.empty() && nOp == LDAP_MOD_DELETE ? nullptr : m_xValPtrs[i].data();
            m_xModPtrs.push_back(&m_xMods[i]);
        }
        m_xModPtrs.push_back(nullptr);
    }
    // The array is usable only while both this object and the change list it was built from are
    // alive.
    LDAPMod** Get() { return m_xModPtrs.data(); }

private:
    std::vector<LDAPMod> m_xMods;
    std::vector<std::vector<berval>> m_xVals;
    std::vector<std::vector<berval*>> m_xValPtrs;
    std::vector<LDAPMod*> m_xModPtrs;
};

// "member;range=0-1499" -> name "member", low 0, high "1499" (or "*").
bool SplitRange(const std::string& sAttr, std::string& sName, std::string& sHigh) {
    const auto nPos = sAttr.find(";range=");
    if (nPos == std::string::npos) return false;
    sName = sAttr.substr(0, nPos);
    // The 7 is the length of ";range=". "member;range=1500-*" yields the name "member" and the
    // high end "*".
    const std::string sRange = sAttr.substr(nPos + 7);
    const auto nDash = sRange.find('-');
    // sName is already set at this point, so callers may use the outputs only after a true return.
    if (nDash == std::string::npos) return false;
    sHigh = sRange.substr(nDash + 1);
    return true;
}

// Ends a TLS handshake that outlasts its bound. libldap bounds the TCP connect
// by the network time-out but not the handshake after it (LDAPS, or after
// StartTLS): a server that accepts and then says nothing would hold the caller
// for ever, libldap spinning on the socket meanwhile. The guard watches from a
// thread of its own; at the deadline it shuts the socket's reading side, so the
// handshake meets the end of the stream and fails as a lost connection does
// (reading only: nothing libldap still writes can raise SIGPIPE).
class HandshakeGuard {
public:
    // The socket is taken by reference because it does not exist yet: the connect callback stores
    // it while the guarded call is running. The deadline is fixed before the thread starts.
    HandshakeGuard(const std::atomic<int>& nSocket, std::chrono::seconds xBound)
        : m_nSocket(nSocket),
          m_tEnd(std::chrono::steady_clock::now() + xBound),
          m_xThread([this] { Watch(); }) {}
    ~HandshakeGuard() { Stop(); }
    HandshakeGuard(const HandshakeGuard&) = delete;
    HandshakeGuard& operator=(const HandshakeGuard&) = delete;
    // Ends the watch; true when the deadline had shut the socket (a
    // handshake that ended just then is no use either).
    bool Stop() {
        // A second call, such as the destructor's after an explicit Stop, finds the thread already
        // joined and just returns the result again.
        if (m_xThread.joinable()) {
            {
                // Setting the flag under the mutex keeps the watcher from missing it between
                // testing the flag and going to sleep, which would hold the join until the
                // deadline.
                std::lock_guard<std::mutex> g(m_mutex);
                m_bDone = true;
            }
            m_cv.notify_all();
            m_xThread.join();
        }
        return m_bFired;
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> l(m_mutex);
        // The predicate absorbs spurious wake-ups and also catches a Stop that came before the
        // wait began. Only a passed deadline gets beyond this line.
        if (m_cv.wait_until(l, m_tEnd, [this] { return m_bDone; })) return;
        const int fd = m_nSocket.load();
        // With no socket connected (-1) there is nothing to cut, and the guard does not count as
        // fired; the same holds when shutdown fails.
        if (fd >= 0 && ::shutdown(fd, SHUT_RD) == 0) m_bFired = true;
    }

    const std::atomic<int>& m_nSocket;
    const std::chrono::steady_clock::time_point m_tEnd;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bDone = false;
    bool m_bFired = false;  // written by the watch, read after its join
    std::thread m_xThread;  // last: it reads the members above
};

}  // namespace

bool IsConnectFailure(int rc) {
    // LDAP_TIMEOUT belongs here because Open reports an overrun handshake with it, and the search
    // loops report a server that stops answering the same way.
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT;
}

std::string EncodeUnicodePwd(const std::u16string& sPassword) {
    std::string sBytes;
    // Room for the text and two quotes at two bytes each, so "abc" takes 2 * (3 + 2) = 10 bytes.
    // Reserving it all at once avoids regrowth, which would leave pieces of the password in freed
    // memory.
    sBytes.reserve(2 * (sPassword.size() + 2));
    auto put = [&](char16_t c) {
        // Low byte first, as UTF-16LE demands: the quote U+0022 becomes 22 00.
        sBytes.push_back(static_cast<char>(c & 0xFF));
        sBytes.push_back(static_cast<char>(c >> 8));
    };
    put(u'"');
    for (char16_t c : sPassword) put(c);
    put(u'"');
    return sBytes;
}

Modification UnicodePwdModification(ModOp eOp, const std::u16string& sPassword) {
    // The value list starts empty on purpose: a string given in a braced initializer list would be
    // copied, and the temporary freed without being wiped.
    Modification xChange{eOp, "unicodePwd", {}};
    xChange.xValues.push_back(EncodeUnicodePwd(sPassword));  // moved, not copied
    return xChange;
}

void WipeValues(std::vector<Modification>& xChanges) noexcept {
    // Goes through the values of all changes, whatever the attribute, while the operations and
    // attribute names stay as they are.
    for (Modification& xChange : xChanges) {
        for (std::string& sValue : xChange.xValues) WipeString(sValue);
    }
}

void WipeString(std::string& s) noexcept {
    vl::SecureClearString(s);
}

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    // "member" and "MEMBER" compare as equal, so an AttributeMap holds one key for both, spelled
    // as first inserted.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Answers from the store when it is filled, otherwise reads the join file and fills it. The lock
// is not held during that read, so a slow read does not block other users of the store.
VLResult GetSettings(Settings& xOut) {
    SettingsStore& s = Store();
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.bInstalled) {
            xOut = s.x;
            return VLR_SUCCESS;
        }
    }
    vl::platform::VLDomainJoin xJoin;
    const VLResult r = vl::platform::GetDomainJoin(xJoin);
    // A failure is not remembered: nothing is stored, and the next call reads the join file again.
    if (r != VLR_SUCCESS) return r;
    // Whatever the join file does not supply keeps its default, such as global catalog port 3269,
    // LDAPS instead of StartTLS, and the time-outs.
    Settings x;
    x.sDomainDNS = xJoin.sDomainDNS;
    x.sSite = xJoin.sSite;
    x.xDCHosts = xJoin.xDCHosts;
    x.nLDAPSPort = xJoin.nLDAPSPort;
    x.sCAFile = xJoin.sCAFile;
    std::lock_guard<std::mutex> lock(s.m);
    s.x = x;
    s.bInstalled = true;
    xOut = s.x;
    return VLR_SUCCESS;
}

// Replaces the whole set. From here on GetSettings no longer consults the join file, until
// ResetSettings.
void SetSettings(const Settings& x) {
    SettingsStore& s = Store();
    std::lock_guard<std::mutex> lock(s.m);
    s.x = x;
    s.bInstalled = true;
}

// Makes the next GetSettings read the join file again. Open connections are unaffected, since each
// copied its operation time-out when it was opened.
void ResetSettings() {
    SettingsStore& s = Store();
    std::lock_guard<std::mutex> lock(s.m);
    s.bInstalled = false;
    s.x = Settings{};
}

// Walks the components from left to right and joins the DC ones with dots: "CN=Smith\,
// Ann,OU=Staff,DC=example,DC=com" has its first comma skipped as escaped and gives "example.com".
std::string DomainDNSFromDN(const std::string& sDN) {
    std::string sOut;
    std::size_t nPos = 0;
    while (nPos < sDN.size()) {
        // Components are split at unescaped commas.
        std::size_t nEnd = nPos;
        while (nEnd < sDN.size() && sDN[nEnd] != ',') nEnd += (sDN[nEnd] == '\\' ? 2 : 1);
        // A backslash at the very end pushes nEnd one past the text; substr clamps the length, and
        // the step below then ends the loop.
        std::string sRDN = sDN.substr(nPos, nEnd - nPos);
        while (!sRDN.empty() && sRDN.front() == ' ') sRDN.erase(0, 1);
        // The length test drops a bare "DC=", which would otherwise add an empty label. The prefix
        // matches in any case.
        if (sRDN.size() > 3 && strncasecmp(sRDN.c_str(), "DC=", 3) == 0) {
            if (!sOut.empty()) sOut += '.';
            sOut += sRDN.substr(3);
        }
        nPos = nEnd + 1;
    }
    return sOut;
}

// libldap tells the connected socket through a connect callback, which lives
// as long as the handle (it is called again when the handle is unbound).
struct Connection::SocketWatch {
    ldap_conncb xCallback{};
    // -1 while nothing is connected. Atomic because the connecting thread writes it while the
    // guard's thread reads it.
    std::atomic<int> nSocket{-1};

    SocketWatch() {
        // libldap takes plain function pointers, so the lambdas capture nothing and reach this
        // object through lc_arg.
        xCallback.lc_add = [](LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* ctx) {
            ber_socket_t fd = -1;
            if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1)
                static_cast<SocketWatch*>(ctx->lc_arg)->nSocket.store(fd);
            // Zero lets the connect go on; another value would make libldap give it up.
            return 0;
        };
        xCallback.lc_del = [](LDAP*, Sockbuf*, ldap_conncb* ctx) {
            // Forgets the descriptor as the connection closes, because the system may soon give
            // the same number to another file or socket.
            static_cast<SocketWatch*>(ctx->lc_arg)->nSocket.store(-1);
        };
        xCallback.lc_arg = this;
    }
};

// The watch lives on the heap since libldap keeps its address; it must not move for as long as the
// handle exists.
Connection::Connection() : m_pSocketWatch(std::make_unique<SocketWatch>()) {}

Connection::~Connection() {
    // Unbinding in the destructor's body runs before the members are destroyed, so the close
    // callback still finds the SocketWatch.
    if (m_pLD != nullptr) ldap_unbind_ext_s(m_pLD, nullptr, nullptr);
}

std::vector<std::string> Connection::GetReferrals() const {
    std::vector<std::string> x;
    char** ppURLs = nullptr;
    // The handle keeps only its latest result, so this has to be asked before another operation
    // runs on the connection. The array handed out belongs to the caller and is freed below.
    if (m_pLD != nullptr && ldap_get_option(m_pLD, LDAP_OPT_REFERRAL_URLS, &ppURLs) == LDAP_OPT_SUCCESS &&
        ppURLs != nullptr) {
        for (int i = 0; ppURLs[i] != nullptr; ++i) x.emplace_back(ppURLs[i]);
        ldap_memvfree(reinterpret_cast<void**>(ppURLs));
    }
    return x;
}

std::string Connection::GetDiagnostic() const {
    std::string s;
    char* psz = nullptr;
    // Like the referrals, the server's text belongs to the latest operation and must be fetched
    // before the next one. Without a text the result is an empty string.
    if (m_pLD != nullptr && ldap_get_option(m_pLD, LDAP_OPT_DIAGNOSTIC_MESSAGE, &psz) == LDAP_OPT_SUCCESS &&
        psz != nullptr) {
        s = psz;
        ldap_memfree(psz);
    }
    return s;
}

// Everything is built in p, and pOut is set only after the bind succeeds. Any earlier return
// therefore closes the handle and leaves pOut null. The diagnostic is filled only when the
// connect, StartTLS or bind fails.
int Connection::Open(const Endpoint& xEndpoint, const Settings& xSettings, const Credential& xCredential,
                     std::unique_ptr<Connection>& pOut, std::string* pDiagnostic) {
    pOut.reset();
    if (xEndpoint.sHost.empty() || xSettings.sCAFile.empty()) return LDAP_PARAM_ERROR;
    // An empty password would be an unauthenticated bind that "succeeds".
    if (xCredential.sBindName.empty() || xCredential.sPassword.empty()) return LDAP_INVALID_CREDENTIALS;
    std::unique_ptr<Connection> p(new Connection());
    p->m_xEndpoint = xEndpoint;
    p->m_xCredential = xCredential;
    p->m_nOperationTimeout = xSettings.nOperationTimeoutSeconds;
    const int nPort = xEndpoint.nPort != 0 ? xEndpoint.nPort : xSettings.PortFor(xEndpoint.bGC);
    // Stores the port actually used, so GetEndpoint never shows 0 for an endpoint that left it
    // open: a global catalog over LDAPS with default settings reports 3269.
    p->m_xEndpoint.nPort = nPort;
    std::string sHost = xEndpoint.sHost;
    if (sHost.find(':') != std::string::npos && sHost.front() != '[') sHost = "[" + sHost + "]";
    const std::string sURI =
        std::string(xSettings.bStartTLS ? "ldap://" : "ldaps://") + sHost + ":" + std::to_string(nPort);
    // This only parses the URI and allocates the handle. No network traffic happens yet, which
    // leaves room to set the options first.
    int rc = ldap_initialize(&p->m_pLD, sURI.c_str());
    if (rc != LDAP_SUCCESS) return rc;
    LDAP* ld = p->m_pLD;
    const int nVersion = LDAP_VERSION3;
    const int nDemand = LDAP_OPT_X_TLS_DEMAND;
    const int nTLSMin = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    const int nNewCtx = 0;
    timeval tvNet{xSettings.nNetworkTimeoutSeconds, 0};
    timeval tvOp{xSettings.nOperationTimeoutSeconds, 0};
    // Order matters at the end of this chain: LDAP_OPT_X_TLS_NEWCTX builds the TLS context from
    // the options set so far, so the certificate demand, the minimum version and the CA file must
    // come before it.
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &nVersion) != LDAP_OPT_SUCCESS ||
        // Referrals are chased by the pool (over TLS, same identity), never by
        // libldap, which would follow "ldap://" referrals without TLS.
        ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tvNet) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tvOp) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &nDemand) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &nTLSMin) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, xSettings.sCAFile.c_str()) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &nNewCtx) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &p->m_pSocketWatch->xCallback) != LDAP_OPT_SUCCESS) {
        // One refused option ends the attempt, so no connection is made with a check or a time-out
        // missing.
        return LDAP_LOCAL_ERROR;
    }
    // The connect and the handshake each within the network time-out; after
    // StartTLS's request, which has the operation's.
    const std::chrono::seconds xNet(std::max(1, xSettings.nNetworkTimeoutSeconds));
    // Runs one blocking libldap call under a guard. If the guard fired, the result becomes
    // LDAP_TIMEOUT even when the call itself reported success, because the socket's reading side
    // is already shut.
    auto fnConnect = [&](std::chrono::seconds xBound, const std::function<int()>& fn) {
        HandshakeGuard xGuard(p->m_pSocketWatch->nSocket, xBound);
        int r = fn();
        if (xGuard.Stop()) r = LDAP_TIMEOUT;
        if (r != LDAP_SUCCESS && pDiagnostic != nullptr) *pDiagnostic = p->GetDiagnostic();
        return r;
    };
    // Twice the network time-out, one share for the TCP connect and one for the TLS handshake: 30
    // seconds with the default of 15.
    rc = fnConnect(2 * xNet, [&] { return ldap_connect(ld); });
    if (rc == LDAP_SUCCESS && xSettings.bStartTLS) {
        const std::chrono::seconds xOp(std::max(1, xSettings.nOperationTimeoutSeconds));
        // The StartTLS request may take the operation time-out and its handshake the network one:
        // 120 + 15 = 135 seconds by default.
        rc = fnConnect(xOp + xNet, [&] { return ldap_start_tls_s(ld, nullptr, nullptr); });
    }
    if (rc != LDAP_SUCCESS) return rc;
    // The berval borrows the password from the connection's own copy, so no further copy is made
    // here.
    berval cred{static_cast<ber_len_t>(p->m_xCredential.sPassword.size()),
                const_cast<char*>(p->m_xCredential.sPassword.data())};
    // A simple bind carries the password as plain bytes within the channel, which is why it comes
    // only after the handshake.
    rc = ldap_sasl_bind_s(ld, p->m_xCredential.sBindName.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                          nullptr);
    if (rc != LDAP_SUCCESS) {
        if (pDiagnostic != nullptr) *pDiagnostic = p->GetDiagnostic();
        return rc;
    }
    pOut = std::move(p);
    return LDAP_SUCCESS;
}

// Repeats a synchronous search until the server has no more pages, appending to xOut. Entries that
// came with a size-limit or partial result are kept, and that code is returned.
int Connection::Page(const std::string& sBase, int nScope, const std::string& sFilter,
                     const std::vector<std::string>& xAttributes, std::vector<Entry>& xOut,
                     std::uint32_t nSDFlags, int nSizeLimit) {
    std::vector<char*> xAttrs = AttrArray(xAttributes);
    char** ppAttrs = xAttributes.empty() ? nullptr : xAttrs.data();
    LDAPControl* pSD = nSDFlags != 0 ? MakeSDFlagsControl(nSDFlags) : nullptr;
    // Stops rather than searching without the control, since the answer would then differ from
    // what was asked for.
    if (nSDFlags != 0 && pSD == nullptr) return LDAP_NO_MEMORY;
    // The rootDSE and base reads are not paged (AD refuses paging there).
    const bool bPaged = nScope != kScopeBase;
    // The server's opaque bookmark: null on the first request, then sent back unchanged to get the
    // next page.
    berval* pCookie = nullptr;
    int rc = LDAP_SUCCESS;
    timeval tv{m_nOperationTimeout, 0};
    for (;;) {
        LDAPControl* pPage = nullptr;
        if (bPaged) {
            // The 0 makes paging non-critical, so a server that does not support it may answer
            // everything in one go.
            rc = ldap_create_page_control(m_pLD, kPageSize, pCookie, 0, &pPage);
            if (rc != LDAP_SUCCESS) break;
        }
        // Two controls at most and the null that ends the list.
        LDAPControl* xControls[3] = {nullptr, nullptr, nullptr};
        int n = 0;
        if (pPage != nullptr) xControls[n++] = pPage;
        if (pSD != nullptr) xControls[n++] = pSD;
        LDAPMessage* pRaw = nullptr;
        rc = ldap_search_ext_s(m_pLD, sBase.c_str(), nScope,
                               sFilter.empty() ? "(objectClass=*)" : sFilter.c_str(), ppAttrs, 0,
                               n > 0 ? xControls : nullptr, nullptr, &tv, nSizeLimit, &pRaw);
        // Takes the message before rc is looked at, because libldap can return one along with an
        // error code.
        MsgPtr pResult(pRaw);
        if (pPage != nullptr) ldap_control_free(pPage);
        if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED && rc != LDAP_PARTIAL_RESULTS) break;
        for (LDAPMessage* e = ldap_first_entry(m_pLD, pResult.get()); e != nullptr;
             e = ldap_next_entry(m_pLD, e)) {
            xOut.emplace_back();
            ReadEntry(m_pLD, e, xOut.back());
        }
        if (!bPaged || rc != LDAP_SUCCESS) break;
        LDAPControl** ppServer = nullptr;
        int nErr = LDAP_SUCCESS;
        if (ldap_parse_result(m_pLD, pResult.get(), &nErr, nullptr, nullptr, nullptr, &ppServer, 0) !=
            LDAP_SUCCESS) {
            break;
        }
        // The old bookmark goes before the new one is read. If the answer brings none, pCookie
        // stays null and the loop ends.
        if (pCookie != nullptr) {
            ber_bvfree(pCookie);
            pCookie = nullptr;
        }
        LDAPControl* pResponse = ldap_control_find(kPagedResultsOID, ppServer, nullptr);
        if (pResponse != nullptr) {
            ber_int_t nCount = 0;
            berval xCookie{0, nullptr};
            if (ldap_parse_pageresponse_control(m_pLD, pResponse, &nCount, &xCookie) == LDAP_SUCCESS) {
                // An empty cookie means this was the last page.
                if (xCookie.bv_len > 0) pCookie = ber_bvdup(&xCookie);
                ber_memfree(xCookie.bv_val);
            }
        }
        ldap_controls_free(ppServer);
        if (pCookie == nullptr) break;
        // The limit sent to the server covers a single request, so the total is checked between
        // pages. With a limit of 1500, the first 1000 entries do not stop the loop; a full second
        // page does, and the result is LDAP_SUCCESS.
        if (nSizeLimit > 0 && static_cast<int>(xOut.size()) >= nSizeLimit) break;
    }
    if (pCookie != nullptr) ber_bvfree(pCookie);
    if (pSD != nullptr) ldap_control_free(pSD);
    return rc;
}

int Connection::Search(const std::string& sBase, int nScope, const std::string& sFilter,
                       const std::vector<std::string>& xAttributes, std::vector<Entry>& xOut,
                       std::uint32_t nSDFlags, int nSizeLimit) {
    // Page only appends, so old results are cleared here. When a later page fails, entries from
    // earlier pages remain in xOut beside the error code.
    xOut.clear();
    return Page(sBase, nScope, sFilter, xAttributes, xOut, nSDFlags, nSizeLimit);
}

// Sends one asynchronous request per page and hands each entry over as it is read, so the whole
// result is never collected here. fnEntry may thus have seen entries before an error is returned.
int Connection::SearchEach(const std::string& sBase, int nScope, const std::string& sFilter,
                           const std::vector<std::string>& xAttributes, int nPageSize,
                           const std::vector<std::string>& xControlOIDs,
                           const std::function<bool(Entry&)>& fnEntry,
                           std::vector<std::string>* pReferences) {
    std::vector<char*> xAttrs = AttrArray(xAttributes);
    char** ppAttrs = xAttributes.empty() ? nullptr : xAttrs.data();
    std::vector<LDAPControl*> xExtra;
    auto freeExtra = [&] {
        for (LDAPControl* p : xExtra) ldap_control_free(p);
        xExtra.clear();
    };
    for (const auto& sOID : xControlOIDs) {
        LDAPControl* p = nullptr;
        // The 1 makes the control critical: a server that does not know it must refuse the search
        // instead of ignoring it.
        if (ldap_control_create(sOID.c_str(), 1, nullptr, 0, &p) != LDAP_SUCCESS || p == nullptr) {
            freeExtra();
            return LDAP_NO_MEMORY;
        }
        xExtra.push_back(p);
    }
    // A page size of 0 or less turns paging off, and the search then runs as a single request.
    const bool bPaged = nScope != kScopeBase && nPageSize > 0;
    berval* pCookie = nullptr;
    int rc = LDAP_SUCCESS;
    timeval tvOp{m_nOperationTimeout, 0};
    for (;;) {
        LDAPControl* pPage = nullptr;
        if (bPaged) {
            rc = ldap_create_page_control(m_pLD, nPageSize, pCookie, 0, &pPage);
            if (rc != LDAP_SUCCESS) break;
        }
        // Rebuilt for each page because the page control carries a new cookie, while the extra
        // controls are made once and reused.
        std::vector<LDAPControl*> xControls;
        if (pPage != nullptr) xControls.push_back(pPage);
        xControls.insert(xControls.end(), xExtra.begin(), xExtra.end());
        xControls.push_back(nullptr);
        int nMsgId = 0;
        rc = ldap_search_ext(m_pLD, sBase.c_str(), nScope,
                             sFilter.empty() ? "(objectClass=*)" : sFilter.c_str(), ppAttrs, 0,
                             xControls.size() > 1 ? xControls.data() : nullptr, nullptr, &tvOp, 0, &nMsgId);
        // The request is already encoded and sent, so the control is no longer needed.
        if (pPage != nullptr) ldap_control_free(pPage);
        if (rc != LDAP_SUCCESS) break;
        bool bDone = false;
        bool bStopped = false;
        // Keeps the final result beyond the inner loop; pMsg is freed at the end of each turn.
        MsgPtr pFinal;
        while (!bDone) {
            LDAPMessage* pRaw = nullptr;
            // LDAP_MSG_ONE returns messages singly, and this wait's time-out starts afresh for
            // each of them.
            const int nType = ldap_result(m_pLD, nMsgId, LDAP_MSG_ONE, &tvOp, &pRaw);
            MsgPtr pMsg(pRaw);
            if (nType <= 0) {
                // -1: the connection failed; 0: the operation timed out.
                if (nType == 0) ldap_abandon_ext(m_pLD, nMsgId, nullptr, nullptr);
                rc = nType == 0 ? LDAP_TIMEOUT : LDAP_SERVER_DOWN;
                if (nType < 0) {
                    int nErr = LDAP_SERVER_DOWN;
                    // Prefers libldap's own reason for the failure. A stored LDAP_SUCCESS is
                    // ignored, since it would make a broken search look complete.
                    if (ldap_get_option(m_pLD, LDAP_OPT_RESULT_CODE, &nErr) == LDAP_OPT_SUCCESS &&
                        nErr != LDAP_SUCCESS) {
                        rc = nErr;
                    }
                }
                bDone = true;
                bStopped = true;
                break;
            }
            if (nType == LDAP_RES_SEARCH_ENTRY) {
                Entry xEntry;
                ReadEntry(m_pLD, pMsg.get(), xEntry);
                if (!fnEntry(xEntry)) {
                    // Tells the server to stop. No final result follows an abandon, hence
                    // bStopped, which skips the parsing below.
                    ldap_abandon_ext(m_pLD, nMsgId, nullptr, nullptr);
                    rc = LDAP_USER_CANCELLED;
                    bDone = true;
                    bStopped = true;
                }
            } else if (nType == LDAP_RES_SEARCH_RESULT) {
                pFinal = std::move(pMsg);
                bDone = true;
            } else if (nType == LDAP_RES_SEARCH_REFERENCE && pReferences != nullptr) {
                char** ppURLs = nullptr;
                if (ldap_parse_reference(m_pLD, pMsg.get(), &ppURLs, nullptr, 0) == LDAP_SUCCESS &&
                    ppURLs != nullptr) {
                    // URLs are added to what the caller's list already holds, and they accumulate
                    // over all pages.
                    for (int i = 0; ppURLs[i] != nullptr; ++i) pReferences->emplace_back(ppURLs[i]);
                }
                ldap_memvfree(reinterpret_cast<void**>(ppURLs));
            }
        }
        if (bStopped) break;
        int nErr = LDAP_SUCCESS;
        LDAPControl** ppServer = nullptr;
        if (ldap_parse_result(m_pLD, pFinal.get(), &nErr, nullptr, nullptr, nullptr, &ppServer, 0) !=
            LDAP_SUCCESS) {
            rc = LDAP_DECODING_ERROR;
            break;
        }
        // The server's verdict on the page replaces rc, which so far only said that the request
        // was sent.
        rc = nErr;
        if (pCookie != nullptr) {
            ber_bvfree(pCookie);
            pCookie = nullptr;
        }
        if (rc == LDAP_SUCCESS && bPaged) {
            LDAPControl* pResponse = ldap_control_find(kPagedResultsOID, ppServer, nullptr);
            if (pResponse != nullptr) {
                ber_int_t nCount = 0;
                berval xCookie{0, nullptr};
                if (ldap_parse_pageresponse_control(m_pLD, pResponse, &nCount, &xCookie) == LDAP_SUCCESS) {
                    if (xCookie.bv_len > 0) pCookie = ber_bvdup(&xCookie);
                    ber_memfree(xCookie.bv_val);
                }
            }
        }
        ldap_controls_free(ppServer);
        if (rc != LDAP_SUCCESS || pCookie == nullptr) break;
    }
    if (pCookie != nullptr) ber_bvfree(pCookie);
    freeExtra();
    return rc;
}

int Connection::StartSearch(const std::string& sBase, int nScope, const std::string& sFilter,
                            const std::vector<std::string>& xAttributes,
                            const std::vector<ControlSpec>& xControls, int& nMsgId) {
    // Stays -1 when the search is never sent, and AbandonSearch ignores such an id.
    nMsgId = -1;
    std::vector<char*> xAttrs = AttrArray(xAttributes);
    std::vector<LDAPControl*> xBuilt;
    auto freeBuilt = [&] {
        for (LDAPControl* p : xBuilt) ldap_control_free(p);
    };
    for (const ControlSpec& x : xControls) {
        berval bv{static_cast<ber_len_t>(x.sValue.size()), const_cast<char*>(x.sValue.data())};
        LDAPControl* p = nullptr;
        // bHasValue separates a control with no value from one whose value is empty. The last 1
        // copies the value, so the ControlSpec is not needed after the call.
        if (ldap_control_create(x.sOID.c_str(), x.bCritical ? 1 : 0, x.bHasValue ? &bv : nullptr, 1, &p) !=
                LDAP_SUCCESS ||
            p == nullptr) {
            freeBuilt();
            return LDAP_NO_MEMORY;
        }
        xBuilt.push_back(p);
    }
    xBuilt.push_back(nullptr);
    timeval tvOp{m_nOperationTimeout, 0};
    const int rc =
        ldap_search_ext(m_pLD, sBase.c_str(), nScope, sFilter.empty() ? "(objectClass=*)" : sFilter.c_str(),
                        xAttributes.empty() ? nullptr : xAttrs.data(), 0,
                        xBuilt.size() > 1 ? xBuilt.data() : nullptr, nullptr, &tvOp, 0, &nMsgId);
    // Removes the terminating null so that only real controls are freed; libldap has encoded them
    // by now.
    xBuilt.pop_back();
    freeBuilt();
    return rc;
}

// LDAP_SUCCESS here only says that a message arrived. For Kind::Result the outcome of the search
// is in nResult, so a caller has to look at both.
int Connection::NextSearchMessage(int nMsgId, SearchMessage& xOut) {
    xOut = SearchMessage{};
    timeval tvOp{m_nOperationTimeout, 0};
    for (;;) {
        LDAPMessage* pRaw = nullptr;
        const int nType = ldap_result(m_pLD, nMsgId, LDAP_MSG_ONE, &tvOp, &pRaw);
        MsgPtr pMsg(pRaw);
        if (nType == 0) {
            // After a time-out the search is given up and its id is finished; further calls with
            // it bring nothing.
            ldap_abandon_ext(m_pLD, nMsgId, nullptr, nullptr);
            return LDAP_TIMEOUT;
        }
        if (nType < 0) {
            int nErr = LDAP_SERVER_DOWN;
            if (ldap_get_option(m_pLD, LDAP_OPT_RESULT_CODE, &nErr) != LDAP_OPT_SUCCESS ||
                nErr == LDAP_SUCCESS)
                nErr = LDAP_SERVER_DOWN;
            return nErr;
        }
        if (nType == LDAP_RES_SEARCH_ENTRY) {
            xOut.eKind = SearchMessage::Kind::Entry;
            ReadEntry(m_pLD, pMsg.get(), xOut.xEntry);
            return LDAP_SUCCESS;
        }
        if (nType == LDAP_RES_SEARCH_REFERENCE) {
            // Only the kind is reported for a continuation reference; its URLs are not passed on.
            xOut.eKind = SearchMessage::Kind::Reference;
            return LDAP_SUCCESS;
        }
        // Other message types, such as intermediate responses, are skipped, and the wait starts
        // again.
        if (nType != LDAP_RES_SEARCH_RESULT) continue;
        xOut.eKind = SearchMessage::Kind::Result;
        LDAPControl** ppServer = nullptr;
        if (ldap_parse_result(m_pLD, pMsg.get(), &xOut.nResult, nullptr, nullptr, nullptr, &ppServer, 0) !=
            LDAP_SUCCESS) {
            return LDAP_DECODING_ERROR;
        }
        // Response controls are handed over raw. A caller that pages finds the next cookie in the
        // paged-results control's value. A control without a value appears with an empty string.
        for (LDAPControl** pp = ppServer; pp != nullptr && *pp != nullptr; ++pp) {
            const berval& bv = (*pp)->ldctl_value;
            xOut.xControls.emplace_back(
                (*pp)->ldctl_oid, bv.bv_val != nullptr ? std::string(bv.bv_val, bv.bv_len) : std::string());
        }
        ldap_controls_free(ppServer);
        return LDAP_SUCCESS;
    }
}

void Connection::AbandonSearch(int nMsgId) {
    if (m_pLD != nullptr && nMsgId >= 0) ldap_abandon_ext(m_pLD, nMsgId, nullptr, nullptr);
}

int Connection::Read(const std::string& sDN, const std::vector<std::string>& xAttributes, Entry& xOut,
                     std::uint32_t nSDFlags) {
    xOut = Entry{};
    std::vector<Entry> xFound;
    int rc = Page(sDN, kScopeBase, "(objectClass=*)", xAttributes, xFound, nSDFlags, 0);
    if (rc != LDAP_SUCCESS) return rc;
    // A search can succeed and still return nothing, for instance when the identity may not see
    // the object; that is reported as a missing object.
    if (xFound.empty()) return LDAP_NO_SUCH_OBJECT;
    xOut.sDN = xFound.front().sDN;
    // Ranged values: ask for the next range until the server answers "-*".
    for (auto& [sAttr, xValues] : xFound.front().xAttributes) {
        std::string sName, sHigh;
        if (!SplitRange(sAttr, sName, sHigh)) {
            ValueList& x = xOut.xAttributes[sAttr];
            x.insert(x.end(), xValues.begin(), xValues.end());
            continue;
        }
        // Filed under the plain name, so a plain "member" and a "member;range=..." in the same
        // answer end up in one list.
        ValueList& xAll = xOut.xAttributes[sName];
        xAll.insert(xAll.end(), xValues.begin(), xValues.end());
        // With 3200 members and 1500 per answer, the first read brings 0-1499, the request
        // "1500-*" is answered as 1500-2999, and "3000-*" comes back ending in "*", which stops
        // the loop.
        for (int nRound = 0; sHigh != "*" && nRound < kMaxRangeRounds; ++nRound) {
            char* pEnd = nullptr;
            const unsigned long long nHigh = std::strtoull(sHigh.c_str(), &pEnd, 10);
            // The high end must be a plain number here, because the next request starts one above
            // it.
            if (sHigh.empty() || *pEnd != '\0') return LDAP_DECODING_ERROR;
            std::vector<Entry> xNext;
            rc = Page(sDN, kScopeBase, "(objectClass=*)",
                      {sName + ";range=" + std::to_string(nHigh + 1) + "-*"}, xNext, 0, 0);
            if (rc != LDAP_SUCCESS) return rc;
            // Taken as finished unless the answer names a further range; otherwise a reply without
            // the attribute would send the same request over and over.
            sHigh.assign(1, '*');
            if (xNext.empty()) break;
            for (auto& [sNextAttr, xNextValues] : xNext.front().xAttributes) {
                std::string sNextName, sNextHigh;
                if (SplitRange(sNextAttr, sNextName, sNextHigh) &&
                    strcasecmp(sNextName.c_str(), sName.c_str()) == 0) {
                    xAll.insert(xAll.end(), xNextValues.begin(), xNextValues.end());
                    sHigh = sNextHigh;
                }
            }
        }
    }
    return LDAP_SUCCESS;
}

int Connection::Modify(const std::string& sDN, const std::vector<Modification>& xChanges,
                       std::uint32_t nSDFlags) {
    // An empty list counts as done, and no request is sent.
    if (xChanges.empty()) return LDAP_SUCCESS;
    ModArray xMods(xChanges);
    LDAPControl* pSD = nSDFlags != 0 ? MakeSDFlagsControl(nSDFlags) : nullptr;
    LDAPControl* xControls[2] = {pSD, nullptr};
    // All changes go in one request, which LDAP applies as a whole: if one is refused, none takes
    // effect.
    const int rc =
        ldap_modify_ext_s(m_pLD, sDN.c_str(), xMods.Get(), pSD != nullptr ? xControls : nullptr, nullptr);
    if (pSD != nullptr) ldap_control_free(pSD);
    return rc;
}

int Connection::Add(const std::string& sDN, const AttributeMap& xAttributes) {
    std::vector<Modification> xChanges;
    // An add request uses the same LDAPMod array as a modify, so each attribute is wrapped as an
    // Add change and ModArray does the rest.
    for (const auto& [sName, xValues] : xAttributes) xChanges.push_back({ModOp::Add, sName, xValues});
    ModArray xMods(xChanges);
    return ldap_add_ext_s(m_pLD, sDN.c_str(), xMods.Get(), nullptr, nullptr);
}

int Connection::Delete(const std::string& sDN, bool bTree) {
    // Without the control the server refuses to delete an object that still has children.
    if (!bTree) return ldap_delete_ext_s(m_pLD, sDN.c_str(), nullptr, nullptr);
    LDAPControl* pTree = nullptr;
    // Marked critical, so a server that does not support tree deletion refuses the request
    // outright.
    if (ldap_control_create("1.2.840.113556.1.4.805", 1, nullptr, 0, &pTree) != LDAP_SUCCESS)
        return LDAP_NO_MEMORY;
    LDAPControl* xControls[2] = {pTree, nullptr};
    const int rc = ldap_delete_ext_s(m_pLD, sDN.c_str(), xControls, nullptr);
    ldap_control_free(pTree);
    return rc;
}

int Connection::SetPassword(const std::string& sDN, const std::string& sNewPassword) {
    std::u16string sWide = vl::UTF8ToWString(sNewPassword);
    std::vector<Modification> xChanges;
    // Replace is AD's form for a reset, which does not need the old password. A user's own change
    // would pair a Delete of the old value with an Add of the new one in a single request.
    xChanges.push_back(UnicodePwdModification(ModOp::Replace, sWide));
    vl::SecureClearWString(sWide);
    const int rc = Modify(sDN, xChanges);
    // Runs whether or not the modify succeeded, and only after it, because the request reads the
    // password directly from this list.
    WipeValues(xChanges);
    return rc;
}

}  // namespace vl::adsi
