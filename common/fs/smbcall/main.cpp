// qvsmbcall: one libnetapi call, as the SMB client (common/fs/vl_fs_smbclient)
// asks for it on standard input, its answer on standard output
// (vl_fs_smbclient_wire.h). libnetapi resolves names, allocates and reads
// Samba's configuration: none of that is safe in a forked copy of a threaded
// program, so every call runs in this program, started afresh. Exit code 0
// with an answer written; 2 for a request it cannot read.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/fs/vl_fs_smbclient_wire.h"

// netapi.h is C and expects the fixed-width types in scope.
#include <stdint.h>
extern "C" {
#include <netapi.h>
}

namespace {

namespace wire = vl::fs::smb::wire;

constexpr std::uint32_t kERROR_GEN_FAILURE = 31;
constexpr std::uint32_t kERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t kMaxPreferredLength = 0xFFFFFFFF;

struct Request {
    std::uint32_t nOp = 0;
    std::string sServer, sUser, sDomain, sPassword;
    std::uint32_t nLevel = 0;
    std::string sName, sSID;  // the share or the group; the member's binary SID
    ~Request() {
        for (char& c : sPassword) c = '\0';
    }
};

// False for a request that is not one of the calls, whole.
bool Read(const std::string& sInput, Request& x) {
    wire::Unpacker u(sInput);
    if (!u.Number(x.nOp) || !u.Bytes(x.sServer) || !u.Bytes(x.sUser) || !u.Bytes(x.sDomain) ||
        !u.Bytes(x.sPassword))
        return false;
    switch (x.nOp) {
        case wire::kEnumShares:
            return u.Number(x.nLevel) && u.AtEnd() && (x.nLevel == 1 || x.nLevel == 2);
        case wire::kGetShare:
            return u.Bytes(x.sName) && u.Number(x.nLevel) && u.AtEnd() &&
                   (x.nLevel == 1 || x.nLevel == 2 || x.nLevel == 1005);
        case wire::kAddMember:
            return u.Bytes(x.sName) && u.Bytes(x.sSID) && u.AtEnd();
        default:
            return false;
    }
}

void PackLevel1(wire::Packer& p, const SHARE_INFO_1& x) {
    p.Text(x.shi1_netname);
    p.Text(x.shi1_remark);
    p.Number(x.shi1_type);
}

void PackLevel2(wire::Packer& p, const SHARE_INFO_2& x) {
    p.Text(x.shi2_netname);
    p.Text(x.shi2_remark);
    p.Number(x.shi2_type);
    p.Text(x.shi2_path);
    p.Number(x.shi2_max_uses);
    p.Number(x.shi2_current_uses);
}

std::uint32_t EnumShares(const Request& x, wire::Packer& p) {
    std::uint8_t* pBuf = nullptr;
    std::uint32_t nRead = 0, nTotal = 0, nResume = 0;
    const std::uint32_t n =
        NetShareEnum(x.sServer.c_str(), x.nLevel, &pBuf, kMaxPreferredLength, &nRead, &nTotal, &nResume);
    if (n == NET_API_STATUS_SUCCESS) {
        p.Number(pBuf != nullptr ? nRead : 0);
        for (std::uint32_t i = 0; pBuf != nullptr && i < nRead; ++i) {
            if (x.nLevel == 2)
                PackLevel2(p, reinterpret_cast<const SHARE_INFO_2*>(pBuf)[i]);
            else
                PackLevel1(p, reinterpret_cast<const SHARE_INFO_1*>(pBuf)[i]);
        }
    }
    if (pBuf != nullptr) NetApiBufferFree(pBuf);
    return n;
}

std::uint32_t GetShare(const Request& x, wire::Packer& p) {
    std::uint8_t* pBuf = nullptr;
    std::uint32_t n = NetShareGetInfo(x.sServer.c_str(), x.sName.c_str(), x.nLevel, &pBuf);
    if (n == NET_API_STATUS_SUCCESS && pBuf == nullptr) n = kERROR_GEN_FAILURE;
    if (n == NET_API_STATUS_SUCCESS) {
        if (x.nLevel == 1005)
            p.Number(reinterpret_cast<const SHARE_INFO_1005*>(pBuf)->shi1005_flags);
        else if (x.nLevel == 2)
            PackLevel2(p, *reinterpret_cast<const SHARE_INFO_2*>(pBuf));
        else
            PackLevel1(p, *reinterpret_cast<const SHARE_INFO_1*>(pBuf));
    }
    if (pBuf != nullptr) NetApiBufferFree(pBuf);
    return n;
}

// Level 0 (by SID): level 3 (by name) makes Samba 4.17's libnetapi abort
// ("Bad talloc magic value") while it opens its LSA pipe.
std::uint32_t AddMember(const Request& x) {
    // libnetapi's copy of a binary SID: revision, count, authority, sub-authorities.
    const std::string& s = x.sSID;
    domsid xSID{};
    if (s.size() < 8) return kERROR_INVALID_PARAMETER;
    const auto* pBytes = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t nAuths = pBytes[1];
    if (nAuths > MAXSUBAUTHS || s.size() != 8 + 4 * nAuths) return kERROR_INVALID_PARAMETER;
    xSID.sid_rev_num = pBytes[0];
    xSID.num_auths = pBytes[1];
    for (int i = 0; i < 6; ++i) xSID.id_auth[i] = pBytes[2 + i];
    for (std::size_t i = 0; i < nAuths; ++i) {
        const unsigned char* p = pBytes + 8 + 4 * i;
        xSID.sub_auths[i] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    LOCALGROUP_MEMBERS_INFO_0 xMember{&xSID};
    return NetLocalGroupAddMembers(x.sServer.c_str(), x.sName.c_str(), 0,
                                   reinterpret_cast<std::uint8_t*>(&xMember), 1);
}

std::uint32_t Call(const Request& x, wire::Packer& p) {
    if (x.nOp == wire::kEnumShares) return EnumShares(x, p);
    if (x.nOp == wire::kGetShare) return GetShare(x, p);
    return AddMember(x);
}

bool WriteAll(const std::string& s) {
    for (std::size_t nDone = 0; nDone < s.size();) {
        const ssize_t w = ::write(1, s.data() + nDone, s.size() - nDone);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        nDone += static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

int main() {
    // Nothing of the caller's reaches Samba's libraries or the server but
    // the request: no descriptor it left open.
    ::close_range(3, ~0U, 0);
    std::string sInput;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(0, buf, sizeof(buf));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 2;
        if (r == 0) break;
        sInput.append(buf, static_cast<std::size_t>(r));
        if (sInput.size() > wire::kMaxRequest) return 2;
    }
    Request x;
    const bool bRead = Read(sInput, x);
    for (char& c : sInput) c = '\0';  // the password's copy in the request
    for (char& c : buf) c = '\0';
    if (!bRead) return 2;

    wire::Packer p;
    std::uint32_t n = wire::kNetapiInitFailed;
    libnetapi_ctx* pCtx = nullptr;
    if (libnetapi_init(&pCtx) == NET_API_STATUS_SUCCESS && pCtx != nullptr) {
        libnetapi_set_username(pCtx, x.sUser.c_str());
        libnetapi_set_password(pCtx, x.sPassword.c_str());
        libnetapi_set_workgroup(pCtx, x.sDomain.c_str());
        n = Call(x, p);
    }
    wire::Packer xOut;
    xOut.Number(n);
    if (!WriteAll(xOut.Data() + (n == 0 ? p.Data() : std::string()))) return 2;
    // The answer is out; Samba's teardown at exit would add nothing to it.
    ::_exit(0);
}
