/*
 * Runs one directory search at a time and hands its entries out as rows with typed columns,
 * following a DirSync search through as many rounds as the server needs. Preferences are set
 * first, then ExecuteSearch sends the request through a SearchChannel and holds back the first
 * message, and GetNextRow pulls the rest as the caller asks for rows. When a DirSync answer says
 * more is waiting, the same search goes out again with the new cookie, unseen by the caller. The
 * cookie can be read as a column once the last round has ended. Closing the handle drops the
 * channel and allows another search.
 */
#include "common/ds/adsi/vl_adsi_dirsync.h"

#include <cstring>

// libldap after our headers: its macros share names with vl::ldap_rc.
#include <lber.h>
#include <ldap.h>

namespace vl::adsi {
namespace {

constexpr char kDistinguishedName[] = "distinguishedName";

// The search's messages from a leased connection, bound as the identity.
class LeasedChannel : public SearchChannel {
public:
    // Copies the endpoint, settings and credential, since a retry may have to lease again later;
    // nothing is leased until the first Send.
    LeasedChannel(const Endpoint& xEndpoint, const Settings& xSettings, const Credential& xCredential)
        : m_xEndpoint(xEndpoint), m_xSettings(xSettings), m_xCredential(xCredential) {}
    // Runs before the members are destroyed, so the lease is still there for the abandon.
    ~LeasedChannel() override { Abandon(); }

    // Keeps the whole request, because Next may have to send it again. Clearing m_bAnswered here
    // gives each DirSync round its own chance of a retry. A second failure is not retried.
    int Start(const std::string& sBase, int nScope, const std::string& sFilter,
              const std::vector<std::string>& xAttributes,
              const std::vector<ControlSpec>& xControls) override {
        m_xRequest = Request{sBase, nScope, sFilter, xAttributes, xControls};
        m_bAnswered = false;
        int rc = Send(false);
        if (Retire(rc)) rc = Send(true);
        if (rc != LDAP_SUCCESS) Drop(rc);
        return rc;
    }
    // Valid only while a search is running: before Start, after its Result or after a failure the
    // id is -1 and the call returns LDAP_PARAM_ERROR.
    int Next(SearchMessage& xOut) override {
        if (!m_xLease || m_nMsgId < 0) return LDAP_PARAM_ERROR;
        int rc = m_xLease->NextSearchMessage(m_nMsgId, xOut);
        // A dead connection may take the request and fail only at its answer.
        // Retried only before anything of it was handed out.
        if (!m_bAnswered && Retire(rc)) {
            // Send only starts the search, so the first message still has to be read from the new
            // connection. Once a message was handed out this path is closed, as a restart would
            // deliver the same entries twice.
            rc = Send(true);
            if (rc == LDAP_SUCCESS) rc = m_xLease->NextSearchMessage(m_nMsgId, xOut);
        }
        if (rc != LDAP_SUCCESS) {
            Drop(rc);
        } else {
            m_bAnswered = true;
            // The Result is the last message of a search, so the id is forgotten and a later
            // Abandon has nothing to cancel. The lease stays for the next round.
            if (xOut.eKind == SearchMessage::Kind::Result) m_nMsgId = -1;
        }
        return rc;
    }
    // Harmless to repeat: the id becomes -1, and with no running search nothing is sent. The lease
    // itself is kept.
    void Abandon() override {
        if (m_xLease && m_nMsgId >= 0) m_xLease->AbandonSearch(m_nMsgId);
        m_nMsgId = -1;
    }

private:
    struct Request {
        std::string sBase;
        int nScope = 0;
        std::string sFilter;
        std::vector<std::string> xAttributes;
        std::vector<ControlSpec> xControls;
    };

    // bFresh counts only when no lease is held. A follow-up round therefore goes out on the
    // connection already leased, while a retry gets a new one because Retire has emptied the lease
    // first.
    int Send(bool bFresh) {
        if (!m_xLease) {
            const int rc = ConnectionPool::Instance().Acquire(m_xEndpoint, m_xSettings, m_xCredential,
                                                              m_xLease, nullptr, bFresh);
            if (rc != LDAP_SUCCESS) return rc;
        }
        const Request& x = m_xRequest;
        return m_xLease->StartSearch(x.sBase, x.nScope, x.sFilter, x.xAttributes, x.xControls, m_nMsgId);
    }
    // The pool's rule for a failed connection; true: send once more, on a
    // fresh connection (the lease is emptied for it).
    bool Retire(int rc) {
        // Start and Next pass rc here even when it is LDAP_SUCCESS, so they rely on the pool to
        // answer false for it.
        if (!ConnectionPool::Instance().RetireFailed(m_xLease, m_xEndpoint, m_xSettings, rc)) return false;
        m_xLease = ConnectionPool::Lease{};
        // The old id belonged to the retired connection and means nothing on the next one.
        m_nMsgId = -1;
        return true;
    }
    // A connection whose operation failed is not given back to the pool.
    void Drop(int rc) {
        // A time-out counts too: a late answer could still arrive on that connection. Other
        // errors, such as a refused filter, leave the lease in place.
        if (m_xLease && (IsConnectFailure(rc) || rc == LDAP_TIMEOUT)) m_xLease.Discard();
        m_nMsgId = -1;
    }

    Endpoint m_xEndpoint;
    Settings m_xSettings;
    Credential m_xCredential;
    ConnectionPool::Lease m_xLease;
    int m_nMsgId = -1;
    Request m_xRequest;
    bool m_bAnswered = false;  // a message of the search was handed out
};

// Cuts off attribute options, so "member;range=0-1499" gives "member". Without a semicolon find
// returns npos and substr keeps the whole name.
std::string BaseName(const std::string& sName) {
    return sName.substr(0, sName.find(';'));
}

// NoCaseLess is only an ordering, so two names are equal when neither sorts before the other. The
// length test comes first as a cheap way out.
bool EqualNoCase(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && !NoCaseLess()(a, b) && !NoCaseLess()(b, a);
}

// The ADSI type of a column: what the schema gives the attributes the
// monitor reads; text for every other one.
std::uint32_t ColumnType(const std::string& sName) {
    const std::string s = BaseName(sName);
    for (const char* psz : {"objectGUID", "objectSid", "sIDHistory", "parentGUID"})
        if (EqualNoCase(s, psz)) return ADSTYPE_OCTET_STRING;
    if (EqualNoCase(s, "isDeleted")) return ADSTYPE_BOOLEAN;
    for (const char* psz : {kDistinguishedName, "lastKnownParent", "member", "managedBy"})
        if (EqualNoCase(s, psz)) return ADSTYPE_DN_STRING;
    for (const char* psz : {"groupType", "instanceType", "primaryGroupID", "sAMAccountType",
                            "userAccountControl", "systemFlags"})
        if (EqualNoCase(s, psz)) return ADSTYPE_INTEGER;
    return ADSTYPE_CASE_IGNORE_STRING;
}

// DirSync hands DN values out in the extended form "<GUID=...>;<SID=...>;CN=..."
// (Samba for lastKnownParent and links too): the column holds the DN alone.
std::string PlainDN(const std::string& s) {
    // For "<GUID=1>;<SID=2>;CN=x" n moves from 0 to 9 and then to 17, where "CN=x" starts. A plain
    // DN does not begin with "<" and comes back whole, as does a prefix with no closing ">;".
    std::size_t n = 0;
    while (n < s.size() && s[n] == '<') {
        const std::size_t nEnd = s.find(">;", n);
        if (nEnd == std::string::npos) break;
        n = nEnd + 2;
    }
    return s.substr(n);
}

}  // namespace

// Builds the control value as a DER sequence of two integers and an octet string. Flags 1, size 0
// and a cookie of 3 bytes take 3 + 3 + 5 = 11 bytes, 13 with the sequence header. An empty return
// means that encoding failed.
std::string EncodeDirSyncRequest(std::uint32_t nFlags, std::uint32_t nMaxBytes, const std::string& sCookie) {
    std::string sOut;
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    if (ber == nullptr) return sOut;
    berval bvCookie{static_cast<ber_len_t>(sCookie.size()), const_cast<char*>(sCookie.data())};
    berval bv{0, nullptr};
    // The integers are signed in BER, so a flag in the top bit travels as a negative number:
    // 0x80000001 is sent as -2147483647.
    if (ber_printf(ber, "{iiO}", static_cast<ber_int_t>(nFlags), static_cast<ber_int_t>(nMaxBytes),
                   &bvCookie) != -1 &&
        ber_flatten2(ber, &bv, 0) == 0) {
        // With 0 as its last argument ber_flatten2 does not copy, so bv points into ber and has to
        // be copied out before ber_free.
        sOut.assign(bv.bv_val, bv.bv_len);
    }
    ber_free(ber, 1);
    return sOut;
}

// Both outputs are reset first, so a failed decode leaves false and an empty cookie, never half a
// result.
bool DecodeDirSyncResponse(const std::string& sValue, bool& bMore, std::string& sCookie) {
    bMore = false;
    sCookie.clear();
    if (sValue.empty()) return false;
    berval bvIn{static_cast<ber_len_t>(sValue.size()), const_cast<char*>(sValue.data())};
    BerElement* ber = ber_init(&bvIn);
    if (ber == nullptr) return false;
    ber_int_t nMore = 0;
    ber_int_t nUnused = 0;
    berval bv{0, nullptr};
    // The "m" format gives a pointer into ber's own buffer instead of a new allocation: the cookie
    // is copied before ber_free, and bv itself must not be freed.
    const bool bOk = ber_scanf(ber, "{iim}", &nMore, &nUnused, &bv) != LBER_ERROR;
    if (bOk) {
        bMore = nMore != 0;
        if (bv.bv_val != nullptr) sCookie.assign(bv.bv_val, bv.bv_len);
    }
    ber_free(ber, 1);
    return bOk;
}

HRESULT DirectorySearch::FromObject(const ADsObject& xObject, std::unique_ptr<DirectorySearch>& pOut) {
    pOut.reset(new DirectorySearch());
    pOut->m_sBaseDN = xObject.GetDN();
    pOut->m_xEndpoint = xObject.GetEndpoint();
    pOut->m_xSettings = xObject.GetBindSettings();
    pOut->m_xCredential = xObject.GetCredential();
    return S_OK;
}

// Takes a ready channel in place of a leased one; ExecuteSearch moves it into use.
DirectorySearch::DirectorySearch(std::string sBaseDN, std::unique_ptr<SearchChannel> pChannel)
    : m_sBaseDN(std::move(sBaseDN)), m_pFixedChannel(std::move(pChannel)) {}

// The error that CloseSearchHandle returns when nothing is open is of no interest here.
DirectorySearch::~DirectorySearch() {
    CloseSearchHandle();
}

// Refused while a search is open, since follow-up rounds read these members again and must ask the
// same question. Entries are applied in order, so those before a refused one stay set. The values
// also hold for later searches on this object.
HRESULT DirectorySearch::SetSearchPreference(const SearchPrefInfo* pPrefs, std::uint32_t nCount) {
    if (pPrefs == nullptr && nCount != 0) return E_POINTER;
    if (m_bOpen) return E_ADS_BAD_PARAMETER;
    for (std::uint32_t i = 0; i < nCount; ++i) {
        const SearchPrefInfo& x = pPrefs[i];
        auto expect = [&](std::uint32_t nType) { return x.dwType == nType; };
        switch (x.dwSearchPref) {
            case ADS_SEARCHPREF_ASYNCHRONOUS:  // rows are always handed out as they arrive
                if (!expect(ADSTYPE_BOOLEAN)) return E_ADS_BAD_PARAMETER;
                break;
            case ADS_SEARCHPREF_PAGED_TIME_LIMIT:  // no paging with DirSync
            case ADS_SEARCHPREF_CHASE_REFERRALS:   // continuation references are never followed
                if (!expect(ADSTYPE_INTEGER)) return E_ADS_BAD_PARAMETER;
                break;
            case ADS_SEARCHPREF_DEREF_ALIASES:  // AD has no aliases
                if (!expect(ADSTYPE_INTEGER) || x.nInteger != 0) return E_ADS_BAD_PARAMETER;
                break;
            case ADS_SEARCHPREF_SEARCH_SCOPE:
                // The range is checked before the narrowing cast to int below.
                if (!expect(ADSTYPE_INTEGER) || x.nInteger < kScopeBase || x.nInteger > kScopeSubtree)
                    return E_ADS_BAD_PARAMETER;
                m_nScope = static_cast<int>(x.nInteger);
                break;
            case ADS_SEARCHPREF_TOMBSTONE:
                if (!expect(ADSTYPE_BOOLEAN)) return E_ADS_BAD_PARAMETER;
                m_bTombstone = x.bBoolean;
                break;
            case ADS_SEARCHPREF_DIRSYNC_FLAG:
                if (!expect(ADSTYPE_INTEGER)) return E_ADS_BAD_PARAMETER;
                m_nDirSyncFlags = static_cast<std::uint32_t>(x.nInteger);
                break;
            case ADS_SEARCHPREF_DIRSYNC:
                if (!expect(ADSTYPE_PROV_SPECIFIC)) return E_ADS_BAD_PARAMETER;
                m_bDirSync = true;
                // The caller's cookie from an earlier run goes here; GetNextRow later replaces it
                // with the server's.
                m_sCookie = x.sBytes;
                break;
            default:
                return E_ADS_BAD_PARAMETER;
        }
    }
    return S_OK;
}

// Ends the search and keeps the LDAP code for the caller. The result is always a failure code:
// should the mapping give a value that is not negative, E_FAIL takes its place, so callers can
// test hr < 0.
HRESULT DirectorySearch::Fail(int nLDAP) {
    m_nLastLDAP = nLDAP;
    m_bEnded = true;
    m_bHasRow = false;
    const HRESULT hr = LdapResultToHRESULT(nLDAP);
    return hr < 0 ? hr : E_FAIL;
}

// Used for the first request and for each DirSync round. The control is built anew from m_sCookie
// each time, so GetNextRow only has to store the new cookie before calling it.
HRESULT DirectorySearch::Send() {
    std::vector<ControlSpec> xControls;
    if (m_bDirSync)
        xControls.push_back({kDirSyncOID, true, true, EncodeDirSyncRequest(m_nDirSyncFlags, 0, m_sCookie)});
    if (m_bTombstone) xControls.push_back({kShowDeletedOID, true, false, {}});
    const int rc = m_pChannel->Start(m_sBaseDN, m_nScope, m_sFilter, m_xAttributes, xControls);
    return rc == LDAP_SUCCESS ? S_OK : Fail(rc);
}

HRESULT DirectorySearch::ExecuteSearch(const std::string& sFilter,
                                       const std::vector<std::string>& xAttributes) {
    if (m_bOpen) return E_ADS_BAD_PARAMETER;
    if (m_pFixedChannel) {
        m_pChannel = std::move(m_pFixedChannel);
    } else {
        m_pChannel = std::make_unique<LeasedChannel>(m_xEndpoint, m_xSettings, m_xCredential);
    }
    m_sFilter = sFilter;
    m_xAttributes = xAttributes;
    m_bEnded = m_bHasRow = m_bHasCookie = false;
    m_nLastLDAP = 0;
    m_bHasPending = false;
    HRESULT hr = Send();
    if (hr >= 0) {
        // The first message is read already here, so that an error the server reports at once,
        // such as a bad base DN, comes back from ExecuteSearch and not from the first GetNextRow.
        // A good message waits in m_xPending.
        const int rc = m_pChannel->Next(m_xPending);
        if (rc != LDAP_SUCCESS) {
            hr = Fail(rc);
        } else if (m_xPending.eKind == SearchMessage::Kind::Result && m_xPending.nResult != LDAP_SUCCESS) {
            hr = Fail(m_xPending.nResult);
        } else {
            m_bHasPending = true;
        }
    }
    if (hr < 0) {
        // m_bOpen is still false, so the object stays closed after a failure and ExecuteSearch may
        // be called again.
        m_pChannel.reset();
        return hr;
    }
    m_bOpen = true;
    return S_OK;
}

// Loops until there is a row to return or the last round is over; a round with no entries is
// passed over silently. After the end, further calls return S_ADS_NOMORE_ROWS again.
HRESULT DirectorySearch::GetNextRow() {
    if (!m_bOpen) return E_ADS_BAD_PARAMETER;
    m_bHasRow = false;
    m_xColumnNames.clear();
    m_nNextColumn = 0;
    while (!m_bEnded) {
        SearchMessage xMessage;
        if (m_bHasPending) {
            xMessage = std::move(m_xPending);
            m_bHasPending = false;
        } else if (const int rc = m_pChannel->Next(xMessage); rc != LDAP_SUCCESS) {
            return Fail(rc);
        }
        if (xMessage.eKind == SearchMessage::Kind::Reference) continue;
        if (xMessage.eKind == SearchMessage::Kind::Entry) {
            m_xRow = std::move(xMessage.xEntry);
            // The server sends this attribute only if it was asked for; otherwise it is filled in
            // from the entry's own DN, before the names are collected, so that GetNextColumnName
            // lists it too.
            if (m_xRow.xAttributes.find(kDistinguishedName) == m_xRow.xAttributes.end())
                m_xRow.xAttributes[kDistinguishedName] = {m_xRow.sDN};
            for (const auto& [sName, xValues] : m_xRow.xAttributes) m_xColumnNames.push_back(sName);
            m_bHasRow = true;
            return S_OK;
        }
        if (xMessage.nResult != LDAP_SUCCESS) return Fail(xMessage.nResult);
        // Set before the controls are read, and taken back only if the server has more. If no
        // DirSync control came with the result, the search ends without a cookie.
        m_bEnded = true;
        if (!m_bDirSync) break;
        for (const auto& [sOID, sValue] : xMessage.xControls) {
            if (sOID != kDirSyncOID) continue;
            bool bMore = false;
            std::string sCookie;
            if (!DecodeDirSyncResponse(sValue, bMore, sCookie)) return Fail(LDAP_DECODING_ERROR);
            // Decoded into a local first, so a broken control leaves the last good cookie in
            // m_sCookie. Say round one answers cookie A with more to come: A is stored and sent.
            // Round two answers B with no more: the loop ends and the cookie column gives B.
            m_sCookie = sCookie;
            m_bHasCookie = true;
            if (bMore) {
                // The rest of the changes: the same search from the new cookie.
                m_bEnded = false;
                // Hidden again, so a caller cannot save a cookie while changes of this run are
                // still to come.
                m_bHasCookie = false;
                const HRESULT hr = Send();
                if (hr < 0) return hr;
            }
            break;
        }
    }
    return S_ADS_NOMORE_ROWS;
}

HRESULT DirectorySearch::GetColumn(const std::string& sName, SearchColumn& xOut) {
    xOut = SearchColumn{};
    if (!m_bOpen) return E_ADS_BAD_PARAMETER;
    // Tested before the row, because the cookie exists only after the last row, when m_bHasRow is
    // already false.
    if (sName == ADS_DIRSYNC_COOKIE) {
        if (!m_bHasCookie) return E_ADS_COLUMN_NOT_SET;
        xOut.sName = sName;
        xOut.dwADsType = ADSTYPE_PROV_SPECIFIC;
        xOut.xValues.push_back(m_sCookie);
        return S_OK;
    }
    if (!m_bHasRow) return E_ADS_COLUMN_NOT_SET;
    const auto it = m_xRow.xAttributes.find(sName);
    if (it == m_xRow.xAttributes.end()) return E_ADS_COLUMN_NOT_SET;
    xOut.sName = sName;
    xOut.dwADsType = ColumnType(sName);
    xOut.xValues = it->second;
    // Works on the copy in xOut; the row keeps the extended form.
    if (xOut.dwADsType == ADSTYPE_DN_STRING)
        for (std::string& v : xOut.xValues) v = PlainDN(v);
    return S_OK;
}

// Walks the names collected for the current row; GetNextRow starts the walk afresh. Unlike
// GetColumn it does not list the cookie.
HRESULT DirectorySearch::GetNextColumnName(std::string& sName) {
    sName.clear();
    if (!m_bHasRow) return E_ADS_BAD_PARAMETER;
    if (m_nNextColumn >= m_xColumnNames.size()) return S_ADS_NOMORE_COLUMNS;
    sName = m_xColumnNames[m_nNextColumn++];
    return S_OK;
}

// Stops the search but leaves the handle open: GetNextRow then reports no more rows, and
// CloseSearchHandle is still needed to let go of the channel. The cookie is withdrawn too.
HRESULT DirectorySearch::AbandonSearch() {
    if (!m_bOpen) return E_ADS_BAD_PARAMETER;
    m_pChannel->Abandon();
    m_bEnded = true;
    m_bHasPending = false;
    m_bHasRow = false;
    m_bHasCookie = false;
    return S_OK;
}

HRESULT DirectorySearch::CloseSearchHandle() {
    if (!m_bOpen) return E_ADS_BAD_PARAMETER;
    // A search that has not ended is cancelled while the channel still exists. After an end, a
    // failure or AbandonSearch there is nothing left to cancel.
    if (!m_bEnded) m_pChannel->Abandon();
    m_pChannel.reset();  // the connection goes back to the pool
    m_bHasPending = false;
    m_bOpen = m_bEnded = m_bHasRow = m_bHasCookie = false;
    return S_OK;
}

}  // namespace vl::adsi
