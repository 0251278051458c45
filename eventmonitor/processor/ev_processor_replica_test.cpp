// The replica entry stage and the naming links of a pass, on a real replica
// in a temporary folder (both link forms), fed with object information as
// the evaluation leaves it. The passes against the test DC are in
// tests/eventmonitor_processor_test.cpp.
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "common/core/vl_xml_persistence.h"
#include "common/ext/vl_fs_names.h"
#include "tests/support/ev_log_capture.h"
#include "eventmonitor/processor/ev_processor.h"
#include "tests/support/ev_test_support.h"

namespace vl::qv::event_monitor {

// The frame's order of the two stages, after the evaluation. No event step
// follows, so no pending change record is written.
struct ProcessorStageAccess {
    static void Run(EventProcessor& x, ProcessorRun& r) {
        // Keeps the first stage from writing pending changes: its condition for
        // WritePendingChanges requires this to be false.
        r.bNoEvents = true;
        if (r.bOK && !r.bNoWork && !r.bSkip) x.UpdateReplicaEntry(r);
        // A re-animated object's entry has just been cleared and its file removed, so there is
        // nothing to link. The test has to run the CNE again itself.
        if (r.bRestart) return;
        // Asked a second time because the first stage may have failed, deferred or skipped the CNE
        // in the meantime.
        if (r.bOK && !r.bNoWork && !r.bSkip) x.UpdateNamingLinks(r);
    }
};

namespace {

namespace stdfs = std::filesystem;

// Tests append "-" and a number to form an object's SID, and a primary group ID leads to its group
// in the same way.
const VLStringWCHAR kDomainSID = u"S-1-5-21-1-2-3";

// Gives each test object a readable, repeatable GUID by padding to twelve digits: GUID(11) ends in
// "-000000000011". The same number gives the same object again.
VLStringWCHAR GUID(int n) {
    VLStringWCHAR s;
    FormatWString(s, u"{AAAAAAAA-0000-0000-0000-%012d}", n);
    return s;
}

// Object information as the look-ups give it.
ds::VLDSObjectInfo User(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN, const VLStringWCHAR& sSAM,
                        const VLStringWCHAR& sSID, const VLStringWCHAR& sUPN, std::uint32_t nUAC = 512,
                        const VLStringWCHAR& sClass = u"user") {
    ds::VLDSObjectInfo x;
    x.SetBasicInfo(sGUID, sFDN, sClass);
    x.SetSAMAccountName(sSAM, false);
    x.SetObjectSid(sSID, false);
    x.SetSAMAccountType(0x30000000);
    // An empty argument leaves the attribute unset, as for an account without a UPN.
    if (!sUPN.empty()) x.SetUserPrincipalName(sUPN, false);
    x.SetUserAccountControl(nUAC);
    return x;
}
// The default type and the account type are the numbers WriteVersion3Group writes in decimal,
// 2147483650 and 268435456. A hand-made entry therefore compares equal to this information.
ds::VLDSObjectInfo Group(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN, const VLStringWCHAR& sSAM,
                         const VLStringWCHAR& sSID, std::uint32_t nGroupType = 0x80000002u) {
    ds::VLDSObjectInfo x;
    x.SetBasicInfo(sGUID, sFDN, u"group");
    x.SetSAMAccountName(sSAM, false);
    x.SetObjectSid(sSID, false);
    x.SetSAMAccountType(0x10000000);
    x.SetGroupType(nGroupType);
    return x;
}
// Carries no account name or SID; CompareEntry and CreateEntry read those for users, groups and
// computers only.
ds::VLDSObjectInfo Container(const VLStringWCHAR& sGUID, const VLStringWCHAR& sFDN) {
    ds::VLDSObjectInfo x;
    x.SetBasicInfo(sGUID, sFDN, u"organizationalUnit");
    return x;
}
// A deleted object among the deleted objects, with its last known parent.
ds::VLDSObjectInfo Deleted(const VLStringWCHAR& sGUID, const VLStringWCHAR& sName,
                           const VLStringWCHAR& sParent, const VLStringWCHAR& sSAM = {},
                           const VLStringWCHAR& sSID = {}) {
    ds::VLDSObjectInfo x;
    // The mark sits in the object's own RDN and its parent is the plain container, so LastKnownFDN
    // takes the last known parent below. Group deletions use this form too, class "user" included,
    // because the type is taken from the CNE.
    x.SetBasicInfo(sGUID, u"CN=" + sName + u"\\0ADEL:" + sGUID + u",CN=Deleted Objects,DC=corp,DC=example",
                   u"user");
    // Left unset when not given. A test that expects no rename on deletion has to pass the stored
    // account name and SID.
    if (!sSAM.empty()) x.SetSAMAccountName(sSAM, false);
    if (!sSID.empty()) x.SetObjectSid(sSID, false);
    x.SetLastKnownParent(u"CN=" + sName + u"," + sParent);  // the layer's form: the former FDN
    return x;
}

// Runs the stages on a replica in a temporary folder. The parameter chooses the link form: true
// for symbolic links, false for small files holding the GUID.
class ReplicaStageTest : public test::TempFolderTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Only the top folders are made here. Subfolders such as "object_types/1" must not exist
        // beforehand, since tests check whether they appear.
        for (const char* d : {"guid", "fdn", "sam", "sid", "upn", "object_types"}) {
            stdfs::create_directories(Path(std::string("replica/") + d));
        }
        m_x.m_sReplicaGUIDPathSpec = Spec("replica/guid");
        m_x.m_sReplicaFDNPathSpec = Spec("replica/fdn");
        m_x.m_sReplicaSAMPathSpec = Spec("replica/sam");
        m_x.m_sReplicaSIDPathSpec = Spec("replica/sid");
        m_x.m_sReplicaUPNPathSpec = Spec("replica/upn");
        m_x.m_sReplicaObjectTypesPathSpec = Spec("replica/object_types");
        m_x.m_bReplicaUsesSymLinks = GetParam();
        m_x.m_sDomainFDN = u"DC=corp,DC=example";
        m_x.m_sDomainSID = kDomainSID;
        // The same signature text as in NewRun, Load and WriteVersion3Group, because entry files
        // made by one of them are read by the others.
        ASSERT_TRUE(m_x.SetSignature(test::TestSignature(u"replica-stage-test")));
        ASSERT_TRUE(m_x.AttachLogger(m_xLog.Logger()));
    }

    using Fill = std::function<void(ProcessorRun&)>;
    // Builds the CNE only; nothing runs yet. The run lives on the heap and goes back to the test,
    // which reads its flags after the stages are done.
    std::unique_ptr<ProcessorRun> NewRun(std::uint32_t eType, const VLStringWCHAR& sGUID,
                                         bool bTombstone = false, bool bPurge = false) {
        auto r = std::make_unique<ProcessorRun>(true, test::TestSignature(u"replica-stage-test"));
        r->xCNE.m_nSequence = ++m_nSequence;
        r->xCNE.m_sGUID = sGUID;
        r->xCNE.m_eObjectType = eType;
        r->xCNE.m_bIsTombstone = bTombstone;
        r->xCNE.m_bPurgePRE = bPurge;
        return r;
    }
    // One pass's stages for the CNE with the directory's answer.
    void Again(ProcessorRun& r, const ds::VLDSObjectInfo& xInfo, const Fill& fill = {}) {
        // The reset comes first, as it would otherwise wipe the information set next. The CNE is
        // left as it is, which lets a test repeat a failed pass.
        r.ResetPass();
        r.xObjectInfo = xInfo;
        // Stands in for the evaluation: members, managers, SID history and primary group are put
        // straight into the run.
        if (fill) fill(r);
        ProcessorStageAccess::Run(m_x, r);
    }
    // A new CNE with one round of both stages. Calling it again with the same GUID plays a later
    // change of the same object.
    std::unique_ptr<ProcessorRun> Pass(std::uint32_t eType, const VLStringWCHAR& sGUID,
                                       const ds::VLDSObjectInfo& xInfo, const Fill& fill = {},
                                       bool bTombstone = false, bool bPurge = false) {
        auto r = NewRun(eType, sGUID, bTombstone, bPurge);
        Again(*r, xInfo, fill);
        return r;
    }

    // Built with the same name encoding the production code uses, so a test can plant or inspect
    // the very file a pass will open.
    stdfs::path EntryPath(const VLStringWCHAR& sGUID) const {
        return Path("replica/guid") / WStringToUTF8(fs::EncodeFSObjName(sGUID) + u".dat");
    }
    // Reads the entry from disk apart from the run, so tests see what was stored. Null means that
    // there is no file or that it did not load.
    std::unique_ptr<PartialReplicaEntry> Load(const VLStringWCHAR& sGUID) {
        auto e = std::make_unique<PartialReplicaEntry>(test::TestSignature(u"replica-stage-test"));
        if (!e->LoadFromFile(UTF8ToWString(EntryPath(sGUID).string()))) return nullptr;
        return e;
    }
    // Works out the path without looking at the disk, so it also serves for links that should not
    // exist.
    stdfs::path LinkPath(const std::string& sFolder, const VLStringWCHAR& sKey) const {
        return Path("replica/" + sFolder) / WStringToUTF8(fs::EncodeFSObjName(sKey) + u".dat");
    }
    // The GUID a naming link leads to ("" when there is none).
    VLStringWCHAR LinkGUID(const std::string& sFolder, const VLStringWCHAR& sKey) const {
        return ReadNamingLinkGUID(UTF8ToWString(LinkPath(sFolder, sKey).string()), GetParam());
    }

    // Whether a logged line holds every one of the parts. Stops the capture:
    // call it once the passes are done.
    bool Logged(std::initializer_list<std::string> xParts) {
        // The lines are fetched once and kept, because the capture has ended after the first call.
        // Later calls search the same lines.
        if (!m_bLinesTaken) {
            m_xLines = m_xLog.Lines();
            m_bLinesTaken = true;
        }
        for (const std::string& sLine : m_xLines) {
            // All parts have to be in one line. A message text with its GUID in a different line
            // does not count.
            bool bAll = true;
            for (const std::string& sPart : xParts) bAll = bAll && sLine.find(sPart) != std::string::npos;
            if (bAll) return true;
        }
        return false;
    }

    // Declared before the processor and so destroyed after it: members go in reverse order, and
    // the processor is attached to this logger.
    test::LogCapture m_xLog{4, u"Event Processor"};
    std::vector<std::string> m_xLines;
    bool m_bLinesTaken = false;
    EventProcessor m_x;
    std::uint64_t m_nSequence = 0;
};

// --- States of an entry -------------------------------------------------------------------

// A parameterized test's folder ("Name/0") sits directly in the temporary
// folder, so that removing it leaves nothing behind.
TEST_P(ReplicaStageTest, ItsFolderSitsInTheTemporaryFolder) {
    EXPECT_EQ(stdfs::temp_directory_path(), m_dir.parent_path());
}

// One row for each combination of entry state and CNE kind. Every row has its own object, so no
// row depends on what another left behind. The flags, the file afterwards and the log line are
// checked together.
TEST_P(ReplicaStageTest, TransitionTable) {
    // The entry's state before the CNE arrives.
    enum From { kAbsent, kCurrent, kDeletedEntry, kZeroBytes, kCorrupt };
    enum Kind { kLive, kTombstone, kPurge };
    // kCurrentEntry and kDeletedFile both expect a loadable entry and differ in its deleted mark.
    // kSameFile expects the bytes unchanged.
    enum After { kNoFile, kCurrentEntry, kDeletedFile, kSameFile };
    struct Row {
        const char* pszName;
        From eFrom;
        Kind eKind;
        bool bOK, bSkip, bRestart, bCreated, bDeleted, bPurged, bNoEvent;
        After eAfter;
        const char* pszLine;  // the line the pass logs for the CNE (nullptr: none of its own)
    };
    const Row kRows[] = {
        {"new object", kAbsent, kLive, true, false, false, true, false, false, false, kCurrentEntry,
         "EP:  Saved newly created Partial Replica Entry"},
        {"deleted, never seen", kAbsent, kTombstone, true, false, false, false, false, false, false, kNoFile,
         "but there isn't an entry for it in the Partial Replica"},
        {"purge, no entry", kAbsent, kPurge, true, false, false, false, false, false, false, kNoFile,
         nullptr},
        {"unchanged", kCurrent, kLive, true, false, false, false, false, false, false, kSameFile,
         "EP:  Evaluating & updating Partial Replica Entry"},
        {"deletion", kCurrent, kTombstone, true, false, false, false, true, false, false, kDeletedFile,
         "EP:  Saved updated Partial Replica Entry"},
        {"purge", kCurrent, kPurge, true, false, false, false, false, true, false, kNoFile,
         "EP:  Purged the Partial Replica Entry"},
        {"deleted again", kDeletedEntry, kTombstone, true, true, false, false, false, false, false, kSameFile,
         "the Partial Replica Entry is already marked as deleted"},
        {"re-animation", kDeletedEntry, kLive, true, false, true, false, false, false, false, kNoFile,
         "Re-animation of a deleted object has occurred."},
        {"zero bytes", kZeroBytes, kLive, false, false, false, false, false, false, false, kNoFile,
         "is zero bytes in length.  The file will be deleted and CNE will be processed as a new object and "
         "will generate a create object event."},
        {"corrupt", kCorrupt, kLive, false, false, false, false, false, false, true, kNoFile,
         "is corrupted.  The file will be deleted and CNE will be processed as new object but won't "
         "generate a create object event."},
        {"corrupt tombstone", kCorrupt, kTombstone, true, true, false, false, false, false, true, kNoFile,
         "is corrupted.  The file will be deleted and [tombstone] CNE will be ignored."},
    };
    int n = 0;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.pszName);
        const VLStringWCHAR sGUID = GUID(++n);
        const VLStringWCHAR sName = u"u" + UTF8ToWString(std::to_string(n));
        const VLStringWCHAR sFDN = u"CN=" + sName + u",OU=Staff,DC=corp,DC=example";
        const VLStringWCHAR sSID = kDomainSID + u"-" + UTF8ToWString(std::to_string(1000 + n));
        // Both forms of directory information are built for each row; the row's kind picks one.
        // The account name and SID agree, so a deletion differs in its place alone.
        const ds::VLDSObjectInfo xLive = User(sGUID, sFDN, sName, sSID, sName + u"@corp.example");
        const ds::VLDSObjectInfo xGone = Deleted(sGUID, sName, u"OU=Staff,DC=corp,DC=example", sName, sSID);
        // Earlier states are reached through real passes and not by writing files, so the row
        // starts from what the stages themselves produce. A deleted entry takes two: a creation,
        // then a deletion.
        if (row.eFrom == kCurrent || row.eFrom == kDeletedEntry) Pass(1, sGUID, xLive);
        if (row.eFrom == kDeletedEntry) Pass(1, sGUID, xGone, {}, true);
        if (row.eFrom == kZeroBytes) WriteBytes(EntryPath(sGUID), "");
        // Content of some length that is no valid entry. The length matters, as an empty file
        // takes the other branch and still allows a creation event.
        if (row.eFrom == kCorrupt) WriteBytes(EntryPath(sGUID), "0123456789ABCDEF0123456789ABCDEF<x/>");
        // Kept for the rows that expect the file untouched; empty when there is no file.
        const std::string sBefore = stdfs::exists(EntryPath(sGUID)) ? ReadBytes(EntryPath(sGUID)) : "";

        auto r = Pass(1, sGUID,
                      row.eKind == kTombstone ? xGone
                      : row.eKind == kPurge   ? ds::VLDSObjectInfo()
                                              : xLive,
                      {}, row.eKind == kTombstone, row.eKind == kPurge);
        EXPECT_EQ(row.bOK, r->bOK);
        // Holds for every row, the failed ones included: their files could be removed, so the CNE
        // may be taken again at once. The opposite case is in
        // ADamagedFileThatCannotBeRemovedDefers.
        EXPECT_FALSE(r->bNoWork);
        EXPECT_EQ(row.bSkip, r->bSkip);
        EXPECT_EQ(row.bRestart, r->bRestart);
        EXPECT_EQ(row.bCreated, r->bObjectCreated);
        EXPECT_EQ(row.bDeleted, r->bObjectDeleted);
        EXPECT_EQ(row.bPurged, r->bPurgePRE);
        EXPECT_EQ(row.bNoEvent, r->xCNE.m_bIsNoEvent);
        switch (row.eAfter) {
            case kNoFile:
                EXPECT_FALSE(stdfs::exists(EntryPath(sGUID)));
                break;
            case kCurrentEntry:
            case kDeletedFile: {
                auto e = Load(sGUID);
                ASSERT_NE(nullptr, e);
                EXPECT_EQ(row.eAfter == kDeletedFile, e->m_bIsDeleted);
                break;
            }
            case kSameFile:
                EXPECT_EQ(sBefore, ReadBytes(EntryPath(sGUID)));
                break;
        }
        // A failed or restarted pass takes the same CNE again.
        if (!r->bOK || r->bRestart) {
            // Three rows come here: re-animation, zero bytes and corrupt. In each the first round
            // removed the file, so this one must create the entry.
            Again(*r, xLive);
            EXPECT_TRUE(r->bOK && r->bObjectCreated);
            // The first round set the mark and the reset must keep it, or the creation could not
            // be told from that of a new object.
            EXPECT_EQ(row.eFrom == kDeletedEntry, r->bReAnimate);
            // For the corrupt file the CNE stays marked as giving no event, even though this round
            // succeeded. For the empty file it stays unmarked.
            EXPECT_EQ(row.bNoEvent, r->xCNE.m_bIsNoEvent);
            ASSERT_NE(nullptr, Load(sGUID));
        }
    }
    // Each row's line names its object (the GUID, or the entry file named by it).
    n = 0;
    for (const Row& row : kRows) {
        const VLStringWCHAR sGUID = GUID(++n);
        if (row.pszLine == nullptr) continue;
        // The messages about damaged files name the entry file and not always the GUID, so these
        // rows look for the path.
        const bool bDamaged = row.eFrom == kZeroBytes || row.eFrom == kCorrupt;
        EXPECT_TRUE(Logged({row.pszLine, bDamaged ? EntryPath(sGUID).string() : WStringToUTF8(sGUID)}))
            << row.pszName;
    }
}

TEST_P(ReplicaStageTest, ADamagedFileThatCannotBeRemovedDefers) {
    const VLStringWCHAR sGUID = GUID(1);
    WriteBytes(EntryPath(sGUID), "damaged");
    // The flag goes on the folder and not on the file, since removing a name changes the folder.
    // Where the flag cannot be set the failure cannot be produced, and the test is skipped.
    if (!test::SetImmutable(Path("replica/guid"), true))
        GTEST_SKIP() << "no immutable flag on this file system";
    auto r = Pass(1, sGUID, User(sGUID, u"CN=u,DC=corp,DC=example", u"u", kDomainSID + u"-1000", u""));
    // Taken off before anything is checked, or the temporary folder could not be cleaned up.
    test::SetImmutable(Path("replica/guid"), false);
    EXPECT_FALSE(r->bOK);
    EXPECT_TRUE(r->bNoWork);  // the frame waits instead of taking it again at once
    EXPECT_TRUE(stdfs::exists(EntryPath(sGUID)));
}

// --- What changed ----------------------------------------------------------------------------

TEST_P(ReplicaStageTest, UserFlagsAndLinks) {
    const VLStringWCHAR g = GUID(1), sSID = kDomainSID + u"-1001";
    // Fixes the GUID and SID, so that the rows vary names and account control alone.
    const auto At = [&](const VLStringWCHAR& sFDN, const VLStringWCHAR& sSAM, const VLStringWCHAR& sUPN,
                        std::uint32_t nUAC = 512) { return User(g, sFDN, sSAM, sSID, sUPN, nUAC); };
    auto r = Pass(1, g, At(u"CN=Ann,OU=Sales,DC=corp,DC=example", u"ann", u"ann@corp.example"),
                  [](ProcessorRun& x) { x.nPrimaryGroupID = 513; });
    ASSERT_TRUE(r->bObjectCreated);
    EXPECT_EQ(g, LinkGUID("fdn", u"CN=Ann,OU=Sales"));
    EXPECT_EQ(g, LinkGUID("sam", u"ann"));
    EXPECT_EQ(g, LinkGUID("sid", sSID));
    EXPECT_EQ(g, LinkGUID("upn", u"ann@corp.example"));
    EXPECT_TRUE(
        stdfs::exists(Path("replica/object_types/1") / WStringToUTF8(fs::EncodeFSObjName(g) + u".dat")));
    // A user has a placeholder for its type but none among the containers.
    EXPECT_FALSE(stdfs::exists(Path("replica/object_types/containers")));
    // In the link file form the content is the GUID itself, without any wrapping.
    if (!GetParam()) {
        EXPECT_EQ(WStringToUTF8(g), ReadBytes(LinkPath("sam", u"ann")));
    }

    // bChanged says whether the entry file's bytes differ after the pass, apart from the flags.
    struct Row {
        const char* pszName;
        const char16_t *pszFDN, *pszSAM, *pszUPN;
        std::uint32_t nUAC;
        bool bMoved, bRenamed, bChanged, bUAC;
    };
    // Each row starts from where the one before it ended. "both" goes from Anne in Staff to Ann in
    // Sales, and is therefore a move and a rename at once.
    const Row kRows[] = {
        {"move", u"CN=Ann,OU=Staff,DC=corp,DC=example", u"ann", u"ann@corp.example", 512, true, false, true,
         false},
        {"rename", u"CN=Anne,OU=Staff,DC=corp,DC=example", u"ann", u"ann@corp.example", 512, false, true,
         true, false},
        {"both", u"CN=Ann,OU=Sales,DC=corp,DC=example", u"ann", u"ann@corp.example", 512, true, true, true,
         false},
        {"case only", u"cn=ANN,ou=sales,DC=corp,DC=example", u"ANN", u"ANN@corp.example", 512, false, false,
         false, false},
        {"SAM only", u"CN=Ann,OU=Sales,DC=corp,DC=example", u"ann2", u"ann@corp.example", 512, false, true,
         true, false},
        {"UPN cleared", u"CN=Ann,OU=Sales,DC=corp,DC=example", u"ann2", u"", 512, false, true, true, false},
        {"UAC", u"CN=Ann,OU=Sales,DC=corp,DC=example", u"ann2", u"", 514, false, false, true, true},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.pszName);
        // Read anew for each row, because the rows build on one another.
        const std::string sBefore = ReadBytes(EntryPath(g));
        r = Pass(1, g, At(row.pszFDN, row.pszSAM, row.pszUPN, row.nUAC),
                 [](ProcessorRun& x) { x.nPrimaryGroupID = 513; });
        EXPECT_TRUE(r->bOK);
        EXPECT_EQ(row.bMoved, r->bMoved);
        EXPECT_EQ(row.bRenamed, r->bRenamed);
        EXPECT_EQ(row.bUAC, r->bUACChanged);
        EXPECT_EQ(row.bChanged, ReadBytes(EntryPath(g)) != sBefore);
    }
    // The links follow the names: the stored FDN kept its case.
    auto e = Load(g);
    ASSERT_NE(nullptr, e);
    // The "case only" row came in between with "cn=ANN,ou=sales", and the first spelling is still
    // stored.
    EXPECT_EQ(u"CN=Ann,OU=Sales,DC=corp,DC=example", e->m_sFDN);
    EXPECT_EQ(u"", e->m_sUPN);
    EXPECT_EQ(514u, e->m_nUserAccountControl);
    EXPECT_EQ(g, LinkGUID("fdn", u"CN=Ann,OU=Sales"));
    // Names from the middle of the chain must have lost their links as well, not just the first
    // one.
    EXPECT_EQ(u"", LinkGUID("fdn", u"CN=Anne,OU=Staff"));
    EXPECT_EQ(u"", LinkGUID("fdn", u"CN=Ann,OU=Staff"));
    EXPECT_EQ(g, LinkGUID("sam", u"ann2"));
    EXPECT_EQ(u"", LinkGUID("sam", u"ann"));
    EXPECT_EQ(u"", LinkGUID("upn", u"ann@corp.example"));
    EXPECT_EQ(g, LinkGUID("sid", sSID));

    // The same values again write nothing (the UAC was stored).
    const std::string sBefore = ReadBytes(EntryPath(g));
    r = Pass(1, g, At(u"CN=Ann,OU=Sales,DC=corp,DC=example", u"ann2", u"", 514),
             [](ProcessorRun& x) { x.nPrimaryGroupID = 513; });
    // The pass repeats the last row's values. The account control of 514 would show up here again
    // if it had only been reported and not stored.
    EXPECT_FALSE(r->bPREChanged);
    EXPECT_EQ(sBefore, ReadBytes(EntryPath(g)));

    // A deletion: former names recorded, their links removed, none written.
    r = Pass(1, g, Deleted(g, u"Ann", u"OU=Sales,DC=corp,DC=example", u"ann2", sSID), {}, true);
    EXPECT_TRUE(r->bObjectDeleted && !r->bDeletedWithoutInfo);
    // The tombstone's FDN is a different one, yet its last known FDN equals the stored one.
    // Leaving the former place is no move.
    EXPECT_FALSE(r->bMoved || r->bRenamed);
    EXPECT_EQ(u"CN=Ann,OU=Sales,DC=corp,DC=example", r->sFormerFDN);
    EXPECT_EQ(u"ann2", r->sFormerSAMAccountName);
    EXPECT_EQ(sSID, r->sFormerSID);
    EXPECT_EQ(u"", LinkGUID("fdn", u"CN=Ann,OU=Sales"));
    EXPECT_EQ(u"", LinkGUID("sam", u"ann2"));
    EXPECT_EQ(u"", LinkGUID("sid", sSID));
    e = Load(g);
    ASSERT_NE(nullptr, e);
    EXPECT_TRUE(e->m_bIsDeleted);
    // The entry's FDN field now holds the place among the deleted objects, so the former one has
    // to be found in this field.
    EXPECT_EQ(u"CN=Ann,OU=Sales,DC=corp,DC=example", e->m_sLastKnownFDN);
    EXPECT_EQ(0u, e->m_nPrimaryGroupID);
}

// A deletion about which the directory gives no information. The entry is marked deleted but keeps
// its names, and the links checked here stay as well.
TEST_P(ReplicaStageTest, EmigrationKeepsTheNamesAndTheirLinks) {
    const VLStringWCHAR g = GUID(2), sSID = kDomainSID + u"-1002";
    Pass(1, g, User(g, u"CN=Bo,OU=Sales,DC=corp,DC=example", u"bo", sSID, u"bo@corp.example"),
         [](ProcessorRun& x) { x.xSIDHistory = {u"S-1-5-21-9-9-9-1"}; });
    // The directory knows nothing of the deleted object.
    auto r = Pass(1, g, ds::VLDSObjectInfo(), {}, true);
    EXPECT_TRUE(r->bObjectDeleted && r->bDeletedWithoutInfo);
    // Shows that the comparison was left out altogether, and not merely that the names happened to
    // match.
    EXPECT_FALSE(r->bSIDHistoryChanged);
    auto e = Load(g);
    ASSERT_NE(nullptr, e);
    EXPECT_TRUE(e->m_bIsDeleted);
    EXPECT_EQ(u"bo", e->m_sSAMAccountName);
    EXPECT_EQ(sSID, e->m_sSID);
    EXPECT_EQ(u"bo@corp.example", e->m_sUPN);
    // Comes from the entry itself, as no last known parent was given.
    EXPECT_EQ(u"CN=Bo,OU=Sales,DC=corp,DC=example", e->m_sLastKnownFDN);
    EXPECT_EQ(g, LinkGUID("sam", u"bo"));
    EXPECT_EQ(g, LinkGUID("fdn", u"CN=Bo,OU=Sales"));
}

// Takes one group through creation, a new manager, a mixed change and deletion. Each step checks
// both what the run reports and what the entry holds.
TEST_P(ReplicaStageTest, GroupMembersManagersAndDeletion) {
    const VLStringWCHAR g = GUID(10), sSID = kDomainSID + u"-2000";
    const VLStringWCHAR m1 = GUID(11), m2 = GUID(12), m3 = GUID(13), a = GUID(14), b = GUID(15);
    const ds::VLDSObjectInfo xInfo = Group(g, u"CN=G,OU=Groups,DC=corp,DC=example", u"g", sSID);
    auto r = Pass(2, g, xInfo, [&](ProcessorRun& x) { x.xDirectMemberGUIDs = {m1}; });
    EXPECT_TRUE(r->bObjectCreated && r->bMembersAdded);
    EXPECT_EQ(EventNameSet{m1}, r->xMembersAdded);
    // The members are given again unchanged. An empty set here would read as the removal of m1.
    r = Pass(2, g, xInfo, [&](ProcessorRun& x) {
        x.xDirectMemberGUIDs = {m1};
        x.xManagerGUIDs = {a};
    });
    EXPECT_TRUE(r->bManagersAdded && !r->bManagersRemoved && !r->bMembersAdded && !r->bMembersRemoved);
    EXPECT_EQ(EventNameSet{a}, r->xManagersAdded);
    EXPECT_TRUE(
        stdfs::exists(Path("replica/object_types/2") / WStringToUTF8(fs::EncodeFSObjName(g) + u".dat")));

    // Members +2 -1 and manager a -> b, with the four deltas applied by the save.
    r = Pass(2, g, Group(g, u"CN=G,OU=Groups,DC=corp,DC=example", u"g", sSID, 0x80000004u),
             [&](ProcessorRun& x) {
                 x.xDirectMemberGUIDs = {m2, m3};
                 x.xManagerGUIDs = {b};
             });
    EXPECT_TRUE(r->bGroupTypeChanged);
    EXPECT_EQ(0x80000002u, r->nOldGroupType);
    EXPECT_EQ(0x80000004u, r->nNewGroupType);
    // Stored {m1} against read {m2, m3}: two added, one removed. The managers go from {a} to {b}
    // in the same pass, so all four sets are filled.
    EXPECT_EQ((EventNameSet{m2, m3}), r->xMembersAdded);
    EXPECT_EQ(EventNameSet{m1}, r->xMembersRemoved);
    EXPECT_EQ(EventNameSet{b}, r->xManagersAdded);
    EXPECT_EQ(EventNameSet{a}, r->xManagersRemoved);
    EXPECT_TRUE(r->bMembersAdded && r->bMembersRemoved && r->bManagersAdded && r->bManagersRemoved);
    auto e = Load(g);
    ASSERT_NE(nullptr, e);
    // Read back from disk, which shows that the saved deltas add up to the full new sets.
    EXPECT_EQ((EventNameSet{m2, m3}), e->m_setDirectMembers);
    EXPECT_EQ(EventNameSet{b}, e->m_setManagers);

    // A deletion hands on the whole sets, records no delta and empties them.
    r = Pass(2, g, Deleted(g, u"G", u"OU=Groups,DC=corp,DC=example", u"g", sSID), {}, true);
    EXPECT_TRUE(r->bObjectDeleted);
    // The run's read sets are empty here, so these members can only have come from the entry.
    EXPECT_EQ((EventNameSet{m2, m3}), r->xMembersRemoved);
    EXPECT_EQ(EventNameSet{b}, r->xManagersRemoved);
    EXPECT_TRUE(r->xMembersAdded.empty() && r->xManagersAdded.empty());
    // The deletion's information has no group type. The value comes from the copy taken before the
    // comparison overwrote it.
    EXPECT_EQ(0x80000004u, r->nFormerGroupType);
    e = Load(g);
    ASSERT_NE(nullptr, e);
    EXPECT_TRUE(e->m_setDirectMembers.empty() && e->m_setManagers.empty());
    EXPECT_EQ(0u, e->m_nPrimaryGroupID);
}

// The members a group's row reported changed, against what the comparison
// with the entry found: each is reported once, in the direction the members
// read show, and the entry holds only the members read.
TEST_P(ReplicaStageTest, ChangedMembersAreReportedWhateverTheEntryHeld) {
    const VLStringWCHAR g = GUID(20), sSID = kDomainSID + u"-2001";
    const VLStringWCHAR m1 = GUID(21), m2 = GUID(22), m3 = GUID(23), m4 = GUID(24);
    const ds::VLDSObjectInfo xInfo = Group(g, u"CN=H,OU=Groups,DC=corp,DC=example", u"h", sSID);
    // The starting state for the first case: the entry holds m1 and m2.
    Pass(2, g, xInfo, [&](ProcessorRun& x) { x.xDirectMemberGUIDs = {m1, m2}; });
    // xRead is what the directory shows and xChanged what the row reported. Each case's entry is
    // what the case before it read, so the order matters.
    const struct {
        const char* pszName;
        EventNameSet xRead, xChanged, xAdded, xRemoved;
        bool bEntryChanged;
    } kCases[] = {
        // m1 taken out and put back, m3 put in and taken out: the entry saw neither.
        {"changes the entry never saw", {m1, m2}, {m1, m3}, {m1}, {m3}, false},
        {"the comparison's own changes come once", {m1, m4}, {m2, m4}, {m4}, {m2}, true},
        {"both at once", {m2}, {m1, m2, m3, m4}, {m2}, {m1, m3, m4}, true},
        {"no changed member: the comparison alone", {m2}, {}, {}, {}, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pszName);
        auto r = Pass(2, g, xInfo, [&](ProcessorRun& x) {
            x.xDirectMemberGUIDs = c.xRead;
            x.xChangedMemberGUIDs = c.xChanged;
        });
        // In "both at once" the entry holds {m1, m4} and {m2} is read. The comparison gives m2
        // added and m1, m4 removed; only m3 is left for the report, and being absent it joins the
        // removed.
        EXPECT_EQ(c.xAdded, r->xMembersAdded);
        EXPECT_EQ(c.xRemoved, r->xMembersRemoved);
        EXPECT_EQ(!c.xAdded.empty(), r->bMembersAdded);
        EXPECT_EQ(!c.xRemoved.empty(), r->bMembersRemoved);
        // Nothing but members differs in these passes, so the general flag must follow the two
        // sets exactly.
        EXPECT_EQ(!c.xAdded.empty() || !c.xRemoved.empty(), r->bAttributeChange);
        // The first case reports two changes while the entry stays unsaved: the report and the
        // need to save are separate.
        EXPECT_EQ(c.bEntryChanged, r->bPREChanged);
        auto e = Load(g);
        ASSERT_NE(nullptr, e);
        // m3 is reported as removed twice but never turns up in the entry.
        EXPECT_EQ(c.xRead, e->m_setDirectMembers);
    }
}

// A group entry file of layout 3 (no membership-change sets), with one member.
void WriteVersion3Group(const stdfs::path& file, const VLStringWCHAR& sGUID, const VLStringWCHAR& sMember) {
    // The name, SID and both type numbers match what the tests later pass to Group(). Only the
    // members then decide whether a pass finds a change.
    const std::string doc =
        std::string(kXMLDeclaration) + "\r\n<ENTRY><TYPE>3</TYPE><VERSION>3</VERSION><GUID>" +
        WStringToUTF8(sGUID) +
        "</GUID><CLASS>group</CLASS><FDN>CN=Old,OU=Groups,DC=corp,DC=example</FDN>"
        "<ISDELETED>0</ISDELETED><WHENCREATED>1</WHENCREATED><CREATETS>1</CREATETS><MODIFYTS>1</"
        "MODIFYTS><SAMACCOUNTNAME>old</SAMACCOUNTNAME><SAMACCOUNTTYPE>268435456</"
        "SAMACCOUNTTYPE><SID>S-1-5-21-1-2-3-2100</SID><GROUPTYPE>2147483650</GROUPTYPE></ENTRY>";
    std::string sig;
    // The signature covers exactly these bytes and is written in front of them, so the document
    // must not be altered afterwards.
    ASSERT_TRUE(test::TestSignature(u"replica-stage-test").GenerateSignature(doc, sig));
    std::ofstream(file, std::ios::binary) << sig << doc;
    // Members are not in the document: each is an empty file in "direct_members", below a folder
    // named like the entry file without its extension.
    const stdfs::path members = file.parent_path() / file.stem() / "direct_members";
    stdfs::create_directories(members);
    // Opening the stream creates the empty file, and the temporary closes it at once.
    std::ofstream(members / WStringToUTF8(fs::EncodeFSObjName(sMember) + u".dat"));
}

TEST_P(ReplicaStageTest, AnOlderEntryTakesNoDeltaAndIsWrittenWhole) {
    const VLStringWCHAR g = GUID(70), m1 = GUID(71), m2 = GUID(72);
    WriteVersion3Group(EntryPath(g), g, m1);
    auto before = Load(g);
    // Makes sure the hand-made file is readable, is really of layout 3 and has its member.
    // Otherwise the checks below would pass or fail for the wrong reason.
    ASSERT_NE(nullptr, before);
    ASSERT_EQ(3u, before->m_nVersion);
    ASSERT_EQ(EventNameSet{m1}, before->m_setDirectMembers);
    auto r = Pass(2, g, Group(g, u"CN=Old,OU=Groups,DC=corp,DC=example", u"old", u"S-1-5-21-1-2-3-2100"),
                  [&](ProcessorRun& x) { x.xDirectMemberGUIDs = {m2}; });
    EXPECT_TRUE(r->bOK && r->bMembersAdded && r->bMembersRemoved);
    auto e = Load(g);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(4u, e->m_nVersion);
    // A save that only added m2 would leave m1's file in the folder. Writing the folders whole
    // must remove it.
    EXPECT_EQ(EventNameSet{m2}, e->m_setDirectMembers);
    // An unchanged entry of layout 3 is not written for its layout alone.
    WriteVersion3Group(EntryPath(GUID(73)), GUID(73), m1);
    const std::string sBefore = ReadBytes(EntryPath(GUID(73)));
    r = Pass(2, GUID(73),
             Group(GUID(73), u"CN=Old,OU=Groups,DC=corp,DC=example", u"old", u"S-1-5-21-1-2-3-2100"),
             [&](ProcessorRun& x) { x.xDirectMemberGUIDs = {m1}; });
    EXPECT_FALSE(r->bPREChanged);
    EXPECT_EQ(sBefore, ReadBytes(EntryPath(GUID(73))));
}

// --- Links, placeholders, purge -----------------------------------------------------------

TEST_P(ReplicaStageTest, NamingKeysAndEscaping) {
    // The key is the FDN without its domain part. An escaped comma stays within its RDN and an
    // empty piece before the domain is dropped. Lower-case "dc=" is not taken as the domain, so
    // that FDN has no key.
    const struct {
        const char16_t* pszFDN;
        const char16_t* pszKey;  // "" for none
    } kCases[] = {
        {u"CN=User One,OU=Sales,DC=x,DC=y", u"CN=User One,OU=Sales"},
        {u"CN=Lee\\, Ann,OU=Sales,DC=x,DC=y", u"CN=Lee\\, Ann,OU=Sales"},
        {u"OU=Sales,,DC=x,DC=y", u"OU=Sales"},
        {u"CN=x,OU=Sales,dc=x,dc=y", u""},
        {u"DC=x,DC=y", u""},
    };
    for (const auto& c : kCases) EXPECT_EQ(VLStringWCHAR(c.pszKey), GetFDNNamingKey(c.pszFDN));
    // The backslash is replaced by its code while the comma and the space stay.
    EXPECT_EQ(u"CN=Lee%5C, Ann,OU=Sales", fs::EncodeFSObjName(u"CN=Lee\\, Ann,OU=Sales"));

    // Names with $, @, a colon, a percent sign and letters above 127.
    const VLStringWCHAR g = GUID(20);
    ds::VLDSObjectInfo x = User(g, u"CN=Jos\u00e9 50%,OU=Sales,DC=corp,DC=example", u"pc:1$",
                                kDomainSID + u"-3000", u"jos\u00e9@corp.example");
    auto r = Pass(1, g, x);
    ASSERT_TRUE(r->bObjectCreated);
    // The colon becomes %3A and the dollar sign stays as it is.
    EXPECT_TRUE(stdfs::exists(Path("replica/sam/pc%3A1$.dat")));
    // A literal percent sign is encoded as well, since it introduces the codes. The accented
    // letter is kept in UTF-8.
    EXPECT_TRUE(stdfs::exists(Path("replica/fdn") / WStringToUTF8(u"CN=Jos\u00e9 50%25,OU=Sales.dat")));
    EXPECT_TRUE(stdfs::exists(Path("replica/upn") / WStringToUTF8(u"jos\u00e9@corp.example.dat")));
    EXPECT_EQ(g, LinkGUID("fdn", u"CN=Jos\u00e9 50%,OU=Sales"));

    // A key beyond the file-name limit: its Warning, the others stay.
    const VLStringWCHAR g2 = GUID(21);
    // Three hundred characters exceed the 255 bytes a file name may have on common Linux file
    // systems, so this link cannot be made.
    const VLStringWCHAR sLong = u"CN=" + VLStringWCHAR(300, u'x') + u",OU=Sales,DC=corp,DC=example";
    r = Pass(1, g2, User(g2, sLong, u"long", kDomainSID + u"-3001", u""));
    // One link that cannot be made does not fail the pass: the entry is the record, and the
    // account name link below still leads to it.
    EXPECT_TRUE(r->bOK && r->bObjectCreated);
    EXPECT_EQ(g2, LinkGUID("sam", u"long"));
    // The log text differs between the two forms. The search itself waits until the end of the
    // test, because it ends the capture.
    const std::string sForm = GetParam() ? "symlink" : "link file";

    // An FDN without a usable domain part: the Warning names the FDN, the
    // other links are made.
    const VLStringWCHAR g4 = GUID(23);
    r = Pass(1, g4, User(g4, u"CN=low,OU=Sales,dc=corp,dc=example", u"low", kDomainSID + u"-3002", u""));
    EXPECT_TRUE(r->bOK && r->bObjectCreated);
    EXPECT_EQ(g4, LinkGUID("sam", u"low"));

    // A new organizational unit: placeholders in 7 and in containers.
    const VLStringWCHAR g3 = GUID(22);
    ds::VLDSObjectInfo xOU = Container(g3, u"OU=New,DC=corp,DC=example");
    r = Pass(7, g3, xOU);
    const std::string sName = WStringToUTF8(fs::EncodeFSObjName(g3) + u".dat");
    EXPECT_TRUE(stdfs::exists(Path("replica/object_types/7") / sName));
    // An organizational unit gets this second placeholder in addition to the one for its type.
    EXPECT_TRUE(stdfs::exists(Path("replica/object_types/containers") / sName));
    EXPECT_EQ(WStringToUTF8(g3), ReadBytes(Path("replica/object_types/7") / sName));
    EXPECT_EQ(g3, LinkGUID("fdn", u"OU=New"));

    EXPECT_TRUE(Logged({"EP:  Failed to save new Partial Replica Entry FDN " + sForm, WStringToUTF8(g2)}));
    EXPECT_TRUE(Logged({"EP:  FDN lacks a domain component or is a domain", WStringToUTF8(g4),
                        "FDN = \"CN=low,OU=Sales,dc=corp,dc=example\""}));
}

// A purge has to find every trace from the entry alone, since it comes without directory
// information.
TEST_P(ReplicaStageTest, PurgeRemovesLinksPlaceholdersAndEntry) {
    const VLStringWCHAR g = GUID(30), sSID = kDomainSID + u"-4000";
    Pass(1, g, User(g, u"CN=P,OU=Sales,DC=corp,DC=example", u"p", sSID, u"p@corp.example"));
    ASSERT_TRUE(stdfs::exists(EntryPath(g)));
    auto r = Pass(1, g, ds::VLDSObjectInfo(), {}, false, true);
    EXPECT_TRUE(r->bPurgePRE && r->bOK);
    EXPECT_FALSE(stdfs::exists(EntryPath(g)));
    for (const auto& [sFolder, sKey] : std::vector<std::pair<std::string, VLStringWCHAR>>{
             {"fdn", u"CN=P,OU=Sales"}, {"sam", u"p"}, {"sid", sSID}, {"upn", u"p@corp.example"}}) {
        // symlink_status does not follow the link. The entry is gone by now, so a link left behind
        // would dangle, and plain exists() would report it as absent.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(LinkPath(sFolder, sKey)))) << sFolder;
    }
    EXPECT_FALSE(
        stdfs::exists(Path("replica/object_types/1") / WStringToUTF8(fs::EncodeFSObjName(g) + u".dat")));
    // The FDN in this line must come from the entry, as the CNE carried only the GUID.
    EXPECT_TRUE(Logged({"EP:  Purged the Partial Replica Entry", WStringToUTF8(g), "CN=P,OU=Sales,DC=corp"}));
}

// A link is removed or replaced only where it belongs to the object at hand. The rename of one
// object must not break the way to another that took over its old name.
TEST_P(ReplicaStageTest, LinksOfOtherObjectsAndLeftoverFilesStay) {
    const VLStringWCHAR g = GUID(40), h = GUID(41);
    Pass(1, g, User(g, u"CN=A,OU=S,DC=corp,DC=example", u"a", kDomainSID + u"-5000", u""));
    // Another object took the name "a" meanwhile; g's rename must not take
    // that object's link away.
    Pass(1, h, User(h, u"CN=H,OU=S,DC=corp,DC=example", u"a", kDomainSID + u"-5001", u""));
    // The later object takes over the link, although the first one still has "a" in its entry.
    EXPECT_EQ(h, LinkGUID("sam", u"a"));
    Pass(1, g, User(g, u"CN=A,OU=S,DC=corp,DC=example", u"a2", kDomainSID + u"-5000", u""));
    // The first object's former name is "a", so its pass meets this link when clearing up. It
    // leads to another GUID and stays.
    EXPECT_EQ(h, LinkGUID("sam", u"a"));
    EXPECT_EQ(g, LinkGUID("sam", u"a2"));

    // Only the symbolic link form is checked here, because only there does a plain file at the
    // name differ in kind from a link.
    if (GetParam()) {
        // Symlink form: a leftover link file at a new name stays (with its Warning).
        WriteBytes(LinkPath("sam", u"a3"), "leftover");
        Pass(1, g, User(g, u"CN=A,OU=S,DC=corp,DC=example", u"a3", kDomainSID + u"-5000", u""));
        // The file is neither overwritten nor replaced, so the new name has no link and the log
        // says so.
        EXPECT_EQ("leftover", ReadBytes(LinkPath("sam", u"a3")));
        EXPECT_FALSE(stdfs::is_symlink(LinkPath("sam", u"a3")));
        EXPECT_TRUE(Logged({"EP:  Failed to save updated Partial Replica Entry SAM symlink", WStringToUTF8(g),
                            LinkPath("sam", u"a3").string()}));
    }
}

// --- The primary group's entry ---------------------------------------------------------------

TEST_P(ReplicaStageTest, ANewComputerJoinsItsPrimaryGroupsEntry) {
    const VLStringWCHAR gGroup = GUID(50), sGroupSID = kDomainSID + u"-515";
    Pass(2, gGroup,
         Group(gGroup, u"CN=Domain Computers,CN=Users,DC=corp,DC=example", u"Domain Computers", sGroupSID));
    // Everything below depends on this link; without it the ID 515 would lead nowhere.
    ASSERT_EQ(gGroup, LinkGUID("sid", sGroupSID));
    // Creates one computer per number: n = 1 gives GUID(1001), "pc1$" and a SID ending in 6001.
    // The accounts differ in nothing that matters except the primary group ID.
    const auto Computer = [&](int n, std::uint32_t nPGID) {
        const VLStringWCHAR g = GUID(1000 + n);
        const VLStringWCHAR sName = u"pc" + UTF8ToWString(std::to_string(n));
        return Pass(3, g,
                    User(g, u"CN=" + sName + u",OU=PCs,DC=corp,DC=example", sName + u"$",
                         kDomainSID + u"-" + UTF8ToWString(std::to_string(6000 + n)), u"", 4096, u"computer"),
                    [nPGID](ProcessorRun& x) { x.nPrimaryGroupID = nPGID; });
    };
    auto r = Computer(1, 515);
    // The run's entry and, further down, the stored one are both checked, so the membership must
    // reach the computer's file and not stay in memory.
    EXPECT_EQ(EventNameSet{gGroup}, r->xEntry.m_setGroups);
    auto e = Load(gGroup);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(EventNameSet{GUID(1001)}, e->m_setDirectMembers);
    auto c = Load(GUID(1001));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(EventNameSet{gGroup}, c->m_setGroups);

    // 513 and a group without a SID link leave every group entry alone.
    const std::string sGroupFile = ReadBytes(EntryPath(gGroup));
    EXPECT_TRUE(Computer(2, 513)->xEntry.m_setGroups.empty());
    EXPECT_TRUE(Computer(3, 777)->xEntry.m_setGroups.empty());
    EXPECT_EQ(sGroupFile, ReadBytes(EntryPath(gGroup)));

    // A group entry of layout 3 is brought to layout 4 and records the member.
    const VLStringWCHAR gOld = GUID(51);
    WriteVersion3Group(EntryPath(gOld), gOld, GUID(52));
    // The old entry was written by hand and no pass made its SID link, so the link is planted in
    // the form under test.
    if (GetParam()) {
        stdfs::create_symlink(EntryPath(gOld), LinkPath("sid", kDomainSID + u"-2100"));
    } else {
        WriteBytes(LinkPath("sid", kDomainSID + u"-2100"), WStringToUTF8(gOld));
    }
    EXPECT_EQ(EventNameSet{gOld}, Computer(5, 2100)->xEntry.m_setGroups);
    e = Load(gOld);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(4u, e->m_nVersion);
    // The member from the old folder must survive the change of layout next to the new one.
    EXPECT_EQ((EventNameSet{GUID(52), GUID(1005)}), e->m_setDirectMembers);

    if (GetParam()) {
        // A SID link whose target lies outside the guid folder is refused:
        // nothing is written at the target.
        WriteBytes(Path("elsewhere.dat"), "not an entry");
        const stdfs::path link = LinkPath("sid", kDomainSID + u"-516");
        stdfs::create_symlink(Path("elsewhere.dat"), link);
        // The computer is created all the same, only without a group. The target's content below
        // shows that following the link did not lead to a write there.
        EXPECT_TRUE(Computer(4, 516)->xEntry.m_setGroups.empty());
        EXPECT_EQ("not an entry", ReadBytes(Path("elsewhere.dat")));
        EXPECT_TRUE(Logged({"EP:  Failed to load Partial Replica Entry for primary group",
                            WStringToUTF8(GUID(1004)), "Primary Group ID = 516."}));
    }
    // Searched last because the capture ends here, after all passes of both forms.
    EXPECT_TRUE(Logged({"EP:  Saved Partial Replica Entry for primary group", WStringToUTF8(GUID(1001))}));
}

// Every thread adds a member to one and the same group entry. A load and save of it not kept
// together would overwrite another thread's member, and the count at the end would fall short.
TEST_P(ReplicaStageTest, ConcurrentNewMembersOfOneGroupAreAllRecorded) {
    const VLStringWCHAR gGroup = GUID(60), sGroupSID = kDomainSID + u"-515";
    Pass(2, gGroup,
         Group(gGroup, u"CN=Domain Computers,CN=Users,DC=corp,DC=example", u"Domain Computers", sGroupSID));
    // 50 threads, as many rebuild workers, create the entries of 200
    // computers of that primary group.
    std::vector<std::thread> xThreads;
    for (int t = 0; t < 50; ++t) {
        xThreads.emplace_back([this, t] {
            for (int i = 0; i < 4; ++i) {
                // Gives each pass its own number from 0 to 199: thread 49 with i = 3 makes 49 * 4
                // + 3 = 199. No two threads share an object, so they meet only at the group.
                const int n = t * 4 + i;
                const VLStringWCHAR g = GUID(2000 + n);
                const VLStringWCHAR sName = u"w" + UTF8ToWString(std::to_string(n));
                // Built in place and not by NewRun, whose sequence counter is a plain member and
                // must not be raised by several threads at once.
                ProcessorRun r(false, test::TestSignature(u"replica-stage-test"));
                r.xCNE.m_sGUID = g;
                r.xCNE.m_eObjectType = 3;
                r.ResetPass();
                r.xObjectInfo =
                    User(g, u"CN=" + sName + u",OU=PCs,DC=corp,DC=example", sName + u"$",
                         kDomainSID + u"-" + UTF8ToWString(std::to_string(7000 + n)), u"", 4096, u"computer");
                r.nPrimaryGroupID = 515;
                // The processor is the one object all threads share; run and information are local
                // to each round.
                ProcessorStageAccess::Run(m_x, r);
            }
        });
    }
    // All threads must have finished before the group is read, and a thread still joinable on
    // destruction would end the program.
    for (auto& x : xThreads) x.join();
    auto e = Load(gGroup);
    ASSERT_NE(nullptr, e);
    // A single lost update leaves fewer than 200, and a set cannot hide it by counting a member
    // twice.
    EXPECT_EQ(200u, e->m_setDirectMembers.size());
}

// Runs each test above once per link form; the names below show in the output which form failed.
INSTANTIATE_TEST_SUITE_P(LinkForms, ReplicaStageTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& x) {
                             return x.param ? "SymLinks" : "LinkFiles";
                         });

}  // namespace
}  // namespace vl::qv::event_monitor
