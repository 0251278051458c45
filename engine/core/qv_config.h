// The engine configuration: the in-memory form of qvengine.cfg with its own
// lock, validation, end-of-load corrections and the database file specs.
#pragma once

#include <cstdint>
#include <vector>

#include "common/core/vl_comparable.h"
#include "common/core/vl_list.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_xml_persistence.h"
#include "common/net/vl_security_settings.h"

namespace vl::qv::engine {

// One entry of Logger/AdvancedLogging/Categories: a CategoryConfig element.
class QVLogCategoryConfig : public CXMLObject,
                            public CMTACritSecImpl,
                            public CComparable<QVLogCategoryConfig> {
public:
    QVLogCategoryConfig() = default;
    QVLogCategoryConfig(const QVLogCategoryConfig& other);
    QVLogCategoryConfig& operator=(const QVLogCategoryConfig& other);
    ~QVLogCategoryConfig() override = default;

    VLResult OnBegin(std::int32_t mode) override;
    VLResult OnEnd(std::int32_t mode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;
    // Case-insensitive comparison of the category names.
    std::int32_t Compare(const QVLogCategoryConfig& other) const override;

    VLStringWCHAR GetCategory();
    std::uint32_t GetLevel();
    bool SetCategory(const VLStringWCHAR& sCategory);
    bool SetLevel(std::uint32_t nLevel);

private:
    std::uint32_t m_nLevel = 0;
    VLStringWCHAR m_sCategory;
};

using QVLogCategoryList = VLListXML<QVLogCategoryConfig>;

class QVConfig : public CMTACritSecImpl, public CXMLObject {
public:
    QVConfig();
    QVConfig(const QVConfig& other);
    QVConfig& operator=(const QVConfig& other);
    // Wipes the database password (the security keys wipe themselves).
    ~QVConfig() override;

    // Load and save hold the configuration lock from begin to end; the end of a
    // load validates and corrects the values.
    VLResult OnBegin(std::int32_t mode) override;
    VLResult OnEnd(std::int32_t mode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

    VLStringWCHAR GetDataPath();
    bool SetDataPath(const VLStringWCHAR& sPath);
    VLStringWCHAR GetHostAddress();
    VLStringWCHAR GetAdminsGroup();
    bool SetAdminsGroup(const VLStringWCHAR& sGroup);
    VLStringWCHAR GetUpdateServer();
    VLStringWCHAR GetUpdateCAFile();
    VLStringWCHAR GetWebRoot();
    bool SetWebRoot(const VLStringWCHAR& sPath);
    VLStringWCHAR GetLogPath();
    bool SetLogPath(const VLStringWCHAR& sPath);
    // -1 when the lock cannot be taken.
    std::int32_t GetLogLevel();
    // Logger RolloverType, RetentionLimit and RetentionCount, read together;
    // false when the lock cannot be taken.
    bool GetLogRollover(std::uint32_t& nType, std::uint64_t& nLimit, std::uint32_t& nCount);
    // Accepts 1 to 5 only.
    bool SetLogRolloverType(std::uint32_t nType);
    bool SetLogRetentionLimit(std::uint64_t nLimit);
    // Refuses 0.
    bool SetLogRetentionCount(std::uint32_t nCount);
    bool IsAdvancedLoggingEnabled();
    bool SetDatabasePath(const VLStringWCHAR& sPath);
    VLStringWCHAR GetDatabaseType();
    VLStringWCHAR GetDatabaseHostName();
    VLStringWCHAR GetDatabaseUsername();
    VLStringWCHAR GetDatabasePassword();
    // Database/Port; 0 when the lock cannot be taken.
    std::uint32_t GetDatabasePort();

    // A set *DBName is the whole file spec; else Database/Path joined with the
    // database's standard file name.
    VLStringWCHAR GetMainDatabaseFileSpec();
    VLStringWCHAR GetECacheDatabaseFileSpec();
    VLStringWCHAR GetStringsDatabaseFileSpec();

    // The first category entry whose name equals sCategory exactly. 0, or 8
    // (outputs untouched) when the lock cannot be taken.
    VLResult GetLogCategoryLevel(const VLStringWCHAR& sCategory, bool& bFound, std::int32_t& nLevel);

    // Version 1, a host address and at least one port; the reasons go to the
    // message list.
    bool Validate();
    // Validate, and a data folder and an administrators group are set.
    bool IsComplete();
    // Messages of the last load or validation, oldest first.
    std::vector<VLStringWCHAR> GetMessages();

    // Applies Config/Security process-wide through vl::ApplySecuritySettings
    // (each empty value the built-in one; one Warning through the handle when
    // built-in values stay, never a value). The engine calls it at start-up,
    // before any server or client starts. 14, with nothing changed, when the
    // pepper or the prefix is refused.
    VLResult ApplySecuritySettings(VLLogHandle& xLog);

    // Elements of the file, in file order. Users of the settings that have no
    // accessor read them under the configuration lock.
    std::int32_t m_nVersion = 0;
    // Engine
    VLStringWCHAR m_sHostAddress;
    std::int32_t m_nHTTPPort = 0;
    std::int32_t m_nHTTPSPort = 0;
    std::uint32_t m_nUserSessionTimeout = 0;
    std::int32_t m_nHTTPXClientTimeout = 0;
    VLStringWCHAR m_sDataPath;
    VLStringWCHAR m_sProxyHomePath;
    VLStringWCHAR m_sAdminsGroup;
    VLStringWCHAR m_sVQTAdminsGroup;
    VLStringWCHAR m_sVQTUsersGroup;
    // The product update service, "host" or "host:port" (HTTPS); empty: never asked.
    VLStringWCHAR m_sUpdateServer;
    // CA file its certificate must chain to; empty: the system's trust store.
    VLStringWCHAR m_sUpdateCAFile;
    std::uint32_t m_nWatchdogInterval = 0;
    std::uint32_t m_nWaitForDSReadyInterval = 5000;
    std::uint32_t m_nWaitForDSReadyRetryLimit = 24;
    std::uint32_t m_nUserPolicyWaitInterval = 15;
    std::uint32_t m_nUserCreateWaitInterval = 86400;
    std::uint32_t m_nUserDeleteWaitInterval = 86400;
    bool m_bPendingDeleteFastTime = false;
    bool m_bUseExactCase = true;
    std::uint32_t m_nEventCacheLogPurge = 30;
    std::uint32_t m_nWorkerThreadCount = 10;
    VLStringWCHAR m_sWebRoot;
    std::uint32_t m_nEventRecordBatchSize = 0;
    // ActionObject
    bool m_bActionObjectEnabled = false;
    VLStringWCHAR m_sActionObjectContainerFDN;
    // Database
    VLStringWCHAR m_sDatabasePath;
    std::uint32_t m_nDatabasePort = 0;
    VLStringWCHAR m_sDatabaseHostName;
    VLStringWCHAR m_sDatabaseType = u"sqlite";
    VLStringWCHAR m_sMainDBName = u"dbase.db";
    VLStringWCHAR m_sECacheDBName;
    VLStringWCHAR m_sStringsDBName;
    VLStringWCHAR m_sSchedulerDBName;
    VLStringWCHAR m_sDatabaseUsername;
    VLStringWCHAR m_sDatabasePassword;
    // Logger
    VLStringWCHAR m_sLogPath;
    std::uint32_t m_nLogLevel = 0;
    std::uint32_t m_nLogRolloverType = 0;
    std::uint64_t m_nLogRetentionLimit = 0;
    std::uint32_t m_nLogRetentionCount = 0;
    bool m_bAdvancedLoggingEnabled = false;
    QVLogCategoryList m_xCategories{u"Categories", u"CategoryConfig"};
    // StorageInfoCache
    bool m_bStorageInfoCacheEnabled = true;
    bool m_bStorageInfoCacheUseByDefault = true;
    // Security: the deployment's message-signature identity and keys and the
    // salt-derivation constants; empty = the built-in value. Never logged.
    VLSecuritySettings m_xSecurity;

    // Backfill worker threads; not in the file.
    std::uint32_t m_nBackfillThreadCount = 5;

private:
    void CopyFrom(const QVConfig& other);
    VLStringWCHAR DatabaseFileSpec(VLStringWCHAR QVConfig::*pName, const char16_t* pszDefaultName);
    bool SetPath(VLStringWCHAR QVConfig::*pMember, const VLStringWCHAR& sPath);
    VLStringWCHAR GetText(VLStringWCHAR QVConfig::*pMember);

    std::vector<VLStringWCHAR> m_xMessages;
};

}  // namespace vl::qv::engine
