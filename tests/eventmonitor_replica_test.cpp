// The replica upgrade from layout 2, which reads each group's manager from
// the directory, against the test domain controller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/core/vl_xml_persistence.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ext/vl_fs_names.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/replica/ev_replica_entry.h"
#include "tests/support/dc_admin.h"
#include "tests/support/ds_test_util.h"

namespace {

namespace stdfs = std::filesystem;
using vl::VLStringWCHAR;
using vl::qv::event_monitor::EventGlobals;
using vl::qv::event_monitor::PartialReplicaEntry;

VLStringWCHAR W(const std::string& s) {
    return vl::UTF8ToWString(s);
}

// One signature serves the hand-written files, the EventGlobals that upgrades them and the entries
// that read the result; a different key in any of these places would break the chain.
vl::VLXMLMessageSignature Signature() {
    vl::VLXMLMessageSignature x;
    x.Set(u"replica-dc-test", u"ka", u"kb");
    return x;
}

// Pairs a temporary OU in the directory with a replica tree on disk. Objects are created and
// deleted through AsAdmin, while m_xContext does the reading, both for GUIDOf and for the upgrade
// itself.
class ReplicaUpgradeV2 : public qvtest::DcAdminTest {
protected:
    void SetUp() override {
        DcAdminTest::SetUp();
        // A skip or fatal failure in the base SetUp only ends that function, so it is checked
        // again here. m_sOU then stays empty, which tells TearDown that the directory has nothing
        // to remove.
        if (IsSkipped() || HasFatalFailure()) return;
        m_sOU = "OU=" + qvtest::Unique("qvrep") + "," + Dc().base_dn;
        ASSERT_EQ(AsAdmin([&](vl::adsi::Connection& c) {
                      return c.Add(m_sOU, {{"objectClass", {"organizationalUnit"}}});
                  }),
                  0);
        ASSERT_EQ(m_xContext.Logon(W(Dc().netbios_domain + "\\" + Dc().admin_name), W(Dc().admin_password),
                                   vl::ds::ds_logon_type_network),
                  0);
        ASSERT_EQ(m_xContext.Impersonate(), 0);
        m_dir = stdfs::temp_directory_path() / ("qv_replica_v2_" + std::to_string(::getpid()));
        stdfs::remove_all(m_dir);
        for (const char* d : {"guid", "fdn", "sam", "sid", "upn"})
            stdfs::create_directories(m_dir / "replica" / d);
    }
    void TearDown() override {
        stdfs::remove_all(m_dir);
        // m_sOU is set before the OU is added, so the deletion is also tried when that step or a
        // later one in SetUp failed.
        if (m_sOU.empty()) return;
        m_xContext.RevertToSelf();
        // The OU still holds the user and groups added by the test, so they have to go with it.
        AsAdmin([&](vl::adsi::Connection& c) { return c.Delete(m_sOU, true); });
    }
    // Returns the DN even when the add fails; the failure is recorded and the test runs on.
    std::string Add(const std::string& sRDN, vl::adsi::AttributeMap x) {
        const std::string sDN = sRDN + "," + m_sOU;
        EXPECT_EQ(AsAdmin([&](vl::adsi::Connection& c) { return c.Add(sDN, x); }), 0) << sDN;
        return sDN;
    }
    VLStringWCHAR GUIDOf(const std::string& sDN) {
        vl::ds::VLDSObjectInfo x;
        EXPECT_EQ(vl::ds::GetObjectInfo(m_xContext, W(sDN), x, 0x112), 0) << sDN;
        return x.GetObjectGUID();
    }
    // A version-3 group entry file of the older layout.
    void WriteGroup(const VLStringWCHAR& guid, const char* name) {
        // The entry has no manager element, so a manager found after the upgrade cannot come from
        // this file. Its FDN is also made from a plain name such as "CN=managed", not the unique
        // name the group has in the directory, so the GUID is what ties the two together.
        const std::string doc =
            std::string(vl::kXMLDeclaration) + "\r\n<ENTRY><TYPE>3</TYPE><VERSION>3</VERSION><GUID>" +
            vl::WStringToUTF8(guid) + "</GUID><CLASS>group</CLASS><FDN>CN=" + name + "," + m_sOU +
            "</FDN><ISDELETED>0</ISDELETED><WHENCREATED>1</WHENCREATED><CREATETS>1</CREATETS><MODIFYTS>1</"
            "MODIFYTS>"
            "<SAMACCOUNTNAME>" +
            name +
            "</SAMACCOUNTNAME><SAMACCOUNTTYPE>268435456</SAMACCOUNTTYPE><SID>S-1-5-21-1</SID>"
            "<GROUPTYPE>2147483650</GROUPTYPE></ENTRY>";
        std::string sig;
        // The signature covers the whole document including the XML declaration, and is written in
        // front of it. Any change to the text has to happen before this call.
        ASSERT_TRUE(Signature().GenerateSignature(doc, sig));
        // Binary mode keeps the bytes exactly as signed. The unnamed stream closes at the end of
        // the statement, so the file is complete on return.
        std::ofstream(Pre(guid), std::ios::binary) << sig << doc;
    }
    std::string Pre(const VLStringWCHAR& guid) const {
        return (m_dir / "replica/guid" / vl::WStringToUTF8(vl::fs::EncodeFSObjName(guid) + u".dat")).string();
    }

    std::string m_sOU;
    stdfs::path m_dir;
    vl::ds::VLDSContext m_xContext;
};

TEST_F(ReplicaUpgradeV2, ManagersComeFromTheDirectory) {
    // The user comes first because the group's managedBy has to name an existing object.
    const std::string sUser = Add("CN=" + qvtest::Unique("qvmgr"), {{"objectClass", {"user"}}});
    const std::string sManaged =
        Add("CN=" + qvtest::Unique("qvgm"), {{"objectClass", {"group"}}, {"managedBy", {sUser}}});
    const std::string sPlain = Add("CN=" + qvtest::Unique("qvgp"), {{"objectClass", {"group"}}});
    const VLStringWCHAR userGUID = GUIDOf(sUser);
    const VLStringWCHAR managedGUID = GUIDOf(sManaged);
    const VLStringWCHAR plainGUID = GUIDOf(sPlain);
    // A well-formed GUID that belongs to no object in the directory, so the manager look-up for
    // this entry fails.
    const VLStringWCHAR unknownGUID = u"{0BADC0DE-0000-4000-8000-000000000001}";
    WriteGroup(managedGUID, "managed");
    WriteGroup(plainGUID, "plain");
    WriteGroup(unknownGUID, "unknown");
    // Two FDN index files: one name has a part in front of its domain components, the other
    // consists of a domain component alone.
    const VLStringWCHAR fdnName = vl::fs::EncodeFSObjName(u"CN=x,OU=y,DC=corp,DC=example") + u".dat";
    std::ofstream(m_dir / "replica/fdn" / vl::WStringToUTF8(fdnName)) << "{X}";
    std::ofstream(m_dir / "replica/fdn/DC=only.dat") << "{Y}";

    EventGlobals x;
    x.m_xConfig.SetDataPath(W(m_dir.string()));
    x.SetSignature(Signature());
    // The upgrade starts from layout 2, with data path and signature already set so that the
    // entries can be found and verified.
    ASSERT_TRUE(x.SetReplicaVersion(2));
    // Succeeds although one of the three look-ups fails; that failure shows only in the rebuild
    // flag and in the entry left at its old version.
    ASSERT_TRUE(x.UpgradeReplicaFromV2(m_xContext));
    EXPECT_EQ(3u, x.GetReplicaVersion());
    // The look-up that failed leaves its entry behind and asks for a rebuild.
    EXPECT_TRUE(x.GetReplicaRebuildRequired());

    PartialReplicaEntry managed(Signature());
    ASSERT_TRUE(managed.LoadFromFile(W(Pre(managedGUID))));
    // The entry version is counted apart from the replica version: entries go from 3 to 4 while
    // the replica goes from 2 to 3.
    EXPECT_EQ(4u, managed.m_nVersion);
    ASSERT_EQ(1u, managed.m_setManagers.size());
    // Compared without regard to case, as the two GUID strings need not be spelled alike.
    EXPECT_EQ(0, vl::CompareWStringNoCase(userGUID, *managed.m_setManagers.begin()));
    PartialReplicaEntry plain(Signature());
    ASSERT_TRUE(plain.LoadFromFile(W(Pre(plainGUID))));
    EXPECT_EQ(4u, plain.m_nVersion);
    // A group without a manager is still upgraded, which sets it apart from a group whose look-up
    // failed.
    EXPECT_TRUE(plain.m_setManagers.empty());
    PartialReplicaEntry unknown(Signature());
    ASSERT_TRUE(unknown.LoadFromFile(W(Pre(unknownGUID))));
    EXPECT_EQ(3u, unknown.m_nVersion);

    // The domain part is cut from the file name: "CN=x,OU=y,DC=corp,DC=example" becomes
    // "CN=x,OU=y".
    EXPECT_TRUE(stdfs::exists(m_dir / "replica/fdn" /
                              vl::WStringToUTF8(vl::fs::EncodeFSObjName(u"CN=x,OU=y") + u".dat")));
    // Cutting the domain part here would leave no name at all, so this file keeps its own.
    EXPECT_TRUE(stdfs::exists(m_dir / "replica/fdn/DC=only.dat"));
}

}  // namespace
