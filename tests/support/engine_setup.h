// The engine's state on the test domain controller, made the way the setup
// wizard makes it: a run root with the engine's folders and both databases, an
// administrators group and a proxy rights group (universal security groups),
// the rights and the domain's built-in Administrators membership for the
// rights group, the proxy user configured and given a salt-derived password,
// and the proxy account logged on. Used by the engine-state test fixture and
// by the qv_engine_setup program.
#pragma once

#include <filesystem>
#include <string>

#include "common/ds/vl_ds_context.h"
#include "common/fs/vl_os_privilege.h"
#include "common/setup/vl_cfgwiz.h"
#include "engine/core/qv_config.h"
#include "engine/core/db/qv_databases.h"
#include "engine/program/qv_globals.h"

namespace qvtest {

struct EngineSetupNames {
    std::string sNetBIOSDomain;
    std::string sAdminsGroup;  // sAMAccountNames
    std::string sRightsGroup;
    std::string sProxyUser;
};

// The rights map the wizard passes for the proxy rights group.
inline vl::CfgWizRightsMap ProxyRightsMap() {
    vl::CfgWizRightsMap xRights;
    for (const char16_t* psz :
         {u"SeBackupPrivilege", u"SeRestorePrivilege", u"SeSecurityPrivilege", u"SeTakeOwnershipPrivilege",
          u"SeChangeNotifyPrivilege", u"SeImpersonatePrivilege", u"SeSyncAgentPrivilege",
          u"SeCreateTokenPrivilege", u"SeBatchLogonRight", u"SeNetworkLogonRight", u"SeTcbPrivilege"})
        xRights[psz] = vl::CFGWIZ_RIGHT_REQUIRED;
    xRights[u"SeCreateSymbolicLinkPrivilege"] = vl::CFGWIZ_RIGHT_REQUIRED_IF_KNOWN;
    return xRights;
}

// The engine's folders: configuration (scripts, qvengine.cfg), data (state),
// databases and logs.
struct EngineFolders {
    std::string sConfig, sData, sDatabase, sLog;
};
inline EngineFolders FoldersBelow(const std::string& sRoot) {
    return {sRoot + "/config", sRoot + "/data", sRoot + "/db", sRoot + "/log"};
}

// Both databases of the configuration opened (created when missing) with the
// schema scripts of sScriptFolder. Returns "" or what failed.
inline std::string OpenEngineDatabases(vl::qv::engine::QVGlobals& xGlobals,
                                       const std::string& sScriptFolder) {
    vl::qv::engine::QVConfig& xConfig = xGlobals.GetConfig();
    vl::qv::engine::QVDatabaseGlobals xDb{xConfig, xGlobals.GetConfigPath(), xGlobals.GetLogHandle()};
    const struct {
        vl::VLStringWCHAR sFile;
        const char16_t* pszScript;
        std::int32_t nRevision;
    } xDatabases[] = {
        {xConfig.GetMainDatabaseFileSpec(), vl::qv::engine::kMainSchemaScript,
         vl::qv::engine::kMainDatabaseRevision},
        {xConfig.GetECacheDatabaseFileSpec(), vl::qv::engine::kECacheSchemaScript,
         vl::qv::engine::kECacheDatabaseRevision},
    };
    for (const auto& x : xDatabases) {
        const vl::VLResult r = vl::qv::engine::OpenDatabase(
            u"sqlite", x.sFile, xDb, u"", 0, u"", u"",
            vl::UTF8ToWString(sScriptFolder + "/" + vl::WStringToUTF8(x.pszScript)), x.nRevision);
        if (r != 0) return "OpenDatabase(" + vl::WStringToUTF8(x.sFile) + ") = " + std::to_string(r);
    }
    return "";
}

// The folders, the configuration of the globals pointing at them, the
// database scripts from the source tree, and both databases opened. Returns
// "" or what failed.
inline std::string PrepareEngineFolders(const EngineFolders& xFolders, const std::string& sScriptDir,
                                        vl::qv::engine::QVGlobals& xGlobals) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const std::string& s :
         {xFolders.sConfig, xFolders.sData + "/state", xFolders.sDatabase, xFolders.sLog}) {
        fs::create_directories(s, ec);
        if (ec) return "cannot create " + s;
    }
    for (const char16_t* psz : vl::qv::engine::kDatabaseScripts) {
        const std::string sName = vl::WStringToUTF8(psz);
        fs::copy_file(fs::path(sScriptDir) / sName, fs::path(xFolders.sConfig) / sName,
                      fs::copy_options::overwrite_existing, ec);
        if (ec) return "cannot copy " + sName;
    }
    vl::os_windows::SetLSARightsStoreSpec(vl::UTF8ToWString(xFolders.sConfig + "/accountrights.xml"));
    xGlobals.SetConfigPath(vl::UTF8ToWString(xFolders.sConfig));
    vl::qv::engine::QVConfig& xConfig = xGlobals.GetConfig();
    xConfig.m_nVersion = 1;
    xConfig.SetDataPath(vl::UTF8ToWString(xFolders.sData));
    xConfig.SetDatabasePath(vl::UTF8ToWString(xFolders.sDatabase));
    xConfig.m_sMainDBName.clear();
    xConfig.SetLogPath(vl::UTF8ToWString(xFolders.sLog));
    // What an installation's configuration gives without the setting: the
    // engine takes batches of at most this many records.
    xConfig.m_nEventRecordBatchSize = 5;

    return OpenEngineDatabases(xGlobals, xFolders.sConfig);
}

// The wizard's proxy step, run in xAdmin's identity (impersonated by the
// caller): groups, rights, memberships, the proxy user, the names in the salt
// state, a reset to a salt-derived password, the salt saved. Returns "" or
// what failed.
inline std::string RunWizardProxyStep(vl::ds::VLDSContext& xAdmin, const EngineSetupNames& xNames,
                                      vl::qv::engine::QVGlobals& xGlobals) {
    const auto nt = [&](const std::string& s) { return vl::UTF8ToWString(xNames.sNetBIOSDomain + "\\" + s); };
    const vl::VLStringWCHAR sAdmins = nt(xNames.sAdminsGroup), sRights = nt(xNames.sRightsGroup),
                            sProxy = nt(xNames.sProxyUser);
    auto step = [](const char* pszWhat, vl::VLResult r, std::initializer_list<vl::VLResult> xGood) {
        for (vl::VLResult g : xGood)
            if (r == g) return std::string();
        return std::string(pszWhat) + " = " + std::to_string(r);
    };
    std::string s;
    if (!(s = step("CfgWizCreateADGroup(admins)", vl::CfgWizCreateADGroup(xAdmin, sAdmins), {0, 49})).empty())
        return s;
    if (!(s = step("CfgWizGrantRightsToAccount(admins)",
                   vl::CfgWizGrantRightsToAccount({{u"SeBatchLogonRight", vl::CFGWIZ_RIGHT_REQUIRED}}, xAdmin,
                                                  u"", sAdmins),
                   {0}))
             .empty())
        return s;
    if (!(s = step("CfgWizCreateADGroup(rights)", vl::CfgWizCreateADGroup(xAdmin, sRights), {0, 49})).empty())
        return s;
    if (!(s = step("CfgWizGrantRightsToAccount(rights)",
                   vl::CfgWizGrantRightsToAccount(ProxyRightsMap(), xAdmin, u"", sRights), {0}))
             .empty())
        return s;
    if (!(s = step("CfgWizGrantBuiltinAdministratorsMembershipInDomain",
                   vl::CfgWizGrantBuiltinAdministratorsMembershipInDomain(sRights, xAdmin, u""), {0, 51}))
             .empty())
        return s;
    if (!(s = step("CfgWizGrantBuiltinAdministratorsMembershipOnServer",
                   vl::CfgWizGrantBuiltinAdministratorsMembershipOnServer(sRights, xAdmin, u""), {0, 55}))
             .empty())
        return s;
    if (!(s = step("CfgWizCreateProxyUser", vl::CfgWizCreateProxyUser(xAdmin, sProxy), {0, 49})).empty())
        return s;
    if (!(s = step("CfgWizConfigureProxyUser", vl::CfgWizConfigureProxyUser(sRights, xAdmin, sProxy), {0}))
             .empty())
        return s;
    xGlobals.SetProxyAccountName(sProxy);
    xGlobals.SetProxyRightsGroup(sRights);
    xGlobals.GetConfig().SetAdminsGroup(sAdmins);
    if (!(s = step("GenerateNewSaltAndProxyPassword(reset)",
                   xGlobals.GenerateNewSaltAndProxyPassword(xAdmin, true), {0}))
             .empty())
        return s;
    if (!xGlobals.SaveSaltState()) return "SaveSaltState failed";
    return "";
}

}  // namespace qvtest
