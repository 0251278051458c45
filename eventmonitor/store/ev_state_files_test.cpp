/*
 * Checks the state files both ways: the exact bytes a save produces, and what a load makes of
 * good, incomplete and damaged files. Each test works in a temporary folder with one EventGlobals
 * prepared by the fixture, and often a second object on the same data path, which can know only
 * what the files hold. Table-driven cases write a file, load it and compare the getters. File
 * stamps show when a save left the disk alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/core/vl_xml_persistence.h"
#include "eventmonitor/store/ev_globals.h"
#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor {
namespace {

namespace stdfs = std::filesystem;

// Gives each test its own data and log folders and an EventGlobals whose server lies in
// DC=corp,DC=example.
class StateFilesTest : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        m_x = std::make_unique<EventGlobals>();
        m_x->m_xConfig.SetDataPath(Spec("data"));
        m_x->m_xConfig.SetLogPath(Spec("log"));
        ASSERT_TRUE(m_x->ValidateDataPaths());
        // The replica folder has to exist before a test puts replica.dat or filter.dat into it.
        stdfs::create_directories(Path("data/replica"));
        // The replica's domain is derived from this FDN; without it both SetReplicaDomainFDN and
        // LoadReplicaData fail, as the end of ReplicaDataSaveFormat shows.
        m_x->m_sServerFDN = u"CN=HOST1,OU=Domain Controllers,DC=corp,DC=example";
    }
    stdfs::path DirSyncFile() const { return Path("data/state/dirsync.dat"); }
    stdfs::path ReplicaFile() const { return Path("data/replica/replica.dat"); }
    // Unlike StateDocument, this takes the body with its root element, so a case can also use a
    // wrong root.
    static std::string Doc(const std::string& body) { return std::string(kXMLDeclaration) + "\r\n" + body; }
    // A failed assertion in here ends only the helper, not the test that called it.
    static void Stamp(const stdfs::path& p, struct stat& st) { ASSERT_EQ(0, ::stat(p.c_str(), &st)); }
    std::unique_ptr<EventGlobals> m_x;
};

// Pins the file's bytes: upper-case hex for the cookie, the fixed order of the elements, and the
// host byte E9 written as the UTF-8 pair C3 A9.
TEST_F(StateFilesTest, DirSyncFormatAndRoundTrip) {
    ASSERT_TRUE(m_x->SetDirSyncCookie(std::string("\x01\xAB", 2)));
    ASSERT_TRUE(m_x->SetDirSyncTimestamp(1700000000));
    ASSERT_TRUE(m_x->SetDirSyncHost("dc\xE9.corp"));  // ISO-8859-1 in memory, UTF-8 in the file
    ASSERT_TRUE(m_x->SaveDirSyncState());
    EXPECT_EQ(Doc("<DIRSYNCSTATE><COOKIE>01AB</COOKIE><TS>1700000000</TS><HOST>dc\xC3\xA9.corp</HOST></"
                  "DIRSYNCSTATE>"),
              ReadBytes(DirSyncFile()));

    // A new object has nothing in memory, so the values below can come only from the file.
    EventGlobals y;
    y.m_xConfig.SetDataPath(Spec("data"));
    ASSERT_TRUE(y.LoadDirSyncState());
    EXPECT_FALSE(y.IsDirSyncFirstRun());
    EXPECT_EQ(std::string("\x01\xAB", 2), y.GetDirSyncCookie());
    EXPECT_EQ(1700000000, y.GetDirSyncTimestamp());
    EXPECT_EQ("dc\xE9.corp", y.GetDirSyncHost());
}

// The first three cases keep a usable cookie: lower-case hex is accepted, a missing TS gives 0 and
// a missing HOST an empty string. The others, from the odd-length "01A" to no file at all, lose
// time and host along with the cookie and ask for a first run.
TEST_F(StateFilesTest, DirSyncLoadCases) {
    struct Case {
        std::string file;  // empty: no file
        bool firstRun;
        std::string cookie;
        std::int64_t ts;
        std::string host;
    };
    const Case cases[] = {
        {Doc("<DIRSYNCSTATE><COOKIE>01ab</COOKIE><TS>5</TS><HOST>h</HOST></DIRSYNCSTATE>"), false, "\x01\xAB",
         5, "h"},
        {Doc("<DIRSYNCSTATE><COOKIE>01AB</COOKIE><HOST>h</HOST></DIRSYNCSTATE>"), false, "\x01\xAB", 0, "h"},
        {Doc("<DIRSYNCSTATE><COOKIE>01AB</COOKIE><TS>5</TS></DIRSYNCSTATE>"), false, "\x01\xAB", 5, ""},
        {Doc("<DIRSYNCSTATE><COOKIE>01A</COOKIE><TS>5</TS><HOST>h</HOST></DIRSYNCSTATE>"), true, "", 0, ""},
        {Doc("<DIRSYNCSTATE><COOKIE/><TS>5</TS><HOST>h</HOST></DIRSYNCSTATE>"), true, "", 0, ""},
        {Doc("<OTHER/>"), true, "", 0, ""},
        {"", true, "", 0, ""},
    };
    for (const Case& c : cases) {
        stdfs::remove(DirSyncFile());
        if (!c.file.empty()) WriteBytes(DirSyncFile(), c.file);
        // A new object for each case, since a successful load does not take down a first-run flag
        // that an earlier load has set.
        EventGlobals y;
        y.m_xConfig.SetDataPath(Spec("data"));
        // True even for the damaged files; the first-run flag is what tells the cases apart.
        ASSERT_TRUE(y.LoadDirSyncState());
        EXPECT_EQ(c.firstRun, y.IsDirSyncFirstRun()) << c.file;
        EXPECT_EQ(c.cookie, y.GetDirSyncCookie()) << c.file;
        EXPECT_EQ(c.ts, y.GetDirSyncTimestamp()) << c.file;
        EXPECT_EQ(c.host, y.GetDirSyncHost()) << c.file;
    }
}

// An atomic replacement gives the file a new inode, so an equal inode and modification time show
// that the saves after a plain load wrote nothing. One setter call is then enough to make the next
// save write.
TEST_F(StateFilesTest, SavesWriteOnlyChangedData) {
    const std::string dirsync =
        Doc("<DIRSYNCSTATE><COOKIE>01</COOKIE><TS>5</TS><HOST>h</HOST></DIRSYNCSTATE>");
    WriteBytes(DirSyncFile(), dirsync);
    WriteBytes(ReplicaFile(),
               Doc("<REPLICADATA><VERSION>5</VERSION><DOMAINFDN>DC=corp,DC=example</DOMAINFDN>"
                   "<ISUSINGSYMLINKS>1</ISUSINGSYMLINKS><SymLinksNeedFixed>0</SymLinksNeedFixed>"
                   "<IsRebuildRequired>0</IsRebuildRequired></REPLICADATA>"));
    struct stat before1 {
    }, before2{}, after1{}, after2{};
    Stamp(DirSyncFile(), before1);
    Stamp(ReplicaFile(), before2);
    ASSERT_TRUE(m_x->LoadDirSyncState());
    ASSERT_TRUE(m_x->LoadReplicaData());
    ASSERT_TRUE(m_x->SaveDirSyncState());
    ASSERT_TRUE(m_x->SaveReplicaData());
    Stamp(DirSyncFile(), after1);
    Stamp(ReplicaFile(), after2);
    EXPECT_EQ(before1.st_ino, after1.st_ino);
    EXPECT_EQ(before1.st_mtim.tv_nsec, after1.st_mtim.tv_nsec);
    EXPECT_EQ(before2.st_ino, after2.st_ino);
    EXPECT_EQ(before2.st_mtim.tv_nsec, after2.st_mtim.tv_nsec);

    ASSERT_TRUE(m_x->SetDirSyncTimestamp(6));
    ASSERT_TRUE(m_x->SaveDirSyncState());
    EXPECT_NE(dirsync, ReadBytes(DirSyncFile()));
    EXPECT_NE(std::string::npos, ReadBytes(DirSyncFile()).find("<TS>6</TS>"));
    struct stat st {};
    Stamp(DirSyncFile(), st);
    // The saved file is open to its owner alone, whatever mode the replaced one had.
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// The cases share one object, so a version of 0 after a refused file also shows that nothing is
// left over from an earlier good load. "yes" is read as true and a missing rebuild flag as false,
// while DC=Corp, another domain, a version of "x" and an empty domain are each refused and leave a
// rebuild required.
TEST_F(StateFilesTest, ReplicaDataLoadCases) {
    const std::string good = "<VERSION>5</VERSION><DOMAINFDN>DC=corp,DC=example</DOMAINFDN>";
    struct Case {
        std::string file;
        bool loaded;
        bool rebuild;
        bool symlinks;
        std::uint32_t version;
    };
    const Case cases[] = {
        {Doc("<REPLICADATA>" + good + "<ISUSINGSYMLINKS>yes</ISUSINGSYMLINKS></REPLICADATA>"), true, false,
         true, 5},
        {Doc("<REPLICADATA>" + good + "<IsRebuildRequired>1</IsRebuildRequired></REPLICADATA>"), true, true,
         false, 5},
        {Doc("<REPLICADATA><VERSION>5</VERSION><DOMAINFDN>DC=Corp,DC=example</DOMAINFDN></REPLICADATA>"),
         false, true, false, 0},
        {Doc("<REPLICADATA><VERSION>5</VERSION><DOMAINFDN>DC=other,DC=example</DOMAINFDN></REPLICADATA>"),
         false, true, false, 0},
        {Doc("<REPLICADATA><VERSION>x</VERSION><DOMAINFDN>DC=corp,DC=example</DOMAINFDN></REPLICADATA>"),
         false, true, false, 0},
        {Doc("<REPLICADATA><VERSION>5</VERSION><DOMAINFDN/></REPLICADATA>"), false, true, false, 0},
        {"", false, true, false, 0},
    };
    for (const Case& c : cases) {
        stdfs::remove(ReplicaFile());
        if (!c.file.empty()) WriteBytes(ReplicaFile(), c.file);
        EXPECT_EQ(c.loaded, m_x->LoadReplicaData()) << c.file;
        EXPECT_EQ(c.rebuild, m_x->GetReplicaRebuildRequired()) << c.file;
        EXPECT_EQ(c.symlinks, m_x->GetReplicaIsUsingSymLinks()) << c.file;
        EXPECT_EQ(c.version, m_x->GetReplicaVersion()) << c.file;
    }
}

TEST_F(StateFilesTest, ReplicaDataSaveFormat) {
    ASSERT_TRUE(m_x->SetReplicaDomainFDN());
    EXPECT_EQ("DC=corp,DC=example", m_x->GetReplicaDomainFDN());
    // The new object is at version 0, so this counts as a rise and is accepted.
    ASSERT_TRUE(m_x->SetReplicaVersion(kCurrentReplicaVersion));
    ASSERT_TRUE(m_x->SetReplicaUpgradeRequired(true));  // the rebuild flag, as named
    EXPECT_TRUE(m_x->GetReplicaRebuildRequired());
    EXPECT_FALSE(m_x->GetReplicaUpgradeRequired());
    ASSERT_TRUE(m_x->SaveReplicaData());
    EXPECT_EQ(Doc("<REPLICADATA><VERSION>5</VERSION><DOMAINFDN>DC=corp,DC=example</DOMAINFDN>"
                  "<ISUSINGSYMLINKS>0</ISUSINGSYMLINKS><SymLinksNeedFixed>0</SymLinksNeedFixed>"
                  "<IsRebuildRequired>1</IsRebuildRequired></REPLICADATA>"),
              ReadBytes(ReplicaFile()));

    // The good replica.dat saved above is on this object's path too, yet it is refused: with no
    // server FDN there is no domain to compare it with.
    EventGlobals noServer;
    noServer.m_xConfig.SetDataPath(Spec("data"));
    EXPECT_FALSE(noServer.SetReplicaDomainFDN());
    EXPECT_FALSE(noServer.LoadReplicaData());
}

// The replica's own filter: written whole and read back equal; a missing or
// damaged file reads as none (the caller then takes the configuration's).
TEST_F(StateFilesTest, ReplicaFilterRoundTripAndDamage) {
    EventMonitorFilter xRead;
    EXPECT_FALSE(m_x->LoadReplicaFilter(xRead));
    EventMonitorFilter xFilter;
    ASSERT_TRUE(xFilter.AddIncludedObject(u"{AAAAAAAA-0000-0000-0000-000000000001}", 2));
    ASSERT_TRUE(xFilter.AddIncludedObject(u"{AAAAAAAA-0000-0000-0000-000000000002}", 7));
    xFilter.ExcludeMap()[1].insert(u"{AAAAAAAA-0000-0000-0000-000000000003}");
    ASSERT_TRUE(xFilter.AddAttributeNames({u"member", u"managedBy"}));
    ASSERT_TRUE(m_x->SaveReplicaFilter(xFilter));
    // Leaves xRead filled, so the first damaged file below also has to prove that a failed load
    // empties the filter.
    ASSERT_TRUE(m_x->LoadReplicaFilter(xRead));
    EXPECT_EQ(0, xFilter.Compare(xRead));

    // A document of just a Version, one cut off inside its first tag, and an empty file.
    for (const std::string& sBytes :
         {std::string("<EventMonitorFilter><Version>2</Version></EventMonitorFilter>"),
          std::string("<EventMonitor"), std::string()}) {
        WriteBytes(Path("data/replica/filter.dat"), sBytes);
        EXPECT_FALSE(m_x->LoadReplicaFilter(xRead)) << sBytes;
        EXPECT_EQ(0, EventMonitorFilter().Compare(xRead)) << sBytes;
    }
}

// Follows a salt from memory to the file and into a second object, then checks that the directory
// context can be fetched and released without a security context.
TEST_F(StateFilesTest, SaltStateAndDirectoryContext) {
    ASSERT_TRUE(m_x->LoadSaltState());  // no file: no error
    EXPECT_TRUE(m_x->GetSaltState().IsEmpty());
    VLSaltState salt;
    salt.SetSalt(u"0123456789ABCDEF0123456789ABCDEF");
    salt.SetAccount(u"svc-proxy");
    ASSERT_TRUE(m_x->SetSaltState(salt));
    EXPECT_FALSE(m_x->HasDSContext());
    ASSERT_TRUE(m_x->SaveSaltState());
    struct stat st {};
    Stamp(Path("data/state/salt.dat"), st);
    EXPECT_EQ(0600u, st.st_mode & 0777);

    EventGlobals y;
    y.m_xConfig.SetDataPath(Spec("data"));
    ASSERT_TRUE(y.LoadSaltState());
    EXPECT_EQ(u"svc-proxy", y.GetSaltState().GetAccount());
    // The time stamp survives both the assignment and the file; IsProxyIdentityRenewed depends on
    // it to recognise a new salt.
    EXPECT_EQ(salt.GetTimeStamp(), y.GetSaltTimeStamp());
    // A state just loaded counts as unchanged, so SaveSaltState would not write it again.
    EXPECT_FALSE(y.GetSaltState().IsChanged());

    ds::VLDSContext xContext = m_x->GetDSContext();
    EXPECT_TRUE(xContext.m_bValid);
    EXPECT_TRUE(m_x->ReleaseDSContext());
    EXPECT_EQ(0, m_x->GetMonitorStatus());
}

}  // namespace
}  // namespace vl::qv::event_monitor
