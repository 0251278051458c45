#include "common/ds/vl_ds_members.h"

#include <algorithm>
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

// What the directory holds of a batch's own members: those listed in the
// group's "member" (parsed DN -> the DN as stored) and those whose primary
// group it is. Only the batch is read, never the whole group.
struct GroupMembers {
    std::map<VLDistinguishedName, VLStringWCHAR> xListed;
    std::set<VLDistinguishedName> xPrimary;
};

// One search below the group's domain finds the batch's objects that are
// members ("memberOf", the back link of "member") or have the group's token
// as primaryGroupID. Objects of other domains, which that search cannot see,
// are asked of the group one by one; so are, with bAskMissing (a removal,
// where a member missed would stay in the group unreported), the batch's
// objects the search did not return (an object the identity may not read).
VLResult ReadBatchMembers(const VLADsObjectPtr& pGroup,
                          const std::vector<std::pair<VLStringWCHAR, VLDistinguishedName>>& xBatch,
                          bool bAskMissing, GroupMembers& xOut) {
    xOut = GroupMembers{};
    if (xBatch.empty()) return VLR_SUCCESS;
    const std::string& sGroupDN = pGroup->GetDN();
    const VLStringWCHAR sDomain = GetDomainFDNFromFDN(UTF8ToWString(sGroupDN));
    vl::adsi::Entry xGroup;
    VLResult r = RunAs(
        pGroup, [&](vl::adsi::Connection& c) { return c.Read(sGroupDN, {"primaryGroupToken"}, xGroup); });
    if (r != VLR_SUCCESS) return r;
    bool bToken = false;
    const std::uint32_t nToken = ParseUInt32(xGroup.xAttributes, "primaryGroupToken", bToken);

    std::string sTerms;
    std::vector<const VLStringWCHAR*> xElsewhere;
    for (const auto& [sText, xDN] : xBatch) {
        if (!sDomain.empty() && CompareWStringNoCase(GetDomainFDNFromFDN(sText), sDomain) == 0) {
            sTerms += "(distinguishedName=" + WStringToUTF8(vl::ds::EscapeLDAPFilterValue(sText)) + ")";
        } else {
            xElsewhere.push_back(&sText);
        }
    }
    if (!sTerms.empty()) {
        std::string sIn =
            "(memberOf=" + WStringToUTF8(vl::ds::EscapeLDAPFilterValue(UTF8ToWString(sGroupDN))) + ")";
        if (bToken) sIn = "(|" + sIn + "(primaryGroupID=" + std::to_string(nToken) + "))";
        const std::string sFilter = "(&(|" + sTerms + ")" + sIn + ")";
        std::vector<vl::adsi::Entry> xFound;
        r = RunAs(pGroup, [&](vl::adsi::Connection& c) {
            return c.Search(WStringToUTF8(sDomain), vl::adsi::kScopeSubtree, sFilter, {"primaryGroupID"},
                            xFound);
        });
        if (r != VLR_SUCCESS) return r;
        for (const auto& x : xFound) {
            const VLStringWCHAR sText = UTF8ToWString(x.sDN);
            VLDistinguishedName xDN;
            if (!ParseDN(sText, xDN)) return VLR_DS_INVALID_SYNTAX;
            bool bID = false;
            const std::uint32_t nID = ParseUInt32(x.xAttributes, "primaryGroupID", bID);
            if (bToken && bID && nID == nToken) {
                xOut.xPrimary.insert(std::move(xDN));
            } else {
                xOut.xListed.emplace(std::move(xDN), sText);
            }
        }
    }
    if (bAskMissing) {
        for (const auto& [sText, xDN] : xBatch) {
            if (!xOut.xListed.count(xDN) && !xOut.xPrimary.count(xDN) &&
                std::find(xElsewhere.begin(), xElsewhere.end(), &sText) == xElsewhere.end()) {
                xElsewhere.push_back(&sText);
            }
        }
    }
    for (const VLStringWCHAR* pText : xElsewhere) {
        bool bListed = false;
        if ((r = IsListedMember(pGroup, *pText, bListed)) != VLR_SUCCESS) return r;
        VLDistinguishedName xDN;
        if (bListed && ParseDN(*pText, xDN)) xOut.xListed.emplace(std::move(xDN), *pText);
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
// already gone (delete) has reached its aim and is no failure.
void WriteBatch(vl::ds::VLDSContext& xContext, const VLADsObjectPtr& pGroup, bool bAdd,
                const std::vector<std::pair<VLStringWCHAR, vl::ds::VLDSAttributeValue>>& xItems,
                VLDSMemberResultMap& xFailures) {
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
    for (const auto& [sText, xValue] : xItems) {
        const VLResult r = Write(vl::ds::VLDSAttributeValueList{xValue});
        if (r == VLR_SUCCESS) continue;
        if (bAdd && r == VLR_DS_ATTRIBUTE_EXISTS) continue;
        if (!bAdd && r == VLR_DS_ATTRIBUTE_NOT_FOUND) continue;
        xFailures[sText] = r;
    }
}

// The common course of a member batch: the checks, the group bound and its
// current members read, each text parsed as a DN (87 when it is none) and
// handed to pick, which fills the value to write and answers true, or
// answers false (having recorded a failure itself where there is one); then
// one write for the batch.
template <class Pick>
VLResult RunMemberBatch(const VLDSMemberSet& xMembers, vl::ds::VLDSContext& xContext,
                        const VLADsPath& xGroupPath, bool bAdd, VLDSMemberResultMap& xFailures, Pick pick) {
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
    GroupMembers xCurrent;
    if ((r = ReadBatchMembers(pGroup, xBatch, !bAdd, xCurrent)) != VLR_SUCCESS) {
        xFailures.clear();
        return r;
    }

    std::vector<std::pair<VLStringWCHAR, vl::ds::VLDSAttributeValue>> xItems;
    std::set<VLDistinguishedName> xQueued;
    for (const auto& [sText, xDN] : xBatch) {
        vl::ds::VLDSAttributeValue xValue;
        if (!pick(xDN, sText, xCurrent, xQueued, xFailures, xValue)) continue;
        if (xValue.IsEmpty()) {
            xFailures[sText] = VLR_INVALID_PARAMETER;
            continue;
        }
        xItems.emplace_back(sText, std::move(xValue));
    }
    WriteBatch(xContext, pGroup, bAdd, xItems, xFailures);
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
    return RunMemberBatch(
        xMembers, xContext, xGroupPath, true, xFailures,
        [](const VLDistinguishedName& xDN, const VLStringWCHAR&, const GroupMembers& xCurrent,
           std::set<VLDistinguishedName>& xQueued, VLDSMemberResultMap&, vl::ds::VLDSAttributeValue& xValue) {
            // Two spellings of one DN in the batch: the first writes it.
            if (xCurrent.xListed.count(xDN) != 0 || xCurrent.xPrimary.count(xDN) != 0 ||
                !xQueued.insert(xDN).second) {
                return false;
            }
            xValue.SetAsDN(xDN);
            return true;
        });
}

VLResult GroupMembersRemove(const VLDSMemberSet& xMembers, vl::ds::VLDSContext& xContext,
                            const VLADsPath& xGroupPath, VLDSMemberResultMap& xFailures) {
    return RunMemberBatch(xMembers, xContext, xGroupPath, false, xFailures,
                          [](const VLDistinguishedName& xDN, const VLStringWCHAR& sText,
                             const GroupMembers& xCurrent, std::set<VLDistinguishedName>& xQueued,
                             VLDSMemberResultMap& xFailed, vl::ds::VLDSAttributeValue& xValue) {
                              const auto it = xCurrent.xListed.find(xDN);
                              if (it != xCurrent.xListed.end()) {
                                  if (!xQueued.insert(xDN).second) return false;
                                  // The value as the directory stores it, whatever the caller's spelling.
                                  xValue.SetAsDN(it->second);
                                  return true;
                              }
                              if (xCurrent.xPrimary.count(xDN) != 0)
                                  xFailed[sText] = VLR_DS_PRIMARY_GROUP_MEMBER;
                              return false;
                          });
}

}  // namespace vl::ds_ad
