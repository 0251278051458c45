/*
 * Tests and changes the members of a local group on another server over SMB. Both entry points
 * reduce the member to a canonical SID text, take a BUILTIN domain part off the group and hand the
 * rest to the SMB client. Adding runs the membership test first, so the refusals of the test apply
 * to adding as well.
 */
#include "common/fs/vl_os_localgroup.h"

#include "common/fs/vl_fs_samba.h"
#include "common/fs/vl_fs_smbclient.h"
#include "common/fs/vl_os_sid.h"

namespace vl::os_windows {
namespace {

bool IsThisHost(const VLStringWCHAR& sServer) {
    return IsLocalComputerName(sServer) || vl::fs::samba::IsThisServer(sServer);
}

// The member as a SID text in canonical form: an account is looked up, a SID
// text must begin with "S-".
VLResult MemberSID(const VLStringWCHAR& sServer, const VLStringWCHAR& sMember, VLStringWCHAR& sSID) {
    sSID.clear();
    VLStringWCHAR sText;
    if (sMember.find(u'\\') != VLStringWCHAR::npos) {
        if (const VLResult r = GetSIDFromAccount(sServer, sMember, sText); VLFailed(r)) return r;
    } else {
        // Without a backslash the text must be a SID. The size test comes first so that both index
        // reads stay in range; a bare name such as "Admins" ends here.
        if (sMember.size() < 2 || (sMember[0] != u'S' && sMember[0] != u's') || sMember[1] != u'-')
            return VLR_INVALID_PARAMETER;
        sText = sMember;
    }
    unsigned char xSID[kSIDBufferSize] = {};
    if (const VLResult r = ConvertStringToSID(sText, xSID, sizeof(xSID)); VLFailed(r)) return r;
    const void* p = xSID;
    return GetStringFromSID(sSID, &p);
}

// "BUILTIN\Administrators" -> "Administrators"; any other domain part stays.
VLStringWCHAR GroupName(const VLStringWCHAR& sLocalGroup) {
    VLStringWCHAR sDomain, sName;
    if (VLSucceeded(GetDomainAndSAMFromDomainAccount(sLocalGroup, sDomain, sName)) && sDomain == u"BUILTIN")
        return sName;
    return sLocalGroup;
}

// Going from text to binary and back yields one spelling per SID, which lets the member loop
// compare plain strings.
VLResult Canonical(const VLStringWCHAR& sText, VLStringWCHAR& sOut) {
    unsigned char xSID[kSIDBufferSize] = {};
    if (const VLResult r = ConvertStringToSID(sText, xSID, sizeof(xSID)); VLFailed(r)) return r;
    const void* p = xSID;
    return GetStringFromSID(sOut, &p);
}

}  // namespace

VLResult IsMemberOfLocalGroup(const VLStringWCHAR& sServer, const VLStringWCHAR& sLocalGroup,
                              const VLStringWCHAR& sMember, bool& bIsMember) {
    bIsMember = false;
    if (sLocalGroup.empty() || sMember.empty()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR sSID;
    if (const VLResult r = MemberSID(sServer, sMember, sSID); VLFailed(r)) return r;
    // The member is resolved before this test, so a malformed one reports its own error even for
    // this host.
    if (IsThisHost(sServer)) return VLR_NOT_SUPPORTED;
    std::vector<VLStringWCHAR> xMembers;
    const auto x = vl::fs::smb::GetLocalGroupMembers(sServer, GroupName(sLocalGroup), xMembers);
    if (!x.Ok()) return x.Translate();
    for (const auto& s : xMembers) {
        VLStringWCHAR sCanonical;
        // A listed member whose SID text cannot be converted is passed over and does not fail the
        // query.
        if (VLSucceeded(Canonical(s, sCanonical)) && sCanonical == sSID) {
            bIsMember = true;
            break;
        }
    }
    return VLR_SUCCESS;
}

VLResult LocalGroupMemberAdd(const VLStringWCHAR& sServer, const VLStringWCHAR& sLocalGroup,
                             const VLStringWCHAR& sMember) {
    if (sLocalGroup.empty() || sMember.empty()) return VLR_INVALID_PARAMETER;
    bool bIsMember = false;
    if (const VLResult r = IsMemberOfLocalGroup(sServer, sLocalGroup, sMember, bIsMember); VLFailed(r))
        return r;
    if (bIsMember) return VLR_SUCCESS;
    VLStringWCHAR sSID;
    if (const VLResult r = MemberSID(sServer, sMember, sSID); VLFailed(r)) return r;
    // The server is sent the SID, not the account name, so the entry added is the one the test
    // looked for.
    return vl::fs::smb::AddLocalGroupMember(sServer, GroupName(sLocalGroup), sSID).Translate();
}

}  // namespace vl::os_windows
