/*
 * Holds the engine's settings in memory and maps them to and from an XML file through a table of
 * rows that point straight at the members. A load or save runs OnBegin, which takes the
 * configuration lock, then moves the values through the rows, then runs OnEnd, which checks them
 * and gives the lock back. The end of a load first rejects unusable settings, then fills empty
 * folders, then corrects logger values and leaves a message for each correction. Getters and
 * setters take the same lock and work on copies, so callers hold no reference into the object.
 */
#include "engine/core/qv_config.h"

#include "common/fs/vl_fs_path.h"
#include "engine/core/qv_known_folders.h"

namespace vl::qv::engine {

namespace {

using Row = CXMLPropertyMapEntry;

// Upper bound for both the logger's own level and the category levels. The lower bounds differ:
// the logger level must be at least 1 after a load, while a category may be saved with level 0.
constexpr std::uint32_t kMaxLogLevel = 8;

// The elements' defaults when they are missing from the file (the
// constructor's values differ for some of them).
constexpr std::uint32_t kDefUserSessionTimeout = 1800;
constexpr std::int32_t kDefHTTPXClientTimeout = 60;
constexpr std::uint32_t kDefWatchdogInterval = 5000;
constexpr std::uint32_t kDefEventRecordBatchSize = 5;
// Differs from kCorrectedLogLevel: a missing Level element gives 5 without a message, while a bad
// value such as 0 or 9 becomes 4 with one.
constexpr std::uint32_t kDefLogLevel = 5;
// 10 x 1024 x 1024. OnEnd does not range-check this setting, so a 0 in the file stays 0.
constexpr std::uint64_t kDefRetentionLimit = 10485760;
constexpr std::uint32_t kDefRetentionCount = 10;

// Corrections applied at the end of a load.
constexpr std::uint32_t kCorrectedLogLevel = 4;
// Also what a missing RolloverType ends up as: its row default is 0, which fails the 1 to 5 check
// in OnEnd and is replaced by 2, with a message.
constexpr std::uint32_t kCorrectedRolloverType = 2;
constexpr std::uint32_t kCorrectedRetentionCount = 10;

}  // namespace

// ---------------------------------------------------------------------------
// QVLogCategoryConfig

QVLogCategoryConfig::QVLogCategoryConfig(const QVLogCategoryConfig& other)
    : CXMLObject(), CMTACritSecImpl(), CComparable<QVLogCategoryConfig>() {
    *this = other;
}

// Reads the source completely before locking the target, so the two locks are never held together
// and opposite assignments on two threads cannot block each other. If the target's lock fails, it
// keeps its old values and the caller gets no error.
QVLogCategoryConfig& QVLogCategoryConfig::operator=(const QVLogCategoryConfig& other) {
    if (this == &other) return *this;
    // Each value is read through the source's getters (its own lock).
    const std::uint32_t nLevel = const_cast<QVLogCategoryConfig&>(other).GetLevel();
    const VLStringWCHAR sCategory = const_cast<QVLogCategoryConfig&>(other).GetCategory();
    CMTALock xLock(this);
    if (xLock) {
        m_nLevel = nLevel;
        m_sCategory = sCategory;
    }
    return *this;
}

// On success the lock stays held after the return, and OnEnd releases it. After an error no lock
// is held, so OnEnd must not follow.
VLResult QVLogCategoryConfig::OnBegin(std::int32_t mode) {
    if (mode != XMLModeLoad && mode != XMLModeSave) return VLR_INVALID_PARAMETER;
    return Lock() ? 0 : VLR_SYNC_FAILURE;
}

// Unlocks whatever the result, since the hold from OnBegin ends here. Only a save is checked:
// level 8 passes, level 9 gives VLR_INVALID_DATA. A load accepts the level as read.
VLResult QVLogCategoryConfig::OnEnd(std::int32_t mode) {
    VLResult nResult = 0;
    if (mode == XMLModeSave && m_nLevel > kMaxLogLevel) nResult = VLR_INVALID_DATA;
    Unlock();
    return nResult;
}

// The rows keep the addresses of the members, so the map must not outlive this object and is to be
// used while the lock is held.
VLResult QVLogCategoryConfig::BuildPropertyMap(CXMLPropertyMap& map) {
    map.clear();
    map.push_back(Row::SectionBegin(u"CategoryConfig"));
    map.push_back(Row::WString(u"Category", &m_sCategory));
    map.push_back(Row::UInt32(u"Level", &m_nLevel));
    map.push_back(Row::SectionEnd());
    return 0;
}

// Copies one name at a time, each under its own object's lock, so no two entry locks are held at
// once. Names that differ only in case count as equal here, unlike in
// QVConfig::GetLogCategoryLevel, which matches exactly.
std::int32_t QVLogCategoryConfig::Compare(const QVLogCategoryConfig& other) const {
    const VLStringWCHAR sMine = const_cast<QVLogCategoryConfig*>(this)->GetCategory();
    const VLStringWCHAR sOther = const_cast<QVLogCategoryConfig&>(other).GetCategory();
    return CompareWStringNoCase(sMine, sOther);
}

VLStringWCHAR QVLogCategoryConfig::GetCategory() {
    CMTALock xLock(this);
    return xLock ? m_sCategory : VLStringWCHAR();
}

// A result of 0 can mean a stored level of 0 or a lock that could not be taken.
std::uint32_t QVLogCategoryConfig::GetLevel() {
    CMTALock xLock(this);
    return xLock ? m_nLevel : 0;
}

bool QVLogCategoryConfig::SetCategory(const VLStringWCHAR& sCategory) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_sCategory = sCategory;
    return true;
}

bool QVLogCategoryConfig::SetLevel(std::uint32_t nLevel) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_nLevel = nLevel;
    return true;
}

// ---------------------------------------------------------------------------
// QVConfig

QVConfig::QVConfig() = default;

// The bases are default-constructed so that the copy gets a lock of its own. If CopyFrom cannot
// lock, the new object keeps the initial values from the class definition.
QVConfig::QVConfig(const QVConfig& other) : CMTACritSecImpl(), CXMLObject() {
    CopyFrom(other);
}

// Runs before the members are destroyed, while the string still owns the buffer to be wiped.
QVConfig::~QVConfig() {
    SecureClearWString(m_sDatabasePassword);
}

QVConfig& QVConfig::operator=(const QVConfig& other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

// Copies member by member because the lock base must not be copied. A new setting has to be added
// here too, or copies silently keep their previous value for it.
void QVConfig::CopyFrom(const QVConfig& other) {
    auto& xSource = const_cast<QVConfig&>(other);
    // Both locks are re-entrant; take the source's first, then ours.
    CMTALock xSourceLock(&xSource);
    CMTALock xLock(this);
    // Both locks or nothing: a partial copy could mix two configurations. The caller is not told
    // that nothing was copied.
    if (!xSourceLock || !xLock) return;
    m_nVersion = other.m_nVersion;
    m_sHostAddress = other.m_sHostAddress;
    m_nHTTPPort = other.m_nHTTPPort;
    m_nHTTPSPort = other.m_nHTTPSPort;
    m_nUserSessionTimeout = other.m_nUserSessionTimeout;
    m_nHTTPXClientTimeout = other.m_nHTTPXClientTimeout;
    m_sDataPath = other.m_sDataPath;
    m_sProxyHomePath = other.m_sProxyHomePath;
    m_sAdminsGroup = other.m_sAdminsGroup;
    m_sVQTAdminsGroup = other.m_sVQTAdminsGroup;
    m_sVQTUsersGroup = other.m_sVQTUsersGroup;
    m_sUpdateServer = other.m_sUpdateServer;
    m_sUpdateCAFile = other.m_sUpdateCAFile;
    m_nWatchdogInterval = other.m_nWatchdogInterval;
    m_nWaitForDSReadyInterval = other.m_nWaitForDSReadyInterval;
    m_nWaitForDSReadyRetryLimit = other.m_nWaitForDSReadyRetryLimit;
    m_nUserPolicyWaitInterval = other.m_nUserPolicyWaitInterval;
    m_nUserCreateWaitInterval = other.m_nUserCreateWaitInterval;
    m_nUserDeleteWaitInterval = other.m_nUserDeleteWaitInterval;
    m_bPendingDeleteFastTime = other.m_bPendingDeleteFastTime;
    m_bUseExactCase = other.m_bUseExactCase;
    m_nEventCacheLogPurge = other.m_nEventCacheLogPurge;
    m_nWorkerThreadCount = other.m_nWorkerThreadCount;
    m_sWebRoot = other.m_sWebRoot;
    m_nEventRecordBatchSize = other.m_nEventRecordBatchSize;
    m_bActionObjectEnabled = other.m_bActionObjectEnabled;
    m_sActionObjectContainerFDN = other.m_sActionObjectContainerFDN;
    m_sDatabasePath = other.m_sDatabasePath;
    m_nDatabasePort = other.m_nDatabasePort;
    m_sDatabaseHostName = other.m_sDatabaseHostName;
    m_sDatabaseType = other.m_sDatabaseType;
    m_sMainDBName = other.m_sMainDBName;
    m_sECacheDBName = other.m_sECacheDBName;
    m_sStringsDBName = other.m_sStringsDBName;
    m_sSchedulerDBName = other.m_sSchedulerDBName;
    m_sDatabaseUsername = other.m_sDatabaseUsername;
    m_sDatabasePassword = other.m_sDatabasePassword;
    m_sLogPath = other.m_sLogPath;
    m_nLogLevel = other.m_nLogLevel;
    m_nLogRolloverType = other.m_nLogRolloverType;
    m_nLogRetentionLimit = other.m_nLogRetentionLimit;
    m_nLogRetentionCount = other.m_nLogRetentionCount;
    m_bAdvancedLoggingEnabled = other.m_bAdvancedLoggingEnabled;
    // The list's entries carry their own locks, so their copying goes through
    // QVLogCategoryConfig's assignment rather than a plain memberwise copy.
    m_xCategories = other.m_xCategories;
    m_bStorageInfoCacheEnabled = other.m_bStorageInfoCacheEnabled;
    m_bStorageInfoCacheUseByDefault = other.m_bStorageInfoCacheUseByDefault;
    m_xSecurity = other.m_xSecurity;
    // Has no row in the property map, so this is the one way the value gets from one configuration
    // to another; a load leaves it alone.
    m_nBackfillThreadCount = other.m_nBackfillThreadCount;
    m_xMessages = other.m_xMessages;
}

// Row order is file order, and each SectionBegin needs its SectionEnd, or the elements after it
// land in the wrong parent. A third argument is the value for a missing element. The rows write to
// the members directly, so the range checks of the setters do not apply during a load; OnEnd makes
// up for that.
VLResult QVConfig::BuildPropertyMap(CXMLPropertyMap& map) {
    map.clear();
    map.push_back(Row::SectionBegin(u"Config"));
    // The default 0 is deliberately not a valid version: a file without this element fails
    // Validate, which accepts only 1.
    map.push_back(Row::Int32(u"Version", &m_nVersion, 0));
    map.push_back(Row::SectionBegin(u"Engine"));
    map.push_back(Row::WString(u"HostAddress", &m_sHostAddress));
    // 0 stands for "not configured". Either port may be missing, but Validate refuses a file in
    // which both are.
    map.push_back(Row::Int32(u"HTTPPort", &m_nHTTPPort, 0));
    map.push_back(Row::Int32(u"HTTPSPort", &m_nHTTPSPort, 0));
    map.push_back(Row::UInt32(u"UserSessionTimeout", &m_nUserSessionTimeout, kDefUserSessionTimeout));
    map.push_back(Row::Int32(u"HTTPXClientTimeout", &m_nHTTPXClientTimeout, kDefHTTPXClientTimeout));
    map.push_back(Row::WString(u"DataPath", &m_sDataPath));
    map.push_back(Row::WString(u"ProxyHomePath", &m_sProxyHomePath));
    map.push_back(Row::WString(u"AdminsGroup", &m_sAdminsGroup));
    map.push_back(Row::WString(u"VQTAdminsGroup", &m_sVQTAdminsGroup));
    map.push_back(Row::WString(u"VQTUsersGroup", &m_sVQTUsersGroup));
    map.push_back(Row::WString(u"UpdateServer", &m_sUpdateServer));
    map.push_back(Row::WString(u"UpdateCAFile", &m_sUpdateCAFile));
    map.push_back(Row::UInt32(u"WatchdogInterval", &m_nWatchdogInterval, kDefWatchdogInterval));
    map.push_back(Row::UInt32(u"WaitForDSReadyInterval", &m_nWaitForDSReadyInterval, 5000));
    map.push_back(Row::UInt32(u"WaitForDSReadyRetryLimit", &m_nWaitForDSReadyRetryLimit, 24));
    map.push_back(Row::UInt32(u"UserPolicyWaitInterval", &m_nUserPolicyWaitInterval, 15));
    map.push_back(Row::UInt32(u"UserCreateWaitInterval", &m_nUserCreateWaitInterval, 86400));
    map.push_back(Row::UInt32(u"UserDeleteWaitInterval", &m_nUserDeleteWaitInterval, 86400));
    map.push_back(Row::Bool(u"PendingDeleteFastTime", &m_bPendingDeleteFastTime, false));
    map.push_back(Row::Bool(u"UseExactCase", &m_bUseExactCase, true));
    map.push_back(Row::SectionBegin(u"EventQueueProcessor"));
    map.push_back(Row::UInt32(u"EventCacheLogPurge", &m_nEventCacheLogPurge, 30));
    map.push_back(Row::UInt32(u"WorkerThreadCount", &m_nWorkerThreadCount, 10));
    map.push_back(Row::SectionEnd());
    // Back in the Engine section, since the SectionEnd above closed only EventQueueProcessor.
    map.push_back(Row::WString(u"WebRoot", &m_sWebRoot));
    map.push_back(Row::UInt32(u"EventRecordBatchSize", &m_nEventRecordBatchSize, kDefEventRecordBatchSize));
    map.push_back(Row::SectionEnd());
    map.push_back(Row::SectionBegin(u"ActionObject"));
    map.push_back(Row::Bool(u"Enabled", &m_bActionObjectEnabled, false));
    map.push_back(Row::WString(u"ContainerFDN", &m_sActionObjectContainerFDN));
    map.push_back(Row::SectionEnd());
    map.push_back(Row::SectionBegin(u"Database"));
    map.push_back(Row::WString(u"Path", &m_sDatabasePath));
    map.push_back(Row::UInt32(u"Port", &m_nDatabasePort, 0));
    map.push_back(Row::WString(u"HostName", &m_sDatabaseHostName));
    map.push_back(Row::WString(u"Type", &m_sDatabaseType, u"sqlite"));
    map.push_back(Row::WString(u"MainDBName", &m_sMainDBName));
    map.push_back(Row::WString(u"ECacheDBName", &m_sECacheDBName));
    map.push_back(Row::WString(u"StringsDBName", &m_sStringsDBName));
    map.push_back(Row::WString(u"SchedulerDBName", &m_sSchedulerDBName));
    map.push_back(Row::WString(u"Username", &m_sDatabaseUsername));
    map.push_back(Row::WString(u"Password", &m_sDatabasePassword));
    map.push_back(Row::SectionEnd());
    map.push_back(Row::SectionBegin(u"Logger"));
    map.push_back(Row::WString(u"Path", &m_sLogPath));
    map.push_back(Row::UInt32(u"Level", &m_nLogLevel, kDefLogLevel));
    map.push_back(Row::UInt32(u"RolloverType", &m_nLogRolloverType, 0));
    map.push_back(Row::UInt64(u"RetentionLimit", &m_nLogRetentionLimit, kDefRetentionLimit));
    map.push_back(Row::UInt32(u"RetentionCount", &m_nLogRetentionCount, kDefRetentionCount));
    map.push_back(Row::SectionBegin(u"AdvancedLogging"));
    map.push_back(Row::Bool(u"Enabled", &m_bAdvancedLoggingEnabled, false));
    // Nested object: the list writes its own CategoryConfig elements, and OnEnd checks their
    // levels again for the file as a whole.
    map.push_back(Row::Object(u"Categories", &m_xCategories));
    map.push_back(Row::SectionEnd());
    map.push_back(Row::SectionEnd());
    map.push_back(Row::SectionBegin(u"StorageInfoCache"));
    map.push_back(Row::Bool(u"Enabled", &m_bStorageInfoCacheEnabled, true));
    map.push_back(Row::Bool(u"UseByDefault", &m_bStorageInfoCacheUseByDefault, true));
    map.push_back(Row::SectionEnd());
    // Must come before the last SectionEnd so that the security rows fall inside Config.
    m_xSecurity.AppendRows(map);
    map.push_back(Row::SectionEnd());
    return 0;
}

// Keeps the lock for the whole load or save, so other threads see neither half-loaded values nor a
// change in the middle of a save. The mode is checked first, so a refused call leaves nothing
// locked.
VLResult QVConfig::OnBegin(std::int32_t mode) {
    if (mode != XMLModeLoad && mode != XMLModeSave) return VLR_INVALID_PARAMETER;
    return Lock() ? 0 : VLR_SYNC_FAILURE;
}

// Each way out unlocks exactly once, matching the Lock in OnBegin; a new early return must do so
// as well. The calls to Validate and SetPath below lock again, which the re-entrant lock allows.
VLResult QVConfig::OnEnd(std::int32_t mode) {
    VLResult nResult = 0;
    if (mode == XMLModeSave) {
        // A category level above 8 fails the entry's save; the file must then not
        // be written at all, rather than written without its categories.
        const std::uint32_t nCount = m_xCategories.GetCount();
        for (std::uint32_t i = 0; i < nCount; ++i) {
            QVLogCategoryConfig xEntry;
            // GetAt fills a copy, so the list is not changed. One entry with level 9 is enough to
            // fail the save, while levels 0 to 8 pass.
            if (m_xCategories.GetAt(i, xEntry) && xEntry.GetLevel() > kMaxLogLevel)
                nResult = VLR_INVALID_DATA;
        }
        Unlock();
        return nResult;
    }
    if (mode != XMLModeLoad) {
        Unlock();
        return VLR_INVALID_PARAMETER;
    }

    m_xMessages.clear();
    // Comes before the folder defaults and corrections because Validate clears the message list;
    // run later, it would drop their messages. On failure the loaded values stay in the members,
    // uncorrected.
    if (!Validate()) {
        Unlock();
        return VLR_CONFIG_INVALID;
    }

    // Missing folders take the engine's common folders.
    struct FolderDefault {
        // A pointer to member rather than an address, so the one static table serves every
        // QVConfig object.
        VLStringWCHAR QVConfig::*pMember;
        KnownEngineFolder eKind;
        const char16_t* pszFailure;
    };
    static const FolderDefault kFolderDefaults[] = {
        {&QVConfig::m_sDataPath, KnownEngineFolder::Data,
         u"Could not get KnownPathSpec for vl::fs::file_known_path_common_data."},
        {&QVConfig::m_sLogPath, KnownEngineFolder::Log,
         u"Could not get KnownPathSpec for vl::fs::file_known_path_common_log."},
        {&QVConfig::m_sDatabasePath, KnownEngineFolder::Data,
         u"Could not get KnownPathSpec for vl::fs::file_known_path_common_data."},
    };
    // Fills only empty paths, so a folder given in the file is kept. The first lookup that fails
    // ends the load with VLR_CONFIG_INVALID, and folders already filled in stay set.
    for (const FolderDefault& xDefault : kFolderDefaults) {
        if (!(this->*xDefault.pMember).empty()) continue;
        VLStringWCHAR sPath;
        if (GetCommonEngineFolder(xDefault.eKind, sPath) != 0) {
            m_xMessages.emplace_back(xDefault.pszFailure);
            Unlock();
            return VLR_CONFIG_INVALID;
        }
        SetPath(xDefault.pMember, sPath);
    }

    // From here on bad values are replaced and reported, but the load still succeeds. Callers
    // learn of the replacement only through GetMessages.
    if (m_nLogLevel < 1 || m_nLogLevel > kMaxLogLevel) {
        m_xMessages.emplace_back(
            u"The \"Level\" tag has a value that could not be validated by SetLogLevel().  The built-in "
            u"default value "
            u"will be used instead.");
        m_nLogLevel = kCorrectedLogLevel;
    }
    // The same range that SetLogRolloverType accepts; a change to one must be made in the other.
    if (m_nLogRolloverType < 1 || m_nLogRolloverType > 5) {
        m_xMessages.emplace_back(
            u"The \"RolloverType\" tag has a value that could not be validated by SetLogFileRolloverType().  "
            u"The "
            u"built-in default value will be used instead (Rollover per size.");
        m_nLogRolloverType = kCorrectedRolloverType;
    }
    // Reached only by an explicit 0, since a missing element already loads as 10.
    if (m_nLogRetentionCount == 0) {
        m_xMessages.emplace_back(
            u"The \"RetentionCount\" tag has a value that could not be validated by "
            u"SetLogFileRolloverType().  The "
            u"built-in default value will be used instead (Retention count of 10).");
        m_nLogRetentionCount = kCorrectedRetentionCount;
    }
    Unlock();
    return nResult;
}

// Common body of the text getters. The copy is made while the lock is held. An empty result can
// mean an unset value or a failed lock.
VLStringWCHAR QVConfig::GetText(VLStringWCHAR QVConfig::*pMember) {
    CMTALock xLock(this);
    return xLock ? this->*pMember : VLStringWCHAR();
}

// Converts before locking, so other threads do not wait on the path work. On failure the old path
// stays. Paths present in the file do not pass through here, as the property map writes them to
// the members itself.
bool QVConfig::SetPath(VLStringWCHAR QVConfig::*pMember, const VLStringWCHAR& sPath) {
    const VLStringWCHAR sConverted = fs::ConvertFSObjSpec(sPath, false, false, false);
    CMTALock xLock(this);
    if (!xLock) return false;
    this->*pMember = sConverted;
    return true;
}

VLStringWCHAR QVConfig::GetDataPath() {
    return GetText(&QVConfig::m_sDataPath);
}
bool QVConfig::SetDataPath(const VLStringWCHAR& sPath) {
    return SetPath(&QVConfig::m_sDataPath, sPath);
}
VLStringWCHAR QVConfig::GetHostAddress() {
    return GetText(&QVConfig::m_sHostAddress);
}
VLStringWCHAR QVConfig::GetAdminsGroup() {
    return GetText(&QVConfig::m_sAdminsGroup);
}

bool QVConfig::SetAdminsGroup(const VLStringWCHAR& sGroup) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_sAdminsGroup = sGroup;
    return true;
}

VLStringWCHAR QVConfig::GetUpdateServer() {
    return GetText(&QVConfig::m_sUpdateServer);
}

VLStringWCHAR QVConfig::GetUpdateCAFile() {
    return GetText(&QVConfig::m_sUpdateCAFile);
}

VLStringWCHAR QVConfig::GetWebRoot() {
    return GetText(&QVConfig::m_sWebRoot);
}
bool QVConfig::SetWebRoot(const VLStringWCHAR& sPath) {
    return SetPath(&QVConfig::m_sWebRoot, sPath);
}
VLStringWCHAR QVConfig::GetLogPath() {
    return GetText(&QVConfig::m_sLogPath);
}
bool QVConfig::SetLogPath(const VLStringWCHAR& sPath) {
    return SetPath(&QVConfig::m_sLogPath, sPath);
}

// -1 lies outside the valid range of 1 to 8, so a failed lock cannot be mistaken for a level.
std::int32_t QVConfig::GetLogLevel() {
    CMTALock xLock(this);
    return xLock ? static_cast<std::int32_t>(m_nLogLevel) : -1;
}

// False covers both a refused value and a failed lock; the stored type is unchanged in either
// case.
bool QVConfig::SetLogRolloverType(std::uint32_t nType) {
    if (nType < 1 || nType > 5) return false;
    CMTALock xLock(this);
    if (!xLock) return false;
    m_nLogRolloverType = nType;
    return true;
}

bool QVConfig::SetLogRetentionLimit(std::uint64_t nLimit) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_nLogRetentionLimit = nLimit;
    return true;
}

// One lock around all three reads keeps them from mixing values set before and after a change. On
// false the outputs are untouched.
bool QVConfig::GetLogRollover(std::uint32_t& nType, std::uint64_t& nLimit, std::uint32_t& nCount) {
    CMTALock xLock(this);
    if (!xLock) return false;
    nType = m_nLogRolloverType;
    nLimit = m_nLogRetentionLimit;
    nCount = m_nLogRetentionCount;
    return true;
}

bool QVConfig::SetLogRetentionCount(std::uint32_t nCount) {
    if (nCount == 0) return false;
    CMTALock xLock(this);
    if (!xLock) return false;
    m_nLogRetentionCount = nCount;
    return true;
}

// Also false when the lock cannot be taken, so callers then act as if category levels were off.
bool QVConfig::IsAdvancedLoggingEnabled() {
    CMTALock xLock(this);
    return xLock ? m_bAdvancedLoggingEnabled : false;
}

bool QVConfig::SetDatabasePath(const VLStringWCHAR& sPath) {
    return SetPath(&QVConfig::m_sDatabasePath, sPath);
}
VLStringWCHAR QVConfig::GetDatabaseType() {
    return GetText(&QVConfig::m_sDatabaseType);
}
VLStringWCHAR QVConfig::GetDatabaseHostName() {
    return GetText(&QVConfig::m_sDatabaseHostName);
}
VLStringWCHAR QVConfig::GetDatabaseUsername() {
    return GetText(&QVConfig::m_sDatabaseUsername);
}
VLStringWCHAR QVConfig::GetDatabasePassword() {
    return GetText(&QVConfig::m_sDatabasePassword);
}

std::uint32_t QVConfig::GetDatabasePort() {
    CMTALock xLock(this);
    return xLock ? m_nDatabasePort : 0;
}

// Reads name and path under one lock so that both belong to the same configuration. With Path
// "/srv/db" and no ECacheDBName, the result is that folder joined with "ecache.db"; a set name
// such as "/tmp/e.db" is returned as it is and Path is ignored. A failed lock gives an empty spec.
VLStringWCHAR QVConfig::DatabaseFileSpec(VLStringWCHAR QVConfig::*pName, const char16_t* pszDefaultName) {
    CMTALock xLock(this);
    if (!xLock) return VLStringWCHAR();
    if (!(this->*pName).empty()) return this->*pName;
    return fs::CombineFSObjSpec(m_sDatabasePath, VLStringWCHAR(pszDefaultName));
}

VLStringWCHAR QVConfig::GetMainDatabaseFileSpec() {
    return DatabaseFileSpec(&QVConfig::m_sMainDBName, u"dbase.db");
}
VLStringWCHAR QVConfig::GetECacheDatabaseFileSpec() {
    return DatabaseFileSpec(&QVConfig::m_sECacheDBName, u"ecache.db");
}
VLStringWCHAR QVConfig::GetStringsDatabaseFileSpec() {
    return DatabaseFileSpec(&QVConfig::m_sStringsDBName, u"strings.db");
}

// An unknown category is not an error: the result is 0 with bFound false and nLevel -1. The
// AdvancedLogging switch is not consulted, so callers check IsAdvancedLoggingEnabled themselves.
VLResult QVConfig::GetLogCategoryLevel(const VLStringWCHAR& sCategory, bool& bFound, std::int32_t& nLevel) {
    CMTALock xLock(this);
    if (!xLock) return VLR_BUSY_NOW;
    bFound = false;
    nLevel = -1;
    // Held across the count and the scan so that the indexes keep matching. The order is
    // configuration lock first, then list lock; code that needs both must keep it.
    CMTALock xListLock(&m_xCategories);
    const std::uint32_t nCount = m_xCategories.GetCount();
    for (std::uint32_t i = 0; i < nCount; ++i) {
        QVLogCategoryConfig xEntry;
        if (!m_xCategories.GetAt(i, xEntry)) continue;
        // If a name occurs twice, the entry that comes first in the list wins.
        if (CompareWString(xEntry.GetCategory(), sCategory) == 0) {
            bFound = true;
            nLevel = static_cast<std::int32_t>(xEntry.GetLevel());
            break;
        }
    }
    return 0;
}

// Tests everything instead of stopping at the first problem, so one call reports all reasons. It
// also discards earlier messages, so read the corrections of a load with GetMessages before
// calling this or IsComplete.
bool QVConfig::Validate() {
    // The checks run even when the lock cannot be taken.
    CMTALock xLock(this);
    m_xMessages.clear();
    bool bValid = true;
    if (m_nVersion != 1) {
        bValid = false;
        m_xMessages.emplace_back(u"The 'Version' tag is missing or contains an invalid value.");
    }
    if (m_sHostAddress.empty()) {
        bValid = false;
        m_xMessages.emplace_back(u"The 'HostAddress' tag is missing or contains an invalid value.");
    }
    // One port is enough: HTTPPort 0 with HTTPSPort 8443 passes.
    if (m_nHTTPPort == 0 && m_nHTTPSPort == 0) {
        bValid = false;
        m_xMessages.emplace_back(u"Either the 'HTTPPort' or the 'HTTPSPort' tag must be present and valid.");
    }
    return bValid;
}

// The outer lock keeps the values unchanged between Validate and the two tests after it. A missing
// data folder or administrators group adds no message, so the result can be false with an empty
// message list.
bool QVConfig::IsComplete() {
    CMTALock xLock(this);
    if (!Validate()) return false;
    return !m_sDataPath.empty() && !m_sAdminsGroup.empty();
}

std::vector<VLStringWCHAR> QVConfig::GetMessages() {
    CMTALock xLock(this);
    return xLock ? m_xMessages : std::vector<VLStringWCHAR>();
}

// Takes a copy under the lock and applies it after the inner block has released it, so the
// process-wide call and its logging do not hold up users of the configuration.
VLResult QVConfig::ApplySecuritySettings(VLLogHandle& xLog) {
    VLSecuritySettings xSettings;
    {
        CMTALock xLock(this);
        if (!xLock) return VLR_SYNC_FAILURE;
        xSettings = m_xSecurity;
    }
    // The vl:: is required: inside this method the plain name finds the member function, which
    // hides the free one.
    return vl::ApplySecuritySettings(xSettings, xLog);
}

}  // namespace vl::qv::engine
