// qv_engine_setup: makes a run root ready for the engine against the test
// domain controller, as the setup wizard would: the engine's folders below the
// run root (QV_ROOT), both databases, the administrators and proxy rights
// groups, the proxy user with a salt-derived password, salt.dat and a complete
// qvengine.cfg. The Security element of a qvengine.cfg already there (keys
// written by qvkeys) is kept and used.
//
//   qv_engine_setup <run root> <facts.env of tools/testdc>
//       [--admins=NAME] [--rights=NAME] [--proxy=NAME]
//       [--address=ADDRESS] [--http-port=N] [--https-port=N]
//       [--admin-member=yes]
//
// The names are sAMAccountNames in the test domain; groups and user that
// exist already are taken over (the wizard's "already exists" answers). An
// empty run root means the real system folders. With --admin-member=yes the
// domain administrator joins the administrators group, so it can log on to
// the web interface.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/core/vl_xml_persistence.h"
#include "common/ds/adsi/vl_adsi.h"
#include "common/platform/vl_domain_join.h"
#include "common/platform/vl_known_folders.h"
#include "common/runtime/vl_log_handle.h"
#include "engine/core/qv_known_folders.h"
#include "tests/support/engine_setup.h"
#include "tests/support/testdc.h"

namespace {

int Fail(const std::string& sWhat) {
    std::fprintf(stderr, "qv_engine_setup: %s\n", sWhat.c_str());
    return 1;
}

std::string Folder(vl::qv::engine::KnownEngineFolder eKind) {
    vl::VLStringWCHAR s;
    return vl::VLSucceeded(vl::qv::engine::GetCommonEngineFolder(eKind, s)) ? vl::WStringToUTF8(s)
                                                                            : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: qv_engine_setup <run root> <facts file> [--admins=NAME] [--rights=NAME] "
            "[--proxy=NAME] [--address=ADDRESS] [--http-port=N] [--https-port=N] [--admin-member=yes]\n");
        return 2;
    }
    std::map<std::string, std::string> xOptions{
        {"admins", "qvadmins"}, {"rights", "qvproxyrights"}, {"proxy", "qvproxy"},  {"address", "127.0.0.1"},
        {"http-port", "8080"},  {"https-port", "8443"},      {"admin-member", "no"}};
    for (int i = 3; i < argc; ++i) {
        const std::string sArg = argv[i];
        const auto nEq = sArg.find('=');
        if (sArg.rfind("--", 0) != 0 || nEq == std::string::npos || !xOptions.count(sArg.substr(2, nEq - 2)))
            return Fail("unknown argument " + sArg);
        xOptions[sArg.substr(2, nEq - 2)] = sArg.substr(nEq + 1);
    }
    const std::string sRoot = argv[1];
    std::map<std::string, std::string> xFacts;
    std::string sError;
    if (!qvtest::ReadKeyValueFile(argv[2], xFacts, sError)) return Fail(sError);

    if (sRoot.empty())
        ::unsetenv(vl::os_windows::kKnownFolderRootVariable);
    else
        ::setenv(vl::os_windows::kKnownFolderRootVariable, sRoot.c_str(), 1);
    ::setenv(vl::platform::DOMAIN_JOIN_FILE_ENV, xFacts["JOIN_FILE"].c_str(), 1);
    if (vl::VLFailed(vl::platform::ReloadDomainJoin())) return Fail("cannot read the domain join file");

    const qvtest::EngineFolders xFolders{
        Folder(vl::qv::engine::KnownEngineFolder::Config), Folder(vl::qv::engine::KnownEngineFolder::Data),
        Folder(vl::qv::engine::KnownEngineFolder::Data), Folder(vl::qv::engine::KnownEngineFolder::Log)};
    for (const auto& [sFolder, pszKind] :
         {std::pair{xFolders.sConfig, "configuration"}, {xFolders.sData, "data"}, {xFolders.sLog, "log"}}) {
        if (sFolder.empty())
            return Fail(std::string("cannot create the engine's ") + pszKind + " folder: the run root '" +
                        sRoot + "' gives no path for it");
    }
    auto* pGlobals = new vl::qv::engine::QVGlobals();
    pGlobals->AddRef(vl::VL_REFCOUNT_TYPE_1);
    vl::qv::engine::SetGlobalState(pGlobals);
    struct Release {
        vl::qv::engine::QVGlobals* p;
        ~Release() {
            vl::qv::engine::SetGlobalState(nullptr);
            p->Release(vl::VL_REFCOUNT_TYPE_1);
        }
    } xRelease{pGlobals};
    if (const std::string s =
            qvtest::PrepareEngineFolders(xFolders, QV_SOURCE_DIR "/engine/core/sql", *pGlobals);
        !s.empty())
        return Fail(s);

    vl::qv::engine::QVConfig& xConfig = pGlobals->GetConfig();
    // Keys already written into qvengine.cfg (tools/run's qvkeys) are the
    // installation's: the proxy password derives with them, and they stay.
    if (const vl::VLStringWCHAR sExisting = pGlobals->GetConfigFileSpec();
        std::filesystem::exists(vl::WStringToUTF8(sExisting))) {
        if (const vl::VLResult r =
                vl::LoadSecuritySettings(vl::WStringToUTF8(sExisting), xConfig.m_xSecurity);
            r != 0)
            return Fail("cannot read " + vl::WStringToUTF8(sExisting) + " (" + std::to_string(r) + ")");
        vl::VLLogHandle xLog;
        if (const vl::VLResult r = xConfig.ApplySecuritySettings(xLog); r != 0)
            return Fail("the Security values of " + vl::WStringToUTF8(sExisting) + " are refused (" +
                        std::to_string(r) + ")");
    }
    xConfig.m_sHostAddress = vl::UTF8ToWString(xOptions["address"]);
    xConfig.m_nHTTPPort = std::atoi(xOptions["http-port"].c_str());
    xConfig.m_nHTTPSPort = std::atoi(xOptions["https-port"].c_str());

    // The engine changes its own password at every start: the test domain
    // must allow that at once.
    vl::adsi::Settings xSettings;
    vl::adsi::ResetSettings();
    if (vl::adsi::GetSettings(xSettings) != 0) return Fail("no directory settings");
    const int nAge = vl::adsi::ConnectionPool::Instance().Run(
        vl::adsi::Endpoint{xFacts["DC_HOST"], std::atoi(xFacts["LDAPS_PORT"].c_str()), false}, xSettings,
        vl::adsi::Credential(xFacts["ADMIN_UPN"], xFacts["ADMIN_PASSWORD"]), [&](vl::adsi::Connection& c) {
            return c.Modify(xFacts["BASE_DN"], {{vl::adsi::ModOp::Replace, "minPwdAge", {"0"}}});
        });
    if (nAge != 0) return Fail("cannot set the domain's minimum password age (" + std::to_string(nAge) + ")");

    vl::ds::VLDSContext xAdmin;
    if (vl::VLFailed(xAdmin.Logon(vl::UTF8ToWString(xFacts["NETBIOS_DOMAIN"] + "\\" + xFacts["ADMIN_NAME"]),
                                  vl::UTF8ToWString(xFacts["ADMIN_PASSWORD"]),
                                  vl::ds::ds_logon_type_network)) ||
        vl::VLFailed(xAdmin.Impersonate()))
        return Fail("the domain administrator cannot log on");
    const qvtest::EngineSetupNames xNames{xFacts["NETBIOS_DOMAIN"], xOptions["admins"], xOptions["rights"],
                                          xOptions["proxy"]};
    const std::string sFailed = qvtest::RunWizardProxyStep(xAdmin, xNames, *pGlobals);
    xAdmin.RevertToSelf();
    if (!sFailed.empty()) return Fail(sFailed);
    if (const vl::VLResult r = pGlobals->LogonProxyAccount(); r != 0)
        return Fail("the proxy account cannot log on (" + std::to_string(r) + ")");
    if (xOptions["admin-member"] == "yes") {
        const std::string sAdminsDN = "CN=" + xOptions["admins"] + ",CN=Users," + xFacts["BASE_DN"];
        const int r = vl::adsi::ConnectionPool::Instance().Run(
            vl::adsi::Endpoint{xFacts["DC_HOST"], std::atoi(xFacts["LDAPS_PORT"].c_str()), false}, xSettings,
            vl::adsi::Credential(xFacts["ADMIN_UPN"], xFacts["ADMIN_PASSWORD"]),
            [&](vl::adsi::Connection& c) {
                return c.Modify(sAdminsDN, {{vl::adsi::ModOp::Add, "member", {xFacts["ADMIN_DN"]}}});
            });
        // Already a member: 20, or 68 as AD answers for a linked value.
        if (r != 0 && r != 20 && r != 68)
            return Fail("cannot add the administrator to " + sAdminsDN + " (" + std::to_string(r) + ")");
    }
    if (!xConfig.IsComplete()) return Fail("the configuration is incomplete");
    const vl::VLStringWCHAR sConfigFile = pGlobals->GetConfigFileSpec();
    if (const vl::VLResult r = vl::SaveXMLObjectToFile(sConfigFile, xConfig); r != 0)
        return Fail("cannot write " + vl::WStringToUTF8(sConfigFile) + " (" + std::to_string(r) + ")");

    std::printf("DATA_FOLDER=%s\nLOG_FOLDER=%s\n", xFolders.sData.c_str(), xFolders.sLog.c_str());
    std::printf("CONFIG_FILE=%s\nSALT_FILE=%s\nPROXY_ACCOUNT=%s\nRIGHTS_GROUP=%s\nADMINS_GROUP=%s\n",
                vl::WStringToUTF8(sConfigFile).c_str(),
                vl::WStringToUTF8(pGlobals->GetSaltFileSpec()).c_str(),
                vl::WStringToUTF8(pGlobals->GetProxyAccountName()).c_str(),
                vl::WStringToUTF8(pGlobals->GetProxyRightsGroup()).c_str(),
                vl::WStringToUTF8(xConfig.GetAdminsGroup()).c_str());
    return 0;
}
