// ADSI's IDirectorySearch in the shape the event monitor's DirSync poll uses
// it: search preferences, one search whose rows are pulled one at a time,
// columns read by name, the DirSync cookie as a column of its own.
//
// One search runs over one leased LDAPS connection bound as the identity of
// the object the search was made from (its certificate checked as every
// connection's). With the DirSync preference the search carries the DirSync
// control; while the server answers "more data" the search is sent again
// with the new cookie under the same handle, so the rows form one stream and
// the cookie column holds the last cookie. Continuation references are not
// followed. Results are the HRESULTs ADSI gives.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "common/core/vl_result.h"
#include "common/ds/adsi/vl_adsi.h"

namespace vl::adsi {

inline constexpr HRESULT S_ADS_NOMORE_ROWS = 0x00005012;
inline constexpr HRESULT S_ADS_NOMORE_COLUMNS = 0x00005013;
inline constexpr HRESULT E_ADS_BAD_PARAMETER = static_cast<HRESULT>(0x80005008u);
inline constexpr HRESULT E_ADS_COLUMN_NOT_SET = static_cast<HRESULT>(0x80005009u);

// ADSI search preferences (ADS_SEARCHPREF_*) that this search knows.
enum AdsSearchPref : std::uint32_t {
    ADS_SEARCHPREF_ASYNCHRONOUS = 0,
    ADS_SEARCHPREF_DEREF_ALIASES = 1,
    ADS_SEARCHPREF_SEARCH_SCOPE = 5,
    ADS_SEARCHPREF_PAGED_TIME_LIMIT = 8,
    ADS_SEARCHPREF_CHASE_REFERRALS = 9,
    ADS_SEARCHPREF_DIRSYNC = 12,
    ADS_SEARCHPREF_TOMBSTONE = 13,
    ADS_SEARCHPREF_DIRSYNC_FLAG = 17,
};

// ADSI value types (ADSTYPE_*) of preferences and columns.
enum AdsType : std::uint32_t {
    ADSTYPE_INVALID = 0,
    ADSTYPE_DN_STRING = 1,
    ADSTYPE_CASE_IGNORE_STRING = 3,
    ADSTYPE_BOOLEAN = 6,
    ADSTYPE_INTEGER = 7,
    ADSTYPE_OCTET_STRING = 8,
    ADSTYPE_PROV_SPECIFIC = 11,
};

// DirSync flags and the column that carries the cookie after the last row.
inline constexpr std::uint32_t LDAP_DIRSYNC_ANCESTORS_FIRST_ORDER = 0x00000800;
inline constexpr std::uint32_t LDAP_DIRSYNC_INCREMENTAL_VALUES = 0x80000000;
inline constexpr char ADS_DIRSYNC_COOKIE[] = "fc8cb04d-311d-406c-8cb9-1ae8b843b418";
inline constexpr char kDirSyncOID[] = "1.2.840.113556.1.4.841";
inline constexpr char kShowDeletedOID[] = "1.2.840.113556.1.4.417";

struct SearchPrefInfo {
    std::uint32_t dwSearchPref = 0;
    std::uint32_t dwType = ADSTYPE_INVALID;
    std::int64_t nInteger = 0;  // ADSTYPE_INTEGER
    bool bBoolean = false;      // ADSTYPE_BOOLEAN
    std::string sBytes;         // ADSTYPE_PROV_SPECIFIC (empty: length 0, no data)
};

// One column of the current row: its name as asked, its type and its values
// (bytes as the server sent them; a BOOLEAN value is "TRUE" or "FALSE").
struct SearchColumn {
    std::string sName;
    std::uint32_t dwADsType = ADSTYPE_INVALID;
    std::vector<std::string> xValues;
    bool GetBoolean(std::size_t i = 0) const { return i < xValues.size() && xValues[i] == "TRUE"; }
};

// The DirSync control's request value: SEQUENCE { INTEGER flags, INTEGER max
// bytes, OCTET STRING cookie }; the flags go out as their 32-bit pattern.
std::string EncodeDirSyncRequest(std::uint32_t nFlags, std::uint32_t nMaxBytes, const std::string& sCookie);
// Its response value: SEQUENCE { INTEGER more, INTEGER, OCTET STRING cookie }.
bool DecodeDirSyncResponse(const std::string& sValue, bool& bMore, std::string& sCookie);

// Where the messages of one search come from: a leased connection, or a
// script in tests.
class SearchChannel {
public:
    virtual ~SearchChannel() = default;
    // Sends the search; an LDAP result.
    virtual int Start(const std::string& sBase, int nScope, const std::string& sFilter,
                      const std::vector<std::string>& xAttributes,
                      const std::vector<ControlSpec>& xControls) = 0;
    virtual int Next(SearchMessage& xOut) = 0;
    virtual void Abandon() = 0;
};

class DirectorySearch {
public:
    // The search below the object's DN, on its server, as its identity.
    static HRESULT FromObject(const ADsObject& xObject, std::unique_ptr<DirectorySearch>& pOut);
    // A search whose messages come from the channel (tests).
    DirectorySearch(std::string sBaseDN, std::unique_ptr<SearchChannel> pChannel);
    ~DirectorySearch();
    DirectorySearch(const DirectorySearch&) = delete;
    DirectorySearch& operator=(const DirectorySearch&) = delete;

    HRESULT SetSearchPreference(const SearchPrefInfo* pPrefs, std::uint32_t nCount);
    // Only one search at a time: E_ADS_BAD_PARAMETER while one is open. Waits
    // for the server's first answer, so that a refused search (no right,
    // bad base) fails here rather than at the first row.
    HRESULT ExecuteSearch(const std::string& sFilter, const std::vector<std::string>& xAttributes);
    // S_OK on a row, S_ADS_NOMORE_ROWS at the end, a failure otherwise.
    HRESULT GetNextRow();
    HRESULT GetColumn(const std::string& sName, SearchColumn& xOut);
    void FreeColumn(SearchColumn& x) { x = SearchColumn{}; }
    HRESULT GetNextColumnName(std::string& sName);
    HRESULT AbandonSearch();
    HRESULT CloseSearchHandle();
    bool IsSearchOpen() const { return m_bOpen; }
    // The LDAP result of the last failure (ADsGetLastError).
    int GetLastLDAPResult() const { return m_nLastLDAP; }

private:
    DirectorySearch() = default;
    HRESULT Send();
    HRESULT Fail(int nLDAP);

    std::string m_sBaseDN;
    Endpoint m_xEndpoint;
    Settings m_xSettings;
    Credential m_xCredential;
    std::unique_ptr<SearchChannel> m_pFixedChannel;  // tests
    std::unique_ptr<SearchChannel> m_pChannel;       // the open search's

    int m_nScope = kScopeSubtree;
    bool m_bTombstone = false;
    bool m_bDirSync = false;
    std::uint32_t m_nDirSyncFlags = 0;
    std::string m_sCookie;

    bool m_bOpen = false;
    bool m_bEnded = false;
    bool m_bHasCookie = false;
    std::string m_sFilter;
    std::vector<std::string> m_xAttributes;
    SearchMessage m_xPending;  // the first answer, read by ExecuteSearch
    bool m_bHasPending = false;
    Entry m_xRow;
    bool m_bHasRow = false;
    std::vector<std::string> m_xColumnNames;
    std::size_t m_nNextColumn = 0;
    int m_nLastLDAP = 0;
};

}  // namespace vl::adsi
