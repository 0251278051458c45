// The replica build and the partial rebuild: temporary change-notify entries
// (memory only, sequence 0, no events) made from directory searches, from the
// filter's include lists and for replica objects the include lists dropped,
// then run phase by phase (containers, users, computers, groups) by a pool of
// rebuild workers while the primary thread supervises.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "common/core/vl_time.h"
#include "common/ds/vl_ds_lookup.h"
#include "common/ds/vl_ds_search.h"
#include "common/ext/vl_fs_names.h"
#include "common/fs/vl_fs_objects.h"
#include "common/fs/vl_fs_path.h"
#include "eventmonitor/store/ev_config.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/processor/ev_processor.h"

namespace vl::qv::event_monitor {

namespace {

// Fills the replica with missing objects and purges those a new filter no longer includes.
// BuildReplica puts the new filter in place, RunRebuild makes the CNEs and starts the workers,
// RunRebuildPhase hands them one list at a time, and CompleteRebuild stops them and saves the
// outcome. An index from 0 to 3 (containers, users, computers, groups) ties together the lists,
// the GUID sets, kKinds and kPhases. The supervisor changes the state, the counters and the
// drained flag of a phase under Lock(), and a turn counter with its own mutex wakes the waiting
// workers. The filter, the lists and the workers depend on each other, so the order of these steps
// matters.
constexpr std::uint32_t kDefaultPoolSize = 50;
// The longest the supervisor sleeps between two looks at a running phase.
constexpr std::uint32_t kPhaseTurnMs = 1000;
constexpr std::uint32_t kShortWaitMs = 100;
// With kShortWaitMs this gives the workers about one second to start: 10 waits of 100 ms.
constexpr std::uint32_t kSpinUpChecks = 10;
// Counted in loop turns, not in seconds: up to about 60 seconds in a phase, but about 6 seconds
// while waiting for threads to end, where a turn is 100 ms.
constexpr std::uint64_t kRebuildProgressEvery = 60;
constexpr std::uint32_t kRebuildFields = 0x112;  // distinguishedName, objectGUID, objectClass
// Handed to the search and checked again in the callback, which refuses a call with another mode.
constexpr std::int32_t kCallbackMode = 1;
constexpr const char16_t* kNullGUID = u"{00000000-0000-0000-0000-000000000000}";

// The same types are listed again where the include lists are read in
// CreatePartialReplicaRebuildCNEs; the two must stay alike.
bool IsContainerType(std::uint32_t e) {
    return (e >= 4 && e <= 7) || e == 9;
}

// One object kind of the build: its mask bit, search, lists and words.
struct RebuildKind {
    // Uses the same bits as RebuildMask: 1 containers, 2 groups, 4 users, 8 computers.
    std::uint32_t nMaskBit;
    std::int32_t eCategory;
    std::uint32_t eFilterType;  // 0 for containers (types 4-7 and 9)
    // The placeholder folder listed to learn which objects of this kind the replica already holds.
    const char16_t* pszFolder;
    const char16_t* pszWord;
    const char16_t* pszEnumerateFailure;
    const char16_t* pszBothWarning;
};

// The position in this table is the nKind index used by RebuildList, IncludedSet and ReplicaSet,
// so rows cannot be moved on their own. Mask bits follow another order: groups come last here but
// have bit 2.
constexpr RebuildKind kKinds[] = {
    {1, ds::ds_object_category_container, 0, u"containers", u"container",
     u"EP:  CreatePartialReplicaRebuildCNEs() - Failed to enumerate container objects, Result = %d.",
     u"EP:  CreatePartialReplicaRebuildCNEs() - Container object with GUID = \"%ls\" is specified for both "
     u"inclusion & exclusion.  It will be included."},
    {4, ds::ds_object_category_user, 1, u"1", u"user",
     u"EP:  CreatePartialReplicaRebuildCNEs() - Failed to enumerate users, Result = %d.",
     u"EP:  CreatePartialReplicaRebuildCNEs() - User object with GUID = \"%ls\" is specified for both "
     u"inclusion & exclusion.  It will be included."},
    {8, ds::ds_object_category_computer, 3, u"3", u"computer",
     u"EP:  CreatePartialReplicaRebuildCNEs() - Failed to enumerate computer objects, Result = %d.",
     u"EP:  CreatePartialReplicaRebuildCNEs() - Computer object with GUID = \"%ls\" is specified for both "
     u"inclusion & exclusion.  It will be included."},
    {2, ds::ds_object_category_group, 2, u"2", u"group",
     u"EP:  CreatePartialReplicaRebuildCNEs() - Failed to enumerate group objects, Result = %d.",
     u"EP:  CreatePartialReplicaRebuildCNEs() - Group object with GUID = \"%ls\" is specified for both "
     u"inclusion & exclusion.  It will be included."},
};

}  // namespace

// The CNEs waiting for one kind. Any index above 2 gives the group list, so a wrong index is not
// noticed.
std::list<ChangeNotifyEntry>& EventProcessor::RebuildList(std::size_t nKind) {
    switch (nKind) {
        case 0:
            return m_xRebuildContainerCNEs;
        case 1:
            return m_xRebuildUserCNEs;
        case 2:
            return m_xRebuildComputerCNEs;
        default:
            return m_xRebuildGroupCNEs;
    }
}

// The GUIDs the filter names for inclusion, per kind. An empty set means the kind is not limited,
// which is why nothing of it is purged.
EventNameSet& EventProcessor::IncludedSet(std::size_t nKind) {
    switch (nKind) {
        case 0:
            return m_xIncludedContainerGUIDs;
        case 1:
            return m_xIncludedUserGUIDs;
        case 2:
            return m_xIncludedComputerGUIDs;
        default:
            return m_xIncludedGroupGUIDs;
    }
}

// The GUIDs found in the placeholder folders, per kind. They keep known objects from being queued
// again and show what a purge has to cover.
EventNameSet& EventProcessor::ReplicaSet(std::size_t nKind) {
    switch (nKind) {
        case 0:
            return m_xReplicaContainerGUIDs;
        case 1:
            return m_xReplicaUserGUIDs;
        case 2:
            return m_xReplicaComputerGUIDs;
        default:
            return m_xReplicaGroupGUIDs;
    }
}

// Tells which kinds need a full search: those whose include list existed before and is now gone,
// since any object of them may be of interest again. Dropping the container and computer lists
// gives 1 | 8 = 9. A list that is added or changed sets no bit, because the include and purge
// passes deal with it.
std::uint32_t RebuildMask(const EventMonitorFilter& xOld, const EventMonitorFilter& xNew) {
    std::uint32_t nMask = 0;
    // Containers count over every container type: an include list of any of
    // them limits the containers of interest.
    if (xOld.HasIncludedContainers() && !xNew.HasIncludedContainers()) nMask |= 1;
    // Pairs of filter type and mask bit; the two differ, as type 1 (user) has bit 4.
    const std::pair<std::uint32_t, std::uint32_t> xTypes[] = {{2, 2}, {1, 4}, {3, 8}};
    for (const auto& [eType, nBit] : xTypes) {
        if (xOld.HasIncludedObjectsOfType(eType) && !xNew.HasIncludedObjectsOfType(eType)) nMask |= nBit;
    }
    return nMask;
}

// One worker per CNE up to the pool size, where a configured 0 stands for 50. Three CNEs get 3
// workers, 200 get 50, and none still get 1, because the supervisor takes a pool without a busy
// thread as a failure.
std::uint32_t RebuildWorkerCount(std::uint32_t nPoolSize, std::uint64_t nCNEs) {
    if (nPoolSize == 0) nPoolSize = kDefaultPoolSize;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(nPoolSize, std::max<std::uint64_t>(nCNEs, 1)));
}

// Receives the rows of a search and queues a CNE for each wanted object the replica does not hold
// yet. ReplicaSet must be filled before the search starts, or known objects would be queued again.
VLResult PartialReplicaRebuildObjectListCB(ds::VLDSContext& xContext, std::int32_t eEvent,
                                           ds::VLDSSearchRequest& xRequest, std::int32_t nMode,
                                           std::int32_t /*eResultKind*/, void* pCallerData) {
    if (!xContext.m_bValid || pCallerData == nullptr || nMode != kCallbackMode) return VLR_INVALID_PARAMETER;
    EventProcessor& x = *static_cast<EventProcessor*>(pCallerData);
    // This result ends the search and is also the one failure for which the caller does not try a
    // second search.
    if (x.m_bTerminate || x.IsStopRequested() || x.IsInterruptRequested()) return VLR_TASK_INTERRUPTED;
    if (eEvent != 2) return VLR_SUCCESS;
    ChangeNotifyEntry xCNE(x.m_xSignature);
    for (const ds::VLDSObjectInfo& xRow : xRequest.m_xObjectInfoRows) {
        const std::uint32_t eType = static_cast<std::uint32_t>(xRow.GetObjectType());
        const VLStringWCHAR sGUID = xRow.GetObjectGUID();
        // Reads the processor's own filter, which BuildReplica has by now replaced with the new
        // one if it changed.
        if (x.m_xEventMonitorFilter.ShouldSkipObject(eType, sGUID)) continue;
        // One xCNE serves all rows and is copied into the list, so a field that differs between
        // rows must be set anew here.
        xCNE.m_nSequence = 0;
        xCNE.m_nTimeStamp = GetTime();
        xCNE.m_sGUID = sGUID;
        xCNE.m_eObjectType = eType;
        xCNE.m_bIsTombstone = false;
        xCNE.m_bIsNoEvent = true;
        xCNE.m_bPurgePRE = false;
        x.m_xLogHandle.LogVerbose(
            u"EP:  PartialReplicaRebuildObjectListCB() - Creating a Partial Replica rebuild CNE [non-Event] "
            u"for "
            u"object, Sequence # = %llu, FDN = \"%ls\", GUID = \"%ls\", Class = \"%ls\".",
            std::uint64_t{0}, xRow.GetFDN(), sGUID, xRow.GetObjectClass());
        // Index 0 stays for containers; a type that is neither a container nor 1, 2 or 3 is logged
        // and left out.
        std::size_t nKind = 0;
        if (eType == 1) {
            nKind = 1;
        } else if (eType == 3) {
            nKind = 2;
        } else if (eType == 2) {
            nKind = 3;
        } else if (!IsContainerType(eType)) {
            x.m_xLogHandle.LogError(
                u"EP:  PartialReplicaRebuildObjectListCB() - Invalid object class/type for object, FDN = "
                u"\"%ls\", GUID = \"%ls\", Class = \"%ls\".",
                xRow.GetFDN(), sGUID, xRow.GetObjectClass());
            continue;
        }
        // The row is kept beside the CNE under the same GUID, so that a worker can use it in place
        // of a look-up of its own.
        if (x.ReplicaSet(nKind).count(sGUID) == 0) {
            x.RebuildList(nKind).push_back(xCNE);
            x.m_xRebuildInfos[sGUID] = xRow;
        }
    }
    return VLR_SUCCESS;
}

// Works in three steps: read the include lists and the placeholders of all four kinds, search the
// directory for the kinds in the mask, then compare include lists and replica to add what is
// missing and purge what is no longer included. An error in the first two steps ends the method;
// in the third a bad object is skipped.
VLResult EventProcessor::CreatePartialReplicaRebuildCNEs(ds::VLDSContext& xDSContext,
                                                         std::uint32_t nObjectTypeMask) {
    // An aborted run can leave CNEs behind, so each run starts from empty lists. This comes before
    // the checks below, so a refused call leaves nothing queued either.
    for (std::size_t k = 0; k < 4; ++k) {
        RebuildList(k).clear();
        IncludedSet(k).clear();
        ReplicaSet(k).clear();
    }
    m_xRebuildInfos.clear();
    m_bRebuildInfosHaveReads = true;
    if (!xDSContext.m_bValid || !xDSContext.HasSecurityContext() || !xDSContext.IsActiveSecurityContext()) {
        return ds::VLR_NOT_ACTIVE_SECURITY_CONTEXT;
    }
    if (m_sDomainFDN.empty()) return VLR_INVALID_PARAMETER;
    const EventMonitorFilter& f = m_xEventMonitorFilter;

    for (std::size_t k = 0; k < 4; ++k) {
        const RebuildKind& kind = kKinds[k];
        EventNameSet& xIncluded = IncludedSet(k);
        if (kind.eFilterType == 0) {
            // Every container type: GetIncludedContainers gives only the
            // lowest type present, and the others would be purged.
            for (std::uint32_t eType : {4u, 5u, 6u, 7u, 9u}) {
                EventNameSet xOfType;
                f.GetIncludedObjectsOfType(eType, xOfType);
                xIncluded.insert(xOfType.begin(), xOfType.end());
            }
        } else {
            f.GetIncludedObjectsOfType(kind.eFilterType, xIncluded);
        }
        const VLStringWCHAR sFolder = fs::CombineFSObjSpec(m_sReplicaObjectTypesPathSpec, kind.pszFolder);
        VLStringListW xFiles;
        const VLResult r = fs::DirList(sFolder, u"*", xFiles);
        // A folder that is not there yet just means no objects of that kind. Any other failure has
        // to stop the build, as a missing listing would make known objects look new and hide those
        // to purge.
        if (r != VLR_SUCCESS && r != VLR_PATH_NOT_FOUND) {
            m_xLogHandle.LogError(
                u"EP:  CreatePartialReplicaRebuildCNEs() - Failed to enumerate existing %ls objects in the "
                u"Partial Replica, Result = %d.",
                kind.pszWord, r);
            return r;
        }
        for (const VLStringWCHAR& sFile : xFiles) {
            // The reverse of how WritePlaceholder names its files.
            ReplicaSet(k).insert(fs::DecodeFSObjName(fs::GetFSObjNameWithoutExtension(sFile)));
        }
    }

    const ds_ad::VLADsPath& xDomain = m_xDomainPath;
    for (std::size_t k = 0; k < 4; ++k) {
        const RebuildKind& kind = kKinds[k];
        // The placeholder sets were read for all kinds regardless of the mask, because the purge
        // below also covers kinds that are not searched.
        if ((nObjectTypeMask & kind.nMaskBit) == 0) continue;
        m_xLogHandle.LogInformational(u"EP:  CreatePartialReplicaRebuildCNEs() - Enumerating %ls objects...",
                                      kind.pszWord);
        const std::int64_t nStart = GetTime();
        // The rows bring what the workers' look-up by GUID would read, so a
        // worker reads nothing more for most objects. A search refused for
        // that (a SID history value that does not convert) runs again with
        // the plain fields; the workers then read the SID history themselves.
        auto enumerate = [&](std::uint32_t nFields) {
            return ds_ad::GetObjectListAsyncEx(xDSContext, xDomain, kind.eCategory,
                                               ds::ds_search_scope_subtree, 0, u"", u"", false, nFields,
                                               ds::ds_search_result_object_info, this,
                                               PartialReplicaRebuildObjectListCB, kCallbackMode, 100);
        };
        VLResult r = enumerate(kProcessorFoldedLookupFields);
        // An interrupted search is not repeated: the interruption is a request to stop, not a
        // refusal of the fields.
        if (!Succeeded(r) && r != VLR_TASK_INTERRUPTED) {
            // The first search may have delivered rows before it failed, and the second would
            // queue those objects twice. The stored rows need no clearing, since they are keyed by
            // GUID and get overwritten.
            RebuildList(k).clear();
            // One flag for the whole build: a fallback for one kind also holds for the rows of the
            // others.
            m_bRebuildInfosHaveReads = false;
            r = enumerate(kProcessorLookupFields);
        }
        const ProcessorTestHooks xHooks = GetProcessorTestHooks();
        if (xHooks.fnRebuildSearch) r = xHooks.fnRebuildSearch(kind.nMaskBit, r);
        // Continuing with part of a kind would let the build count as done with objects missing,
        // so the whole method fails.
        if (!Succeeded(r)) {
            m_xLogHandle.LogError(kind.pszEnumerateFailure, r);
            return r;
        }
        // Counts the CNEs queued, not the objects found: those the filter skips or the replica
        // already holds are not in it.
        m_xLogHandle.LogInformational(
            u"EP:  CreatePartialReplicaRebuildCNEs() - Enumerated %llu %ls objects in %llu seconds.",
            static_cast<std::uint64_t>(RebuildList(k).size()), kind.pszWord,
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, GetTime() - nStart)));
    }

    // What the searches have queued, so that the include pass does not queue the same object
    // again.
    EventNameSet xQueued[4];
    for (std::size_t k = 0; k < 4; ++k) {
        for (const ChangeNotifyEntry& c : RebuildList(k)) {
            if (!c.m_bPurgePRE) xQueued[k].insert(c.m_sGUID);
        }
    }
    ChangeNotifyEntry xTemplate(m_xSignature);
    xTemplate.m_nSequence = 0;
    xTemplate.m_bIsTombstone = false;
    xTemplate.m_bIsNoEvent = true;
    for (std::size_t k = 0; k < 4; ++k) {
        const RebuildKind& kind = kKinds[k];
        const EventNameSet& xIncluded = IncludedSet(k);
        const EventNameSet& xReplica = ReplicaSet(k);
        for (const VLStringWCHAR& g : xIncluded) {
            // Passes over empty and all-zero GUIDs, objects already in the replica and those a
            // search has just queued.
            if (g.empty() || CompareWStringNoCase(g, kNullGUID) == 0 || xReplica.count(g) != 0 ||
                xQueued[k].count(g) != 0) {
                continue;
            }
            const bool bExcluded = kind.eFilterType == 0 ? f.IsContainerInExcludeList(g)
                                                         : f.IsObjectInExcludeList(kind.eFilterType, g);
            // Inclusion wins over exclusion; the Warning does not stop the CNE from being made.
            if (bExcluded) m_xLogHandle.LogWarning(kind.pszBothWarning, g);
            ds::VLDSObjectInfo xInfo;
            // The include list holds only GUIDs, so the type must come from the directory. An
            // object that cannot be looked up is skipped and the rest go on.
            const VLResult r = ds::GetObjectInfoFromGUID(xDSContext, xDomain, g, xInfo, kRebuildFields);
            if (!Succeeded(r)) {
                m_xLogHandle.LogWarning(
                    u"EP:  CreatePartialReplicaRebuildCNEs() - Failed to get object information for object, "
                    u"GUID = \"%ls\", Result = %d.  Skipping creation of a Partial Replica Partial Rebuild "
                    u"CNE "
                    u"for this object...",
                    g, r);
                continue;
            }
            if (kind.eFilterType == 0 && !xInfo.IsContainer()) {
                m_xLogHandle.LogWarning(
                    u"EP:  CreatePartialReplicaRebuildCNEs() - Object is not a container type, FDN = "
                    u"\"%ls\", "
                    u"GUID = \"%ls\", Class = \"%ls\".  Skipping creation of a Partial Replica Partial "
                    u"Rebuild "
                    u"CNE for this object...",
                    xInfo.GetFDN(), xInfo.GetObjectGUID(), xInfo.GetObjectClass());
                continue;
            }
            ChangeNotifyEntry c = xTemplate;
            c.m_nTimeStamp = GetTime();
            c.m_sGUID = xInfo.GetObjectGUID();
            c.m_eObjectType = static_cast<std::uint32_t>(xInfo.GetObjectType());
            c.m_bPurgePRE = false;
            m_xLogHandle.LogVerbose(
                u"EP:  Creating a Partial Replica Partial Rebuild CNE [non-Event] for %ls type object, "
                u"Sequence "
                u"# = %llu, GUID = \"%ls\".",
                kind.pszWord, std::uint64_t{0}, c.m_sGUID);
            RebuildList(k).push_back(std::move(c));
        }
        // An empty include list sets no limit. Without this test the loop below would find none of
        // the replica's objects included and purge them all.
        if (xIncluded.empty()) continue;
        for (const VLStringWCHAR& g : xReplica) {
            // Example: with A and B included and B and C in the replica, A was queued above, B is
            // left as it is and C gets a purge CNE.
            if (xIncluded.count(g) != 0) continue;
            ChangeNotifyEntry c = xTemplate;
            c.m_nTimeStamp = GetTime();
            c.m_sGUID = g;
            c.m_eObjectType = f.IsGUIDInIncludeList(g);
            // Purges go into the same list as additions, so one phase handles both.
            c.m_bPurgePRE = true;
            m_xLogHandle.LogVerbose(
                u"EP:  Creating a Partial Replica Partial Rebuild CNE [Purge PRE] for %ls type object, "
                u"Sequence "
                u"# = %llu, GUID = \"%ls\".",
                kind.pszWord, std::uint64_t{0}, g);
            RebuildList(k).push_back(std::move(c));
        }
    }
    return VLR_SUCCESS;
}

namespace {

// Ties a state the workers can see to the index of the list they take from.
struct RebuildPhase {
    std::uint32_t eState;
    std::size_t nKind;
    const char16_t* pszWord;
};

// Phases run in this order, one finishing before the next begins.
constexpr RebuildPhase kPhases[] = {
    {kRebuildContainers, 0, u"container"},
    {kRebuildUsers, 1, u"user"},
    {kRebuildComputers, 2, u"computer"},
    {kRebuildGroups, 3, u"group"},
};

// Elapsed time, logged as seconds. If the clock is set back the difference is negative and gives
// 0; cast straight to unsigned it would be a huge number.
std::uint64_t Since(std::int64_t nStart) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, GetTime() - nStart));
}

}  // namespace

// The list that belongs to a state, or nullptr for a state outside the phases, such as preparing
// or finished. Callers must test for it.
std::list<ChangeNotifyEntry>* EventProcessor::PhaseList(std::uint32_t eState) {
    for (const RebuildPhase& x : kPhases) {
        if (x.eState == eState) return &RebuildList(x.nKind);
    }
    return nullptr;
}

// Raises the turn under the mutex so that a waiter cannot miss it between testing the turn and
// falling asleep. The notify comes after the release, so woken threads need not wait for this one.
void EventProcessor::NextRebuildTurn() {
    {
        std::lock_guard<std::mutex> xLock(m_xRebuildTurnLock);
        ++m_nRebuildTurn;
    }
    m_xRebuildTurnChanged.notify_all();
}

// Sleeps until the turn differs from nSeen, the processor terminates or the time is up; it does
// not say which. The caller should read the turn before it looks for work: a turn that has moved
// on since then ends the wait at once.
void EventProcessor::WaitForRebuildTurn(std::uint64_t nSeen, std::uint32_t nMilliseconds) {
    std::unique_lock<std::mutex> xLock(m_xRebuildTurnLock);
    m_xRebuildTurnChanged.wait_for(xLock, std::chrono::milliseconds(nMilliseconds),
                                   [&] { return m_nRebuildTurn.load() != nSeen || m_bTerminate.load(); });
}

bool EventProcessor::RebuildStopAsked() {
    return m_bTerminate || IsStopRequested() || IsInterruptRequested();
}

// Runs a build from start to end. CompleteRebuild is called after a failure too, since workers may
// be running by then, and the mode goes back to normal either way. The outcome is left in
// xRun.bOK.
void EventProcessor::BuildReplica(ProcessorRun& xRun, bool bFullBuild) {
    const ProcessorTestHooks xHooks = GetProcessorTestHooks();
    // A test hook takes the place of the whole build, including the changes of mode and filter.
    if (xHooks.fnBuild) {
        xHooks.fnBuild(xRun, bFullBuild);
        return;
    }
    ProcessorTestPoint("rebuild-start", bFullBuild ? 1 : 0);
    const std::int64_t nBuildStart = GetTime();
    m_xLogHandle.LogInformational(bFullBuild
                                      ? u"EP:  Building the Partial Replica..."
                                      : u"EP:  Performing a Partial Rebuild of the Partial Replica...");
    SetProcessingMode(kProcessingRebuilding);
    m_eReplicaRebuildState = kRebuildPreparing;
    m_nRebuildObjectsInProgress = 0;
    std::int64_t nStepStart = GetTime();

    // All four kinds: 1 + 2 + 4 + 8.
    std::uint32_t nMask = 15;
    if (bFullBuild) {
        m_xLogHandle.LogInformational(
            u"EP:  Creating temporary CNEs for all objects of interest in the domain...");
    } else {
        // Compares the filter in use with the new one, so it has to run before the new one is
        // assigned below.
        nMask = RebuildMask(m_xEventMonitorFilter, xRun.xFilter);
        m_xLogHandle.LogInformational(
            u"EP:  Creating temporary CNEs for all objects specified to be explicitly included in the "
            u"partial "
            u"rebuild...");
    }
    // The old filter comes back when the run fails, so the retry recomputes
    // the same mask.
    EventMonitorFilter xOldFilter;
    xOldFilter.Assign(m_xEventMonitorFilter);
    // Must come before RunRebuild, because the include lists and the search callback read the
    // filter from the member.
    if (xRun.bFilterChanged) m_xEventMonitorFilter.Assign(xRun.xFilter);

    RunRebuild(xRun, nMask, nStepStart);
    CompleteRebuild(xRun, bFullBuild, nBuildStart);
    // Comes after CompleteRebuild, which has waited for the workers to end, so none of them is
    // running while the filter is put back.
    if (!xRun.bOK && xRun.bFilterChanged) m_xEventMonitorFilter.Assign(xOldFilter);
    SetProcessingMode(kProcessingNormal);
}

// Makes the CNEs, starts the pool and runs the phases. Failure is reported through xRun alone, and
// threads already started are left for CompleteRebuild to stop.
void EventProcessor::RunRebuild(ProcessorRun& xRun, std::uint32_t nMask, std::int64_t nStepStart) {
    const VLResult r = CreatePartialReplicaRebuildCNEs(xRun.xDSContext, nMask);
    if (!Succeeded(r)) {
        m_xLogHandle.LogError(
            u"EP:  Called CreatePartialReplicaRebuildCNEs(...), Result = %d.  Failed to create CNEs required "
            u"to "
            u"rebuild the Partial Replica.",
            r);
        xRun.bOK = false;
        xRun.bNoWork = true;
        return;
    }
    m_xLogHandle.LogInformational(
        u"EP:  Successfully created temporary CNEs required to rebuild the Partial Replica, processing time "
        u"= "
        u"%llu seconds.",
        Since(nStepStart));

    std::uint64_t nTotal = 0;
    for (std::size_t k = 0; k < 4; ++k) nTotal += RebuildList(k).size();
    // Sized by the CNEs of all phases together, since the same workers serve all four: lists of 2,
    // 10, 0 and 3 with a pool size of 50 give 15 workers.
    const std::uint32_t nWorkers =
        RebuildWorkerCount(m_pxGlobalData->m_xConfig.GetEPThreadPoolSize(), nTotal);

    VLThreadPool& p = m_xReplicaRebuildThreadPool;
    // The message at position i belongs to case i of the switch below; keep the two in step.
    const std::pair<bool, const char16_t*> xCalls[] = {
        {false, u"EP:  Called m_xReplicaRebuildThreadPool.Reset(), bResult = false."},
        {false, u"EP:  Called m_xReplicaRebuildThreadPool.SetThreadFunction(), bResult = false."},
        {false, u"EP:  Called m_xReplicaRebuildThreadPool.SetThreadData(), bResult = false."},
        {false, u"EP:  Called m_xReplicaRebuildThreadPool.SetMaxThreadCount(), bResult = false."},
        {false, u"EP:  Called m_xReplicaRebuildThreadPool.StartAllThreads(), bResult = false."},
        {false, u"EP:  Called m_xReplicaRebuildThreadPool.WakeupAThread(), bResult = false."},
    };
    // The order matters: function, data and thread count are set before the threads start. The
    // first call that fails ends the build.
    for (std::size_t i = 0; i < std::size(xCalls); ++i) {
        bool bResult = false;
        switch (i) {
            case 0:
                bResult = p.Reset();
                break;
            case 1:
                bResult = p.SetThreadFunction(&EventProcessor::RebuildWorkerThreadProc);
                break;
            case 2:
                bResult = p.SetThreadData(this);
                break;
            case 3:
                bResult = p.SetMaxThreadCount(nWorkers, false);
                break;
            case 4:
                bResult = p.StartAllThreads();
                break;
            default:
                bResult = p.WakeupAThread(nWorkers);
                break;
        }
        if (!bResult) {
            m_xLogHandle.LogError(xCalls[i].second);
            xRun.bOK = false;
            xRun.bNoWork = true;
            return;
        }
    }

    m_xLogHandle.LogInformational(
        u"EP:  Partial Replica rebuild process is waiting for %u worker threads to spin-up...", nWorkers);
    // One busy worker is enough to go on; the others may still be starting.
    for (std::uint32_t i = 0; i < kSpinUpChecks; ++i) {
        if (p.GetBusyThreadCount() != 0 || RebuildStopAsked()) break;
        m_xWakeupSignal.Wait(kShortWaitMs);
    }
    // Zero busy threads is read as a dead pool, here and during the phases, so workers must count
    // as busy while they wait for a phase.
    if (p.GetBusyThreadCount() == 0) {
        m_xLogHandle.LogError(
            u"EP:  Partial Replica rebuild process has zero busy worker threads.  The rebuild process will "
            u"be "
            u"aborted and retried again.");
        xRun.bOK = false;
        return;
    }

    for (const RebuildPhase& xPhase : kPhases) {
        // A phase that fails or is stopped ends the build, and the later ones are not started.
        if (!RunRebuildPhase(xRun, xPhase.eState, xPhase.nKind, xPhase.pszWord)) return;
    }
}

// Opens one phase to the workers and watches it until its list is empty and nothing is in
// progress. Returns false, with xRun.bOK false, if the phase could not be opened, the pool died or
// a stop was asked for.
bool EventProcessor::RunRebuildPhase(ProcessorRun& xRun, std::uint32_t eState, std::size_t nKind,
                                     const char16_t* pszWord) {
    ProcessorTestPoint("rebuild-phase", eState);
    std::list<ChangeNotifyEntry>& xList = RebuildList(nKind);
    const std::int64_t nPhaseStart = GetTime();
    const auto nPhaseTotal = static_cast<std::uint64_t>(xList.size());
    if (!Lock()) {
        // Workers would never see this phase: the build cannot go on.
        xRun.bOK = false;
    } else {
        m_xLogHandle.LogInformational(
            u"EP:  Partial Replica rebuild process will now process %llu %ls objects.", nPhaseTotal, pszWord);
        // State, counters and drained flag change under one lock, so a worker that holds it does
        // not see the new phase with figures of the last.
        m_eReplicaRebuildState = eState;
        m_nRebuildProcessingTime = 0;
        m_nRebuildObjectsProcessed = 0;
        // An empty phase has no last object whose end could mark it as drained, so it is marked
        // from the start.
        m_bRebuildPhaseDrained = xList.empty() && m_nRebuildObjectsInProgress == 0;
        Unlock();
        // Called after Unlock, so that the workers it wakes can take the lock.
        NextRebuildTurn();
    }

    std::uint64_t nCycle = 0;
    std::uint64_t nRemaining = 0;
    std::uint32_t nInProgress = 0;
    bool bAgain = xRun.bOK;
    while (bAgain) {
        ++nCycle;
        bAgain = false;
        if (Lock()) {
            // Both conditions are needed: with the list empty and 2 objects in progress, the phase
            // is still running and the next must not begin.
            bAgain = !xList.empty() || m_nRebuildObjectsInProgress != 0;
            // Tested even when the phase has just drained, as the next phase would need the
            // workers too.
            if (m_xReplicaRebuildThreadPool.GetBusyThreadCount() == 0) {
                m_xLogHandle.LogError(u"EP:  Partial Replica rebuild process has zero busy worker threads.");
                xRun.bOK = false;
                bAgain = false;
            }
            if (nCycle % kRebuildProgressEvery == 0) {
                // Copied under the lock for the progress line, which is logged after its release.
                nRemaining = xList.size();
                nInProgress = m_nRebuildObjectsInProgress;
            }
            Unlock();
        } else {
            // A turn without the lock proves nothing: look again.
            bAgain = true;
        }
        // A stop counts as an abort even if the phase has just finished, so a build that was
        // interrupted is not recorded as complete.
        if (RebuildStopAsked()) {
            xRun.bOK = false;
            bAgain = false;
        } else if (bAgain) {
            // The drained flag cuts the wait short, so a finished phase need not sit out the full
            // second. It only ends the sleep; whether the phase is over is decided under the lock
            // on the next turn.
            m_xWakeupSignal.WaitUnless(
                kPhaseTurnMs, [this] { return m_bRebuildPhaseDrained.load() || m_bTerminate.load(); });
        }
        if (nCycle % kRebuildProgressEvery == 0) {
            m_xLogHandle.LogInformational(
                u"EP:  Partial Replica rebuild process has %u %ls objects in-progress and %llu remaining to "
                u"be "
                u"processed.",
                nInProgress, pszWord, nRemaining);
        }
    }
    if (!xRun.bOK) {
        m_xLogHandle.LogInformational(
            u"EP:  Partial Replica rebuild process aborted the processing of %ls objects.", pszWord);
        return false;
    }
    double dAverage = 0.0;
    if (Lock()) {
        // Avoids a division by zero; a phase that processed no object reports an average of 0.00.
        if (m_nRebuildObjectsProcessed != 0) {
            dAverage = static_cast<double>(m_nRebuildProcessingTime) /
                       static_cast<double>(m_nRebuildObjectsProcessed);
        }
        Unlock();
    }
    // Uses the size taken at the start, as the list is empty by now.
    m_xLogHandle.LogInformational(
        u"EP:  Partial Replica rebuild process finished processing %llu %ls objects, processing time = %llu "
        u"seconds, average per-object processing time = %0.2f seconds.",
        nPhaseTotal, pszWord, Since(nPhaseStart), dAverage);
    return true;
}

// Ends the workers, then records a successful build. The threads must be gone first: syncing while
// one still writes could miss its entry, and BuildReplica may change the filter next.
void EventProcessor::CompleteRebuild(ProcessorRun& xRun, bool bFullBuild, std::int64_t nBuildStart) {
    if (Lock()) {
        m_eReplicaRebuildState = kRebuildFinished;
        Unlock();
    }
    VLThreadPool& p = m_xReplicaRebuildThreadPool;
    // If the build failed before any thread was started, there is nothing to wait for.
    if (p.GetThreadCount() != 0) {
        std::uint64_t nCycle = 0;
        // The count first: a worker that ends its run below the count would
        // wait for another job.
        p.SetMaxThreadCount(0, true);
        // Wakes workers that are waiting for a turn, so that they see the new count now and not
        // after their wait runs out.
        NextRebuildTurn();
        // Waits without a limit, since workers use this object's lists and filter and must not
        // outlive the build.
        while (p.GetThreadCount() != 0) {
            ++nCycle;
            if (nCycle % kRebuildProgressEvery == 0) {
                m_xLogHandle.LogInformational(
                    xRun.bOK ? u"EP:  Partial Replica rebuild process is waiting for %u worker threads to "
                               u"terminate..."
                             : u"EP:  Partial Replica rebuild process is waiting for %u worker threads to "
                               u"abort...",
                    static_cast<std::uint32_t>(p.GetThreadCount()));
            }
            m_xWakeupSignal.Wait(kShortWaitMs);
        }
        m_xLogHandle.LogInformational(
            xRun.bOK ? u"EP:  Partial Replica rebuild process worker threads have all "
                       u"terminated."
                     : u"EP:  Partial Replica rebuild process worker threads have all aborted.");
    }
    // The steps form a chain in which a failure leaves out all that follow: sync the entries, save
    // the filter, clear the upgrade flag, save the replica data. The flag is therefore not cleared
    // unless the entries are synced and the filter is saved, and any failure turns the build into
    // a failed one.
    if (xRun.bOK) {
        EventGlobals& g = *m_pxGlobalData;
        // The workers wrote their entries unsynced: all of them are durable
        // before the build counts as done.
        const VLResult rSync = SyncStoreFolder(m_sReplicaGUIDPathSpec);
        if (VLFailed(rSync)) {
            m_xLogHandle.LogError(u"EP:  Failed to make the Partial Replica's files durable, Result = %d.",
                                  rSync);
            xRun.bOK = false;
            xRun.bNoWork = true;
        } else if (!g.SaveReplicaFilter(m_xEventMonitorFilter)) {
            // Until it is written the next start rebuilds for this filter again.
            m_xLogHandle.LogError(u"EP:  Failed to save the Partial Replica's Event Monitor Filter.");
            xRun.bOK = false;
            xRun.bNoWork = true;
        } else if (!g.SetReplicaUpgradeRequired(false)) {
            m_xLogHandle.LogError(
                u"EP:  Called m_pxGlobalData->SetReplicaUpgradeRequired(false), bResult = false.");
            xRun.bOK = false;
            xRun.bNoWork = true;
        } else if (!g.SaveReplicaData()) {
            m_xLogHandle.LogError(u"EP:  Called m_pxGlobalData->SaveReplicaData(), bResult = false.");
            xRun.bOK = false;
            xRun.bNoWork = true;
        }
    }
    const char16_t* pszOutcome = nullptr;
    if (bFullBuild) {
        pszOutcome = xRun.bOK
                         ? u"EP:  Build of Partial Replica completed successfully.  Entering normal mode and "
                           u"processing CNEs from the CNE queue, processing time = %llu seconds."
                         : u"EP:  Build of Partial Replica failed, processing time = %llu seconds.";
    } else {
        pszOutcome =
            xRun.bOK ? u"EP:  Partial Rebuild of Partial Replica completed successfully.  Entering normal "
                       u"mode and processing CNEs from the CNE queue, processing time = %llu seconds."
                     : u"EP:  Partial Rebuild of Partial Replica failed, processing time = %llu seconds.";
    }
    // Comes last so that a failure to sync or save is also reported as a failed build.
    m_xLogHandle.LogInformational(pszOutcome, Since(nBuildStart));
}

}  // namespace vl::qv::event_monitor
