/*
 * Exercises access control entries and lists against hand-built binary ACLs and XML text. The
 * helpers form a path: one builds an entry through its setters, the next packs entries behind an
 * ACL header in the order given, and the last loads that text from a heap block and hands back the
 * list's last error. The packing skips the list class, so unsorted, duplicated or mixed input can
 * reach the loader, which a list built through its own methods would not give. Each test makes its
 * own entries and lists, so the tests share no state and can run in any order.
 */
#include "common/fs/vl_os_acl.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/fs/vl_os_sid.h"

namespace vl::os_windows {
namespace {

// Builds an entry through its public setters. The type has to come first, because SetType clears
// the whole entry and would wipe a trustee, mask or flags set earlier. A refused type or SID is
// reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
VLAccessControlEntry Allow(const char16_t* pszSID, std::uint32_t nMask, std::uint32_t nFlags = 0,
                           std::int32_t nType = ACCESS_ALLOWED_ACE_TYPE) {
    VLAccessControlEntry e;
    EXPECT_TRUE(e.SetType(nType));
    EXPECT_TRUE(e.SetTrusteeSID(pszSID));
    e.SetAccessMask(nMask);
    e.SetFlags(nFlags);
    return e;
}

// A binary ACL of the given entries in the given order (not canonical).
std::string RawACL(std::vector<VLAccessControlEntry> xEntries, std::uint8_t nRevision = 2) {
    // The eight zero bytes are the ACL header; its fields are filled in below, once the total
    // length is known.
    std::string x(8, '\0');
    for (auto& e : xEntries) {
        EXPECT_TRUE(e.BuildBinaryACE());
        x += e.GetBinaryACE();
    }
    x[0] = static_cast<char>(nRevision);
    // The size field is little-endian and counts the header too: one 36-byte entry gives 44,
    // stored as 0x2C, 0x00. The count below gets only its low byte, so this helper suits lists of
    // at most 255 entries.
    x[2] = static_cast<char>(x.size() & 0xFF);
    x[3] = static_cast<char>(x.size() >> 8);
    x[4] = static_cast<char>(xEntries.size());
    return x;
}

// Loads from a heap copy of exactly the bytes given, so that any read past
// them is caught by the address sanitizer.
VLResult LoadExact(VLAccessControlList& xACL, const std::string& x, std::uint32_t nKind = 0) {
    std::unique_ptr<unsigned char[]> p(new unsigned char[x.size() ? x.size() : 1]);
    std::copy(x.begin(), x.end(), p.get());
    xACL.LoadFromBinaryACL(p.get(), x.size(), nKind);
    return xACL.GetLastError();
}

// The input order is inherited allow (1003), allow (1001), deny (1002), then 1001 again. Explicit
// entries go before inherited ones and deny ranks before allow, so the result is 1002, 1001, 1003.
// The repeated 1001 entry collapses, leaving three of the four.
TEST(AccessControlList, ReadsIntoCanonicalOrderWithoutDuplicates) {
    const auto c = Allow(u"S-1-5-21-1-2-3-1003", 0x1, INHERITED_ACE);
    const auto a = Allow(u"S-1-5-21-1-2-3-1001", 0x2);
    const auto b = Allow(u"S-1-5-21-1-2-3-1002", 0x4, 0, ACCESS_DENIED_ACE_TYPE);
    VLAccessControlList xACL;
    ASSERT_EQ(LoadExact(xACL, RawACL({c, a, b, a})), VLR_SUCCESS);
    ASSERT_EQ(xACL.GetEntries().size(), 3u);
    EXPECT_EQ(xACL.GetEntries()[0].GetTrusteeSID(), u"S-1-5-21-1-2-3-1002");
    EXPECT_EQ(xACL.GetEntries()[1].GetTrusteeSID(), u"S-1-5-21-1-2-3-1001");
    EXPECT_EQ(xACL.GetEntries()[2].GetTrusteeSID(), u"S-1-5-21-1-2-3-1003");
    EXPECT_EQ(xACL.GetKind(), acl_kind_dacl);
    EXPECT_EQ(xACL.GetRevision(), ACL_REVISION);
}

// The caller's kind counts only for an ACL without entries, where 0 reads as discretionary. The
// audit entry makes a system list although the caller passes 1. Allow and audit entries in one ACL
// contradict each other, so the load fails and leaves neither a kind nor entries.
TEST(AccessControlList, KindOfTheEntriesOrOfTheCaller) {
    struct Case {
        std::vector<VLAccessControlEntry> xEntries;
        std::uint32_t nKind, nExpectedKind;
        VLResult nExpected;
    };
    const auto allow = Allow(u"S-1-1-0", 0x1);
    const auto audit = Allow(u"S-1-1-0", 0x1, 0xC0, SYSTEM_AUDIT_ACE_TYPE);
    const Case xCases[] = {
        {{}, 0, acl_kind_dacl, VLR_SUCCESS},
        {{}, 2, acl_kind_sacl, VLR_SUCCESS},
        {{audit}, 1, acl_kind_sacl, VLR_SUCCESS},
        {{allow, audit}, 0, acl_kind_none, VLR_INVALID_DATA},
    };
    for (const auto& t : xCases) {
        VLAccessControlList xACL;
        EXPECT_EQ(LoadExact(xACL, RawACL(t.xEntries), t.nKind), t.nExpected);
        EXPECT_EQ(xACL.GetKind(), t.nExpectedKind);
        if (t.nExpected != VLR_SUCCESS) {
            EXPECT_TRUE(xACL.GetEntries().empty());
        }
    }
}

// The object type GUID is absent, so the inherited one moves up to directly behind the object
// flags. The layout is 4 header bytes, 4 mask, 4 object flags, 16 GUID and 28 SID, 56 in all. A
// reader or builder with fixed offsets for both GUIDs would fail the byte comparison at the end.
TEST(AccessControlEntry, ObjectEntryWithOnlyTheInheritedGUIDRoundTripsByteExact) {
    const std::string xSID = GetSIDFromString(u"S-1-5-21-7-8-9-500");
    std::string x;
    x += '\x05';  // access allowed, object
    x += '\x02';  // container inherit
    x += std::string(2, '\0');
    // The explicit length keeps the zero bytes; without it the string would end at the first one.
    x += std::string("\x30\x00\x00\x00", 4);  // mask 0x30
    x += std::string("\x02\x00\x00\x00", 4);  // inherited object type only
    const std::string xGUID("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
    x += xGUID + xSID;
    // Set last, when all parts are in place; 56 fits the low byte, so the high byte stays zero.
    x[2] = static_cast<char>(x.size());

    VLAccessControlEntry e;
    e.LoadFromBinaryACE(x.data(), x.size());
    ASSERT_EQ(e.GetLastError(), VLR_SUCCESS);
    EXPECT_EQ(e.GetObjectFlags(), ACE_INHERITED_OBJECT_TYPE_PRESENT);
    EXPECT_TRUE(e.GetObjectTypeGUID().empty());
    // The first three GUID fields are little-endian, so 00 11 22 33 prints as 33221100, 44 55 as
    // 5544 and 66 77 as 7766. The last eight bytes keep their order.
    EXPECT_EQ(e.GetInheritedObjectTypeGUID(), u"{33221100-5544-7766-8899-AABBCCDDEEFF}");
    EXPECT_EQ(e.GetTrusteeSID(), u"S-1-5-21-7-8-9-500");
    EXPECT_EQ(e.GetAccessMask(), 0x30u);
    ASSERT_TRUE(e.BuildBinaryACE());
    EXPECT_EQ(e.GetBinaryACE(), x);
}

// A build without inherited entries must not be mistaken for the full ACL: GetBinaryACL stays null
// for it, while GetBinaryACLBytes returns the last build of either sort. Loading both results back
// shows one entry and then two.
TEST(AccessControlList, BuildsWithOrWithoutInheritedEntries) {
    VLAccessControlList xACL;
    ASSERT_TRUE(xACL.InitDACL());
    ASSERT_TRUE(xACL.AddACEs(VLACEList{Allow(u"S-1-1-0", 0x1), Allow(u"S-1-5-18", 0x2, INHERITED_ACE)}));
    ASSERT_TRUE(xACL.BuildBinaryACL(false));
    EXPECT_EQ(xACL.GetBinaryACL(), nullptr);  // only a build with inherited entries is handed out
    VLAccessControlList xExplicit;
    ASSERT_EQ(LoadExact(xExplicit, xACL.GetBinaryACLBytes()), VLR_SUCCESS);
    EXPECT_EQ(xExplicit.GetEntries().size(), 1u);

    ASSERT_TRUE(xACL.BuildBinaryACL(true));
    ASSERT_NE(xACL.GetBinaryACL(), nullptr);
    VLAccessControlList xAll;
    ASSERT_EQ(LoadExact(xAll, xACL.GetBinaryACLBytes()), VLR_SUCCESS);
    EXPECT_EQ(xAll.GetEntries().size(), 2u);

    // Protection drops the inherited entries once; a second time removes nothing.
    xACL.SetFlags(ACL_FLAG_PROTECTED);
    EXPECT_EQ(xACL.GetEntries().size(), 1u);
    // A protected list still accepts an inherited entry. Setting the flag again is no change from
    // unprotected to protected, so the entry stays and the count is 2. GetACEs without inherited
    // entries then filters it from its copy.
    ASSERT_TRUE(xACL.AddACEs(VLACEList{Allow(u"S-1-5-18", 0x2, INHERITED_ACE)}));
    xACL.SetFlags(ACL_FLAG_PROTECTED);
    EXPECT_EQ(xACL.GetEntries().size(), 2u);
    VLACEList xOut;
    EXPECT_EQ(xACL.GetACEs(xOut, false).size(), 1u);
}

// Adding is all or nothing. Each round pairs a valid allow entry with one that is refused: an
// audit entry in a discretionary list, an entry without a trustee, and one without a type. The
// list must stay empty, so the valid entry may not slip in before the refusal.
TEST(AccessControlList, RefusesEntriesThatDoNotBelong) {
    VLAccessControlList xACL;
    ASSERT_TRUE(xACL.Init(acl_kind_dacl));
    VLAccessControlEntry xNoSID;
    xNoSID.SetType(ACCESS_ALLOWED_ACE_TYPE);
    for (const auto& e : {Allow(u"S-1-1-0", 1, 0, SYSTEM_AUDIT_ACE_TYPE), xNoSID, VLAccessControlEntry()}) {
        EXPECT_FALSE(xACL.AddACEs(VLACEList{Allow(u"S-1-1-0", 1), e}));
        EXPECT_EQ(xACL.GetLastError(), VLR_INVALID_DATA);
        EXPECT_TRUE(xACL.GetEntries().empty());
    }
    VLAccessControlList xNone;
    EXPECT_FALSE(xNone.BuildBinaryACL(true));
    EXPECT_EQ(xNone.GetLastError(), VLR_INVALID_DATA);
    EXPECT_FALSE(xACL.Init(3));
    EXPECT_EQ(xACL.GetLastError(), VLR_INVALID_PARAMETER);
}

// A refused setter must leave no half-set state: type 18 leaves the type at -1, a GUID on a plain
// allow entry leaves the GUID text empty, and a malformed GUID leaves its presence bit in the
// object flags clear.
TEST(AccessControlEntry, SettersRefuseWhatTheTypeCannotCarry) {
    VLAccessControlEntry e;
    EXPECT_FALSE(e.SetType(18));
    EXPECT_EQ(e.GetLastError(), VLR_INVALID_PARAMETER);
    EXPECT_EQ(e.GetType(), -1);
    EXPECT_FALSE(e.BuildBinaryACE());
    EXPECT_EQ(e.GetLastError(), VLR_INVALID_DATA);

    ASSERT_TRUE(e.SetAccessAllowed(3, 0x1F01FF));
    EXPECT_EQ(e.GetTrusteeSID(), u"S-1-0-0");
    EXPECT_FALSE(e.SetObjectTypeGUID(u"{00000000-0000-0000-0000-000000000001}"));
    EXPECT_EQ(e.GetLastError(), VLR_NOT_SUPPORTED);
    EXPECT_TRUE(e.GetObjectTypeGUID().empty());
    EXPECT_FALSE(e.SetCallbackData("x"));
    EXPECT_EQ(e.GetLastError(), VLR_NOT_SUPPORTED);

    ASSERT_TRUE(e.SetType(ACCESS_ALLOWED_OBJECT_ACE_TYPE));
    EXPECT_FALSE(e.SetObjectTypeGUID(u"{not a guid}"));
    EXPECT_EQ(e.GetObjectFlags(), 0u);
    EXPECT_FALSE(e.SetTrusteeSID(u"S-1-x"));
    EXPECT_TRUE(e.GetTrusteeSIDBinary().empty());
}

// The flags 0x12 combine container inherit with inherited. The callback data holds 0x00 and 0xFF,
// bytes that cannot stand in XML as plain characters, and is compared separately so the check does
// not rest on what Compare covers.
TEST(AccessControlEntry, XMLRoundTripComparesEqual) {
    VLAccessControlEntry e = Allow(u"S-1-5-21-1-2-3-1001", 0x20014, 0x12, 11);  // callback, object
    ASSERT_TRUE(e.SetObjectTypeGUID(u"{BF967A86-0DE6-11D0-A285-00AA003049E2}"));
    ASSERT_TRUE(e.SetCallbackData(std::string("\x00\xFF\x10", 3)));
    VLStringWCHAR sXML;
    ASSERT_EQ(e.SaveToXML(sXML, 0, 4), VLR_SUCCESS);
    VLAccessControlEntry xLoaded;
    ASSERT_EQ(xLoaded.LoadFromXML(sXML), VLR_SUCCESS);
    EXPECT_EQ(xLoaded.Compare(e), 0);
    EXPECT_EQ(xLoaded.GetCallbackData(), e.GetCallbackData());
}

// Both lists are in canonical order, so entries can be compared by index. In the hand-written XML
// the first entry has no type and is dropped without failing the load. An unknown list kind does
// fail it, and the kind loaded before is reset to none.
TEST(AccessControlList, XMLRoundTripLeavesOutAnEntryWithoutType) {
    VLAccessControlList xACL;
    ASSERT_TRUE(xACL.InitEmptyDACL());
    ASSERT_TRUE(xACL.AddACEs(VLACEList{Allow(u"S-1-1-0", 0x1), Allow(u"S-1-5-18", 0x2, 0, 1)}));
    VLStringWCHAR sXML;
    ASSERT_EQ(xACL.SaveToXML(sXML, 0, 4), VLR_SUCCESS);
    VLAccessControlList xLoaded;
    ASSERT_EQ(xLoaded.LoadFromXML(sXML), VLR_SUCCESS);
    ASSERT_EQ(xLoaded.GetEntries().size(), 2u);
    EXPECT_EQ(xLoaded.GetEntries()[0].Compare(xACL.GetEntries()[0]), 0);
    EXPECT_EQ(xLoaded.GetEntries()[1].Compare(xACL.GetEntries()[1]), 0);

    const VLStringWCHAR sNoType =
        u"<ACL><Type>1</Type><Revision>2</Revision><Flags>0</Flags><ACEs>"
        u"<ACE><AccessMask>1</AccessMask><SID>S-1-1-0</SID></ACE>"
        u"<ACE><Type>0</Type><AccessMask>1</AccessMask><SID>S-1-5-18</SID></ACE></ACEs></ACL>";
    ASSERT_EQ(xLoaded.LoadFromXML(sNoType), VLR_SUCCESS);
    ASSERT_EQ(xLoaded.GetEntries().size(), 1u);
    EXPECT_EQ(xLoaded.GetEntries()[0].GetTrusteeSID(), u"S-1-5-18");
    EXPECT_EQ(xLoaded.LoadFromXML(u"<ACL><Type>3</Type><Revision>2</Revision></ACL>"), VLR_INVALID_DATA);
    EXPECT_EQ(xLoaded.GetKind(), acl_kind_none);
}

TEST(AccessControlList, MalformedBinaryIsRefusedWithoutReadingPastIt) {
    // The entry starts at offset 8, so a patch at 8 changes its type, 10 its size, and 17 the
    // sub-authority count of the SID that starts at 16. Offsets 0 and 4 are the ACL's revision and
    // count.
    const std::string xGood = RawACL({Allow(u"S-1-5-21-1-2-3-1001", 0x1)});  // 8 + 36 bytes
    auto Patch = [&](std::size_t n, std::initializer_list<unsigned char> b) {
        std::string x = xGood;
        for (unsigned char c : b) x[n++] = static_cast<char>(c);
        return x;
    };
    struct Case {
        const char* pszName;
        std::string x;
        std::size_t nAvailable;
        VLResult nExpected;
    };
    // Damage to the ACL structure gives the parameter error, as does an unknown type; a sound
    // frame around a bad entry gives the data error. An ACE size of 60 exceeds the 36 bytes left
    // after the header, while size 20 passes the frame check but leaves 12 bytes for a 28-byte
    // SID. A SID holds at most 15 sub-authorities, so 16 is refused.
    const Case xCases[] = {
        {"truncated header", xGood.substr(0, 6), 6, VLR_INVALID_PARAMETER},
        {"revision 1", Patch(0, {1}), xGood.size(), VLR_INVALID_PARAMETER},
        {"ACL size beyond the bytes given", xGood.substr(0, 40), 40, VLR_INVALID_PARAMETER},
        {"ACE size 0", Patch(10, {0, 0}), xGood.size(), VLR_INVALID_PARAMETER},
        {"ACE beyond the ACL size", Patch(10, {60, 0}), xGood.size(), VLR_INVALID_PARAMETER},
        {"count beyond the ACEs", Patch(4, {2}), xGood.size(), VLR_INVALID_PARAMETER},
        {"ACE size below its SID", Patch(10, {20, 0}), xGood.size(), VLR_INVALID_DATA},
        {"16 sub-authorities", Patch(17, {16}), xGood.size(), VLR_INVALID_DATA},
        {"type 18", Patch(8, {18}), xGood.size(), VLR_INVALID_PARAMETER},
        {"object ACE without room for its GUID", Patch(8, {5}), xGood.size(), VLR_INVALID_DATA},
    };
    for (const auto& t : xCases) {
        VLAccessControlList xACL;
        EXPECT_EQ(LoadExact(xACL, t.x.substr(0, t.nAvailable)), t.nExpected) << t.pszName;
        EXPECT_EQ(xACL.GetKind(), acl_kind_none) << t.pszName;
    }
    VLAccessControlList xACL;
    // With two arguments this is the form that takes no byte count, so the 0 is the kind.
    xACL.LoadFromBinaryACL(nullptr, 0);
    EXPECT_EQ(xACL.GetLastError(), VLR_NULL_POINTER);
}

TEST(AccessControlList, SizesBeyondSixteenBitsAreRefused) {
    VLAccessControlEntry e = Allow(u"S-1-1-0", 0x1, 0, ACCESS_ALLOWED_CALLBACK_ACE_TYPE);
    // Header and mask take 8 bytes and the SID S-1-1-0 takes 12. This data brings the entry to
    // 65,536 bytes, one too many; the shorter data below lands exactly on 65,535.
    ASSERT_TRUE(e.SetCallbackData(std::string(0xFFFF - 8 - 12 + 1, 'x')));
    EXPECT_FALSE(e.BuildBinaryACE());
    EXPECT_EQ(e.GetLastError(), VLR_INVALID_DATA);
    EXPECT_TRUE(e.GetBinaryACE().empty());
    ASSERT_TRUE(e.SetCallbackData(std::string(0xFFFF - 8 - 12, 'x')));
    EXPECT_TRUE(e.BuildBinaryACE());

    // 2,000 entries of 32 bytes: 64,008 bytes fit; 2,400 (76,808) do not.
    for (const int nCount : {2000, 2400}) {
        VLACEList xEntries;
        // The running number makes each SID distinct; equal entries would be merged and the size
        // would fall short. AddACEs accepts both counts, so the limit shows only when the ACL is
        // built.
        for (int i = 0; i < nCount; ++i)
            xEntries.push_back(Allow((u"S-1-5-21-1-2-" + MakeWStringFromInt(i)).c_str(), 0x1));
        VLAccessControlList xACL;
        ASSERT_TRUE(xACL.InitDACL());
        ASSERT_TRUE(xACL.AddACEs(xEntries));
        EXPECT_EQ(xACL.BuildBinaryACL(true), nCount == 2000) << nCount;
        if (nCount != 2000) {
            EXPECT_EQ(xACL.GetLastError(), VLR_INVALID_DATA);
            EXPECT_EQ(xACL.GetBinaryACL(), nullptr);
        }
    }
}

}  // namespace
}  // namespace vl::os_windows
