/*
 * Exercises how a replica entry is stored as a signed XML document and how its memberships are
 * stored as separate marker files. The usual path fills an entry in memory, saves it below a
 * temporary "guid" folder, loads it into a second entry built with the same signature keys, and
 * compares fields or inspects the folder tree. A membership exists twice, with the group and with
 * the member, so the checks look at both sides. Other cases lay out damaged, old or half-finished
 * stores by hand to show what is refused, what stays readable and what a repeated save completes.
 */
#include "eventmonitor/replica/ev_replica_entry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/core/vl_file_atomic.h"
#include "common/core/vl_xml_persistence.h"
#include "common/ext/vl_fs_names.h"
#include "eventmonitor/store/ev_files.h"
#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor {
namespace {

namespace stdfs = std::filesystem;

// Builds an entry whose filled fields depend on its type, so that a round trip covers the fields a
// kind carries and leaves the others at their defaults. The membership sets stay empty; tests that
// need them add them afterwards.
PartialReplicaEntry Make(const char16_t* cls, ds::ds_object_class type, const char16_t* guid,
                         bool deleted = false) {
    PartialReplicaEntry x(test::TestSignature(u"replica-test", u"ka", u"kb"));
    // Set by hand because nothing was loaded here: SaveToFile refuses an entry that is not marked
    // as loaded, as OlderVersionsLoadButDoNotSave shows.
    x.m_bLoaded = true;
    x.m_sClass = cls;
    x.m_eObjectType = type;
    x.m_sGUID = guid;
    // The ampersand and angle brackets have to be escaped in the XML, so this name comes back
    // equal only if writing and reading agree on the escaping.
    x.m_sFDN = VLStringWCHAR(u"CN=A&B <x>,OU=T,DC=corp,DC=example");
    x.m_bIsDeleted = deleted;
    if (deleted) x.m_sLastKnownFDN = u"CN=old,DC=corp,DC=example";
    x.m_nWhenCreated = 20240101;
    x.m_nCreateTS = 1700000000;
    x.m_nModifyTS = 1700000001;
    // Types 1 to 3 get the account fields. A container, whose type lies outside that range, goes
    // without name, SID and SID history, which lets the round trip also cover entries that lack
    // them.
    if (type <= 3) {
        x.m_sSAMAccountName = u"sam&<";
        // A deleted object's document may lack SAMACCOUNTTYPE, so the fixture holds 0 for it and
        // the comparison after loading does not depend on a stored value.
        x.m_nSAMAccountType = deleted ? 0 : 805306368;
        x.m_sSID = u"S-1-5-21-1-2-3-1000";
        x.m_setSIDHistory = {u"S-1-5-21-9-9-9-500", u"S-1-5-21-9-9-9-501"};
    }
    if (type == 1) x.m_sUPN = u"a&b@corp.example";
    if (type == 1 || type == 3) {
        x.m_nUserAccountControl = 512;
        x.m_nPrimaryGroupID = 513;
    }
    // The value has its top bit set: it is 2147483650, above the largest signed 32-bit number, so
    // it survives the round trip only if it is handled as unsigned.
    if (type == 2) x.m_nGroupType = 0x80000002u;
    return x;
}

// Compares with EXPECT, so one run reports every field that differs. The version, the loaded flag
// and the membership sets are left out; tests that care about those check them on their own.
void ExpectSameFields(const PartialReplicaEntry& a, const PartialReplicaEntry& b) {
    EXPECT_EQ(a.m_sGUID, b.m_sGUID);
    EXPECT_EQ(a.m_sClass, b.m_sClass);
    EXPECT_EQ(a.m_eObjectType, b.m_eObjectType);
    EXPECT_EQ(a.m_sFDN, b.m_sFDN);
    EXPECT_EQ(a.m_bIsDeleted, b.m_bIsDeleted);
    EXPECT_EQ(a.m_sLastKnownFDN, b.m_sLastKnownFDN);
    EXPECT_EQ(a.m_nWhenCreated, b.m_nWhenCreated);
    EXPECT_EQ(a.m_nCreateTS, b.m_nCreateTS);
    EXPECT_EQ(a.m_nModifyTS, b.m_nModifyTS);
    EXPECT_EQ(a.m_sSAMAccountName, b.m_sSAMAccountName);
    EXPECT_EQ(a.m_nSAMAccountType, b.m_nSAMAccountType);
    EXPECT_EQ(a.m_sSID, b.m_sSID);
    EXPECT_EQ(a.m_setSIDHistory, b.m_setSIDHistory);
    EXPECT_EQ(a.m_sUPN, b.m_sUPN);
    EXPECT_EQ(a.m_nUserAccountControl, b.m_nUserAccountControl);
    EXPECT_EQ(a.m_nPrimaryGroupID, b.m_nPrimaryGroupID);
    EXPECT_EQ(a.m_nGroupType, b.m_nGroupType);
}

class ReplicaEntryTest : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // The entry files go directly into this folder, so it has to exist before the first save.
        // The base class is set up first because Path is used here.
        stdfs::create_directories(Path("guid"));
    }
    // The GUID is encoded before it becomes a file name, and the tests must build names in the
    // same way as the code under test or they would look in the wrong place.
    VLStringWCHAR PreSpec(const VLStringWCHAR& guid) const {
        return Spec("guid") + u"/" + fs::EncodeFSObjName(guid) + u".dat";
    }
    // A marker lies at guid/owner/folder/member.dat, with owner and member encoded. Its presence
    // alone is tested here, not its content. For group {G} and member a, the forward marker is
    // guid/{G}/direct_members/a.dat before encoding.
    bool Marker(const VLStringWCHAR& owner, const char* folder, const VLStringWCHAR& member) const {
        return stdfs::exists(WStringToUTF8(Spec("guid") + u"/" + fs::EncodeFSObjName(owner) + u"/" +
                                           UTF8ToWString(folder) + u"/" + fs::EncodeFSObjName(member) +
                                           u".dat"));
    }
    // Both directions of a direct membership.
    bool Member(const VLStringWCHAR& group, const VLStringWCHAR& member) const {
        return Marker(group, "direct_members", member) && Marker(member, "groups", group);
    }
    // This is stricter than the negation of Member: both sides must be gone. When just one of the
    // two files is left, Member and NoTrace are both false, so a half-written or half-removed pair
    // fails whichever check a test makes.
    bool NoTrace(const VLStringWCHAR& group, const VLStringWCHAR& member) const {
        return !Marker(group, "direct_members", member) && !Marker(member, "groups", group);
    }
    // A PRE of a hand-made document, signed as the monitor signs.
    void WriteSigned(const VLStringWCHAR& spec, const std::string& entry) const {
        // The signature covers the declaration and line break as well as the entry, so the text
        // must be complete before it is signed.
        const std::string doc = std::string(kXMLDeclaration) + "\r\n" + entry;
        std::string sig;
        // The key strings match those given to the entries that read the file. A failed assertion
        // returns from this helper alone; the calling test carries on and then fails at its load.
        ASSERT_TRUE(test::TestSignature(u"replica-test", u"ka", u"kb").GenerateSignature(doc, sig));
        // The file starts with the signature and the document follows directly, with no separator
        // between them.
        WriteBytes(WStringToUTF8(spec), sig + doc);
    }
};

TEST_F(ReplicaEntryTest, RoundTripPerKind) {
    const struct {
        const char16_t* cls;
        ds::ds_object_class type;
        bool deleted;
    } kinds[] = {
        {u"user", ds::ds_object_class_user, false},
        {u"group", ds::ds_object_class_group, false},
        {u"computer", ds::ds_object_class_computer, false},
        {u"container", ds::ds_object_class_container, false},
        {u"user", ds::ds_object_class_user, true},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(WStringToUTF8(k.cls) + (k.deleted ? " deleted" : ""));
        // The last digit is taken from the type to give the kinds separate files: type 1 yields a
        // GUID ending in 1. This holds for one-digit types. The deleted user shares its GUID with
        // the live user and therefore overwrites that file, which also covers saving over an
        // existing entry.
        const VLStringWCHAR guid =
            u"{11111111-2222-3333-4444-55555555555" + VLStringWCHAR(1, u'0' + k.type) + u"}";
        PartialReplicaEntry x = Make(k.cls, k.type, guid.c_str(), k.deleted);
        ASSERT_TRUE(x.SaveToFile(PreSpec(guid)));
        // A fresh entry is used for loading, so a field that the load fails to fill shows its
        // default instead of the value that was saved.
        PartialReplicaEntry y(test::TestSignature(u"replica-test", u"ka", u"kb"));
        ASSERT_TRUE(y.LoadFromFile(PreSpec(guid)));
        EXPECT_TRUE(y.m_bLoaded);
        ExpectSameFields(x, y);
        EXPECT_EQ(k.type == ds::ds_object_class_container, y.IsContainer());
    }
    // No file is needed here: the text itself is examined. It must leave out the elements a
    // computer does not carry, since a load of the result would not reveal an element that was
    // written without need.
    const std::string xml = Make(u"computer", ds::ds_object_class_computer, u"g").SaveToXML();
    EXPECT_EQ(std::string::npos, xml.find("UPN"));
    EXPECT_EQ(std::string::npos, xml.find("GROUPTYPE"));
    EXPECT_NE(std::string::npos, xml.find("<SAMACCOUNTNAME>sam&amp;&lt;</SAMACCOUNTNAME>"));
}

// The entry's own file for a record about it: its fields without a walk of
// its folders; a missing file is told apart, and such an entry never saves.
TEST_F(ReplicaEntryTest, OwnFileLoadGivesTheFieldsAndNeverSaves) {
    const VLStringWCHAR guid = u"{11111111-2222-3333-4444-5555555555AA}";
    PartialReplicaEntry x = Make(u"group", ds::ds_object_class_group, guid.c_str());
    ASSERT_TRUE(x.SaveToFile(PreSpec(guid)));
    PartialReplicaEntry y(test::TestSignature(u"replica-test", u"ka", u"kb"));
    // Starts as true so that the check after the load proves that the call itself cleared it.
    bool bMissing = true;
    ASSERT_TRUE(y.LoadOwnFile(PreSpec(guid), bMissing));
    EXPECT_FALSE(bMissing);
    EXPECT_EQ(x.m_sFDN, y.m_sFDN);
    EXPECT_EQ(x.m_sSAMAccountName, y.m_sSAMAccountName);
    EXPECT_EQ(x.m_eObjectType, y.m_eObjectType);
    // An entry loaded this way has not read its membership folders. Saving it could be taken as a
    // group without members, so it has to be refused even though its fields are complete.
    EXPECT_FALSE(y.SaveToFile(PreSpec(guid)));
    // The same false result now comes with the flag set, which is how a caller tells an absent
    // file from one that could not be accepted.
    EXPECT_FALSE(y.LoadOwnFile(PreSpec(u"{missing}"), bMissing));
    EXPECT_TRUE(bMissing);
}

TEST_F(ReplicaEntryTest, RefusedDocuments) {
    const std::string common =
        "<GUID>g</GUID><FDN>CN=x</FDN><ISDELETED>0</ISDELETED><WHENCREATED>1</WHENCREATED><CREATETS>1</"
        "CREATETS>"
        "<MODIFYTS>1</MODIFYTS>";
    // SAMACCOUNTTYPE is deliberately not part of this fragment, so each case can add it or leave
    // it out.
    const std::string user =
        "<SAMACCOUNTNAME>s</SAMACCOUNTNAME><SID>S-1</SID><USERACCOUNTCONTROL>1</USERACCOUNTCONTROL>"
        "<PRIMARYGROUPID>1</PRIMARYGROUPID>";
    struct Case {
        std::string entry;
        bool loaded;
    };
    // The first entry is a complete user document and loads. Later ones change the type, version
    // or class, empty the GUID or FDN, or drop a field; the last one has no USERACCOUNTCONTROL.
    // Two of the cases must load, so a reader that refused everything would not pass.
    const Case cases[] = {
        {"<ENTRY><TYPE>3</TYPE><VERSION>4</VERSION><CLASS>user</CLASS>" + common +
             "<SAMACCOUNTTYPE>1</SAMACCOUNTTYPE>" + user + "</ENTRY>",
         true},
        {"<ENTRY><TYPE>2</TYPE><VERSION>4</VERSION><CLASS>user</CLASS>" + common +
             "<SAMACCOUNTTYPE>1</SAMACCOUNTTYPE>" + user + "</ENTRY>",
         false},
        {"<ENTRY><TYPE>3</TYPE><VERSION>0</VERSION><CLASS>user</CLASS>" + common + user + "</ENTRY>", false},
        {"<ENTRY><TYPE>3</TYPE><VERSION>5</VERSION><CLASS>user</CLASS>" + common + user + "</ENTRY>", false},
        {"<ENTRY><TYPE>3</TYPE><VERSION>4</VERSION><CLASS/>" + common + "</ENTRY>", false},
        {"<ENTRY><TYPE>3</TYPE><VERSION>4</VERSION><CLASS>noSuchClass</CLASS>" + common + "</ENTRY>", false},
        {"<ENTRY><TYPE>3</TYPE><VERSION>4</VERSION><CLASS>container</CLASS><GUID/><FDN>x</FDN><ISDELETED>0</"
         "ISDELETED>"
         "<WHENCREATED>1</WHENCREATED><CREATETS>1</CREATETS><MODIFYTS>1</MODIFYTS></ENTRY>",
         false},
        {"<ENTRY><TYPE>3</TYPE><VERSION>4</VERSION><CLASS>container</CLASS><GUID>g</GUID><FDN/>"
         "<ISDELETED>0</ISDELETED><WHENCREATED>1</WHENCREATED><CREATETS>1</CREATETS><MODIFYTS>1</MODIFYTS></"
         "ENTRY>",
         false},
        // SAMACCOUNTTYPE is required only while the object is not deleted.
        {"<ENTRY><TYPE>3</TYPE><VERSION>4</VERSION><CLASS>user</CLASS>" + common + user + "</ENTRY>", false},
        {"<ENTRY><TYPE>3</TYPE><VERSION>4</VERSION><CLASS>user</CLASS><GUID>g</GUID><FDN>CN=x</FDN>"
         "<ISDELETED>1</ISDELETED><WHENCREATED>1</WHENCREATED><CREATETS>1</CREATETS><MODIFYTS>1</MODIFYTS>" +
             user + "</ENTRY>",
         true},
        {"<ENTRY><TYPE>3</TYPE><VERSION>4</VERSION><CLASS>user</CLASS>" + common +
             "<SAMACCOUNTTYPE>1</SAMACCOUNTTYPE><SAMACCOUNTNAME>s</SAMACCOUNTNAME><SID>S-1</SID>"
             "<PRIMARYGROUPID>1</PRIMARYGROUPID></ENTRY>",
         false},
    };
    for (const Case& c : cases) {
        PartialReplicaEntry x(test::TestSignature(u"replica-test", u"ka", u"kb"));
        EXPECT_EQ(c.loaded, x.LoadFromXML(c.entry)) << c.entry;
        // A refused document must leave no trace of itself in the version: after one with VERSION
        // 0 or 5 the entry still reports 4, and it does not count as loaded.
        if (!c.loaded) {
            EXPECT_EQ(4u, x.m_nVersion) << c.entry;
            EXPECT_FALSE(x.m_bLoaded);
        }
    }
}

TEST_F(ReplicaEntryTest, TamperedAndShortFilesAreRefused) {
    PartialReplicaEntry x = Make(u"group", ds::ds_object_class_group, u"{G}");
    const VLStringWCHAR spec = PreSpec(u"{G}");
    ASSERT_TRUE(x.SaveToFile(spec));
    const std::string good = ReadBytes(WStringToUTF8(spec));
    // The first 32 bytes hold the signature, so the damage starts in the document and moves on in
    // steps of seven: bytes 32, 39, 46 and so on. Flipping one bit guarantees that the byte really
    // changes.
    for (std::size_t i = 32; i < good.size(); i += 7) {
        std::string bad = good;
        bad[i] ^= 0x20;
        WriteBytes(WStringToUTF8(spec), bad);
        EXPECT_FALSE(
            PartialReplicaEntry(test::TestSignature(u"replica-test", u"ka", u"kb")).LoadFromFile(spec))
            << i;
    }
    // Keeps the signature of the full document and drops the document itself.
    WriteBytes(WStringToUTF8(spec), good.substr(0, 32));
    EXPECT_FALSE(PartialReplicaEntry(test::TestSignature(u"replica-test", u"ka", u"kb"))
                     .LoadFromFile(spec));  // empty document refused at ENTRY
    // Here the signature is the right one for an empty document, so the refusal has to come from
    // the missing content and not from a mismatch.
    std::string sig;
    ASSERT_TRUE(test::TestSignature(u"replica-test", u"ka", u"kb").GenerateSignature("", sig));
    WriteBytes(WStringToUTF8(spec), sig);
    EXPECT_FALSE(PartialReplicaEntry(test::TestSignature(u"replica-test", u"ka", u"kb")).LoadFromFile(spec));
    EXPECT_FALSE(PartialReplicaEntry(test::TestSignature(u"replica-test", u"ka", u"kb"))
                     .LoadFromFile(PreSpec(u"missing")));
}

TEST_F(ReplicaEntryTest, OlderVersionsLoadButDoNotSave) {
    const VLStringWCHAR spec = PreSpec(u"{V1}");
    // In version 1 the members are listed inside the document, grouped by kind, instead of lying
    // in marker files.
    WriteSigned(
        spec,
        "<ENTRY><TYPE>3</TYPE><VERSION>1</VERSION><GUID>{V1}</GUID><CLASS>group</CLASS><FDN>CN=g</FDN>"
        "<ISDELETED>0</ISDELETED><WHENCREATED>1</WHENCREATED><CREATETS>1</CREATETS><MODIFYTS>1</MODIFYTS>"
        "<SAMACCOUNTNAME>g</SAMACCOUNTNAME><SAMACCOUNTTYPE>1</SAMACCOUNTTYPE><SID>S-1</SID>"
        "<GROUPTYPE>2</GROUPTYPE><DIRECTMEMBERS><USERS><USER>u1</USER></USERS><GROUPS><GROUP>g1</GROUP>"
        "</GROUPS><COMPUTERS><COMPUTER>c1</COMPUTER></COMPUTERS></DIRECTMEMBERS></ENTRY>");
    PartialReplicaEntry x(test::TestSignature(u"replica-test", u"ka", u"kb"));
    ASSERT_TRUE(x.LoadFromFile(spec));
    EXPECT_EQ(1u, x.m_nVersion);
    // The three lists for users, groups and computers end up in one set; the kind of a member is
    // not kept.
    EXPECT_EQ((EventNameSet{u"c1", u"g1", u"u1"}), x.m_setDirectMembers);
    const std::string before = ReadBytes(WStringToUTF8(spec));
    // Any version below the current one has to block writing, not just the one that was loaded, so
    // the test moves the entry to 3 before trying.
    x.m_nVersion = 3;
    EXPECT_FALSE(x.SaveToFile(spec));
    // The delta setter and the direct call for the memberships must refuse as well. Otherwise an
    // old entry could get marker files while its document still describes the old layout. The
    // checks below confirm that neither the file nor the folder was touched.
    EXPECT_FALSE(x.SetFirstMembershipDelta({}));
    EXPECT_EQ(4, x.SaveGroupDirectMemberships(PartialReplicaEntry::EntryFolderOf(spec)));
    EXPECT_EQ(before, ReadBytes(WStringToUTF8(spec)));
    EXPECT_FALSE(stdfs::exists(WStringToUTF8(PartialReplicaEntry::EntryFolderOf(spec))));

    // Upgrading changes the entry in memory and the save then writes it. Member u1, until now
    // named only inside the document, must afterwards have its marker and its back-link.
    ASSERT_TRUE(x.UpgradeToCurrentVersion());
    ASSERT_TRUE(x.SaveToFile(spec));
    EXPECT_TRUE(Member(u"{V1}", u"u1"));
    PartialReplicaEntry unloaded(test::TestSignature(u"replica-test", u"ka", u"kb"));
    EXPECT_FALSE(unloaded.SaveToFile(PreSpec(u"{unloaded}")));
    EXPECT_FALSE(stdfs::exists(WStringToUTF8(PreSpec(u"{unloaded}"))));
}

TEST_F(ReplicaEntryTest, TypedSubfoldersAreReadBelowVersionFour) {
    const VLStringWCHAR folder = PartialReplicaEntry::EntryFolderOf(PreSpec(u"{G3}"));
    for (const char* sub :
         {"direct_members", "direct_members/users", "direct_members/groups", "direct_members/computers"})
        stdfs::create_directories(WStringToUTF8(folder) + "/" + sub);
    // One member lies directly in direct_members and two in the typed subfolders, which shows
    // whether a version reads one level or both.
    WriteBytes(WStringToUTF8(folder) + "/direct_members/m0.dat", "");
    WriteBytes(WStringToUTF8(folder) + "/direct_members/users/u.dat", "");
    WriteBytes(WStringToUTF8(folder) + "/direct_members/computers/c.dat", "");
    WriteBytes(WStringToUTF8(folder) + "/direct_members/bad%zz.dat", "");  // skipped with a warning
    PartialReplicaEntry x(test::TestSignature(u"replica-test", u"ka", u"kb"));
    x.m_nVersion = 3;
    ASSERT_EQ(0, x.LoadGroupDirectMembers(folder));
    EXPECT_EQ((EventNameSet{u"c", u"m0", u"u"}), x.m_setDirectMembers);
    // Version 4 looks at the top level alone. The result also shows that a load replaces the set:
    // c and u from the previous load are gone, although the same entry is used again.
    x.m_nVersion = 4;
    ASSERT_EQ(0, x.LoadGroupDirectMembers(folder));
    EXPECT_EQ((EventNameSet{u"m0"}), x.m_setDirectMembers);
    ASSERT_EQ(0, x.LoadGroups(Spec("guid/none")));  // no folder: empty, no error
    EXPECT_TRUE(x.m_setGroups.empty());
    // An absent folder is a normal state, but an empty path is an error of the caller and gets a
    // result code of its own.
    EXPECT_EQ(14, x.LoadGroups(u""));
}

// The upgrade of a version-3 group whose members live in the old typed
// subfolders. A marker that cannot be written stops it before the entry
// switches version; a removal of the old subfolders that fails after the
// switch leaves every member readable, and the next start finishes it.
TEST_F(ReplicaEntryTest, InterruptedUpgradeLosesNoMember) {
    const VLStringWCHAR g = u"{G3}";
    const VLStringWCHAR spec = PreSpec(g);
    const std::string folder = WStringToUTF8(PartialReplicaEntry::EntryFolderOf(spec));
    WriteSigned(
        spec,
        "<ENTRY><TYPE>3</TYPE><VERSION>3</VERSION><GUID>{G3}</GUID><CLASS>group</CLASS><FDN>CN=g</FDN>"
        "<ISDELETED>0</ISDELETED><WHENCREATED>1</WHENCREATED><CREATETS>1</CREATETS><MODIFYTS>1</"
        "MODIFYTS><SAMACCOUNTNAME>g</SAMACCOUNTNAME><SAMACCOUNTTYPE>1</SAMACCOUNTTYPE><SID>S-1</SID>"
        "<GROUPTYPE>2</GROUPTYPE></ENTRY>");
    for (const char* sub : {"users", "computers"})
        stdfs::create_directories(folder + "/direct_members/" + sub);
    WriteBytes(folder + "/direct_members/users/u1.dat", "");
    WriteBytes(folder + "/direct_members/computers/c1.dat", "");
    // Reads through a new entry each time, so the answer comes from the disk and not from what an
    // earlier step left in memory. EXPECT is used because a fatal assertion cannot return from a
    // lambda that yields a value.
    const auto Stored = [&] {
        PartialReplicaEntry y(test::TestSignature(u"replica-test", u"ka", u"kb"));
        EXPECT_TRUE(y.LoadFromFile(spec));
        return y.m_setDirectMembers;
    };
    // Runs one whole attempt from the stored state, as a new start would. The load and the upgrade
    // in memory must succeed; the result is that of the save, where the interruptions below take
    // effect.
    const auto Upgrade = [&] {
        PartialReplicaEntry x(test::TestSignature(u"replica-test", u"ka", u"kb"));
        EXPECT_TRUE(x.LoadFromFile(spec));
        EXPECT_TRUE(x.UpgradeToCurrentVersion());
        return x.SaveToFile(spec);
    };
    const EventNameSet both{u"c1", u"u1"};
    ASSERT_EQ(both, Stored());

    // c1's back-link cannot be written (a file stands where its folder goes).
    stdfs::create_directories(Path("guid/c1"));
    WriteBytes(Path("guid/c1/groups"), "in the way");
    EXPECT_FALSE(Upgrade());
    EXPECT_EQ(both, Stored());
    stdfs::remove(Path("guid/c1/groups"));

    // The old subfolders cannot be removed.
    PartialReplicaEntry::s_xTestHooks.fnRemoveOldFolder = [](const VLStringWCHAR&) { return VLResult{5}; };
    // The save reports failure although the entry has already switched version, as the load
    // further down shows. A false result therefore does not mean that the old document is still in
    // place.
    EXPECT_FALSE(Upgrade());
    // The hook is static and would otherwise stay in force for the rest of this test and for later
    // ones.
    PartialReplicaEntry::s_xTestHooks.fnRemoveOldFolder = nullptr;
    EXPECT_EQ(both, Stored());
    EXPECT_TRUE(stdfs::exists(folder + "/direct_members/users"));

    // The next start finds a current entry with old subfolders and removes them.
    PartialReplicaEntry z(test::TestSignature(u"replica-test", u"ka", u"kb"));
    ASSERT_TRUE(z.LoadFromFile(spec));
    EXPECT_EQ(4u, z.m_nVersion);
    EXPECT_TRUE(z.RemoveOldMembershipFolders(PartialReplicaEntry::EntryFolderOf(spec)));
    EXPECT_FALSE(stdfs::exists(folder + "/direct_members/users"));
    EXPECT_FALSE(stdfs::exists(folder + "/direct_members/computers"));
    EXPECT_EQ(both, Stored());
    EXPECT_TRUE(Member(g, u"u1") && Member(g, u"c1"));
}

TEST_F(ReplicaEntryTest, FullRewriteAndDeltas) {
    const VLStringWCHAR g = u"{GROUP}";
    PartialReplicaEntry x = Make(u"group", ds::ds_object_class_group, g.c_str());
    // The first save finds no earlier markers, so both sets are written in full. Managers follow
    // the same two-sided scheme as members, with managed_objects as the back-link folder.
    x.m_setDirectMembers = {u"a", u"b"};
    x.m_setManagers = {u"m"};
    ASSERT_TRUE(x.SaveToFile(PreSpec(g)));
    EXPECT_TRUE(Member(g, u"a") && Member(g, u"b"));
    EXPECT_TRUE(Marker(g, "managers", u"m") && Marker(u"m", "managed_objects", g));

    // Without a delta the save brings the disk in line with the whole set: a is dropped on both
    // sides, b stays and c is added.
    x.m_setDirectMembers = {u"b", u"c"};
    ASSERT_TRUE(x.SaveToFile(PreSpec(g)));
    EXPECT_TRUE(NoTrace(g, u"a"));
    EXPECT_TRUE(Member(g, u"b") && Member(g, u"c"));

    // Removals only: the additions are ignored, both change sets applied and cleared.
    x.m_setDirectMembers = {u"c"};
    // The set above already holds the final state, while the delta tells the save what to remove.
    // Naming "gone", which was never a member, must not make the save fail.
    ASSERT_TRUE(x.SetSecondMembershipDelta({u"b", u"gone"}));
    x.m_setDirectMembersAdded = {u"ignored"};
    ASSERT_TRUE(x.SaveToFile(PreSpec(g)));
    EXPECT_TRUE(NoTrace(g, u"b"));
    EXPECT_TRUE(NoTrace(g, u"ignored"));
    EXPECT_TRUE(Member(g, u"c"));
    // The change set is used up by the save. If it stayed, the next save would take it for a new
    // change instead of comparing the full set.
    EXPECT_FALSE(x.m_bDirectMembersRemoved);
    EXPECT_TRUE(x.m_setDirectMembersRemoved.empty());

    PartialReplicaEntry y(test::TestSignature(u"replica-test", u"ka", u"kb"));
    ASSERT_TRUE(y.LoadFromFile(PreSpec(g)));
    EXPECT_EQ(EventNameSet{u"c"}, y.m_setDirectMembers);
    EXPECT_EQ(EventNameSet{u"m"}, y.m_setManagers);

    EXPECT_EQ(14, x.SaveGroupDirectMemberships(u"/"));
}

TEST_F(ReplicaEntryTest, InterruptedRewriteKeepsLastingMembersInBothDirections) {
    const VLStringWCHAR g = u"{GROUP}";
    PartialReplicaEntry x = Make(u"group", ds::ds_object_class_group, g.c_str());
    x.m_setDirectMembers = {u"a", u"b"};
    ASSERT_TRUE(x.SaveToFile(PreSpec(g)));
    // Writing c's back-link fails (a file stands where its folder must go):
    // the rewrite stops half way.
    stdfs::create_directories(Path("guid/c"));
    WriteBytes(Path("guid/c/groups"), "in the way");
    // Going from a and b to b and c needs one addition and one removal. Since the addition fails
    // and a is still there, the additions must come before the removals.
    x.m_setDirectMembers = {u"b", u"c"};
    EXPECT_FALSE(x.SaveToFile(PreSpec(g)));
    EXPECT_TRUE(Member(g, u"b"));
    EXPECT_TRUE(Member(g, u"a"));  // not yet removed: never a member lost on the way
    stdfs::remove(Path("guid/c/groups"));
    // Saving the same entry again is enough to finish: its set still holds the wanted state, and
    // what the first attempt wrote is no obstacle.
    ASSERT_TRUE(x.SaveToFile(PreSpec(g)));
    EXPECT_TRUE(NoTrace(g, u"a"));
    EXPECT_TRUE(Member(g, u"b") && Member(g, u"c"));
}

// A large group's members are written within the pass's write batch: no
// sync while the markers and back-links are written, one for all of them at
// the commit, the layout the same as a save outside a batch.
TEST_F(ReplicaEntryTest, MembersSavedInABatchCostOneSyncAtItsCommit) {
    const VLStringWCHAR g = u"{GROUP}";
    PartialReplicaEntry x = Make(u"group", ds::ds_object_class_group, g.c_str());
    EventNameSet xMembers;
    for (int i = 0; i < 200; ++i) xMembers.insert(u"{U" + UTF8ToWString(std::to_string(i)) + u"}");
    x.m_setManagers = {u"{U1}"};
    // The 200 names are split in the set's own iteration order, not by their number.
    const EventNameSet xFirst(xMembers.begin(), std::next(xMembers.begin(), 100));
    x.m_setDirectMembers = xFirst;
    ASSERT_TRUE(x.SaveToFile(PreSpec(g)));  // outside a batch, for the layout to compare with

    // Counts the syncs around one save inside a batch. The counter is read after the batch opens,
    // so the difference covers the change, the save and the commit. It must still be zero after
    // the save and exactly one after the commit, however many files were written.
    const auto Saved = [&](const auto& fnChange) {
        StoreWriteBatch xBatch;
        const std::uint64_t nBefore = fs::SyncsMade();
        fnChange();
        EXPECT_TRUE(x.SaveToFile(PreSpec(g)));
        EXPECT_EQ(fs::SyncsMade(), nBefore);
        EXPECT_TRUE(CommitStoreWrites());
        EXPECT_EQ(fs::SyncsMade(), nBefore + 1);
    };
    // Added as a delta (the members' folders are new), then removed as one.
    const EventNameSet xSecond(std::next(xMembers.begin(), 100), xMembers.end());
    Saved([&] {
        // The full set must hold the final state even when a delta is given. The first delta names
        // the added members and the third the added managers, so the 100 members saved earlier
        // need not be written again.
        x.m_setDirectMembers = xMembers;
        x.SetFirstMembershipDelta(xSecond);
        x.SetThirdMembershipDelta({u"{U150}"});
        x.m_setManagers.insert(u"{U150}");
    });
    // Checks all 200, not just the new half, since a delta save must leave the earlier members
    // alone.
    for (const VLStringWCHAR& m : xMembers) EXPECT_TRUE(Member(g, m)) << WStringToUTF8(m);
    EXPECT_TRUE(Marker(g, "managers", u"{U150}") && Marker(u"{U150}", "managed_objects", g));
    // The markers and back-links are owner-only, as every store file.
    struct stat st {};
    ASSERT_EQ(
        0, ::stat(WStringToUTF8(Spec("guid") + u"/{U150}/groups/" + fs::EncodeFSObjName(g) + u".dat").c_str(),
                  &st));
    // The mask keeps the set-user, set-group and sticky bits too, so the mode has to be exactly
    // read and write for the owner.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    Saved([&] {
        x.m_setDirectMembers = xFirst;
        x.SetSecondMembershipDelta(xSecond);
    });
    for (const VLStringWCHAR& m : xSecond) EXPECT_TRUE(NoTrace(g, m)) << WStringToUTF8(m);
    // A full rewrite by difference.
    Saved([&] { x.m_setDirectMembers = xSecond; });
    for (const VLStringWCHAR& m : xFirst) EXPECT_TRUE(NoTrace(g, m)) << WStringToUTF8(m);
    for (const VLStringWCHAR& m : xSecond) EXPECT_TRUE(Member(g, m)) << WStringToUTF8(m);
    PartialReplicaEntry y(test::TestSignature(u"replica-test", u"ka", u"kb"));
    ASSERT_TRUE(y.LoadFromFile(PreSpec(g)));
    EXPECT_EQ(xSecond, y.m_setDirectMembers);
    // {U150} stays a manager through the member changes, because the two sets are stored and
    // compared apart from each other.
    EXPECT_EQ((EventNameSet{u"{U1}", u"{U150}"}), y.m_setManagers);
}

TEST_F(ReplicaEntryTest, CleanupOfADeletedUser) {
    const VLStringWCHAR u = u"{USER}";
    for (const char16_t* g : {u"{G1}", u"{G2}"}) {
        PartialReplicaEntry grp = Make(u"group", ds::ds_object_class_group, g);
        // Saving the groups also creates the user's back-links and with them the user's groups
        // folder, which the hand-written {G3} back-link below relies on.
        grp.m_setDirectMembers = {u};
        ASSERT_TRUE(grp.SaveToFile(PreSpec(g)));
    }
    stdfs::create_directories(Path("guid/{G3}"));  // a group without direct_members
    WriteBytes(WStringToUTF8(Spec("guid") + u"/" + fs::EncodeFSObjName(u) + u"/groups/{G3}.dat"), "");
    PartialReplicaEntry user = Make(u"user", ds::ds_object_class_user, u.c_str(), true);
    // The deleted user's own set tells the save which groups to clean. For {G3} there is no marker
    // to remove; that must not count as a failure, and its back-link must go all the same.
    user.m_setGroups = {u"{G1}", u"{G2}", u"{G3}"};
    ASSERT_TRUE(user.SaveToFile(PreSpec(u)));
    EXPECT_TRUE(NoTrace(u"{G1}", u));
    EXPECT_TRUE(NoTrace(u"{G2}", u));
    EXPECT_FALSE(Marker(u, "groups", u"{G3}"));
}

}  // namespace
}  // namespace vl::qv::event_monitor
