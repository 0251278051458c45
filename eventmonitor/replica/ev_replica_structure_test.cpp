/*
 * Exercises the on-disk replica kept under data/replica: creating and deleting it, validating it,
 * upgrading older layouts, and turning text link files into symlinks or repairing them. The
 * fixture gives EventGlobals temporary data and log folders and a fixed test signature, and
 * MakeReplica then writes a small signed replica by hand and loads its replica.dat. The tests
 * alter files in that tree, call one operation on m_x, and check its return value, the flags in
 * m_x and the files left behind. The tree and m_x persist between the steps of a test, so the
 * order of the steps matters.
 */
#include <gtest/gtest.h>

#include "common/core/vl_xml_persistence.h"
#include "common/ext/vl_fs_names.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/replica/ev_replica_entry.h"
#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor {
namespace {

namespace stdfs = std::filesystem;

// The braces count as part of these names: each is 38 characters long and is used unchanged as a
// file name, as the text of a link file and as an expected member. The last letters are not hex
// digits, so the strings would fail a strict GUID parse.
constexpr const char* kGroup = "{00000000-0000-0000-0000-00000000000G}";
constexpr const char* kUser = "{00000000-0000-0000-0000-00000000000U}";
constexpr const char* kOU = "{00000000-0000-0000-0000-0000000000OU}";

class ReplicaStructureTest : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        m_x = std::make_unique<EventGlobals>();
        m_x->m_xConfig.SetDataPath(Spec("data"));
        m_x->m_xConfig.SetLogPath(Spec("log"));
        m_x->SetSignature(test::TestSignature(u"structure-test", u"ka", u"kb"));
        m_x->m_sServerFDN = u"CN=HOST1,OU=Domain Controllers,DC=corp,DC=example";
        // Comes last because the data and log paths must be set before they can be validated.
        ASSERT_TRUE(m_x->ValidateDataPaths());
    }
    stdfs::path R(const std::string& rel = {}) const { return Path("data/replica") / rel; }
    // The signature covers the XML declaration, the line break and the entry together, and stands
    // in front of them in the file. It is made with the same name and keys that Load passes in, so
    // changing one without the other would break reading.
    void WriteSigned(const stdfs::path& p, const std::string& entry) const {
        const std::string doc = std::string(kXMLDeclaration) + "\r\n" + entry;
        std::string sig;
        ASSERT_TRUE(test::TestSignature(u"structure-test", u"ka", u"kb").GenerateSignature(doc, sig));
        WriteBytes(p, sig + doc);
    }
    static std::string Pre(unsigned version, const char* guid, const char* cls, const std::string& extra) {
        return "<ENTRY><TYPE>3</TYPE><VERSION>" + std::to_string(version) + "</VERSION><GUID>" + guid +
               "</GUID><CLASS>" + cls + "</CLASS><FDN>CN=" + cls +
               ",OU=T,DC=corp,DC=example</FDN><ISDELETED>0</ISDELETED><LASTKNOWNFDN/><WHENCREATED>1</"
               "WHENCREATED>"
               "<CREATETS>1</CREATETS><MODIFYTS>1</MODIFYTS>" +
               extra + "</ENTRY>";
    }
    // A replica of the given layout version: a group with one member in the
    // typed subfolder of versions 2 and 3, its user, an OU, naming link files.
    void MakeReplica(unsigned version) {
        for (const char* d : {"guid", "fdn", "sam", "sid", "upn"}) stdfs::create_directories(R(d));
        if (version >= 5) stdfs::create_directories(R("object_types"));
        // Entries have a version of their own that stops at 4: layouts 4 and 5 both hold version 4
        // entries, layout 3 holds version 3, and layouts 1 and 2 hold version 2.
        const unsigned entryVersion = version >= 4 ? 4 : version >= 3 ? 3 : 2;
        WriteSigned(
            R(std::string("guid/") + kGroup + ".dat"),
            Pre(entryVersion, kGroup, "group",
                "<SAMACCOUNTNAME>grp</SAMACCOUNTNAME><SAMACCOUNTTYPE>1</SAMACCOUNTTYPE><SID>S-1-5-9</SID>"
                "<GROUPTYPE>2</GROUPTYPE>"));
        WriteSigned(
            R(std::string("guid/") + kUser + ".dat"),
            Pre(entryVersion, kUser, "user",
                "<SAMACCOUNTNAME>usr</SAMACCOUNTNAME><SAMACCOUNTTYPE>1</SAMACCOUNTTYPE><SID>S-1-5-8</SID>"
                "<USERACCOUNTCONTROL>512</USERACCOUNTCONTROL><PRIMARYGROUPID>513</PRIMARYGROUPID>"));
        WriteSigned(R(std::string("guid/") + kOU + ".dat"), Pre(entryVersion, kOU, "organizationalUnit", ""));
        const std::string members =
            std::string("guid/") + kGroup + (entryVersion < 4 ? "/direct_members/users" : "/direct_members");
        stdfs::create_directories(R(members));
        // The file is empty because membership is expressed by its name alone; the group's XML
        // names no member.
        WriteBytes(R(members + "/" + kUser + ".dat"), "");
        // A link file in text form holds just the braced GUID of its entry. This matches the
        // ISUSINGSYMLINKS value of 0 written to replica.dat below.
        WriteBytes(R("sam/grp.dat"), kGroup);
        WriteBytes(R("sam/usr.dat"), kUser);
        WriteBytes(
            Path("data/replica/replica.dat"),
            std::string(kXMLDeclaration) + "\r\n<REPLICADATA><VERSION>" + std::to_string(version) +
                "</VERSION><DOMAINFDN>DC=corp,DC=example</DOMAINFDN><ISUSINGSYMLINKS>0</ISUSINGSYMLINKS>"
                "<SymLinksNeedFixed>0</SymLinksNeedFixed><IsRebuildRequired>0</IsRebuildRequired></"
                "REPLICADATA>");
        // Loading comes after the write so that m_x takes its version and flags from this replica
        // and not from an earlier one in the same test.
        ASSERT_TRUE(m_x->LoadReplicaData());
    }
    PartialReplicaEntry Load(const char* guid) const {
        PartialReplicaEntry x(test::TestSignature(u"structure-test", u"ka", u"kb"));
        // EXPECT is used because gtest's ASSERT macros need a function that returns void.
        EXPECT_TRUE(x.LoadFromFile(UTF8ToWString(R(std::string("guid/") + guid + ".dat").string())));
        return x;
    }
    std::unique_ptr<EventGlobals> m_x;
};

TEST_F(ReplicaStructureTest, InitializeValidateDelete) {
    ASSERT_TRUE(m_x->InitializeReplicaStructure());
    for (const char* d : {"guid", "fdn", "sam", "sid", "upn", "object_types"})
        EXPECT_TRUE(stdfs::is_directory(R(d)));
    EXPECT_EQ(5u, m_x->GetReplicaVersion());
    EXPECT_TRUE(m_x->GetReplicaIsUsingSymLinks());
    EXPECT_TRUE(m_x->GetReplicaRebuildRequired());
    // The getter shows only the value in memory; this shows that the rebuild mark also reached the
    // disk.
    EXPECT_NE(std::string::npos,
              ReadBytes(R("replica.dat")).find("<IsRebuildRequired>1</IsRebuildRequired>"));
    EXPECT_TRUE(m_x->ValidateReplicaStructure());
    EXPECT_FALSE(m_x->GetReplicaUpgradeRequired());
    EXPECT_TRUE(m_x->DeleteReplicaStructure());
    EXPECT_FALSE(stdfs::exists(R()));
    // Deleting a replica that is already gone counts as success.
    EXPECT_TRUE(m_x->DeleteReplicaStructure());
}

TEST_F(ReplicaStructureTest, ValidationRefusesUnknownVersions) {
    for (unsigned v : {0u, 6u}) {
        MakeReplica(5);
        WriteBytes(R("replica.dat"), std::string(kXMLDeclaration) + "\r\n<REPLICADATA><VERSION>" +
                                         std::to_string(v) +
                                         "</VERSION><DOMAINFDN>DC=corp,DC=example</DOMAINFDN></REPLICADATA>");
        // Loading accepts the versions 0 and 6, just outside the known range; refusing them is
        // left to validation.
        ASSERT_TRUE(m_x->LoadReplicaData());
        EXPECT_FALSE(m_x->ValidateReplicaStructure()) << v;
    }
    MakeReplica(3);
    // Validation also tidies up: a temporary file left by an interrupted write is deleted and does
    // not make it fail.
    WriteBytes(R(std::string("guid/") + kUser + ".dat.tmp.AbCd12"), "interrupted");
    EXPECT_TRUE(m_x->ValidateReplicaStructure());  // no object_types needed below 5
    EXPECT_FALSE(stdfs::exists(R(std::string("guid/") + kUser + ".dat.tmp.AbCd12")));
    EXPECT_TRUE(m_x->GetReplicaUpgradeRequired());
}

TEST_F(ReplicaStructureTest, UpgradeChainsEndAtTheCurrentLayout) {
    for (unsigned v : {3u, 4u, 5u}) {
        SCOPED_TRACE(v);
        // Each pass needs an empty start, or symlinks and object_types files left by the pass
        // before could satisfy the checks below.
        stdfs::remove_all(R());
        MakeReplica(v);
        ASSERT_TRUE(m_x->ValidateReplicaStructure());
        // Version 5 needs the upgrade too. Its number is already current, but its link files are
        // still text.
        ASSERT_TRUE(m_x->GetReplicaUpgradeRequired());
        ds::VLDSContext xContext;
        ASSERT_TRUE(m_x->UpgradeReplica(xContext));
        EXPECT_FALSE(m_x->GetReplicaUpgradeRequired());
        EXPECT_EQ(5u, m_x->GetReplicaVersion());
        EXPECT_TRUE(m_x->GetReplicaIsUsingSymLinks());
        EXPECT_TRUE(stdfs::is_symlink(R("sam/grp.dat")));
        // Both paths are made canonical so that a link in the temporary folder's own path cannot
        // distort the relative result.
        EXPECT_EQ(std::string("guid/") + kGroup + ".dat",
                  stdfs::relative(stdfs::canonical(R("sam/grp.dat")), stdfs::canonical(R())).string());

        PartialReplicaEntry group = Load(kGroup);
        EXPECT_EQ(4u, group.m_nVersion);
        EXPECT_EQ(EventNameSet{UTF8ToWString(kUser)}, group.m_setDirectMembers);
        EXPECT_FALSE(stdfs::exists(R(std::string("guid/") + kGroup + "/direct_members/users")));
        // MakeReplica(5) supplies an empty object_types folder, so its contents are checked only
        // for layouts 3 and 4, where the upgrade has to build them. The OU is expected twice,
        // under its type number 7 and under containers.
        if (v <= 4) {
            EXPECT_TRUE(stdfs::exists(R(std::string("object_types/2/") + kGroup + ".dat")));
            EXPECT_TRUE(stdfs::exists(R(std::string("object_types/1/") + kUser + ".dat")));
            EXPECT_TRUE(stdfs::exists(R(std::string("object_types/7/") + kOU + ".dat")));
            EXPECT_TRUE(stdfs::exists(R(std::string("object_types/containers/") + kOU + ".dat")));
            EXPECT_FALSE(stdfs::exists(R(std::string("object_types/containers/") + kUser + ".dat")));
        }
        if (v == 3) {  // the group's back-link came with the rewrite of its folder
            EXPECT_TRUE(stdfs::exists(R(std::string("guid/") + kUser + "/groups/" + kGroup + ".dat")));
        }
        // A second object has nothing in memory, so the version it reports must come from
        // replica.dat.
        EventGlobals again;
        again.m_xConfig.SetDataPath(Spec("data"));
        again.m_sServerFDN = m_x->m_sServerFDN;
        ASSERT_TRUE(again.LoadReplicaData());
        EXPECT_EQ(5u, again.GetReplicaVersion());
    }
    ds::VLDSContext xContext;
    EXPECT_TRUE(m_x->UpgradeReplica(xContext));  // nothing marked: true
}

TEST_F(ReplicaStructureTest, ConversionKeepsALinkFileWhoseEntryIsMissing) {
    MakeReplica(5);
    // No entry file has this GUID, so the link has no target.
    WriteBytes(R("sid/S-1-5-77.dat"), "{00000000-0000-0000-0000-000000000404}");
    // One link without a target fails the whole call and keeps the symlink flag off, while the
    // text file stays as it was.
    EXPECT_FALSE(m_x->ConvertReplicaFilesToSymLinks());
    EXPECT_EQ("{00000000-0000-0000-0000-000000000404}", ReadBytes(R("sid/S-1-5-77.dat")));
    EXPECT_FALSE(m_x->GetReplicaIsUsingSymLinks());
    stdfs::remove(R("sid/S-1-5-77.dat"));
    EXPECT_TRUE(m_x->ConvertReplicaFilesToSymLinks());  // the rest: links are not listed again
    EXPECT_TRUE(m_x->GetReplicaIsUsingSymLinks());

    MakeReplica(1);
    EXPECT_FALSE(m_x->ConvertReplicaFilesToSymLinks());
}

TEST_F(ReplicaStructureTest, RepairOfDamagedLinks) {
    MakeReplica(5);
    ASSERT_TRUE(m_x->ConvertReplicaFilesToSymLinks());
    // An entry file copied into "sam" in place of its link.
    stdfs::remove(R("sam/grp.dat"));
    // The remove above deletes the link itself and not the entry it points to. It has to come
    // first, because copy_file without options fails when the destination exists.
    stdfs::copy_file(R(std::string("guid/") + kGroup + ".dat"), R("sam/grp.dat"));
    ASSERT_TRUE(m_x->FixReplicaSymLinks());
    EXPECT_TRUE(stdfs::is_symlink(R("sam/grp.dat")));
    EXPECT_TRUE(m_x->FixReplicaSymLinks());  // nothing left to do

    // The user's entry exists, but the text lacks the braces and is two characters short of the 38
    // in kUser, so it is not accepted as a link.
    WriteBytes(R("upn/u.dat"), "00000000-0000-0000-0000-00000000000U");  // 36 characters
    EXPECT_FALSE(m_x->FixReplicaSymLinks());
    EXPECT_FALSE(stdfs::is_symlink(R("upn/u.dat")));
    stdfs::remove(R("upn/u.dat"));

    WriteBytes(R("fdn/x.dat"), kUser);
    // A repair asked to stop reports failure and leaves the text file alone; once the flag is
    // cleared, the same call finishes the work.
    m_x->m_bTerminating = true;
    EXPECT_FALSE(m_x->FixReplicaSymLinks());
    EXPECT_FALSE(stdfs::is_symlink(R("fdn/x.dat")));
    m_x->m_bTerminating = false;
    EXPECT_TRUE(m_x->FixReplicaSymLinks());
    EXPECT_TRUE(stdfs::is_symlink(R("fdn/x.dat")));
}

}  // namespace
}  // namespace vl::qv::event_monitor
