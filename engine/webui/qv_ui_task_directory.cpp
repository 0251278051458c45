// Directory commands of the task manager: searches and lists below a
// container for the object pickers, single objects, object references,
// and the servers of the domain with their volumes.
#include <memory>
#include <set>

#include "common/core/vl_xml.h"
#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_search.h"
#include "common/ds/vl_ds_servers.h"
#include "common/ds/vl_ds_topology.h"
#include "common/fs/vl_os_share.h"
#include "engine/policy/qv_ds_object.h"
#include "engine/webui/qv_ui_task_bucket.h"
#include "engine/webui/qv_ui_task_commands.h"

namespace vl::qv::ui {

namespace {

using vl::ds::VLDSContext;
using vl::ds::VLDSObjectInfo;

// These flags cover the values MakeObjectItem reads from a row for the search layout; an element
// built from another field needs its flag here too.
constexpr std::uint32_t kSearchFields =
    vl::ds::ds_object_info_field_fdn | vl::ds::ds_object_info_field_object_guid |
    vl::ds::ds_object_info_field_object_sid | vl::ds::ds_object_info_field_sam_account_name |
    vl::ds::ds_object_info_field_object_class;

// Caller data of the directory searches.
struct ObjectSearchContext {
    ObjectSearchContext(const VLTaskItem& xTask, std::int32_t nCommand, const VLStringWCHAR& sRequest)
        : m_xTask(xTask),
          m_nCommand(nCommand),
          m_pDumper(std::make_unique<VLTaskBucketDumper>(xTask, sRequest)) {}

    VLTaskItem m_xTask;
    std::int32_t m_nCommand;
    // Shared by all batches of one search, so a bucket can span several of them. What remains is
    // delivered when this context is destroyed, after the search call has returned.
    std::unique_ptr<VLTaskBucketDumper> m_pDumper;
};

// The name filter of a wildcard mask: every character but "*" escaped, so a
// mask from the browser matches names and never changes the filter. Empty
// and "*" (or a run of them) match every name (no filter).
VLStringWCHAR NameMaskFilter(const VLStringWCHAR& sMask) {
    const VLStringWCHAR sValue = vl::ds::EscapeLDAPFilterMask(sMask);
    // A mask such as "adm*" becomes "(name=adm*)". The empty result is also how
    // TaskCmdSearchObjects sees that no name was given. Only a single star is compared, so a run
    // of stars counts as no filter because the escaping call reduces it to one.
    if (sValue.empty() || sValue == u"*") return VLStringWCHAR();
    return u"(name=" + sValue + u")";
}

// A missing element and an empty one both give false, so callers set their default or fail on
// false and need no second test for empty text.
bool ReadText(const VLStringWCHAR& sRequest, const char16_t* pszTag, VLStringWCHAR& sValue) {
    return GetXMLElement(sRequest, pszTag, sValue) == 0 && !sValue.empty();
}

// Turns each row of a batch into an OBJECT item and hands it to the dumper. The checks come first
// because the caller data arrives as an untyped pointer and the rows are read from one particular
// result container. A nonzero result, such as a stop request noticed at a full bucket, goes back
// to the search.
VLResult ObjectSearchRowCallback(VLDSContext& xContext, std::int32_t eEvent,
                                 vl::ds::VLDSSearchRequest& xRequest, std::int32_t /*nCallbackWord*/,
                                 std::int32_t /*eResultKind*/, void* pCallerData) {
    auto* pSearch = static_cast<ObjectSearchContext*>(pCallerData);
    if (pSearch == nullptr) return VLR_NULL_POINTER;
    if (!xContext.m_bValid) return VLR_INVALID_PARAMETER;
    if ((xRequest.m_nOptions & 1) != 0) return VLR_INVALID_DATA;
    if (!pSearch->m_xTask.IsTaskValid()) return VLR_INVALID_TASK_ITEM;
    if (xRequest.m_eResultContainer != vl::ds::ds_search_container_object_infos) return VLR_INVALID_DATA;
    if (eEvent < vl::ds::ds_search_event_begin || eEvent > vl::ds::ds_search_event_abort)
        return VLR_INVALID_PARAMETER;
    // Only batch events carry rows to deliver; the other events in the accepted range are
    // acknowledged with 0.
    if (eEvent != vl::ds::ds_search_event_batch) return 0;
    VLStringWCHAR sItem;
    for (const VLDSObjectInfo& xInfo : xRequest.m_xObjectInfoRows) {
        // MakeObjectItem appends to sItem, so without this each item would also contain the rows
        // before it.
        sItem.clear();
        sItem.reserve(4096);
        VLResult r = MakeObjectItem(xInfo, xContext, true, sItem);
        // A failed parent look-up of a domain ends up here as well, before the row is added.
        // TaskCmdGetObject differs: it delivers the item first and then returns the error.
        if (r != 0) return r;
        r = pSearch->m_pDumper->AddItem(sItem);
        if (r != 0) return r;
    }
    return 0;
}

// Lists below ROOT: 35 users, 45 groups, 46 containers.
VLResult ListBelowContainer(const VLStringWCHAR& sRequest, TaskMgrCmdHandlerParam& xParam,
                            std::int32_t eCategory, std::uint32_t nFields, bool bBucketSize,
                            std::uint32_t nDefaultPage) {
    VLStringWCHAR sRoot;
    if (!ReadText(sRequest, u"ROOT", sRoot)) sRoot = u"[ROOT]";
    VLStringWCHAR sFilter;
    if (!ReadText(sRequest, u"FILTER", sFilter)) sFilter = u"*";
    std::uint32_t nPage = 0;
    // BUCKETSIZE wins where the command accepts it, then NUMITEMS, then the command's default. The
    // dumper reads NUMITEMS for itself: a user list with only BUCKETSIZE 50 has nPage 50 but still
    // delivers in buckets of 100.
    if (!(bBucketSize && GetXMLElementUInt32(sRequest, u"BUCKETSIZE", nPage) == 0) &&
        GetXMLElementUInt32(sRequest, u"NUMITEMS", nPage) != 0)
        nPage = nDefaultPage;
    // The callback receives the address of this local, so the search has to be done with it when
    // GetObjectList returns. Its destruction then flushes the last partial bucket.
    ObjectSearchContext xSearch(xParam.m_xTask, xParam.m_nCommand, sRequest);
    VLDSContext xContext(xParam.m_xDSContext);
    return vl::ds::GetObjectList(xContext, sRoot, eCategory, vl::ds::ds_search_scope_one_level, 0,
                                 NameMaskFilter(sFilter), u"", false, nFields,
                                 vl::ds::ds_search_result_callback, &xSearch, &ObjectSearchRowCallback, 0,
                                 static_cast<std::int32_t>(nPage));
}

// One item per name, in set order, under one hold of the task's lock.
VLResult AppendNameItems(VLTaskItem& xTask, const std::set<VLStringWCHAR>& xNames, const char16_t* pszTag) {
    // The names are complete before the lock is taken, so the hold covers only converting and
    // appending them, not the look-up that found them.
    if (!xTask.IsValid() || !xTask.LockWait()) return VLR_SYNC_FAILURE;
    for (const VLStringWCHAR& s : xNames)
        xTask.AddResultDataItem(WStringToUTF8(PutXMLElementString(s, pszTag, true)));
    xTask.Unlock();
    return 0;
}

}  // namespace

// Goes around the bucket dumper, so the item is in the list as soon as this returns. It makes no
// interrupt check; a caller that must honour a stop request checks beforehand, as TaskCmdGetObject
// does.
VLResult AppendTaskItem(VLTaskItem& xTask, const VLStringWCHAR& sItem) {
    if (!xTask.IsValid() || !xTask.LockWait()) return VLR_SYNC_FAILURE;
    xTask.AddResultDataItem(WStringToUTF8(sItem));
    xTask.Unlock();
    return 0;
}

// Appends one OBJECT element to sItem, leaving earlier content in place. The result reports only
// the parent look-up of a domain, and by then the item is complete, so the caller decides whether
// to deliver it.
VLResult MakeObjectItem(const VLDSObjectInfo& xInfo, VLDSContext& xContext, bool bSearchLayout,
                        VLStringWCHAR& sItem) {
    const VLStringWCHAR sFDN = xInfo.GetFDN();
    const bool bAD = xContext.m_nType == vl::ds::ds_type_active_directory;
    const vl::ds::ds_object_class eType = xInfo.GetObjectType();
    // For other objects, and outside Active Directory, the SAM and SID elements are left out
    // altogether rather than written empty.
    const bool bAccount =
        bAD && (eType == vl::ds::ds_object_class_user || eType == vl::ds::ds_object_class_group);
    VLResult nResult = 0;
    VLStringWCHAR sParent;
    if (bAD) {
        // A domain's parent is looked up in the forest's tree, which can fail. For other objects
        // the name itself is enough: CN=Ann,OU=Sales,DC=corp has the parent OU=Sales,DC=corp.
        // Outside Active Directory sParent stays empty.
        if (eType == vl::ds::ds_object_class_domain_dns) {
            nResult = vl::ds_ad::GetParentInForestTree(sFDN, sParent, xContext);
        } else {
            sParent = vl::ds::VLDistinguishedName::GetParentDN(sFDN, xContext.m_nType);
        }
    }
    auto Put = [&](const VLStringWCHAR& sValue, const char16_t* pszTag) {
        sItem += PutXMLElementString(sValue, pszTag, true);
    };
    const VLStringWCHAR sName = vl::ds::VLDistinguishedName::GetLeafRDN(sFDN, xContext.m_nType, true);
    const VLStringWCHAR sTypeIndex = UTF8ToWString(std::to_string(static_cast<std::int32_t>(eType)));
    sItem += u"<OBJECT>";
    Put(sName, u"NAME");
    // The two layouts differ in order as well as content: SAM precedes FDN in the search layout
    // and follows GUID in the other, which has no SID, Domain or TYPE.
    if (bSearchLayout) {
        if (bAccount) {
            Put(xInfo.GetSAMAccountName(), u"SAM");
            Put(xInfo.GetObjectSid(), u"SID");
        }
        VLStringWCHAR sDomain;
        vl::qv::GetNetBiosDomainFromFDN(sFDN, sDomain);
        Put(sDomain, u"Domain");
        Put(sFDN, u"FDN");
        Put(xInfo.GetObjectGUID(), u"GUID");
        Put(sParent, u"ParentFDN");
        Put(sTypeIndex, u"TypeIndex");
        Put(xInfo.GetObjectClass(), u"TYPE");
    } else {
        Put(sFDN, u"FDN");
        Put(sParent, u"ParentFDN");
        Put(xInfo.GetObjectGUID(), u"GUID");
        if (bAccount) Put(xInfo.GetSAMAccountName(), u"SAM");
        Put(sTypeIndex, u"TypeIndex");
    }
    // Written in both layouts, so a search item carries its class twice, as TYPE and as ClassName.
    Put(xInfo.GetObjectClass(), u"ClassName");
    sItem += u"</OBJECT>";
    return nResult;
}

VLResult TaskCmdSearchObjects(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                              TaskMgrCmdHandlerParam& xParam) {
    VLStringWCHAR sRoot;
    if (!ReadText(sRequest, u"Root", sRoot)) sRoot = u"[Root]";
    // The placeholder is replaced by the DN built from the tree's DNS name only when the directory
    // is Active Directory and the globals are present; otherwise it goes to the search as it
    // stands.
    if (sRoot == u"[ForestRoot]" && xParam.m_xDSContext.m_nType == vl::ds::ds_type_active_directory &&
        xParam.m_pGlobals != nullptr)
        sRoot = vl::os_windows::DomainDNFromDNSName(xParam.m_pGlobals->GetTreeName());
    VLStringWCHAR sNameMask;
    if (GetXMLElement(sRequest, u"NameMask", sNameMask) != 0) sNameMask.clear();
    // From here on sNameMask holds a finished filter clause, or nothing when the mask matches
    // every name.
    sNameMask = NameMaskFilter(sNameMask);
    std::int32_t nFilterType = 1;
    VLStringWCHAR sFilter;
    if (GetXMLElementInt32(sRequest, u"FilterType", nFilterType) != 0) nFilterType = 1;
    // Filter is read only for type 1, which is also the default. With another type sFilter stays
    // empty, so a request without a name mask then finds every object in scope.
    if (nFilterType == 1 && GetXMLElement(sRequest, u"Filter", sFilter) != 0) sFilter.clear();
    std::int32_t nScope = 1;
    if (GetXMLElementInt32(sRequest, u"Scope", nScope) != 0) nScope = 1;
    // A missing Scope has become 1 by now, so a 0 here was sent explicitly. It is refused with a
    // different code than a value above 4.
    if (nScope == 0) return VLR_INVALID_PARAMETER;
    if (nScope > 4) return VLR_INVALID_DATA;
    // No name and no filter: every object in scope.
    if (sNameMask.empty() && sFilter.empty()) sFilter = u"(objectClass=*)";
    // The dumper takes its bucket size from the same element with the same default, so nPage and
    // the bucket size agree here, unlike in the user and group lists.
    std::uint32_t nPage = kDefaultBucketSize;
    if (GetXMLElementUInt32(sRequest, u"NUMITEMS", nPage) != 0) nPage = kDefaultBucketSize;
    ObjectSearchContext xSearch(xParam.m_xTask, xParam.m_nCommand, sRequest);
    VLDSContext xContext(xParam.m_xDSContext);
    return vl::ds::GetObjectList(xContext, sRoot, vl::ds::ds_object_category_any, nScope, 0, sNameMask,
                                 sFilter, false, kSearchFields, vl::ds::ds_search_result_callback, &xSearch,
                                 &ObjectSearchRowCallback, 0, static_cast<std::int32_t>(nPage));
}

VLResult TaskCmdListUsers(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                          TaskMgrCmdHandlerParam& xParam) {
    // The mask clears the FDN bit and keeps the other four fields. With neither BUCKETSIZE nor
    // NUMITEMS, nPage is 25 while items are still delivered in buckets of 100.
    return ListBelowContainer(sRequest, xParam, vl::ds::ds_object_category_user,
                              kSearchFields & ~vl::ds::ds_object_info_field_fdn, true, 25);
}

VLResult TaskCmdListGroups(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                           TaskMgrCmdHandlerParam& xParam) {
    // Same fields and sizes as the user list; only the category differs.
    return ListBelowContainer(sRequest, xParam, vl::ds::ds_object_category_group,
                              kSearchFields & ~vl::ds::ds_object_info_field_fdn, true, 25);
}

VLResult TaskCmdListContainers(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                               TaskMgrCmdHandlerParam& xParam) {
    // SAM and SID are written only for users and groups, so neither is requested for containers.
    // BUCKETSIZE is not consulted here; NUMITEMS or 100 sets nPage.
    return ListBelowContainer(
        sRequest, xParam, vl::ds::ds_object_category_container,
        vl::ds::ds_object_info_field_object_guid | vl::ds::ds_object_info_field_object_class, false,
        kDefaultBucketSize);
}

VLResult TaskCmdGetObject(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                          TaskMgrCmdHandlerParam& xParam) {
    VLStringWCHAR sFDN;
    VLResult r = GetXMLElement(sRequest, u"FDN", sFDN);
    if (r != 0) return r;
    // An FDN element that is present but empty succeeds without an item, whereas a missing one has
    // already failed above.
    if (sFDN.empty()) return 0;
    VLDSObjectInfo xInfo;
    r = vl::ds::GetObjectInfo(xParam.m_xDSContext, sFDN, xInfo,
                              vl::ds::ds_object_info_field_object_guid |
                                  vl::ds::ds_object_info_field_sam_account_name |
                                  vl::ds::ds_object_info_field_object_class);
    if (r != 0) return r;
    // The look-up can take a while, so a stop request is honoured before anything is delivered. If
    // the lock cannot be had, the check is skipped and AppendTaskItem has to get the lock itself.
    if (xParam.m_xTask.LockWait()) {
        r = xParam.m_xTask.CheckInterrupt();
        xParam.m_xTask.Unlock();
        if (r != 0) return r;
    }
    VLStringWCHAR sItem;
    const VLResult nParent = MakeObjectItem(xInfo, xParam.m_xDSContext, false, sItem);
    r = AppendTaskItem(xParam.m_xTask, sItem);
    // The item is delivered even when the domain's parent was not found. A failed append takes
    // precedence over that error.
    return r != 0 ? r : nParent;
}

VLResult TaskCmdResolveObjects(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                               TaskMgrCmdHandlerParam& xParam) {
    // Its destructor delivers the last partial bucket on every return below, so entries resolved
    // before a malformed one still reach the browser unless the task was stopped.
    VLTaskBucketDumper xDumper(xParam.m_xTask, sRequest);
    VLDSContext xContext(xParam.m_xDSContext);
    std::size_t nPosition = 0;
    VLStringWCHAR sEntry;
    for (;;) {
        VLResult r = ExtractNextXMLElement(sRequest, u"Entry", nPosition, sEntry);
        // Running out of Entry elements is the normal end, and a request without any succeeds with
        // no items.
        if (r == VLR_DATA_NOT_AVAILABLE) return 0;
        if (r != 0) return r;
        if (!xParam.m_xTask.IsValid()) return VLR_INVALID_TASK_ITEM;
        // Checked before each entry, since the dumper itself looks for a stop request only when a
        // bucket is full.
        if (xParam.m_xTask.LockWait()) {
            r = xParam.m_xTask.CheckInterrupt();
            xParam.m_xTask.Unlock();
            if (r != 0) return r;
        }
        VLStringWCHAR sID;
        r = GetXMLElement(sEntry, u"ID", sID);
        // A missing ID or IDType ends the whole command, unlike an object that cannot be loaded,
        // which only shows in its entry's Status.
        if (r != 0) return r;
        std::int32_t nIDType = 0;
        r = GetXMLElementInt32(sEntry, u"IDType", nIDType);
        if (r != 0) return r;
        if (nIDType < 0 || nIDType > 5) return VLR_INVALID_PARAMETER;
        vl::qv::DSObjectData xObject;
        // The outcome becomes data rather than an error: the entry is answered with its Status, ID
        // and IDType, and the walk goes on to the next one.
        const VLResult nStatus = xObject.LoadFromDirectory(nIDType, sID, xContext);
        VLStringWCHAR sInner;
        auto Put = [&](const VLStringWCHAR& sValue, const char16_t* pszTag) {
            sInner += PutXMLElementString(sValue, pszTag, true);
        };
        Put(UTF8ToWString(std::to_string(nStatus)), u"Status");
        Put(sID, u"ID");
        Put(UTF8ToWString(std::to_string(nIDType)), u"IDType");
        Put(xObject.DN, u"FDN");
        Put(xObject.GUID, u"GUID");
        Put(UTF8ToWString(std::to_string(xObject.Type)), u"TypeIndex");
        Put(xObject.ClassName, u"ClassName");
        Put(xObject.NetBiosDomain, u"Domain");
        Put(xObject.SAMAccount, u"SAM");
        Put(xObject.SID, u"SID");
        // Passed with false because sInner is already markup, assembled from elements whose plain
        // values were put with true.
        xDumper.AddItem(PutXMLElementString(sInner, u"Entry", false));
    }
}

VLResult TaskCmdListServers(const VLStringWCHAR& /*sRequest*/, VLStringWCHAR& /*sResponse*/,
                            TaskMgrCmdHandlerParam& xParam) {
    std::set<VLStringWCHAR> xNames;
    const VLResult r = vl::os_windows::GetServerList(xParam.m_xDSContext, u"", xNames);
    // Nothing is appended unless the whole list was obtained, so a failure adds no partial list of
    // servers.
    return r != 0 ? r : AppendNameItems(xParam.m_xTask, xNames, u"Server");
}

VLResult TaskCmdListVolumes(const VLStringWCHAR& sRequest, VLStringWCHAR& /*sResponse*/,
                            TaskMgrCmdHandlerParam& xParam) {
    VLStringWCHAR sServer;
    // There is no default server, so a missing or empty name is an error here, unlike the roots of
    // the object lists.
    if (!ReadText(sRequest, u"Server", sServer)) return VLR_INVALID_DATA;
    std::set<VLStringWCHAR> xNames;
    const VLResult r = vl::os_windows::GetShareList(sServer, xNames);
    return r != 0 ? r : AppendNameItems(xParam.m_xTask, xNames, u"Volume");
}

VLResult TaskCmdNoOperation(const VLStringWCHAR& /*sRequest*/, VLStringWCHAR& /*sResponse*/,
                            TaskMgrCmdHandlerParam& /*xParam*/) {
    return 0;
}

}  // namespace vl::qv::ui
