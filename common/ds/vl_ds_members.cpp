#include "common/ds/vl_ds_members.h"

#include <string>
#include <vector>

#include "common/ds/adsi/vl_adsi.h"
#include "common/ds/vl_ds_adsbind.h"
#include "common/ds/vl_ds_adscache.h"
#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_escape.h"
#include "common/ds/vl_ds_modify.h"
#include "common/ds/vl_ds_value.h"

namespace vl::ds_ad {
namespace {

using vl::ds::VLDistinguishedName;

// A DN text parsed in the directory's grammar; false when it is not one.
bool ParseDN(const VLStringWCHAR& sText, VLDistinguishedName& xOut) {
    xOut = VLDistinguishedName(vl::ds::ds_type_active_directory);
    return !sText.empty() && xOut.Parse(sText) && xOut.IsValid() && xOut.IsParsed() && !xOut.IsRoot() &&
           !xOut.GetComponents().empty();
}

std::uint32_t ParseUInt32(const vl::adsi::AttributeMap& x, const char* pszName, bool& bPresent) {
    bPresent = false;
    const auto it = x.find(pszName);
    if (it == x.end() || it->second.empty()) return 0;
    char* pEnd = nullptr;
    const long long n = std::strtoll(it->second.front().c_str(), &pEnd, 10);
    if (pEnd == it->second.front().c_str() || *pEnd != '\0') return 0;
    bPresent = true;
    return static_cast<std::uint32_t>(n);
}

// Runs one LDAP operation as the bound object's identity on its server.
VLResult RunAs(const VLADsObjectPtr& p, const std::function<int(vl::adsi::Connection&)>& fn) {
    vl::adsi::Settings xSettings;
    if (vl::adsi::GetSettings(xSettings) != VLR_SUCCESS) return VLR_OS_FAILURE;
    const int rc =
        vl::adsi::ConnectionPool::Instance().Run(p->GetEndpoint(), xSettings, p->GetCredential(), fn);
    return rc == 0 ? VLR_SUCCESS : TranslateOSStatus(OSStatusLDAP, static_cast<std::uint32_t>(rc));
}

// Is the member listed in the group's "member" values? A base search with
// the member's DN as an escaped assertion value: a DN holding "*" or ")"
// must not turn the test into a substring match.
VLResult IsListedMember(const VLADsObjectPtr& pGroup, const VLStringWCHAR& sMemberDN, bool& bListed) {
    bListed = false;
    std::vector<vl::adsi::Entry> xFound;
    const std::string sFilter = "(member=" + WStringToUTF8(vl::ds::EscapeLDAPFilterValue(sMemberDN)) + ")";
    const VLResult r = RunAs(pGroup, [&](vl::adsi::Connection& c) {
        return c.Search(pGroup->GetDN(), vl::adsi::kScopeBase, sFilter, {"1.1"}, xFound);
    });
    if (r != VLR_SUCCESS) return r;
    bListed = xFound.size() == 1;
    return VLR_SUCCESS;
}

// The accounts whose primary group the group is (parsed DNs): they are
// members that no write of "member" can add or remove. Most groups are
// nobody's primary group, so the search mostly returns nothing.
VLResult ReadPrimaryMembers(const VLADsObjectPtr& pGroup, std::set<VLDistinguishedName>& xOut) {
    xOut.clear();
    const std::string& sGroupDN = pGroup->GetDN();
    vl::adsi::Entry xGroup;
    VLResult r = RunAs(
        pGroup, [&](vl::adsi::Connection& c) { return c.Read(sGroupDN, {"primaryGroupToken"}, xGroup); });
    if (r != VLR_SUCCESS) return r;
    bool bToken = false;
    const std::uint32_t nToken = ParseUInt32(xGroup.xAttributes, "primaryGroupToken", bToken);
    const VLStringWCHAR sDomain = GetDomainFDNFromFDN(UTF8ToWString(sGroupDN));
    if (!bToken || sDomain.empty()) return VLR_SUCCESS;  // not a security group: nobody's primary group
    std::vector<vl::adsi::Entry> xFound;
    r = RunAs(pGroup, [&](vl::adsi::Connection& c) {
        return c.Search(WStringToUTF8(sDomain), vl::adsi::kScopeSubtree,
                        "(primaryGroupID=" + std::to_string(nToken) + ")", {"1.1"}, xFound);
    });
    if (r != VLR_SUCCESS) return r;
    for (const auto& x : xFound) {
        VLDistinguishedName xDN;
        if (ParseDN(UTF8ToWString(x.sDN), xDN)) xOut.insert(std::move(xDN));
    }
    return VLR_SUCCESS;
}

// The group's "member" values (read in ranges to the end): parsed DN -> the
// DN as stored.
VLResult ReadListedMembers(const VLADsObjectPtr& pGroup, std::map<VLDistinguishedName, VLStringWCHAR>& xOut) {
    xOut.clear();
    vl::adsi::Entry xEntry;
    const VLResult r =
        RunAs(pGroup, [&](vl::adsi::Connection& c) { return c.Read(pGroup->GetDN(), {"member"}, xEntry); });
    if (r != VLR_SUCCESS) return r;
    const auto it = xEntry.xAttributes.find("member");
    if (it == xEntry.xAttributes.end()) return VLR_SUCCESS;
    for (const auto& sValue : it->second) {
        const VLStringWCHAR sText = UTF8ToWString(sValue);
        VLDistinguishedName xDN;
        // A stored value we cannot parse would make every later decision
        // about this group a guess: stop instead.
        if (!ParseDN(sText, xDN)) return VLR_DS_INVALID_SYNTAX;
        xOut.emplace(std::move(xDN), sText);
    }
    return VLR_SUCCESS;
}

VLResult BindGroup(vl::ds::VLDSContext& xContext, const VLADsPath& xGroupPath, VLADsObjectPtr& p) {
    const HRESULT hr =
        xADsOpenObject(xContext, xGroupPath, u"", u"", ADS_SECURE_AUTHENTICATION | ADS_FAST_BIND, p);
    return hr < 0 ? TranslateHRESULT(hr) : VLR_SUCCESS;
}

// Is the group the member's primary group (same domain, the member's
// primaryGroupID equal to the group's primaryGroupToken)?
VLResult IsPrimaryGroupOf(const VLADsObjectPtr& pGroup, const VLStringWCHAR& sMemberDN, bool& bPrimary) {
    bPrimary = false;
    const VLStringWCHAR sGroupDomain = GetDomainFDNFromFDN(UTF8ToWString(pGroup->GetDN()));
    const VLStringWCHAR sMemberDomain = GetDomainFDNFromFDN(sMemberDN);
    if (sGroupDomain.empty() || sMemberDomain.empty()) return VLR_DS_OBJECT_NOT_FOUND;
    if (CompareWStringNoCase(sGroupDomain, sMemberDomain) != 0) return VLR_SUCCESS;
    vl::adsi::Entry xGroup, xMember;
    VLResult r = RunAs(pGroup, [&](vl::adsi::Connection& c) {
        return c.Read(pGroup->GetDN(), {"primaryGroupToken"}, xGroup);
    });
    if (r != VLR_SUCCESS) return r;
    bool bToken = false;
    const std::uint32_t nToken = ParseUInt32(xGroup.xAttributes, "primaryGroupToken", bToken);
    if (!bToken) return VLR_SUCCESS;
    r = RunAs(pGroup, [&](vl::adsi::Connection& c) {
        return c.Read(WStringToUTF8(sMemberDN), {"primaryGroupID"}, xMember);
    });
    if (r != VLR_SUCCESS) return r;
    bool bID = false;
    const std::uint32_t nID = ParseUInt32(xMember.xAttributes, "primaryGroupID", bID);
    bPrimary = bID && nID == nToken;
    return VLR_SUCCESS;
}

VLResult CheckBatch(vl::ds::VLDSContext& xContext, const VLADsPath& xGroupPath, std::size_t nCount) {
    const VLResult r = CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    if (!xGroupPath.HasDNObject()) return VLR_INVALID_PARAMETER;
    if (nCount > DS_MEMBER_BATCH_MAX) return VLR_VALUE_TOO_LARGE;
    return VLR_SUCCESS;
}

// Writes the values in one request; when that fails, each alone, entering
// every failure in the map under the requested text. bAdd: append, else
// delete. A single write that finds the value already there (add) or
// already gone (delete) has reached its aim and is no failure; so has the
// delete of an object that does not exist.
// bTryOnly: one request, no retries; bWritten tells whether it went through.
void WriteBatch(vl::ds::VLDSContext& xContext, const VLADsObjectPtr& pGroup, bool bAdd,
                const std::vector<std::pair<VLStringWCHAR, vl::ds::VLDSAttributeValue>>& xItems,
                VLDSMemberResultMap& xFailures, bool bTryOnly, bool& bWritten) {
    bWritten = true;
    if (xItems.empty()) return;
    const std::int32_t eOp =
        bAdd ? vl::ds::ds_attribute_operation_append : vl::ds::ds_attribute_operation_delete;
    vl::ds::VLDSAttributeValueList xValues;
    xValues.reserve(xItems.size());
    for (const auto& x : xItems) xValues.push_back(x.second);
    auto Write = [&](vl::ds::VLDSAttributeValueList x) {
        vl::ds::VLDSAttributeNameOperationValuesList xList;
        xList.emplace_back(u"member", eOp, std::move(x));
        return ModifyBoundObject(xContext, pGroup, xList);
    };
    if (Write(std::move(xValues)) == VLR_SUCCESS) return;
    if (bTryOnly) {
        bWritten = false;
        return;
    }
    for (const auto& [sText, xValue] : xItems) {
        const VLResult r = Write(vl::ds::VLDSAttributeValueList{xValue});
        if (r == VLR_SUCCESS) continue;
        if (bAdd && r == VLR_DS_ATTRIBUTE_EXISTS) continue;
        if (!bAdd && (r == VLR_DS_ATTRIBUTE_NOT_FOUND || r == VLR_DS_OBJECT_NOT_FOUND)) continue;
        xFailures[sText] = r;
    }
}

// A member batch: the checks, the group bound and its members by primary
// group read, each text parsed as a DN (14 when it is none), then one write
// for the batch (bAdd: append, else delete). A member by primary group is
// not written: adding it needs nothing, removing it is impossible (305).
// The write is first tried as it stands, which is what a synchronization's
// batches are (new members added, current ones removed); only when the
// directory refuses it is the group's member list read to tell which
// values are there, and the batch written again without the others.
VLResult RunMemberBatch(const VLDSMemberSet& xMembers, vl::ds::VLDSContext& xContext,
                        const VLADsPath& xGroupPath, bool bAdd, VLDSMemberResultMap& xFailures) {
    xFailures.clear();
    VLResult r = CheckBatch(xContext, xGroupPath, xMembers.size());
    if (r != VLR_SUCCESS) return r;
    VLADsObjectPtr pGroup;
    if ((r = BindGroup(xContext, xGroupPath, pGroup)) != VLR_SUCCESS) return r;
    std::vector<std::pair<VLStringWCHAR, VLDistinguishedName>> xBatch;
    for (const auto& sText : xMembers) {
        if (sText.empty()) continue;
        VLDistinguishedName xDN;
        if (!ParseDN(sText, xDN)) {
            xFailures[sText] = VLR_INVALID_PARAMETER;
            continue;
        }
        xBatch.emplace_back(sText, std::move(xDN));
    }
    std::set<VLDistinguishedName> xPrimary;
    if ((r = ReadPrimaryMembers(pGroup, xPrimary)) != VLR_SUCCESS) {
        xFailures.clear();
        return r;
    }

    std::vector<std::pair<VLStringWCHAR, VLDistinguishedName>> xToWrite;
    std::set<VLDistinguishedName> xQueued;
    for (const auto& [sText, xDN] : xBatch) {
        // Two spellings of one DN in the batch: the first writes it.
        if (!xQueued.insert(xDN).second) continue;
        if (xPrimary.count(xDN) != 0) {
            if (!bAdd) xFailures[sText] = VLR_DS_PRIMARY_GROUP_MEMBER;
            continue;
        }
        xToWrite.emplace_back(sText, xDN);
    }
    auto Values = [&](const std::map<VLDistinguishedName, VLStringWCHAR>* pListed) {
        std::vector<std::pair<VLStringWCHAR, vl::ds::VLDSAttributeValue>> xItems;
        for (const auto& [sText, xDN] : xToWrite) {
            vl::ds::VLDSAttributeValue xValue;
            if (pListed == nullptr) {
                xValue.SetAsDN(xDN);
            } else {
                const auto it = pListed->find(xDN);
                if (bAdd == (it != pListed->end())) continue;  // already as asked
                // The value as the directory stores it, whatever the caller's spelling.
                if (bAdd) {
                    xValue.SetAsDN(xDN);
                } else {
                    xValue.SetAsDN(it->second);
                }
            }
            if (xValue.IsEmpty()) {
                xFailures[sText] = VLR_INVALID_PARAMETER;
                continue;
            }
            xItems.emplace_back(sText, std::move(xValue));
        }
        return xItems;
    };
    bool bWritten = false;
    WriteBatch(xContext, pGroup, bAdd, Values(nullptr), xFailures, true, bWritten);
    if (bWritten) return VLR_SUCCESS;
    std::map<VLDistinguishedName, VLStringWCHAR> xListed;
    if ((r = ReadListedMembers(pGroup, xListed)) != VLR_SUCCESS) {
        xFailures.clear();
        return r;
    }
    WriteBatch(xContext, pGroup, bAdd, Values(&xListed), xFailures, false, bWritten);
    return VLR_SUCCESS;
}

}  // namespace

VLResult GroupMemberAdd(vl::ds::VLDSContext& xContext, const VLADsPath& xMemberPath,
                        const VLADsPath& xGroupPath) {
    VLResult r = CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    if (!xGroupPath.m_bValid || !xGroupPath.HasDNObject() || !xMemberPath.HasDNObject())
        return VLR_INVALID_PARAMETER;
    VLADsObjectPtr pGroup;
    if ((r = BindGroup(xContext, xGroupPath, pGroup)) != VLR_SUCCESS) return r;
    const VLStringWCHAR sMemberDN = xMemberPath.GetLDAPDN();
    bool b = false;
    if ((r = IsListedMember(pGroup, sMemberDN, b)) != VLR_SUCCESS) return r;
    if (b) return VLR_SUCCESS;
    if ((r = IsPrimaryGroupOf(pGroup, sMemberDN, b)) != VLR_SUCCESS) return r;
    if (b) return VLR_SUCCESS;
    vl::ds::VLDSAttributeValue xValue;
    xValue.SetAsDN(xMemberPath.m_xDN);
    if (xValue.IsEmpty()) return VLR_INVALID_PARAMETER;
    return ModifyGroupMember(xContext, xValue, xGroupPath, vl::ds::ds_attribute_operation_append);
}

VLResult GroupMemberRemove(vl::ds::VLDSContext& xContext, const VLADsPath& xMemberPath,
                           const VLADsPath& xGroupPath) {
    VLResult r = CheckWriteGuard(xContext);
    if (r != VLR_SUCCESS) return r;
    if (!xGroupPath.m_bValid || !xGroupPath.HasDNObject() || !xMemberPath.HasDNObject())
        return VLR_INVALID_PARAMETER;
    VLADsObjectPtr pGroup;
    if ((r = BindGroup(xContext, xGroupPath, pGroup)) != VLR_SUCCESS) return r;
    const VLStringWCHAR sMemberDN = xMemberPath.GetLDAPDN();
    bool b = false;
    if ((r = IsListedMember(pGroup, sMemberDN, b)) != VLR_SUCCESS) return r;
    if (b) {
        vl::ds::VLDSAttributeValue xValue;
        xValue.SetAsDN(xMemberPath.m_xDN);
        if (xValue.IsEmpty()) return VLR_INVALID_PARAMETER;
        return ModifyGroupMember(xContext, xValue, xGroupPath, vl::ds::ds_attribute_operation_delete);
    }
    if ((r = IsPrimaryGroupOf(pGroup, sMemberDN, b)) != VLR_SUCCESS) return r;
    return b ? VLR_DS_PRIMARY_GROUP_MEMBER : VLR_SUCCESS;
}

VLResult GroupMembersAdd(const VLDSMemberSet& xMembers, vl::ds::VLDSContext& xContext,
                         const VLADsPath& xGroupPath, VLDSMemberResultMap& xFailures) {
    return RunMemberBatch(xMembers, xContext, xGroupPath, true, xFailures);
}

VLResult GroupMembersRemove(const VLDSMemberSet& xMembers, vl::ds::VLDSContext& xContext,
                            const VLADsPath& xGroupPath, VLDSMemberResultMap& xFailures) {
    return RunMemberBatch(xMembers, xContext, xGroupPath, false, xFailures);
}

}  // namespace vl::ds_ad
