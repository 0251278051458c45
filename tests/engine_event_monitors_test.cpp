#include "engine/core/qv_event_monitors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/ds/vl_ds_context.h"
#include "common/platform/vl_domain_join.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "tests/support/testdc.h"

namespace {

namespace fs = std::filesystem;
using vl::VLHeartBeatRequest;
using vl::VLStringWCHAR;
using vl::qv::engine::EventMonitorManager;
using vl::qv::event_monitor::EventComponentControl;

// The policy cache's part: the filter names the monitored server, so a test
// sees which server a control was made for.
class FakeControlSource : public vl::qv::engine::EventMonitorControlSource {
public:
    // Counts the call, empties the control, runs the test's hook, then either fails for m_sFailFor
    // or adds one attribute made of server and suffix: dc1 with "-new" gives "dc1-new". A failing
    // call is counted too and leaves the control reset.
    vl::VLResult GenerateComponentControl(vl::ds::VLDSContext&, EventComponentControl& xControl,
                                          const VLStringWCHAR& sServer) override {
        // The registry must never hold its lock here: the real source takes
        // the policy cache's lock, which is taken before the registry's.
        EXPECT_FALSE(m_pRegistry != nullptr && m_pRegistry->IsLockedByCurrentThread());
        ++m_nCalls;
        xControl.Reset();
        // The hook may call back into the registry, because the check above has established that
        // the registry's lock is not held here.
        if (m_fnOnGenerate) m_fnOnGenerate(sServer);
        if (sServer == m_sFailFor) return vl::VLR_DS_UNKNOWN_ERROR;
        xControl.GetFilter().AttributeSet().insert(sServer + m_sSuffix);
        xControl.SetFilterTimeStamp(m_nTimeStamp);
        return vl::VLR_SUCCESS;
    }
    // Put on every control unchanged, so two generations get the same stamp unless a test moves
    // it; any increase between them is the registry's work.
    std::int64_t m_nTimeStamp = 0;
    // The registry whose lock is checked during generation; while it is null the check is passed
    // over.
    EventMonitorManager* m_pRegistry = nullptr;
    int m_nCalls = 0;
    // The default matches no server name used in these tests, so generation succeeds until a test
    // names a server here.
    VLStringWCHAR m_sFailFor = u"-";
    VLStringWCHAR m_sSuffix;
    std::function<void(const VLStringWCHAR&)> m_fnOnGenerate;
};

// Authorizing impersonates the proxy account: the test DC's administrator,
// logged on once per test binary.
vl::ds::VLDSContext& ProxyContext() {
    // Built on first use and kept until the process ends, which is what lets one logon serve every
    // test that follows.
    static vl::ds::VLDSContext xContext;
    return xContext;
}

class TestGlobals : public vl::qv::engine::QVGlobalState {
public:
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    // Hands the caller the shared logon by assignment and answers true every time, so it relies on
    // SetUp having logged on before the first heartbeat.
    bool GetProxyDSContext(vl::ds::VLDSContext& xContext) override {
        xContext = ProxyContext();
        return true;
    }
    vl::qv::engine::EventMonitorControlSource* GetEventMonitorControlSource() override { return &m_xSource; }
    vl::qv::engine::QVConfig m_xConfig;
    FakeControlSource m_xSource;
};

// Builds a valid heartbeat of the current version. sServer is the machine the monitor runs on,
// sTarget the server it watches, and sHost decides whether it counts as local. Keep every field
// valid: the invalid-heartbeat test breaks one at a time and would otherwise pass for the wrong
// reason.
VLHeartBeatRequest HeartBeat(const VLStringWCHAR& sGUID, const VLStringWCHAR& sHost,
                             const VLStringWCHAR& sTarget, const VLStringWCHAR& sServer = u"dc1") {
    VLHeartBeatRequest x;
    x.SetVersion(vl::HeartBeatVersionCurrent);
    x.SetComponent(vl::ComponentTypeEventMonitor);
    x.SetServerPlatform(2);
    x.SetServer(sServer);
    x.SetServerVersion(u"5.0");
    x.SetServerOSVersion(u"Debian 12");
    x.SetHostAddr(sHost);
    x.SetTargetServer(sTarget);
    x.SetGUID(sGUID);
    return x;
}

// The fake inserts a single attribute, so the first one is the server the control was made for. A
// control that was never generated has no attribute and gives an empty string.
std::string ControlServer(const EventComponentControl& x) {
    const auto& names = x.GetFilter().GetAttributeSet();
    return names.empty() ? std::string() : vl::WStringToUTF8(*names.begin());
}

class EventMonitorRegistry : public qvtest::TestDcTest {
protected:
    void SetUp() override {
        qvtest::TestDcTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so this one
        // has to stop by itself before it uses the DC's data.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!ProxyContext().HasSecurityContext()) {
            ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, Dc().join_file.c_str(), 1);
            // The join data is reloaded after the environment names the test DC's join file and
            // before the logon, which is made with that DC's administrator account.
            ASSERT_EQ(vl::platform::ReloadDomainJoin(), 0);
            ASSERT_EQ(
                ProxyContext().Logon(vl::UTF8ToWString(Dc().admin_upn),
                                     vl::UTF8ToWString(Dc().admin_password), vl::ds::ds_logon_type_batch),
                0);
        }
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qv_evmon_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_file = m_dir / "eventmonitors.dat";
        // The path has to be set before the first heartbeat, since authorizing a monitor writes
        // the file at once.
        ASSERT_EQ(m_xRegistry.SetFilePath(vl::UTF8ToWString(m_file.string())), 0);
        m_xGlobals.m_xSource.m_pRegistry = &m_xRegistry;
    }
    void TearDown() override {
        // The folder name is still empty when SetUp stopped early, and there is nothing to remove
        // then.
        if (!m_dir.empty()) fs::remove_all(m_dir);
    }

    // The request is taken by value, so callers can pass a temporary and send the same object
    // again unchanged. Tests that do not care about the control get a local one that is thrown
    // away.
    vl::VLResult Beat(VLHeartBeatRequest x, EventComponentControl* pControl = nullptr) {
        EventComponentControl xControl;
        return m_xRegistry.UpdateFromComponentStatus(x, pControl != nullptr ? *pControl : xControl);
    }
    // Identifies the file rather than its content: a save that replaces the file changes the inode
    // even if the text is the same. 0 means there is no file.
    ino_t FileInode() {
        struct stat st {};
        return ::stat(m_file.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::string FileText() {
        std::ifstream in(m_file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path m_dir, m_file;
    // Must stay declared before m_xRegistry, which is given its address: members are built in this
    // order and destroyed in reverse, so the globals outlive the registry.
    TestGlobals m_xGlobals;
    EventMonitorManager m_xRegistry{&m_xGlobals};
};

// Passes dc1 between two monitors: {A} takes it, {C} is refused until {A} is de-authorized, and
// then {A} is refused in turn. The steps build on one another, and the counts at the end hold only
// for this order.
TEST_F(EventMonitorRegistry, LocalMonitorIsAuthorizedOnSightAndOneMonitorPerServer) {
    EventComponentControl xControl;
    ASSERT_EQ(Beat(HeartBeat(u"{A}", u"127.0.0.1", u"dc1"), &xControl), 0);
    EXPECT_EQ(ControlServer(xControl), "dc1");
    EXPECT_TRUE(m_xRegistry.IsAuthorized(u"{A}"));
    struct stat st {};
    ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777u, 0600u);
    EXPECT_NE(FileText().find("<Authorized>1</Authorized>"), std::string::npos);

    // A remote monitor answers 6 and its control is left alone.
    EventComponentControl xRemote;
    // A marker: a generated control would carry the fake's stamp of 0, so finding 7 afterwards
    // shows that none was written over it.
    xRemote.SetFilterTimeStamp(7);
    EXPECT_EQ(Beat(HeartBeat(u"{B}", u"10.0.0.5", u"dc2"), &xRemote),
              vl::qv::engine::VLR_MONITOR_NOT_AUTHORIZED);
    EXPECT_EQ(xRemote.GetFilterTimeStamp(), 7);
    EXPECT_FALSE(m_xRegistry.IsAuthorized(u"{B}"));

    // A second local monitor of dc1 is refused, at every heartbeat; the log
    // says once which server and which monitor holds it.
    m_xRegistry.GetLogHandle().SetOwnLevel(vl::VL_LOG_LEVEL_WARNING);
    // Both refusals fall into one capture, so a message repeated at the second heartbeat would be
    // seen.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Beat(HeartBeat(u"{C}", u"127.0.0.1", u"dc1", u"second")), vl::VLR_INVALID_COMPONENT_OP);
    EXPECT_EQ(Beat(HeartBeat(u"{C}", u"127.0.0.1", u"dc1", u"second")), vl::VLR_INVALID_COMPONENT_OP);
    const std::string sLog = testing::internal::GetCapturedStderr();
    const std::string sSaid =
        "The event monitor {C} (second at 127.0.0.1) is refused: the server dc1 it watches is already "
        "watched by "
        "the authorized event monitor {A} (dc1 at 127.0.0.1).";
    EXPECT_NE(sLog.find(sSaid), std::string::npos) << sLog;
    // The first and last positions are equal only if the text occurs once; the check before has
    // ruled out that both are npos.
    EXPECT_EQ(sLog.find(sSaid), sLog.rfind(sSaid)) << "said more than once: " << sLog;
    EXPECT_TRUE(m_xRegistry.IsAuthorized(u"{A}"));

    // Once {A} lets go of dc1 (twice: the second changes nothing), {C} gets it.
    EXPECT_EQ(m_xRegistry.SetAuthorized(u"{A}", false), 0);
    EXPECT_EQ(m_xRegistry.SetAuthorized(u"{A}", false), 0);
    EXPECT_EQ(Beat(HeartBeat(u"{C}", u"127.0.0.1", u"dc1")), 0);
    // {C} holds dc1 by now, so an explicit authorization meets the same one-monitor rule as a
    // heartbeat.
    EXPECT_EQ(m_xRegistry.SetAuthorized(u"{A}", true), vl::VLR_INVALID_COMPONENT_OP);
    // Taking authorization from an unknown GUID succeeds because nothing has to change, but
    // granting it needs a record.
    EXPECT_EQ(m_xRegistry.SetAuthorized(u"{nobody}", false), 0);
    EXPECT_EQ(m_xRegistry.SetAuthorized(u"{nobody}", true), vl::VLR_INVALID_PARAMETER);

    // Starting at 9 makes a count that was never written stand out.
    std::uint32_t nAuthorized = 9, nTotal = 9;
    EXPECT_EQ(m_xRegistry.CountEventMonitors(nAuthorized, nTotal), 0);
    // Only {C} counts as authorized: {A} let go of dc1 and {B} is remote. The total of 3 also
    // shows that {nobody} was not registered.
    EXPECT_EQ(nAuthorized, 1u);
    EXPECT_EQ(nTotal, 3u);

    // Keys are exact: letter case matters.
    EXPECT_EQ(m_xRegistry.SetLastEvent(u"{C}", 1234), 0);
    EXPECT_EQ(m_xRegistry.IncrementEventCount(u"{C}"), 0);
    EXPECT_EQ(m_xRegistry.IncrementEventCount(u"{C}"), 0);
    EXPECT_FALSE(m_xRegistry.IsAuthorized(u"{c}"));
    EXPECT_EQ(m_xRegistry.SetLastEvent(u"{c}", 1), vl::VLR_INVALID_PARAMETER);
    EXPECT_EQ(m_xRegistry.IncrementEventCount(u"{c}"), vl::VLR_INVALID_PARAMETER);
    vl::qv::engine::EventMonitorMap xMonitors;
    ASSERT_EQ(m_xRegistry.GetEventMonitors(xMonitors), 0);
    EXPECT_EQ(xMonitors.at(u"{C}").m_nLastEvent, 1234);
    EXPECT_EQ(xMonitors.at(u"{C}").m_nEventCount, 2u);
}

// One address registers a bounded number of monitors: a new GUID from there
// takes the place of its unauthorized monitor heard from longest ago, with a
// Warning naming the address; the registry does not grow, other addresses go
// on as before.
TEST_F(EventMonitorRegistry, RegistrationsPerAddressAreBounded) {
    const auto guid = [](std::size_t n) { return vl::UTF8ToWString("{R" + std::to_string(n) + "}"); };
    const std::size_t nLimit = EventMonitorManager::kMonitorsPerAddress;
    // Fills the address exactly to its limit. The monitors are remote and stay unauthorized, so
    // each of them may be replaced later.
    for (std::size_t n = 0; n < nLimit; ++n)
        ASSERT_EQ(Beat(HeartBeat(guid(n), u"10.0.0.7", u"dc" + guid(n))),
                  vl::qv::engine::VLR_MONITOR_NOT_AUTHORIZED);
    m_xRegistry.GetLogHandle().SetOwnLevel(vl::VL_LOG_LEVEL_WARNING);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Beat(HeartBeat(guid(nLimit), u"10.0.0.7", u"dcx")), vl::qv::engine::VLR_MONITOR_NOT_AUTHORIZED);
    EXPECT_EQ(Beat(HeartBeat(guid(nLimit + 1), u"10.0.0.7", u"dcy")),
              vl::qv::engine::VLR_MONITOR_NOT_AUTHORIZED);
    const std::string sLog = testing::internal::GetCapturedStderr();
    std::uint32_t nAuthorized = 0, nTotal = 0;
    EXPECT_EQ(m_xRegistry.CountEventMonitors(nAuthorized, nTotal), 0);
    // Two monitors beyond the limit came in and the total did not move, so each of them displaced
    // one record.
    EXPECT_EQ(nTotal, nLimit);
    vl::qv::engine::EventMonitorMap xMonitors;
    ASSERT_EQ(m_xRegistry.GetEventMonitors(xMonitors), 0);
    // Both newcomers must be present: the second has to displace an older monitor, not the one
    // that arrived just before it.
    EXPECT_EQ(xMonitors.count(guid(nLimit)), 1u);
    EXPECT_EQ(xMonitors.count(guid(nLimit + 1)), 1u);
    EXPECT_NE(sLog.find("The address 10.0.0.7 has registered " + std::to_string(nLimit) + " event monitors"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(Beat(HeartBeat(u"{other}", u"10.0.0.8", u"dcz")), vl::qv::engine::VLR_MONITOR_NOT_AUTHORIZED);
    EXPECT_EQ(m_xRegistry.CountEventMonitors(nAuthorized, nTotal), 0);
    EXPECT_EQ(nTotal, nLimit + 1);
}

// The source's own error code reaches the monitor, and the failure is not held against it: the
// same heartbeat succeeds as soon as a control can be generated.
TEST_F(EventMonitorRegistry, FailedGenerationLeavesTheMonitorUnauthorized) {
    m_xGlobals.m_xSource.m_sFailFor = u"dc1";
    EXPECT_EQ(Beat(HeartBeat(u"{A}", u"127.0.0.1", u"dc1")), vl::VLR_DS_UNKNOWN_ERROR);
    EXPECT_FALSE(m_xRegistry.IsAuthorized(u"{A}"));
    m_xGlobals.m_xSource.m_sFailFor = u"-";
    EXPECT_EQ(Beat(HeartBeat(u"{A}", u"127.0.0.1", u"dc1")), 0);  // dc1 was not taken by the failure
}

TEST_F(EventMonitorRegistry, InvalidHeartBeatsAnswer45AndChangeNothing) {
    const std::vector<std::pair<const char*, std::function<void(VLHeartBeatRequest&)>>> cases = {
        {"version 0", [](auto& x) { x.SetVersion(0); }},
        {"version 4", [](auto& x) { x.SetVersion(4); }},
        {"operation 2", [](auto& x) { x.SetOperation(2); }},
        {"component 0", [](auto& x) { x.SetComponent(0); }},
        {"component 8", [](auto& x) { x.SetComponent(8); }},
        {"platform 0", [](auto& x) { x.SetServerPlatform(0); }},
        {"platform 6", [](auto& x) { x.SetServerPlatform(6); }},
        {"no server", [](auto& x) { x.SetServer(u""); }},
        {"no server version", [](auto& x) { x.SetServerVersion(u""); }},
        {"engine without ports", [](auto& x) { x.SetComponent(vl::ComponentTypeEngine); }},
    };
    for (const auto& [name, mutate] : cases) {
        // Each case starts from a fresh valid request, so one broken field cannot hide behind the
        // one before it.
        VLHeartBeatRequest x = HeartBeat(u"{A}", u"127.0.0.1", u"dc1");
        mutate(x);
        EXPECT_EQ(Beat(x), vl::VLR_INVALID_DATA) << name;
    }
    std::uint32_t nAuthorized = 0, nTotal = 0;
    EXPECT_EQ(m_xRegistry.CountEventMonitors(nAuthorized, nTotal), 0);
    // Neither a record nor a file exists afterwards, so validation comes before registering and
    // saving.
    EXPECT_EQ(nTotal, 0u);
    EXPECT_FALSE(fs::exists(m_file));
}

// A heartbeat counts as legacy by its version or by an empty GUID. Its record is keyed by the
// upper-cased server name in braces, so Srv1 becomes {SRV1} even though that request carries the
// GUID {A}.
TEST_F(EventMonitorRegistry, LegacyMonitorsLiveInMemoryAndGiveWayToTheirGUID) {
    VLHeartBeatRequest xOld = HeartBeat(u"{A}", u"127.0.0.1", u"dc1", u"Srv1");
    xOld.SetVersion(vl::HeartBeatVersionLegacy);
    EXPECT_EQ(Beat(xOld), vl::VLR_INVALID_PARAMETER);  // a legacy monitor cannot be authorized
    EXPECT_EQ(Beat(HeartBeat(u"", u"10.0.0.5", u"dc1", u"Srv2")), vl::qv::engine::VLR_MONITOR_NOT_AUTHORIZED);
    vl::qv::engine::EventMonitorMap xMonitors;
    ASSERT_EQ(m_xRegistry.GetEventMonitors(xMonitors), 0);
    ASSERT_EQ(xMonitors.size(), 2u);
    EXPECT_TRUE(xMonitors.at(u"{SRV1}").m_bLegacy);
    EXPECT_TRUE(xMonitors.at(u"{SRV2}").m_bLegacy);
    ASSERT_EQ(m_xRegistry.SaveToFile(), 0);
    // The server names were sent as Srv1 and Srv2, so upper-case SRV could only come from the
    // legacy keys.
    EXPECT_EQ(FileText().find("SRV"), std::string::npos);

    EXPECT_EQ(Beat(HeartBeat(u"{A}", u"127.0.0.1", u"dc1", u"Srv1")), 0);
    // The map still holds the earlier snapshot, so the next check also relies on GetEventMonitors
    // replacing the old content.
    ASSERT_EQ(m_xRegistry.GetEventMonitors(xMonitors), 0);
    EXPECT_FALSE(xMonitors.contains(u"{SRV1}"));
    EXPECT_TRUE(xMonitors.at(u"{A}").m_bAuthorized);
}

TEST_F(EventMonitorRegistry, OnlyPersistedChangesRewriteTheFile) {
    ASSERT_EQ(Beat(HeartBeat(u"{A}", u"127.0.0.1", u"dc1")), 0);
    const ino_t nFirst = FileInode();
    // Without this, a missing file would give 0 both times and look like an unchanged one.
    ASSERT_NE(nFirst, 0u);
    VLHeartBeatRequest x = HeartBeat(u"{A}", u"127.0.0.1", u"dc1");
    // The logger text is part of the status but not of what is saved, so this heartbeat must leave
    // the file alone.
    x.GetComponentStatus().SetLogger(u"<Logger/>");
    EXPECT_EQ(Beat(x), 0);
    EXPECT_EQ(FileInode(), nFirst);  // the file is replaced on every save

    // A new target is saved, but the control and the index wait.
    const int nCalls = m_xGlobals.m_xSource.m_nCalls;
    EventComponentControl xControl;
    EXPECT_EQ(Beat(HeartBeat(u"{A}", u"127.0.0.1", u"dc9"), &xControl), 0);
    EXPECT_NE(FileInode(), nFirst);
    EXPECT_EQ(ControlServer(xControl), "dc1");
    EXPECT_EQ(m_xGlobals.m_xSource.m_nCalls, nCalls);
    // {A} reported dc9, yet the index still lists it as the monitor of dc1, so {B} is turned away.
    EXPECT_EQ(Beat(HeartBeat(u"{B}", u"127.0.0.1", u"dc1")), vl::VLR_INVALID_COMPONENT_OP);
}

TEST_F(EventMonitorRegistry, RegenerationStopsAtTheFirstFailure) {
    ASSERT_EQ(Beat(HeartBeat(u"{A}", u"127.0.0.1", u"dc1")), 0);
    ASSERT_EQ(Beat(HeartBeat(u"{B}", u"127.0.0.1", u"dc2")), 0);
    ASSERT_EQ(Beat(HeartBeat(u"{C}", u"10.0.0.5", u"dc3")), vl::qv::engine::VLR_MONITOR_NOT_AUTHORIZED);
    FakeControlSource& xSource = m_xGlobals.m_xSource;
    vl::ds::VLDSContext xContext;
    xSource.m_sSuffix = u"-new";
    xSource.m_sFailFor = u"dc2";
    // The walk reaches {A} first and fails at {B}. {A} keeps its new control, {B} its old one, and
    // the caller gets the error.
    EXPECT_EQ(m_xRegistry.RegenerateComponentControls(xContext, xSource), vl::VLR_DS_UNKNOWN_ERROR);
    vl::qv::engine::EventMonitorMap xMonitors;
    ASSERT_EQ(m_xRegistry.GetEventMonitors(xMonitors), 0);
    EXPECT_EQ(ControlServer(xMonitors.at(u"{A}").m_xComponentControl), "dc1-new");
    EXPECT_EQ(ControlServer(xMonitors.at(u"{B}").m_xComponentControl), "dc2");

    // A monitor de-authorized while the walk generates keeps what it has.
    xSource.m_sFailFor = u"-";
    // Runs while the control for {A} is being generated, after the walk has begun but before it
    // reaches {B}.
    xSource.m_fnOnGenerate = [&](const VLStringWCHAR& s) {
        if (s == u"dc1") {
            EXPECT_EQ(m_xRegistry.SetAuthorized(u"{B}", false), 0);
        }
    };
    xSource.m_sSuffix = u"-2";
    // Losing {B} on the way is no failure; its control stays "dc2" and does not become "dc2-2".
    EXPECT_EQ(m_xRegistry.RegenerateComponentControls(xContext, xSource), 0);
    ASSERT_EQ(m_xRegistry.GetEventMonitors(xMonitors), 0);
    EXPECT_EQ(ControlServer(xMonitors.at(u"{A}").m_xComponentControl), "dc1-2");
    EXPECT_EQ(ControlServer(xMonitors.at(u"{B}").m_xComponentControl), "dc2");
    // {C} was never authorized, so no control was generated for it and the name is empty.
    EXPECT_EQ(ControlServer(xMonitors.at(u"{C}").m_xComponentControl), "");
}

// Regenerations within one second (a policy saved, then associated with its
// group) still hand the monitor a later stamp each time: the monitor takes a
// control only when the stamp moved.
TEST_F(EventMonitorRegistry, EachRegenerationStampsTheControlLaterThanTheOneBefore) {
    FakeControlSource& xSource = m_xGlobals.m_xSource;
    xSource.m_nTimeStamp = 1000;
    ASSERT_EQ(Beat(HeartBeat(u"{A}", u"127.0.0.1", u"dc1")), 0);
    vl::ds::VLDSContext xContext;
    // Reads stamp and server through a heartbeat, the way a monitor receives them. Asking does not
    // itself raise the stamp.
    const auto Stamp = [&] {
        EventComponentControl xControl;
        EXPECT_EQ(Beat(HeartBeat(u"{A}", u"127.0.0.1", u"dc1"), &xControl), 0);
        return std::make_pair(xControl.GetFilterTimeStamp(), ControlServer(xControl));
    };
    EXPECT_EQ(Stamp(), std::make_pair(std::int64_t{1000}, std::string("dc1")));
    xSource.m_sSuffix = u"-saved";
    ASSERT_EQ(m_xRegistry.RegenerateComponentControls(xContext, xSource), 0);
    // The source still says 1000, which is not later than the stamp in use, so the registry hands
    // out 1000 + 1; the next regeneration gives 1002 by the same rule.
    EXPECT_EQ(Stamp(), std::make_pair(std::int64_t{1001}, std::string("dc1-saved")));
    xSource.m_sSuffix = u"-associated";
    ASSERT_EQ(m_xRegistry.RegenerateComponentControls(xContext, xSource), 0);
    EXPECT_EQ(Stamp(), std::make_pair(std::int64_t{1002}, std::string("dc1-associated")));
    // A clock that moved on is taken as it is.
    xSource.m_nTimeStamp = 5000;
    ASSERT_EQ(m_xRegistry.RegenerateComponentControls(xContext, xSource), 0);
    // 5000 is already later than 1002 and is passed on without an addition.
    EXPECT_EQ(Stamp().first, 5000);
}

TEST_F(EventMonitorRegistry, FileRoundTripSkipsLegacyAndTheLaterDuplicateWins) {
    ASSERT_EQ(Beat(HeartBeat(u"{A}", u"127.0.0.1", u"dc1")), 0);
    ASSERT_EQ(m_xRegistry.SetLastEvent(u"{A}", 1700000000), 0);
    ASSERT_EQ(Beat(HeartBeat(u"{B}", u"10.0.0.5", u"dc2")), vl::qv::engine::VLR_MONITOR_NOT_AUTHORIZED);
    // Saved explicitly, so the test does not depend on which of the calls above write the file
    // themselves.
    ASSERT_EQ(m_xRegistry.SaveToFile(), 0);

    // A second registry whose only link to the first one's records is the file.
    EventMonitorManager xLoaded(&m_xGlobals);
    ASSERT_EQ(xLoaded.SetFilePath(vl::UTF8ToWString(m_file.string())), 0);
    ASSERT_EQ(xLoaded.LoadFromFile(), 0);
    vl::qv::engine::EventMonitorMap xMonitors;
    ASSERT_EQ(xLoaded.GetEventMonitors(xMonitors), 0);
    ASSERT_EQ(xMonitors.size(), 2u);
    const auto& a = xMonitors.at(u"{A}");
    EXPECT_TRUE(a.m_bAuthorized);
    EXPECT_EQ(a.m_nLastEvent, 1700000000);
    EXPECT_EQ(a.GetVersion(), u"5.0");
    EXPECT_EQ(a.m_sMonitoredServer, u"dc1");
    EXPECT_EQ(ControlServer(a.m_xComponentControl), "dc1");
    EXPECT_EQ(xMonitors.at(u"{B}").m_sHostName, u"10.0.0.5");
    // The authorized record is in the index again.
    EXPECT_EQ(xLoaded.UpdateFromComponentStatus(
                  *std::make_unique<VLHeartBeatRequest>(HeartBeat(u"{D}", u"127.0.0.1", u"dc1")),
                  *std::make_unique<EventComponentControl>()),
              vl::VLR_INVALID_COMPONENT_OP);

    // Hand-written file: a legacy record is ignored; of two {A} records the
    // later (unauthorized) one wins, so dc1 is free again.
    {
        // The inner block closes the stream, which flushes the text to disk before the file is
        // loaded.
        std::ofstream out(m_file, std::ios::trunc);
        out << "<EventMonitorManager><EventMonitors>"
               "<EventMonitor><GUID>{A}</GUID><MonitoredServer>dc1</MonitoredServer>"
               "<Authorized>1</Authorized></EventMonitor>"
               "<EventMonitor><GUID>{L}</GUID><Legacy>1</Legacy></EventMonitor>"
               "<EventMonitor><GUID>{A}</GUID><MonitoredServer>dc1</MonitoredServer>"
               "<Authorized>0</Authorized></EventMonitor>"
               "</EventMonitors></EventMonitorManager>";
    }
    ASSERT_EQ(xLoaded.LoadFromFile(), 0);
    ASSERT_EQ(xLoaded.GetEventMonitors(xMonitors), 0);
    // Only {A} is left: {L} was skipped, and {B} from the previous load is gone, so loading
    // replaces the records and does not merge them.
    ASSERT_EQ(xMonitors.size(), 1u);
    EXPECT_FALSE(xMonitors.at(u"{A}").m_bAuthorized);
    // The hand-written record has no version, and a missing one reads as "Unknown".
    EXPECT_EQ(xMonitors.at(u"{A}").GetVersion(), u"Unknown");
    // Succeeds only if dc1 is free, so neither the first {A} record nor the earlier load may have
    // left an entry in the index.
    EXPECT_EQ(xLoaded.SetAuthorized(u"{A}", true), 0);

    fs::remove(m_file);
    EXPECT_EQ(xLoaded.LoadFromFile(), vl::VLR_FILE_NOT_FOUND);
}

}  // namespace
