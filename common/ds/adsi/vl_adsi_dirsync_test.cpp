// The DirSync control's bytes and the search's row stream over a scripted
// channel (the real search runs against the test DC in tests/).
#include "common/ds/adsi/vl_adsi_dirsync.h"

#include <gtest/gtest.h>

#include <deque>

namespace vl::adsi {
namespace {

// Built byte by byte because the control values hold 0x00, at which a string made from a plain
// literal would end. Each number must fit one byte; the cast keeps only the low eight bits.
std::string Bytes(std::initializer_list<unsigned> x) {
    std::string s;
    for (unsigned n : x) s.push_back(static_cast<char>(n));
    return s;
}

// The outer length counts the three inner elements: 6 bytes for the four-byte flags INTEGER, 3 for
// the INTEGER 0 and 2 for the empty OCTET STRING make 11, or 0x0b.
TEST(DirSyncControl, RequestBytes) {
    constexpr std::uint32_t kFlags = LDAP_DIRSYNC_INCREMENTAL_VALUES | LDAP_DIRSYNC_ANCESTORS_FIRST_ORDER;
    // 1st Run: no cookie; the flags as their 32-bit pattern (a negative INTEGER).
    EXPECT_EQ(Bytes({0x30, 0x0b, 0x02, 0x04, 0x80, 0x00, 0x08, 0x00, 0x02, 0x01, 0x00, 0x04, 0x00}),
              EncodeDirSyncRequest(kFlags, 0, ""));
    // Two cookie bytes raise the outer length from 0x0b to 0x0d. The second is 0x00, so an encoder
    // that took the cookie as a C string would send it too short.
    EXPECT_EQ(
        Bytes({0x30, 0x0d, 0x02, 0x04, 0x80, 0x00, 0x08, 0x00, 0x02, 0x01, 0x00, 0x04, 0x02, 0xAB, 0x00}),
        EncodeDirSyncRequest(kFlags, 0, Bytes({0xAB, 0x00})));
}

// Both good values decode into the same two variables, so the second call also shows that an
// earlier true and an earlier cookie are overwritten rather than left behind.
TEST(DirSyncControl, ResponseDecoding) {
    bool bMore = false;
    std::string sCookie;
    ASSERT_TRUE(DecodeDirSyncResponse(
        Bytes({0x30, 0x0a, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x04, 0x02, 0xAB, 0xCD}), bMore, sCookie));
    EXPECT_TRUE(bMore);
    EXPECT_EQ(Bytes({0xAB, 0xCD}), sCookie);
    ASSERT_TRUE(DecodeDirSyncResponse(Bytes({0x30, 0x08, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x00}),
                                      bMore, sCookie));
    EXPECT_FALSE(bMore);
    EXPECT_TRUE(sCookie.empty());
    // The wrong outer tag, with a length of 1 and no content after it; the next line covers input
    // with no tag at all.
    EXPECT_FALSE(DecodeDirSyncResponse(Bytes({0x04, 0x01}), bMore, sCookie));
    EXPECT_FALSE(DecodeDirSyncResponse("", bMore, sCookie));
}

// Two responses: the first says "more" with cookie A, the second ends with cookie B.
class ScriptedChannel : public SearchChannel {
public:
    struct Sent {
        std::vector<ControlSpec> xControls;
    };
    // Not owned. The channel moves into the search, so the test keeps the vector outside to read
    // it afterwards; it must be set before Start, which writes through it unchecked.
    std::vector<Sent>* pSent = nullptr;
    // One inner queue per response, its messages in order. An inner queue that runs out without a
    // Result plays a connection that breaks.
    std::deque<std::deque<SearchMessage>> xResponses;

    int Start(const std::string&, int, const std::string&, const std::vector<std::string>&,
              const std::vector<ControlSpec>& xControls) override {
        // Recorded before the outcome is known, so a send that finds no response left still
        // counts.
        pSent->push_back({xControls});
        return xResponses.empty() ? 81 : 0;
    }
    int Next(SearchMessage& xOut) override {
        if (xResponses.empty() || xResponses.front().empty()) return 81;
        xOut = xResponses.front().front();
        xResponses.front().pop_front();
        // The Result closes its response, so the next Start is answered from the following one.
        // Without this pop the emptied queue would stay in front and Next would keep failing.
        if (xOut.eKind == SearchMessage::Kind::Result) xResponses.pop_front();
        return 0;
    }
    void Abandon() override {}
};

SearchMessage Row(const std::string& sDN, AttributeMap xAttributes) {
    SearchMessage x;
    x.eKind = SearchMessage::Kind::Entry;
    x.xEntry.sDN = sDN;
    x.xEntry.xAttributes = std::move(xAttributes);
    return x;
}

// The fixed part takes 3 + 3 + 2 = 8 bytes, so cookie "A" gives 30 09 02 01 01 02 01 00 04 01 41
// when more is set. Lengths are single bytes in the short form, which holds for cookies up to 119
// bytes.
SearchMessage End(bool bMore, const std::string& sCookie) {
    SearchMessage x;
    x.eKind = SearchMessage::Kind::Result;
    std::string sValue = Bytes({0x30, static_cast<unsigned>(8 + sCookie.size()), 0x02, 0x01, bMore ? 1u : 0u,
                                0x02, 0x01, 0x00, 0x04, static_cast<unsigned>(sCookie.size())}) +
                         sCookie;
    x.xControls.emplace_back(kDirSyncOID, sValue);
    return x;
}

TEST(DirectorySearch, MoreDataGivesOneStreamAndTheLastCookie) {
    std::vector<ScriptedChannel::Sent> xSent;
    auto pChannel = std::make_unique<ScriptedChannel>();
    pChannel->pSent = &xSent;
    pChannel->xResponses = {
        {Row("CN=a,DC=x", {{"objectGUID", {"0123456789abcdef"}}}), End(true, "A")},
        {Row("CN=b,DC=x", {{"member;range=1-1", {"<GUID=0a1b>;<SID=S-1-5>;CN=m,DC=x"}}}), End(false, "B")}};
    DirectorySearch xSearch("DC=x", std::move(pChannel));
    // Flags and cookie arrive as separate preferences but leave in one control. As a 64-bit
    // nInteger, 0x80000800 is the positive 2147485696; the encoder takes it as a 32-bit pattern.
    const SearchPrefInfo xPrefs[] = {
        {ADS_SEARCHPREF_TOMBSTONE, ADSTYPE_BOOLEAN, 0, true, {}},
        {ADS_SEARCHPREF_DIRSYNC_FLAG, ADSTYPE_INTEGER, 0x80000800, false, {}},
        {ADS_SEARCHPREF_DIRSYNC, ADSTYPE_PROV_SPECIFIC, 0, false, "C0"},
    };
    ASSERT_EQ(S_OK, xSearch.SetSearchPreference(xPrefs, 3));
    ASSERT_EQ(S_OK, xSearch.ExecuteSearch("(objectClass=*)", {"objectGUID"}));

    SearchColumn x;
    // The cookie column stays unset until the stream has ended, even though the search is already
    // open.
    EXPECT_EQ(E_ADS_COLUMN_NOT_SET, xSearch.GetColumn(ADS_DIRSYNC_COOKIE, x));
    ASSERT_EQ(S_OK, xSearch.GetNextRow());
    ASSERT_EQ(S_OK, xSearch.GetColumn("objectGUID", x));
    EXPECT_EQ(static_cast<std::uint32_t>(ADSTYPE_OCTET_STRING), x.dwADsType);
    ASSERT_EQ(S_OK, xSearch.GetColumn("distinguishedName", x));  // made from the entry's DN
    EXPECT_EQ(static_cast<std::uint32_t>(ADSTYPE_DN_STRING), x.dwADsType);
    EXPECT_EQ(std::vector<std::string>{"CN=a,DC=x"}, x.xValues);
    EXPECT_EQ(E_ADS_COLUMN_NOT_SET, xSearch.GetColumn("isDeleted", x));

    ASSERT_EQ(S_OK, xSearch.GetNextRow());  // the second response's row, same handle
    std::vector<std::string> xNames;
    std::string sName;
    while (xSearch.GetNextColumnName(sName) == S_OK) xNames.push_back(sName);
    // The DN column is listed although the row's attribute map has no such entry, and the ranged
    // name keeps its option, since a caller needs the range to know which values it got.
    EXPECT_EQ((std::vector<std::string>{"distinguishedName", "member;range=1-1"}), xNames);
    EXPECT_EQ(S_ADS_NOMORE_COLUMNS, xSearch.GetNextColumnName(sName));
    ASSERT_EQ(S_OK, xSearch.GetColumn("member;range=1-1", x));
    EXPECT_EQ(static_cast<std::uint32_t>(ADSTYPE_DN_STRING), x.dwADsType);
    EXPECT_EQ(std::vector<std::string>{"CN=m,DC=x"}, x.xValues);  // the extended form's DN

    // Only the Result without "more" ends the rows; the one after the first row was passed over
    // inside GetNextRow.
    EXPECT_EQ(S_ADS_NOMORE_ROWS, xSearch.GetNextRow());
    ASSERT_EQ(S_OK, xSearch.GetColumn(ADS_DIRSYNC_COOKIE, x));
    EXPECT_EQ(static_cast<std::uint32_t>(ADSTYPE_PROV_SPECIFIC), x.dwADsType);
    EXPECT_EQ(std::vector<std::string>{"B"}, x.xValues);
    EXPECT_EQ(S_OK, xSearch.CloseSearchHandle());

    // The first search carried the preference's cookie, the second the "more" cookie A;
    // both with Show-Deleted.
    ASSERT_EQ(2u, xSent.size());
    for (const auto& s : xSent) {
        ASSERT_EQ(2u, s.xControls.size());
        EXPECT_EQ(kDirSyncOID, s.xControls[0].sOID);
        EXPECT_TRUE(s.xControls[0].bCritical);
        EXPECT_EQ(kShowDeletedOID, s.xControls[1].sOID);
    }
    // The cookie's way through the stream: C0 goes out first, the answer brings A, A goes out
    // next, and B is left for the caller.
    EXPECT_EQ(EncodeDirSyncRequest(0x80000800, 0, "C0"), xSent[0].xControls[0].sValue);
    EXPECT_EQ(EncodeDirSyncRequest(0x80000800, 0, "A"), xSent[1].xControls[0].sValue);
}

TEST(DirectorySearch, FailuresAndAbandon) {
    std::vector<ScriptedChannel::Sent> xSent;
    auto pChannel = std::make_unique<ScriptedChannel>();
    pChannel->pSent = &xSent;
    SearchMessage xRefused;
    xRefused.nResult = 50;  // insufficientAccessRights
    pChannel->xResponses = {{xRefused}};
    DirectorySearch xSearch("DC=x", std::move(pChannel));
    // The DirSync preference carries its cookie as provider-specific bytes, so an INTEGER under
    // the same preference is refused.
    const SearchPrefInfo xBad{ADS_SEARCHPREF_DIRSYNC, ADSTYPE_INTEGER, 0, false, {}};
    EXPECT_EQ(E_ADS_BAD_PARAMETER, xSearch.SetSearchPreference(&xBad, 1));
    // A refused search fails at once.
    EXPECT_EQ(LdapResultToHRESULT(50), xSearch.ExecuteSearch("", {}));
    EXPECT_EQ(50, xSearch.GetLastLDAPResult());
    EXPECT_FALSE(xSearch.IsSearchOpen());
}

TEST(DirectorySearch, BrokenStreamAndAbandon) {
    std::vector<ScriptedChannel::Sent> xSent;
    auto pChannel = std::make_unique<ScriptedChannel>();
    pChannel->pSent = &xSent;
    pChannel->xResponses = {{Row("CN=a,DC=x", {})}};  // the connection goes after one row
    DirectorySearch xSearch("DC=x", std::move(pChannel));
    ASSERT_EQ(S_OK, xSearch.ExecuteSearch("", {}));
    EXPECT_EQ(E_ADS_BAD_PARAMETER, xSearch.ExecuteSearch("", {}));  // one at a time
    EXPECT_EQ(S_OK, xSearch.GetNextRow());
    // The first row had already been read by ExecuteSearch, so the break shows only on the second
    // call.
    EXPECT_EQ(LdapResultToHRESULT(81), xSearch.GetNextRow());
    SearchColumn x;
    // No cookie after a broken stream: a caller that stored one here would skip changes it never
    // received.
    EXPECT_EQ(E_ADS_COLUMN_NOT_SET, xSearch.GetColumn(ADS_DIRSYNC_COOKIE, x));
    EXPECT_EQ(S_OK, xSearch.AbandonSearch());
    // An abandoned search still has its handle and reports the end of rows; once the handle is
    // closed, the same call is a parameter error.
    EXPECT_EQ(S_ADS_NOMORE_ROWS, xSearch.GetNextRow());
    EXPECT_EQ(S_OK, xSearch.CloseSearchHandle());
    EXPECT_EQ(E_ADS_BAD_PARAMETER, xSearch.GetNextRow());
}

}  // namespace
}  // namespace vl::adsi
