/*
 * Builds the two pages that browse the directory: the group list with its policy links, and the
 * popup in which an object is chosen. Both find the root from the event monitors, settle on a
 * current container, list its direct children and put the resulting rows and a dotted path into
 * the page text they receive. The picker stores its last container in a cookie, and both pages
 * fall back on that cookie when the request names no container. Names are HTML-escaped where they
 * are shown and URL-encoded where they travel in a link, and the picker's own links are encoded
 * twice.
 */
#include "engine/webui/qv_ui_policy_tree.h"

#include <vector>

#include "common/ds/vl_ds_context.h"
#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_facade.h"
#include "common/ds/vl_ds_object_info.h"
#include "common/ds/vl_ds_vocabulary.h"
#include "engine/core/qv_global_access.h"
#include "engine/policy/qv_policy_cache.h"
#include "engine/webui/qv_maintenance_ui.h"
#include "engine/webui/qv_ui_page_context.h"
#include "engine/webui/qv_ui_session_manager.h"

namespace vl::qv::ui {

using vl::qv::policy::PolicyDataRef;

namespace {

constexpr char16_t kPrefix[] = u"/QV/";
// The attributes the rows depend on: the GUID finds a group's policies, the class selects the icon
// and filters domains, and the primary group token decides whether a group can be managed.
constexpr std::uint32_t kListFields =
    vl::ds::ds_object_info_field_fdn | vl::ds::ds_object_info_field_object_guid |
    vl::ds::ds_object_info_field_object_class | vl::ds::ds_object_info_field_primary_group_token;

// Opens the row only; the caller appends the cells and the closing tag. Even rows get d0 and odd
// rows d1.
VLStringWCHAR RowClass(std::size_t nRow) {
    return nRow % 2 == 0 ? u"<tr class='d0'>" : u"<tr class='d1'>";
}

VLStringWCHAR LeafName(const VLStringWCHAR& sFDN) {
    return vl::ds::VLDistinguishedName::GetLeafRDN(sFDN, vl::ds::ds_type_active_directory, true);
}
// The parent of a container; empty above the top (and above "[Root]").
VLStringWCHAR ParentOf(const VLStringWCHAR& sFDN) {
    VLStringWCHAR sParent = vl::ds::VLDistinguishedName::GetParentDN(sFDN, vl::ds::ds_type_active_directory);
    // A parent equal to its child would keep the loops in MakeDottedPath running forever, so it is
    // turned into the empty string on which they stop.
    if (sParent == sFDN || CompareWStringNoCase(sParent, vl::ds::DS_ROOT_PSEUDO_DN) == 0) sParent.clear();
    return sParent;
}

// Used to leave domain objects out of both container lists.
bool IsDomainClass(const vl::ds::VLDSObjectInfo& x) {
    return x.GetObjectType() == vl::ds::ds_object_class_builtin_domain ||
           x.GetObjectType() == vl::ds::ds_object_class_domain_dns;
}

VLStringWCHAR Icon(const vl::ds::VLDSObjectInfo& x) {
    return GetObjectClassIcon(x.GetObjectClass());
}

VLResult ListChildren(vl::ds::VLDSContext& xContext, const VLStringWCHAR& sBase, std::int32_t eCategory,
                      std::vector<vl::ds::VLDSObjectInfo>& xOut) {
    // Lets callers reuse one vector for several listings without rows of the previous one
    // remaining.
    xOut.clear();
    return vl::ds::GetObjectList(xContext, sBase, eCategory, vl::ds::ds_search_scope_one_level, 0, u"", u"",
                                 true, kListFields, &xOut);
}

// The container to show: "t", else the picker's last container when it is
// at least as long as the root, else the root.
VLStringWCHAR CurrentContainer(const VLStringWCHAR& sTarget, const VLStringWCHAR& sRoot,
                               UIPageContext& xPage) {
    // An explicit target wins without any comparison with the root, so the length rule below
    // applies to the remembered container alone.
    if (!sTarget.empty()) return sTarget;
    VLStringWCHAR sPrevious;
    if (!xPage.GetRequestCookie(kObjectSelectCookie, sPrevious)) return sRoot;
    // The cookie holds the FDN URL-encoded: a DN's commas, blanks, semicolons
    // and non-Latin letters have no place in a cookie value.
    sPrevious = URLDecodeText(sPrevious);
    // An FDN below the root ends with the root's and is therefore longer. With the root
    // "DC=a,DC=b" (9 characters), "OU=x,DC=a,DC=b" (14) is taken, while "DC=b" (4) lies above the
    // root and gives way to it.
    return sPrevious.size() >= sRoot.size() ? sPrevious : sRoot;
}

// The picker decodes its "t" once more after the query's own decoding, so
// its links encode the FDN twice: a DN holding "%" or "+" arrives intact.
VLStringWCHAR PickerTarget(const VLStringWCHAR& sFDN) {
    // A "%" becomes "%25" and then "%2525". The query's decoding brings back "%25" and the
    // picker's own decoding "%". Encoded once, the name would reach the second decoding with a
    // bare "%" in it.
    return URLEncodeText(URLEncodeText(sFDN));
}

}  // namespace

// The label is placed in the markup as it stands, so it must already be valid HTML. The FDN is
// encoded once, for pages that read "t" without a further decoding. An id of -1 is passed for a
// group that has no policy yet.
VLStringWCHAR MakePolicyActionLink(const VLStringWCHAR& sFDN, const VLStringWCHAR& sPage, std::int64_t nID,
                                   const VLStringWCHAR& sLabel) {
    return u"<a href='" + VLStringWCHAR(kPrefix) + URLEncodeText(sPage) + u"?t=" + URLEncodeText(sFDN) +
           u"&id=" + MakeWStringFromInt64(nID) + u"'><span>" + sLabel + u"</span></a>";
}

// Differs from the other links by the data-popup attribute and by its fixed page and label.
VLStringWCHAR MakePolicyPreviewLink(const VLStringWCHAR& sFDN, std::int64_t nID) {
    return u"<a href='" + VLStringWCHAR(kPrefix) + u"PolicyPreview.html?t=" + URLEncodeText(sFDN) + u"&id=" +
           MakeWStringFromInt64(nID) + u"' data-popup><span>Preview</span></a>";
}

namespace {

// The five cells after the group cell, shared by both kinds of rows.
VLStringWCHAR PolicyCells(const VLStringWCHAR& sFDN, const PolicyDataRef* pPolicy, bool bManageable) {
    // A null pointer and an empty reference both count as having no policy, which makes the
    // dereferences below valid.
    const bool bPolicy = pPolicy != nullptr && static_cast<bool>(*pPolicy);
    const std::int64_t nID = bPolicy ? (*pPolicy)->GetID() : -1;
    const bool bEnabled = bPolicy && (*pPolicy)->IsEnabled();
    VLStringWCHAR s;
    // The checkbox is disabled because it only displays the state. The order of the cells has to
    // match the table head in TreeWalkPage: Enabled, Create/Edit, Preview, Sync, Delete.
    s += Td(bPolicy ? u"<input type=\"checkbox\" name=\"active\" value=\"1\" " +
                          VLStringWCHAR(bEnabled ? u" checked='checked' " : u"") + u" disabled='disabled' >"
                    : u"");
    // The same editor page serves both words: with a policy the link carries its id, without one
    // it carries -1.
    s += Td(bManageable ? MakePolicyActionLink(sFDN, u"PolicyEdit.html", nID, bPolicy ? u"Edit" : u"Create")
                        : u"Not supported for management");
    // Preview and synchronization are offered for enabled policies only, while Delete below needs
    // just an existing policy. Unused cells are still written, to keep the columns aligned.
    s += Td(bEnabled ? MakePolicyPreviewLink(sFDN, nID) : u"");
    s += Td(bEnabled ? MakePolicyActionLink(sFDN, u"PolicySync.html", nID, u"Sync") : u"");
    s += Td(bPolicy ? MakePolicyActionLink(sFDN, u"PolicyDelete.html", nID, u"Delete") : u"");
    return s;
}

}  // namespace

// The token is compared only when the valid mask says that it was read; without it the group
// counts as manageable. A group with token 513 gets the "Not supported" text in place of the edit
// link, and one with token 512 gets the link.
VLStringWCHAR MakeGroupRowCells(const PolicyDataRef* pPolicy, const vl::ds::VLDSObjectInfo& xInfo) {
    const VLStringWCHAR sFDN = xInfo.GetFDN();
    // The domain's primary group of every user cannot be managed by a policy.
    const bool bManageable = (xInfo.GetValidMask() & vl::ds::ds_object_info_field_primary_group_token) == 0 ||
                             xInfo.GetPrimaryGroupToken() != 513;
    return Td(u"<img class='icon' src='/QV/img/" + Icon(xInfo) + u"' /><span title=\"" +
              HTMLEscapeText(sFDN) + u"\">" + HTMLEscapeText(LeafName(sFDN)) + u"</span>") +
           PolicyCells(sFDN, pPolicy, bManageable);
}

// Shows the policy's name with the FDN as its tooltip, where the group row shows the group's leaf
// name. The row is treated as manageable without looking at a group token.
VLStringWCHAR MakePolicyRowCells(const VLStringWCHAR& sIcon, const VLStringWCHAR& sPolicyName,
                                 const VLStringWCHAR& sFDN, const PolicyDataRef& xPolicy) {
    return Td(u"<img src='/QV/img/" + sIcon + u"' class='icon'/> <span title=\"" + HTMLEscapeText(sFDN) +
              u"\">" + HTMLEscapeText(sPolicyName) + u"</span>") +
           PolicyCells(sFDN, &xPolicy, true);
}

VLResult GetRootContainer(vl::qv::engine::QVWebGlobalState& xGlobals, VLStringWCHAR& sRoot) {
    // Assigned before anything can fail, so the caller's string holds a usable root even when an
    // error is returned.
    sRoot = vl::ds::DS_ROOT_PSEUDO_DN;
    vl::qv::engine::EventMonitorMap xMonitors;
    const VLResult r = xGlobals.GetEventMonitorManager()->GetEventMonitors(xMonitors);
    if (VLFailed(r)) return r;
    // Only the first monitor in the map's order is considered. With no monitors, or with an empty
    // entry in the first, the pseudo root stays.
    if (!xMonitors.empty() && !xMonitors.begin()->second.m_sMonitoredServer.empty())
        sRoot = xMonitors.begin()->second.m_sMonitoredServer;
    return VLR_SUCCESS;
}

// Writes the path from the current container upwards, leaf first. At the root it is plain text
// with a dot after each name. Below the root, the ancestors up to and including the root are links
// and those above it are plain.
VLStringWCHAR MakeDottedPath(const VLStringWCHAR& sCurrent, const VLStringWCHAR& sRoot,
                             const VLStringWCHAR& sPage) {
    const bool bPicker = sPage == u"ObjectSelect.html";
    VLStringWCHAR sPath;
    if (CompareWStringNoCase(sCurrent, sRoot) == 0) {
        for (VLStringWCHAR s = sCurrent; !s.empty(); s = ParentOf(s)) {
            const VLStringWCHAR sName = LeafName(s);
            // A DN that yields no leaf name is shown in full, so no step of the path is left
            // blank.
            sPath += HTMLEscapeText(sName.empty() ? s : sName) + u".";
        }
        return sPath;
    }
    sPath = HTMLEscapeText(LeafName(sCurrent));
    bool bPassedRoot = false;
    for (VLStringWCHAR s = ParentOf(sCurrent); !s.empty(); s = ParentOf(s)) {
        // Above the root the names are still shown for orientation, but they cannot be followed.
        if (bPassedRoot) {
            sPath += u"." + HTMLEscapeText(LeafName(s));
            continue;
        }
        // The encoding has to match the target page: the picker decodes "t" a second time and the
        // group page does not.
        sPath += u".<a href='" + VLStringWCHAR(kPrefix) + sPage + u"?t=" +
                 (bPicker ? PickerTarget(s) : URLEncodeText(s)) + u"'>" + HTMLEscapeText(LeafName(s)) +
                 u"</a>";
        // Set after the link was written, so the root itself is still a link. If the root is not
        // among the ancestors, the flag stays false and every ancestor becomes a link.
        if (CompareWStringNoCase(s, sRoot) == 0) bPassedRoot = true;
    }
    return sPath;
}

VLResult TreeWalkPage(const VLStringWCHAR& sRequest, VLStringWCHAR&, UIMsgHandlerParam& xParam) {
    UIPageContext& xPage = *xParam.m_pPageContext;
    const VLStringWCHAR sTitle = u"Quorvane&trade; Groups";
    VLStringWCHAR sRoot;
    VLResult r = GetRootContainer(*xParam.m_pGlobals, sRoot);
    if (VLFailed(r)) return r;
    // The form value is used as it arrives, which fits links whose FDN was encoded once.
    const VLStringWCHAR sCurrent = CurrentContainer(xPage.GetFormValue(u"t"), sRoot, xPage);

    VLStringWCHAR sObjects;
    std::vector<vl::ds::VLDSObjectInfo> xRows;
    r = ListChildren(xParam.m_xDSContext, sCurrent, vl::ds::ds_object_category_container, xRows);
    if (VLFailed(r)) return r;
    if (!xRows.empty()) {
        sObjects +=
            u"<div class=\"TableBox\"><table class=\"GenericTable\"><thead><th>Container</th></thead><tbody>";
        std::size_t nRow = 0;
        for (const vl::ds::VLDSObjectInfo& x : xRows) {
            // Skipped before the row counter moves, so the stripes keep alternating over the rows
            // that are shown.
            if (IsDomainClass(x)) continue;
            // The name is a link too (the walk-through says "choose the
            // container by name"), and the arrow says what it does.
            const VLStringWCHAR sLink = u"<a href='/QV/TreeWalk.html?t=" + URLEncodeText(x.GetFDN()) + u"'>";
            // The same opening tag is used twice, once around the arrow and once around the name,
            // so both lead into the container.
            sObjects += RowClass(nRow++) + u"<td>" + sLink +
                        u"<img src='/QV/img/vlqdown1.gif' class='icon' alt='Open' /></a><img src='/QV/img/" +
                        Icon(x) + u"' class='icon' alt=''/>" + sLink + HTMLEscapeText(LeafName(x.GetFDN())) +
                        u"</a></td></tr>\n";
        }
        sObjects += u"</tbody></table></div>\n";
    }

    // The vector is reused, and the container rows are already in sObjects by now.
    r = ListChildren(xParam.m_xDSContext, sCurrent, vl::ds::ds_object_category_group, xRows);
    if (VLFailed(r)) return r;
    if (!xRows.empty()) {
        sObjects +=
            u"<div class='TableBox'><table class='GenericTable'><thead><th width=\"300\">Group</th>"
            u"<th>Enabled</th><th>Create/Edit</th><th>Preview</th><th>Sync</th><th>Delete</th></thead>"
            u"<tbody>\n";
        std::size_t nRow = 0;
        vl::qv::policy::PolicyCache& xCache = *xParam.m_pGlobals->GetPolicyCache();
        for (const vl::ds::VLDSObjectInfo& x : xRows) {
            vl::qv::policy::PolicyList xPolicies;
            // Three outcomes follow: no policies gives one row that offers to create one, success
            // gives a row for each policy, and any other failure ends the page. A group with two
            // policies therefore appears twice, under the same name.
            const VLResult rPolicies = xCache.GetAssociatedPolicyIDsByGUID(x.GetObjectGUID(), xPolicies);
            if (rPolicies == vl::qv::policy::VLR_NO_POLICIES_APPLY) {
                sObjects += RowClass(nRow++) + MakeGroupRowCells(nullptr, x) + u"</tr>\n";
            } else if (VLSucceeded(rPolicies)) {
                for (const PolicyDataRef& xPolicy : xPolicies)
                    sObjects += RowClass(nRow++) + MakeGroupRowCells(&xPolicy, x) + u"</tr>\n";
            } else {
                return rPolicies;
            }
        }
        sObjects += u"</tbody></table></div>\n";
    }

    // The page text arrives as a constant, so its placeholders are filled in a copy.
    VLStringWCHAR sBody = sRequest;
    ReplaceAll(u"%CONTEXT%", MakeDottedPath(sCurrent, sRoot, u"TreeWalk.html"), sBody);
    ReplaceAll(u"%OBJECTS%", sObjects, sBody);
    SetPageOutput(sTitle, sBody, xParam, true);
    return r;
}

VLResult ObjectSelectPage(const VLStringWCHAR& sRequest, VLStringWCHAR&, UIMsgHandlerParam& xParam) {
    UIPageContext& xPage = *xParam.m_pPageContext;
    xPage.SetPopup(true);
    // The second decoding, the counterpart of the double encoding in PickerTarget. Changing one
    // without the other would damage names that hold "%" or "+".
    const VLStringWCHAR sTarget = URLDecodeText(xPage.GetFormValue(u"t"));
    const VLStringWCHAR sKinds = xPage.GetFormValue(u"o");
    const VLStringWCHAR sFieldID = xPage.GetFormValue(u"id");
    const VLStringWCHAR sNewName = xPage.GetFormValue(u"dn");
    // The letters in "o" say what may be chosen: c for containers, g for groups, u for users. An
    // empty value means containers, while "g" alone lists the containers merely as a way down.
    const bool bContainers = sKinds.empty() || sKinds.find(u'c') != VLStringWCHAR::npos;
    const bool bGroups = sKinds.find(u'g') != VLStringWCHAR::npos;
    const bool bUsers = sKinds.find(u'u') != VLStringWCHAR::npos;

    VLStringWCHAR sRoot;
    VLResult r = GetRootContainer(*xParam.m_pGlobals, sRoot);
    if (VLFailed(r)) return r;
    if (!sTarget.empty()) {
        // Only a container named in the request is remembered, so opening the picker without "t"
        // leaves the stored one alone. The removal prevents two cookies of the same name in one
        // response.
        xPage.RemoveResponseCookie(kObjectSelectCookie);
        // URL encoding comes first and leaves plain ASCII, so the conversion to Latin-1 loses no
        // letters of the name.
        xPage.AddResponseCookie(kObjectSelectCookie, WStringToLatin1(URLEncodeText(sTarget)));
    }
    const VLStringWCHAR sCurrent = CurrentContainer(sTarget, sRoot, xPage);

    // The links down keep what the picker was asked for.
    const VLStringWCHAR sCarried = u"&o=" + URLEncodeText(sKinds) + u"&id=" + URLEncodeText(sFieldID) +
                                   u"&dn=" + URLEncodeText(sNewName);
    VLStringWCHAR sObjects;
    std::vector<vl::ds::VLDSObjectInfo> xRows;
    r = ListChildren(xParam.m_xDSContext, sCurrent, vl::ds::ds_object_category_container, xRows);
    if (VLFailed(r)) return r;
    for (const vl::ds::VLDSObjectInfo& x : xRows) {
        if (IsDomainClass(x)) continue;
        const VLStringWCHAR sFDN = x.GetFDN();
        // The carried part contains "&" separators and stands inside an attribute, so it is
        // HTML-escaped. The arrow moves into the container, whereas the name, where it is a link,
        // selects it.
        sObjects += u"<div class='ListRow'><a href=\"/QV/ObjectSelect.html?t=" + PickerTarget(sFDN) +
                    HTMLEscapeText(sCarried) + u"\"><img class='icon' src='/QV/img/vlqdown1.gif' /></a>" +
                    u"<img src=\"/QV/img/" + Icon(x) + u"\" class=\"icon\" />";
        if (bContainers) {
            // When the caller supplied a name for a new object, the choice is that object's future
            // DN: "Sales" chosen in "OU=Staff,DC=a" gives "CN=Sales,OU=Staff,DC=a". Without a name
            // it is the container itself.
            const VLStringWCHAR sChosen = sNewName.empty() ? sFDN : u"CN=" + sNewName + u"," + sFDN;
            sObjects += u"<a href=\"#\" data-select=\"" + URLEncodeText(sChosen) + u"\">" +
                        HTMLEscapeText(LeafName(sFDN)) + u"</a>";
        } else {
            // The container was not asked for as a result, so its name is plain text and only the
            // arrow works.
            sObjects += u"<span>" + HTMLEscapeText(LeafName(sFDN)) + u"</span>";
        }
        sObjects += u"</div>";
    }

    if (bUsers || bGroups) {
        // A single listing is made here, and a request for users settles its category before one
        // for groups.
        r = ListChildren(xParam.m_xDSContext, sCurrent,
                         bUsers ? vl::ds::ds_object_category_user : vl::ds::ds_object_category_group, xRows);
        if (VLFailed(r)) return r;
        for (const vl::ds::VLDSObjectInfo& x : xRows) {
            // These rows have no arrow, since users and groups are end points. The selection
            // carries the URL-encoded FDN, in the same form as for containers.
            sObjects += u"<div class=\"ListRow Indented\"><img src=\"/QV/img/" + Icon(x) +
                        u"\" class=\"icon\" /><a href=\"#\" data-select=\"" + URLEncodeText(x.GetFDN()) +
                        u"\">" + HTMLEscapeText(LeafName(x.GetFDN())) + u"</a></div>";
        }
    }

    VLStringWCHAR sBody = sRequest;
    ReplaceAll(u"%CONTEXT%", MakeDottedPath(sCurrent, sRoot, u"ObjectSelect.html"), sBody);
    ReplaceAll(u"%OBJECTS%", sObjects, sBody);
    SetPageOutput(u"Object Selector", sBody, xParam, false);
    return r;
}

}  // namespace vl::qv::ui
