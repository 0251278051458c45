// The event processor on the real files of one folder (dbase.db and ecache.db
// from the shipped schema scripts, the built strings.db): the global state
// hands out the processor and an event cache, as the engine's does. Used in
// process by the processor tests and by the crash-point child, which runs on
// the files a test left behind.
#pragma once

#include <memory>
#include <string>

#include "common/runtime/vl_log_handle.h"
#include "engine/core/db/qv_databases.h"
#include "engine/core/qv_config.h"
#include "engine/core/qv_global_access.h"
#include "engine/events/qv_event_cache.h"
#include "engine/events/qv_event_processor.h"

namespace qvtest {

class ProcessorGlobals : public vl::qv::engine::QVGlobalState {
public:
    vl::qv::engine::QVConfig& GetConfig() override { return m_xConfig; }
    vl::qv::engine::EventProcessing* GetEventProcessing() override { return m_pProcessor.get(); }
    vl::qv::engine::EventProcessor* GetEventProcessor() override { return m_pProcessor.get(); }
    vl::qv::event::EventCache* GetEventCache() override { return &m_xCache; }

    // Points the configuration at the folder and opens both databases
    // (creating them when missing). 0 or the first failure.
    vl::VLResult OpenFolder(const std::string& sDir) {
        const vl::VLStringWCHAR sFolder = vl::UTF8ToWString(sDir);
        if (!m_xConfig.SetDatabasePath(sFolder) || !m_xConfig.SetDataPath(sFolder))
            return vl::VLR_INVALID_PARAMETER;
        m_xConfig.m_sMainDBName.clear();
        m_xConfig.m_sECacheDBName.clear();
        m_xConfig.m_sStringsDBName = vl::UTF8ToWString(QV_STRINGS_DB);
        vl::VLLogHandle xLog(2, u"Engine Globals");
        vl::qv::engine::QVDatabaseGlobals xDb{m_xConfig, u"", xLog};
        vl::VLResult r = vl::qv::engine::OpenDatabase(
            u"sqlite", m_xConfig.GetMainDatabaseFileSpec(), xDb, u"", 0, u"", u"",
            vl::UTF8ToWString(QV_SOURCE_DIR "/engine/core/sql/dbase_DDL.sql"),
            vl::qv::engine::kMainDatabaseRevision);
        if (r != 0) return r;
        return vl::qv::engine::OpenDatabase(
            u"sqlite", m_xConfig.GetECacheDatabaseFileSpec(), xDb, u"", 0, u"", u"",
            vl::UTF8ToWString(QV_SOURCE_DIR "/engine/core/sql/ecache_DDL.sql"),
            vl::qv::engine::kECacheDatabaseRevision);
    }
    // A new processor (the old one, when any, goes first). Install the
    // globals before.
    template <class T = vl::qv::engine::EventProcessor>
    T& NewProcessor() {
        m_pProcessor.reset();
        auto* p = new T();
        m_pProcessor.reset(p);
        return *p;
    }

    vl::qv::engine::QVConfig m_xConfig;
    vl::qv::event::EventCache m_xCache;
    std::unique_ptr<vl::qv::engine::EventProcessor> m_pProcessor;
};

// A monitor record as the monitor writes it: the head, then the body.
inline vl::VLStringWCHAR MonitorRecord(int nType, int nObjectType, const vl::VLStringWCHAR& sGUID,
                                       const vl::VLStringWCHAR& sBody) {
    return u"<Event><Version>5</Version><Type>" + vl::UTF8ToWString(std::to_string(nType)) +
           u"</Type><TimeStamp>1700000000</TimeStamp><GUID>" + sGUID + u"</GUID><ObjectType>" +
           vl::UTF8ToWString(std::to_string(nObjectType)) + u"</ObjectType><Class>user</Class>" + sBody +
           u"</Event>";
}

// One ERE of a batch.
inline vl::VLStringWCHAR Ere(std::uint64_t nSequence, const vl::VLStringWCHAR& sRecord) {
    return u"<ERE><Sequence>" + vl::UTF8ToWString(std::to_string(nSequence)) + u"</Sequence>" + sRecord +
           u"</ERE>";
}

// A request of monitor sName (GUID "{<sName>}" unless named) as the monitor
// endpoint hands it over.
inline vl::qv::engine::QVEventRequest MonitorRequest(const vl::VLStringWCHAR& sName,
                                                     const vl::VLStringWCHAR& sEREs,
                                                     std::int32_t nVersion = 2, std::uint64_t nSequence = 0,
                                                     const vl::VLStringWCHAR& sGUID = {}) {
    vl::qv::engine::QVEventRequest x;
    x.SetComponent(vl::qv::engine::kEventRequestComponentMonitor);
    x.SetOperation(vl::qv::engine::kEventRequestOperationEvents);
    x.SetVersion(nVersion);
    x.SetName(sName);
    x.SetGUID(sGUID.empty() ? u"{" + sName + u"}" : sGUID);
    x.SetEREs(sEREs);
    x.SetSequence(nSequence);
    return x;
}

}  // namespace qvtest
