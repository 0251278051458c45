// The directory layer's connection to Active Directory, written over
// OpenLDAP's libldap in the shape the directory code expects of ADSI:
// LDAPS (or StartTLS) connections whose certificate is checked against the
// domain's CA file, simple binds as one identity, a small pool of bound
// connections, DC location, and bound objects with a property cache, ranged
// reads, ordered modifications, creation and deletion.
//
// Texts are UTF-8 here (LDAP's own encoding); the directory code above
// converts at its edge. Every failure is an LDAP result code (0 success,
// RFC 4511 codes, libldap's negative codes) or, for bound objects, the
// HRESULT ADSI would have given (vl::LdapResultToHRESULT).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/vl_result.h"

typedef struct ldap LDAP;

namespace vl::adsi {

// Overwrites a secret before its memory is given back.
void WipeString(std::string& s) noexcept;

// Who binds: the simple-bind name (DN, user principal name or DOMAIN\name)
// and its password. The password lives in memory only and is wiped when the
// credential goes.
struct Credential {
    std::string sBindName;
    std::string sPassword;

    Credential() = default;
    Credential(std::string name, std::string password)
        : sBindName(std::move(name)), sPassword(std::move(password)) {}
    Credential(const Credential&) = default;
    Credential& operator=(const Credential& o) {
        if (this != &o) {
            WipeString(sPassword);
            sBindName = o.sBindName;
            sPassword = o.sPassword;
        }
        return *this;
    }
    ~Credential() { WipeString(sPassword); }
    bool IsEmpty() const { return sBindName.empty(); }
};

// Where to connect. bGC selects the global catalog.
struct Endpoint {
    std::string sHost;
    int nPort = 0;  // 0: the provider's TLS port (636, GC 3269)
    bool bGC = false;
};

// How connections are made. Filled from the domain join file by
// GetSettings; tests may install their own with SetSettings.
struct Settings {
    std::string sDomainDNS;
    std::string sSite;
    std::vector<std::string> xDCHosts;  // fallback when DNS SRV finds none
    int nLDAPSPort = 636;
    int nGCPort = 3269;
    std::string sCAFile;
    bool bStartTLS = false;  // plain port + StartTLS instead of LDAPS
    bool bUseDNS = true;     // ask DNS SRV records first
    int nNetworkTimeoutSeconds = 15;
    int nOperationTimeoutSeconds = 120;
    std::size_t nPoolCap = 16;   // idle connections kept at most
    int nPoolIdleSeconds = 300;  // an idle connection older than this is closed

    // The port an endpoint of port 0 stands for: the provider's TLS port, or
    // its plain port when StartTLS upgrades the connection.
    int PortFor(bool bGC) const {
        return bGC ? (bStartTLS ? 3268 : nGCPort) : (bStartTLS ? 389 : nLDAPSPort);
    }
};

// The settings in use: those installed with SetSettings, else the domain
// join file's (read once). A missing or refused join file gives its code.
VLResult GetSettings(Settings& xOut);
void SetSettings(const Settings& x);
void ResetSettings();

// The server could not be reached or did not answer: another DC (or a
// fresh connection) may still succeed.
bool IsConnectFailure(int rc);

// unicodePwd's value for a password: the text in double quotes as UTF-16LE.
// The caller wipes it after use.
std::string EncodeUnicodePwd(const std::u16string& sPassword);

// One LDAP attribute's values, as the server sent them (bytes).
using ValueList = std::vector<std::string>;

// Case-insensitive attribute-name order (LDAP attribute names are).
struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using AttributeMap = std::map<std::string, ValueList, NoCaseLess>;

struct Entry {
    std::string sDN;
    AttributeMap xAttributes;
};

// One change of a modify request, applied in list order in one request.
enum class ModOp { Add = 0, Delete = 1, Replace = 2 };
struct Modification {
    ModOp eOp = ModOp::Replace;
    std::string sAttribute;
    ValueList xValues;  // Delete with no values removes the attribute
};

// A unicodePwd change for a password, its value built in place so that no copy
// of it is left in freed memory. The caller wipes it with WipeValues after use.
Modification UnicodePwdModification(ModOp eOp, const std::u16string& sPassword);
void WipeValues(std::vector<Modification>& xChanges) noexcept;

// Search scopes (LDAP's numbers).
inline constexpr int kScopeBase = 0;
inline constexpr int kScopeOneLevel = 1;
inline constexpr int kScopeSubtree = 2;

// The parts of ntSecurityDescriptor the SD-flags control asks for (owner,
// group, DACL: what a non-SACL reader may read).
inline constexpr std::uint32_t kDefaultSDFlags = 0x7;

// A request control: critical or not, with or without a value (BER bytes).
struct ControlSpec {
    std::string sOID;
    bool bCritical = true;
    bool bHasValue = false;
    std::string sValue;
};

// One message of a search read one at a time (Connection::NextSearchMessage).
struct SearchMessage {
    enum class Kind { Entry, Reference, Result };
    Kind eKind = Kind::Result;
    Entry xEntry;     // Kind::Entry
    int nResult = 0;  // Kind::Result: the LDAP result
    std::vector<std::pair<std::string, std::string>>
        xControls;  // Kind::Result: response controls (OID, value)
};

// One LDAPS connection, bound once. Not shared between threads: the pool
// hands it to one operation at a time.
class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects (TLS, the certificate checked against sCAFile and the host name,
    // TLS 1.2 at least) and binds as the credential. Search continuation
    // references (other partitions below the base) are not followed; referral
    // results are chased by ConnectionPool::Run.
    static int Open(const Endpoint& xEndpoint, const Settings& xSettings, const Credential& xCredential,
                    std::unique_ptr<Connection>& pOut, std::string* pDiagnostic = nullptr);

    const Endpoint& GetEndpoint() const { return m_xEndpoint; }
    const Credential& GetCredential() const { return m_xCredential; }
    std::string GetDiagnostic() const;
    // The referral URLs of the last result that was a referral.
    std::vector<std::string> GetReferrals() const;

    // Subtree/one-level/base search with paging (page size 1000); the
    // SD-flags control is sent when nSDFlags is not 0. nSizeLimit 0: no limit.
    int Search(const std::string& sBase, int nScope, const std::string& sFilter,
               const std::vector<std::string>& xAttributes, std::vector<Entry>& xOut,
               std::uint32_t nSDFlags = 0, int nSizeLimit = 0);
    // The named attributes of one object; ranged values ("member;range=0-1499")
    // are read to their end and filed under the plain name.
    int Read(const std::string& sDN, const std::vector<std::string>& xAttributes, Entry& xOut,
             std::uint32_t nSDFlags = 0);
    // A paged search whose entries reach fnEntry one by one as they arrive
    // (asynchronous requests, nPageSize entries per page; base scope is not
    // paged). xControlOIDs are sent as critical value-less controls (e.g.
    // Show-Deleted). fnEntry returning false abandons the search, which then
    // returns LDAP_USER_CANCELLED. The URLs of the continuation references
    // (other naming contexts below the base) go to pReferences when given;
    // following them is the caller's choice.
    int SearchEach(const std::string& sBase, int nScope, const std::string& sFilter,
                   const std::vector<std::string>& xAttributes, int nPageSize,
                   const std::vector<std::string>& xControlOIDs, const std::function<bool(Entry&)>& fnEntry,
                   std::vector<std::string>* pReferences = nullptr);
    // A search read by the caller one message at a time, for searches whose
    // rows are pulled (ADSI's IDirectorySearch): StartSearch sends it with the
    // given controls, NextSearchMessage waits (up to the operation time-out)
    // for its next entry, reference or final result, AbandonSearch gives it up.
    int StartSearch(const std::string& sBase, int nScope, const std::string& sFilter,
                    const std::vector<std::string>& xAttributes, const std::vector<ControlSpec>& xControls,
                    int& nMsgId);
    int NextSearchMessage(int nMsgId, SearchMessage& xOut);
    void AbandonSearch(int nMsgId);
    int Modify(const std::string& sDN, const std::vector<Modification>& xChanges, std::uint32_t nSDFlags = 0);
    int Add(const std::string& sDN, const AttributeMap& xAttributes);
    // bTree: the object with everything below it (the tree-delete control).
    int Delete(const std::string& sDN, bool bTree = false);
    // LDAP password change in AD's form (unicodePwd); needs TLS, which we have.
    int SetPassword(const std::string& sDN, const std::string& sNewPassword);

private:
    Connection();
    int Page(const std::string& sBase, int nScope, const std::string& sFilter,
             const std::vector<std::string>& xAttributes, std::vector<Entry>& xOut, std::uint32_t nSDFlags,
             int nSizeLimit);

    // The socket libldap connected, for the handshake's deadline (in the .cpp).
    struct SocketWatch;
    std::unique_ptr<SocketWatch> m_pSocketWatch;
    LDAP* m_pLD = nullptr;
    Endpoint m_xEndpoint;
    Credential m_xCredential;
    int m_nOperationTimeout = 120;
};

// The pool of bound connections, keyed by server, port, provider and
// identity. A connection is checked out for one operation at a time. A
// pooled connection is only reused for the very credential that bound it;
// any other password opens (and binds) a fresh connection first.
class ConnectionPool {
public:
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& o) noexcept;
        Lease& operator=(Lease&& o) noexcept;
        ~Lease();
        Connection* operator->() const { return m_pConnection.get(); }
        Connection* Get() const { return m_pConnection.get(); }
        explicit operator bool() const { return m_pConnection != nullptr; }
        bool IsReused() const { return m_bReused; }
        // The connection failed: close it instead of giving it back.
        void Discard();

    private:
        friend class ConnectionPool;
        ConnectionPool* m_pPool = nullptr;
        std::unique_ptr<Connection> m_pConnection;
        bool m_bReused = false;
    };

    struct Stats {
        std::uint64_t nOpened = 0;      // connections opened and bound
        std::uint64_t nReused = 0;      // check-outs served by an idle connection
        std::uint64_t nBindFailed = 0;  // new connections whose bind failed
        std::size_t nIdle = 0;
    };

    static ConnectionPool& Instance();

    // bFresh: never an idle connection, always a new bind (checks a password).
    int Acquire(const Endpoint& xEndpoint, const Settings& xSettings, const Credential& xCredential,
                Lease& xOut, std::string* pDiagnostic = nullptr, bool bFresh = false);
    // Referral hops chased at most.
    static constexpr int kReferralHops = 3;

    // Runs one operation on a checked-out connection; a reused connection
    // found dead is replaced once, by a fresh one (RetireFailed). A referral
    // result is chased (at most nReferralHops hops; 0 returns the referral):
    // the same operation on the referred server, over TLS on its provider's
    // TLS port, bound as the same identity.
    int Run(const Endpoint& xEndpoint, const Settings& xSettings, const Credential& xCredential,
            const std::function<int(Connection&)>& fn, std::string* pDiagnostic = nullptr,
            int nReferralHops = kReferralHops);

    Stats GetStats();
    // Closes every idle connection.
    void Clear();
    // Closes the idle connections of one identity (its password changed, its
    // logon ended).
    void Forget(const std::string& sBindName);
    // Closes the idle connections to one server (every identity's): one of
    // them was found dead, as all are after the server's restart.
    void DropEndpoint(const Endpoint& xEndpoint, const Settings& xSettings);
    // The one rule for a leased connection whose operation failed with rc
    // (to xEndpoint): a connect failure closes it instead of giving it back;
    // a reused one found dead (server down: the server closed it, and at its
    // restart every other one too) also closes the server's idle connections
    // (DropEndpoint), and true says to try once more on a fresh connection
    // (Acquire with bFresh). The caller retries only what the server cannot
    // have acted on: an operation sent on a dead connection never reached it.
    bool RetireFailed(Lease& xLease, const Endpoint& xEndpoint, const Settings& xSettings, int rc);

    // The clock of idle expiry (tests move it).
    using Clock = std::function<std::int64_t()>;
    void SetClock(Clock fn);

private:
    struct Idle {
        std::string sKey;
        std::int64_t nSince = 0;
        std::unique_ptr<Connection> pConnection;
    };
    void Return(std::unique_ptr<Connection> p);
    std::int64_t Now();
    static std::string KeyOf(const Endpoint& e, const std::string& sBindName);
    static std::string ServerKeyOf(const Endpoint& e);

    std::mutex m_mutex;
    std::vector<Idle> m_xIdle;  // oldest first
    Stats m_xStats;
    std::size_t m_nCap = 16;
    int m_nIdleSeconds = 300;
    Clock m_fnClock;
};

// Domain controllers of a domain, in order of preference: DNS SRV records
// (the site's first, then the domain's), else the join file's list.
// bRediscover asks DNS again instead of taking the cached answer.
int LocateDomainControllers(const Settings& xSettings, const std::string& sDomainDNS, bool bGC,
                            std::vector<std::string>& xHosts, bool bRediscover = false);

// A search continuation reference: where the rest of a search goes on.
// nScope is -1 when the URL names none (the search's own scope holds).
struct Reference {
    std::string sHost;
    int nPort = 0;
    std::string sDN;
    int nScope = -1;
};
// Parses "ldap[s]://host[:port]/DN[??scope]"; false for anything else.
bool ParseReference(const std::string& sURL, Reference& xOut);

// "DC=example,DC=com" -> "example.com"; empty when the DN has no DC part.
std::string DomainDNSFromDN(const std::string& sDN);

// A bound directory object: the ADSI object's shape over a pooled
// connection. It keeps the identity it was bound with and re-checks it out
// for each operation.
struct BindTarget {
    bool bGC = false;
    std::string sServer;  // empty: a DC of the DN's domain (or of the host's)
    int nPort = 0;
    std::string sDN;  // empty or "rootDSE": the rootDSE
};

class ADsObject {
public:
    // ADSI's flag bits callers pass.
    static constexpr std::uint32_t kSecureAuthentication = 0x1;
    static constexpr std::uint32_t kFastBind = 0x20;

    // Binds: finds the server, checks out a connection bound as the
    // credential, and (without fast bind) reads the object to prove it is
    // there. The HRESULT ADSI would have given.
    static HRESULT Open(const BindTarget& xTarget, const Credential& xCredential, std::uint32_t nFlags,
                        std::shared_ptr<ADsObject>& pOut);

    const std::string& GetDN() const { return m_sDN; }
    const Endpoint& GetEndpoint() const { return m_xEndpoint; }
    const Credential& GetCredential() const { return m_xCredential; }
    const Settings& GetBindSettings() const { return m_xSettings; }

    // Re-reads the object (every attribute the server gives by default).
    HRESULT GetInfo();
    HRESULT GetInfoEx(const std::vector<std::string>& xAttributes, std::uint32_t nSDFlags = 0);
    // From the property cache; E_ADS_PROPERTY_NOT_FOUND when absent.
    HRESULT Get(const std::string& sAttribute, ValueList& xOut) const;
    const AttributeMap& GetPropertyCache() const { return m_xCache.xAttributes; }
    // Commits an ordered change list in one modify request.
    // bChaseReferrals false: a referral result is the answer (ADSI's
    // referral option set to "never").
    HRESULT SetInfo(const std::vector<Modification>& xChanges, std::uint32_t nSDFlags = 0,
                    bool bChaseReferrals = true);
    HRESULT CreateChild(const std::string& sRDN, const AttributeMap& xAttributes);
    HRESULT DeleteChild(const std::string& sRDN);
    HRESULT DeleteObject();
    HRESULT Search(const std::string& sFilter, int nScope, const std::vector<std::string>& xAttributes,
                   std::vector<Entry>& xOut, std::uint32_t nSDFlags = 0, int nSizeLimit = 0);
    // Connection::SearchEach below the object. A connection that fails after
    // entries were handed out is not retried (the entries would come twice).
    HRESULT SearchEach(const std::string& sFilter, int nScope, const std::vector<std::string>& xAttributes,
                       int nPageSize, const std::vector<std::string>& xControlOIDs,
                       const std::function<bool(Entry&)>& fnEntry,
                       std::vector<std::string>* pReferences = nullptr);

    // The LDAP result and server text of the last failed operation (ADsGetLastError).
    int GetLastLDAPResult() const { return m_nLastLDAP; }
    const std::string& GetLastDiagnostic() const { return m_sLastDiagnostic; }

private:
    ADsObject() = default;
    HRESULT RunOp(const std::function<int(Connection&)>& fn,
                  int nReferralHops = ConnectionPool::kReferralHops);

    Endpoint m_xEndpoint;
    Settings m_xSettings;
    Credential m_xCredential;
    std::string m_sDN;
    Entry m_xCache;
    int m_nLastLDAP = 0;
    std::string m_sLastDiagnostic;
};

// Checks a credential with one bind over TLS to a DC of the domain (a fresh
// connection; on success it joins the pool). The LDAP result.
int VerifyCredential(const Credential& xCredential, std::string* pDiagnostic = nullptr);

}  // namespace vl::adsi
