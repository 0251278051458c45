// The deployment's own keys end to end: tools/qvkeys writes fresh values into
// an engine and a monitor configuration, both load them, and a heartbeat
// signed after applying the engine file's values is accepted by an HTTPx
// server holding the monitor file's values and refused by one holding other
// values. The key texts never reach a log: the test's own product log is
// checked here, and the texts are left in the build tree so that tools/test
// can grep every test log after the whole run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/core/vl_xml_persistence.h"
#include "common/ext/vl_heartbeat_client.h"
#include "common/net/vl_salt_state.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"
#include "common/runtime/vl_logger.h"
#include "engine/core/qv_config.h"
#include "eventmonitor/store/ev_config.h"
#include "tests/support/test_engine.h"

namespace {

namespace fs = std::filesystem;
using vl::VLStringWCHAR;

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

// Runs the tool; its exit status, stdout and stderr in out.
int RunKeys(const std::string& args, std::string& out) {
    const std::string command = std::string(QV_BINARY_DIR) + "/tools/qvkeys " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    out.clear();
    char buf[512];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsAlnum(const VLStringWCHAR& s) {
    for (const char16_t c : s) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))) return false;
    }
    return true;
}

class SecurityKeys : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_keys_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        const char* old = std::getenv("QV_ROOT");
        m_bHadRoot = old != nullptr;
        if (m_bHadRoot) m_sOldRoot = old;
        ::setenv("QV_ROOT", (m_dir / "root").c_str(), 1);
    }
    void TearDown() override {
        vl::ResetSignatureSettings();
        vl::ResetSaltDerivationConstants();
        if (m_bHadRoot) {
            ::setenv("QV_ROOT", m_sOldRoot.c_str(), 1);
        } else {
            ::unsetenv("QV_ROOT");
        }
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    VLStringWCHAR Spec(const char* name) const { return vl::UTF8ToWString((m_dir / name).string()); }

    // An engine configuration as the engine saves it (CR LF, an empty
    // Security element) and a monitor configuration written by hand (LF, no
    // Security element).
    void WriteConfigurations() {
        vl::qv::engine::QVConfig xEngine;
        ASSERT_EQ(0, xEngine.LoadFromXML(u"<Config><Version>1</Version><Engine><HostAddress>0.0.0.0"
                                         u"</HostAddress><HTTPSPort>8443</HTTPSPort></Engine></Config>"));
        ASSERT_EQ(0, vl::SaveXMLObjectToFile(Spec("qvengine.cfg"), xEngine));
        WriteText(m_dir / "qvevent.cfg", kMonitorFile);
        ::chmod((m_dir / "qvevent.cfg").c_str(), 0644);
    }

    static constexpr const char* kMonitorFile =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n\t<Event>\n\t\t<DataPath>/srv/qv</DataPath>\n"
        "\t</Event>\n\t<Engine>\n\t\t<HostAddress>127.0.0.1</HostAddress>\n\t\t<Port>8443</Port>\n"
        "\t</Engine>\n</Config>\n";

    fs::path m_dir;
    bool m_bHadRoot = false;
    std::string m_sOldRoot;
};

TEST_F(SecurityKeys, ToolWritesTheSameFreshValuesIntoEveryFile) {
    WriteConfigurations();
    std::string out;
    ASSERT_EQ(0, RunKeys((m_dir / "qvengine.cfg").string() + " " + (m_dir / "qvevent.cfg").string(), out))
        << out;

    vl::qv::engine::QVConfig xEngine;
    ASSERT_EQ(0, vl::LoadXMLObjectFromFile(Spec("qvengine.cfg"), xEngine));
    vl::qv::event_monitor::EventConfig xMonitor;
    ASSERT_EQ(0, vl::LoadXMLObjectFromFile(Spec("qvevent.cfg"), xMonitor));
    EXPECT_EQ(32u, xEngine.m_xSecurity.keyA.size());
    EXPECT_TRUE(IsAlnum(xEngine.m_xSecurity.keyA) && IsAlnum(xEngine.m_xSecurity.pepper));
    EXPECT_EQ(6u, xEngine.m_xSecurity.prefix.size());
    EXPECT_NE(xEngine.m_xSecurity.keyA, xEngine.m_xSecurity.keyB);
    EXPECT_EQ(u"", xEngine.m_xSecurity.identity);
    EXPECT_EQ(xEngine.m_xSecurity.keyA, xMonitor.m_xSecurity.keyA);
    EXPECT_EQ(xEngine.m_xSecurity.keyB, xMonitor.m_xSecurity.keyB);
    EXPECT_EQ(xEngine.m_xSecurity.pepper, xMonitor.m_xSecurity.pepper);
    EXPECT_EQ(xEngine.m_xSecurity.prefix, xMonitor.m_xSecurity.prefix);
    EXPECT_EQ(std::string::npos, out.find(vl::WStringToUTF8(xEngine.m_xSecurity.keyA)));

    // The monitor file keeps everything else byte for byte.
    const std::string sMonitor = ReadText(m_dir / "qvevent.cfg");
    const std::string sBefore = kMonitorFile;
    const std::size_t nHead = sBefore.find("</Config>");
    EXPECT_EQ(sBefore.substr(0, nHead), sMonitor.substr(0, nHead));
    EXPECT_EQ("</Config>\n", sMonitor.substr(sMonitor.size() - 10));
    EXPECT_EQ(std::string::npos, sMonitor.find('\r'));

    // A second run replaces the values in place (one Security element) and
    // keeps an identity the file names; --from copies another file's values.
    const std::string sEngine = ReadText(m_dir / "qvengine.cfg");
    const std::size_t nIdentity = sEngine.find("<Identity/>");
    ASSERT_NE(std::string::npos, nIdentity);
    WriteText(m_dir / "qvengine.cfg",
              sEngine.substr(0, nIdentity) + "<Identity>site-a</Identity>" + sEngine.substr(nIdentity + 11));
    ASSERT_EQ(0, RunKeys((m_dir / "qvengine.cfg").string(), out)) << out;
    vl::qv::engine::QVConfig xAgain;
    ASSERT_EQ(0, vl::LoadXMLObjectFromFile(Spec("qvengine.cfg"), xAgain));
    EXPECT_EQ(u"site-a", xAgain.m_xSecurity.identity);
    EXPECT_NE(xEngine.m_xSecurity.keyA, xAgain.m_xSecurity.keyA);
    const std::string sAgain = ReadText(m_dir / "qvengine.cfg");
    EXPECT_EQ(sAgain.find("<Security>"), sAgain.rfind("<Security>"));
    ASSERT_EQ(
        0,
        RunKeys("--from " + (m_dir / "qvengine.cfg").string() + " " + (m_dir / "qvevent.cfg").string(), out))
        << out;
    vl::qv::event_monitor::EventConfig xCopied;
    ASSERT_EQ(0, vl::LoadXMLObjectFromFile(Spec("qvevent.cfg"), xCopied));
    EXPECT_EQ(xAgain.m_xSecurity.keyB, xCopied.m_xSecurity.keyB);
    EXPECT_EQ(u"site-a", xCopied.m_xSecurity.identity);
}

// A service that runs as its own account still reads its file: the new file
// has the old one's owner and group (another account's only as root), and
// only the owner may read it.
TEST_F(SecurityKeys, ToolKeepsEachFilesOwnerAndGroup) {
    WriteConfigurations();
    const bool bRoot = ::geteuid() == 0;
    const struct {
        const char* name;
        mode_t mode;
        mode_t written;
        uid_t uid;
        gid_t gid;
    } kFiles[] = {
        {"qvengine.cfg", 0640, 0600, bRoot ? 65534u : ::geteuid(), bRoot ? 65534u : ::getegid()},
        {"qvevent.cfg", 0604, 0600, ::geteuid(), ::getegid()},
    };
    std::string args;
    for (const auto& f : kFiles) {
        const std::string path = (m_dir / f.name).string();
        ASSERT_EQ(0, ::chown(path.c_str(), f.uid, f.gid));
        ASSERT_EQ(0, ::chmod(path.c_str(), f.mode));
        args += path + " ";
    }
    std::string out;
    ASSERT_EQ(0, RunKeys(args, out)) << out;
    for (const auto& f : kFiles) {
        SCOPED_TRACE(f.name);
        struct stat st {};
        ASSERT_EQ(0, ::stat((m_dir / f.name).c_str(), &st));
        EXPECT_EQ(f.written, st.st_mode & 07777);
        EXPECT_EQ(f.uid, st.st_uid);
        EXPECT_EQ(f.gid, st.st_gid);
    }
    vl::qv::engine::QVConfig xEngine;
    ASSERT_EQ(0, vl::LoadXMLObjectFromFile(Spec("qvengine.cfg"), xEngine));
    EXPECT_EQ(32u, xEngine.m_xSecurity.keyA.size());
    // Nothing of the replacement is left in the folder.
    std::size_t nFiles = 0;
    for (const auto& e : fs::directory_iterator(m_dir)) nFiles += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(2u, nFiles);
}

TEST_F(SecurityKeys, ToolChangesNothingWhenAnyFileIsUnusable) {
    WriteConfigurations();
    const std::string sBefore = ReadText(m_dir / "qvevent.cfg");
    WriteText(m_dir / "other.xml", "<Other/>\n");
    struct Case {
        const char* name;
        std::string args;
    };
    const Case cases[] = {
        {"missing file", (m_dir / "qvevent.cfg").string() + " " + (m_dir / "missing.cfg").string()},
        {"no Config root", (m_dir / "qvevent.cfg").string() + " " + (m_dir / "other.xml").string()},
        {"--from without a Security element",
         "--from " + (m_dir / "other.xml").string() + " " + (m_dir / "qvevent.cfg").string()},
        {"no file", ""},
        {"an option", "-x " + (m_dir / "qvevent.cfg").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_NE(0, RunKeys(c.args, out));
        EXPECT_EQ(sBefore, ReadText(m_dir / "qvevent.cfg"));
    }
}

TEST_F(SecurityKeys, HeartbeatSignedWithTheFileValuesIsAcceptedOnlyWithTheSameValues) {
    WriteConfigurations();
    std::string out;
    ASSERT_EQ(0, RunKeys((m_dir / "qvengine.cfg").string() + " " + (m_dir / "qvevent.cfg").string(), out))
        << out;
    WriteText(m_dir / "other.cfg", kMonitorFile);
    ASSERT_EQ(0, RunKeys((m_dir / "other.cfg").string(), out)) << out;

    // A product log at its most detailed level, for the whole exchange.
    auto* pLogger = new vl::VLLogger();
    ASSERT_TRUE(pLogger->Configure(u"QVKeysTest", vl::UTF8ToWString(m_dir.string()), u"QVKeysTest", 1, 0, 0));
    ASSERT_TRUE(pLogger->SetLogFileDefaultLevel(8));
    ASSERT_TRUE(pLogger->SetConErrDefaultLevel(0));
    ASSERT_TRUE(pLogger->SetEventlogDefaultLevel(0));
    ASSERT_TRUE(pLogger->Start());
    ASSERT_TRUE(pLogger->MakeCurrent());

    vl::qv::engine::QVConfig xEngine;
    ASSERT_EQ(0, vl::LoadXMLObjectFromFile(Spec("qvengine.cfg"), xEngine));
    vl::VLLogHandle xLog(1, u"Application");
    ASSERT_EQ(0, xEngine.ApplySecuritySettings(xLog));

    // The servers hold the values of a monitor file: the same ones, or a
    // file with values of its own.
    const auto Signer = [&](const char* name) {
        vl::qv::event_monitor::EventConfig x;
        EXPECT_EQ(0, vl::LoadXMLObjectFromFile(Spec(name), x));
        vl::VLXMLMessageSignature s;
        s.Set(vl::GetDefaultSignatureSettings().identity, x.m_xSecurity.keyA, x.m_xSecurity.keyB);
        return s;
    };
    qvtest::TestEngine xSame;
    qvtest::TestEngine xOther;
    ASSERT_TRUE(xSame.Start(false, "", Signer("qvevent.cfg")));
    ASSERT_TRUE(xOther.Start(false, "", Signer("other.cfg")));
    for (qvtest::TestEngine* p : {&xSame, &xOther})
        p->SetHeartbeatReply("<RESULT><STATUS>0</STATUS></RESULT>");

    const auto Beat = [](qvtest::TestEngine& xServer) {
        vl::VLHeartBeat x;
        EXPECT_TRUE(x.m_xClient.SetHost(u"127.0.0.1"));
        x.m_xClient.Client().SetPort(xServer.Port());
        x.m_xClient.Client().SetSecure(false);
        x.m_xClient.Client().SetXMLMessaging(true);
        x.m_xClient.SetPath(u"/QV/HB");
        EXPECT_TRUE(x.SetSignature(vl::VLXMLMessageSignature::Global()));
        return x.DoHeartBeat(vl::VLHeartBeatRequest());
    };
    EXPECT_EQ(0, Beat(xSame));
    EXPECT_EQ(1u, xSame.HeartbeatRequests().size());
    EXPECT_NE(0, Beat(xOther));
    EXPECT_TRUE(xOther.HeartbeatRequests().empty());
    xSame.Shutdown(false);
    xOther.Shutdown(false);
    pLogger->Stop(false);
    pLogger->Release();

    // Leave the key texts for tools/test's grep of every test log, then check
    // this test's own log.
    std::string sKeys;
    for (const VLStringWCHAR* p :
         {&xEngine.m_xSecurity.keyA, &xEngine.m_xSecurity.keyB, &xEngine.m_xSecurity.pepper}) {
        sKeys += vl::WStringToUTF8(*p) + "\n";
    }
    fs::create_directories(fs::path(QV_BINARY_DIR) / "Testing");
    WriteText(fs::path(QV_BINARY_DIR) / "Testing" / "security_keys.txt", sKeys);
    std::string sLogs;
    for (const auto& e : fs::directory_iterator(m_dir)) {
        if (e.path().extension() == ".log" || e.path().filename().string().starts_with("QVKeysTest"))
            sLogs += ReadText(e.path());
    }
    // qvkeys' values leave no secret built in (the Identity is none).
    EXPECT_EQ(std::string::npos, sLogs.find("built-in values are in use"));
    for (const VLStringWCHAR* p : {&xEngine.m_xSecurity.keyA, &xEngine.m_xSecurity.keyB,
                                   &xEngine.m_xSecurity.pepper, &xEngine.m_xSecurity.prefix}) {
        EXPECT_EQ(std::string::npos, sLogs.find(vl::WStringToUTF8(*p)));
    }
}

}  // namespace
