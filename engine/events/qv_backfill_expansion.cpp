/*
 * Turns a request's scope, subtree flag and mask into directory search arguments, and decides
 * whether a named object itself is reported. The functions share no state and can be called in any
 * order.
 */
#include "engine/events/qv_backfill_expansion.h"

#include "common/core/vl_wildcard.h"
#include "common/ds/vl_ds_escape.h"

namespace vl::qv::event {

// On false, nKind and nDepth are left as they were.
bool GetBackfillContainerSearch(std::int32_t nScope, bool bSubtree, std::int32_t& nKind,
                                std::int32_t& nDepth) {
    switch (nScope) {
        case 1:
            nKind = 3;
            nDepth = bSubtree ? 3 : 2;
            return true;
        case 2:
            nKind = 4;
            nDepth = bSubtree ? 3 : 2;
            return true;
        case 3:
            nKind = 2;
            nDepth = 2;
            return true;
        default:
            return false;
    }
}

std::uint32_t GetBackfillMemberFlags(bool bSubtree) {
    return bSubtree ? 344u : 346u;
}

VLStringWCHAR GetBackfillSearchFilter(const VLStringWCHAR& sMask) {
    if (sMask.empty()) {
        return {};
    }
    return u"(name=" + vl::ds::EscapeLDAPFilterMask(sMask) + u")";
}

// Class and scope are tested before the mask: under scope 2 a group whose leaf value is "Admins"
// passes the mask "adm*", while under scope 1 it is dropped without a look at the mask.
bool KeepNamedBackfillObject(BackfillObjectClass eClass, std::int32_t nScope, const VLStringWCHAR& sMask,
                             const VLStringWCHAR& sLeafValue) {
    bool bClassKept = false;
    switch (eClass) {
        case BackfillObjectClass::User:
            bClassKept = true;
            break;
        case BackfillObjectClass::Group:
            bClassKept = nScope == 2;
            break;
        case BackfillObjectClass::Container:
            bClassKept = nScope == 3;
            break;
        case BackfillObjectClass::Other:
            bClassKept = nScope != 1;
            break;
    }
    if (!bClassKept) {
        return false;
    }
    return sMask.empty() || WildcardMatchWholeW(sLeafValue, sMask, true);
}

}  // namespace vl::qv::event
