#include "common/fs/vl_fs_smbclient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "common/fs/vl_os_sid.h"
#include "common/fs/vl_os_token.h"
#include "common/platform/vl_process.h"

// netapi.h is C and expects the fixed-width types in scope.
#include <stdint.h>
extern "C" {
#include <netapi.h>
}

namespace vl::fs::smb {
namespace {

namespace os = vl::os_windows;

constexpr std::uint32_t kERROR_NOT_SUPPORTED = 50;
constexpr std::uint32_t kERROR_INVALID_NAME = 123;
// libnetapi's answer when it could not reach the server's IPC$ share at all:
// the server does not answer, or it refused the logon.
constexpr std::uint32_t kLibnetapiNoConnection = 1003;
constexpr std::uint32_t kMaxPreferredLength = 0xFFFFFFFF;
constexpr int kProbeTimeoutMs = 5000;
constexpr int kHelperTimeoutMs = 120000;
constexpr std::size_t kMaxHelperOutput = 1024 * 1024;

// The credentials of the calling identity, UTF-8.
struct Identity {
    std::string sUser, sDomain, sPassword;
    ~Identity() {
        for (char& c : sPassword) c = '\0';
    }
};

Identity CallingIdentity() {
    Identity x;
    os::VLTokenHandle h;
    std::uint32_t dwError = 0;
    if (!os::OpenThreadToken(h, dwError)) os::OpenProcessToken(h, dwError);
    if (!h) return x;
    const std::string sAccount = WStringToUTF8(h->sUserAccount);
    if (const auto n = sAccount.find('\\'); n != std::string::npos) {
        x.sDomain = sAccount.substr(0, n);
        x.sUser = sAccount.substr(n + 1);
    } else if (h->sBindName.find('@') != std::string::npos) {
        x.sUser = h->sBindName;  // a user principal name logs on as it is
    } else {
        x.sUser = sAccount;
    }
    x.sPassword = h->sPassword;
    return x;
}

// Whether anything accepts a TCP connection on the server's SMB port.
bool ServerAnswers(const std::string& sServer) {
    addrinfo xHints{};
    xHints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    if (::getaddrinfo(sServer.c_str(), "445", &xHints, &pList) != 0) return false;
    bool bAnswers = false;
    for (addrinfo* p = pList; p != nullptr && !bAnswers; p = p->ai_next) {
        const int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, p->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) {
            bAnswers = true;
        } else if (errno == EINPROGRESS) {
            pollfd x{fd, POLLOUT, 0};
            int nErr = 0;
            socklen_t nLen = sizeof(nErr);
            bAnswers = ::poll(&x, 1, kProbeTimeoutMs) == 1 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nErr, &nLen) == 0 && nErr == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(pList);
    return bAnswers;
}

Status Win32(std::uint32_t n) {
    return Status{static_cast<std::uint32_t>(OSStatusWin32), n};
}

// A server that could not be reached gives "bad network path"; one that
// answers refused the logon.
Status NoConnection(const std::string& sServer) {
    return Win32(ServerAnswers(sServer) ? kERROR_LOGON_FAILURE : kERROR_BAD_NETPATH);
}

// libnetapi keeps one process-wide context and its connections; each call
// gets a fresh context with the caller's credentials, so no call ever rides
// on another identity's connection.
std::mutex g_xNetapiLock;

Status WithNetapi(const std::string& sServer, const std::function<NET_API_STATUS()>& fn) {
    const Identity xId = CallingIdentity();
    std::lock_guard<std::mutex> lock(g_xNetapiLock);
    libnetapi_ctx* pCtx = nullptr;
    if (libnetapi_init(&pCtx) != NET_API_STATUS_SUCCESS || pCtx == nullptr) return Win32(kERROR_NOT_SUPPORTED);
    libnetapi_set_username(pCtx, xId.sUser.c_str());
    libnetapi_set_password(pCtx, xId.sPassword.c_str());
    libnetapi_set_workgroup(pCtx, xId.sDomain.c_str());
    const std::uint32_t n = fn();
    libnetapi_free(pCtx);
    if (n == kLibnetapiNoConnection) return NoConnection(sServer);
    return Win32(n);
}

VLStringWCHAR Text(const char* p) {
    return p == nullptr ? VLStringWCHAR() : UTF8ToWString(p);
}

// Samba's server answers "invalid name" where Windows answers "no such share".
Status ShareStatus(Status x) {
    if (x.nKind == static_cast<std::uint32_t>(OSStatusWin32) && x.nCode == kERROR_INVALID_NAME)
        x.nCode = kNERR_NetNameNotFound;
    return x;
}

RemoteShare FromLevel1(const SHARE_INFO_1& x) {
    RemoteShare s;
    s.sName = Text(x.shi1_netname);
    s.sRemark = Text(x.shi1_remark);
    s.nType = x.shi1_type;
    return s;
}

RemoteShare FromLevel2(const SHARE_INFO_2& x) {
    RemoteShare s;
    s.sName = Text(x.shi2_netname);
    s.sRemark = Text(x.shi2_remark);
    s.nType = x.shi2_type;
    s.sPath = Text(x.shi2_path);
    s.nMaxUses = x.shi2_max_uses;
    s.nCurrentUses = x.shi2_current_uses;
    s.bDetailed = true;
    return s;
}

// --- The DCE/RPC helper ----------------------------------------------------------

// Reads "op\nserver\nuser\ndomain\npassword\nargs..." and prints one line:
// "D [data]" on success, "C <kind> <code>" when the connection failed,
// "E <kind> <code>" when the call failed (kind 1 WERROR, 8 NTSTATUS).
constexpr const char* kHelperScript = R"PY(
import sys
def hexed(s):
    return (s or "").encode("utf-8").hex()
def guid_text(g):
    t = str(g).upper() if g is not None else ""
    return "" if t in ("", "00000000-0000-0000-0000-000000000000") else "{" + t + "}"
# The stand-alone namespace's entries, root first: "flags" then one word per
# entry, "path.comment.state.guid" and ".server.share.state" per target.
# Level 4 carries the GUIDs and level 5 the root's property flags; Samba
# answers only levels 1 to 3 (87 for the others).
def dfs_namespace(c, name):
    from samba import WERRORError
    from samba.dcerpc import dfs
    def parts(path):
        return path.strip("\\").split("\\")
    for level in (4, 3):
        info = dfs.EnumStruct()
        info.level = level
        info.e = getattr(dfs, "EnumArray%d" % level)()
        try:
            found = c.Enum(level, 0xFFFFFFFF, info, 0)[0].e.s or []
            break
        except WERRORError as e:
            if e.args[0] != 87 or level == 3:
                raise
    found = [e for e in found if len(parts(e.path)) >= 2 and parts(e.path)[1].lower() == name.lower()]
    roots = [e for e in found if len(parts(e.path)) == 2]
    if not roots:
        raise WERRORError(2310, "no such namespace")
    root = roots[0]
    words = []
    flags, comment, state, guid = 0, root.comment, root.state, getattr(root, "guid", None)
    try:
        i5 = c.GetInfo(root.path.rstrip("\\"), None, None, 5)
        flags, comment, state, guid = i5.flags, i5.comment, i5.state, i5.guid
    except WERRORError as e:
        if e.args[0] != 87:
            raise
    for e in [root] + [e for e in found if len(parts(e.path)) > 2]:
        w = [hexed(e.path.rstrip("\\")), hexed(comment if e is root else e.comment),
             str(state if e is root else e.state), hexed(guid_text(guid if e is root else getattr(e, "guid", None)))]
        for t in e.stores or []:
            w += [hexed(t.server), hexed(t.share), str(t.state)]
        words.append(".".join(w))
    return [str(flags)] + words
def main():
    lines = sys.stdin.read().split("\n")
    op, server, user, domain, password = lines[:5]
    args = lines[5:]
    try:
        from samba import param, credentials, NTSTATUSError, WERRORError
        from samba.dcerpc import srvsvc, security, samr, lsa, dfs
        from samba.ndr import ndr_pack, ndr_unpack
    except ImportError:
        print("E 1 50")
        return
    lp = param.LoadParm()
    lp.set("name resolve order", "host")
    creds = credentials.Credentials()
    creds.guess(lp)
    creds.set_kerberos_state(credentials.DONT_USE_KERBEROS)
    creds.set_username(user)
    creds.set_domain(domain)
    creds.set_password(password)
    binding = "ncacn_np:" + server
    unc = "\\\\" + server
    try:
        c = {"members": samr.samr, "dfs": dfs.netdfs}.get(op, srvsvc.srvsvc)(binding, lp, creds)
    except NTSTATUSError as e:
        print("C 8 %d" % (e.args[0] & 0xFFFFFFFF))
        return
    except WERRORError as e:
        print("C 1 %d" % (e.args[0] & 0xFFFFFFFF))
        return
    try:
        if op == "getsd":
            sd = c.NetShareGetInfo(unc, args[0], 502).sd_buf.sd
            if sd is None or sd.dacl is None or not (sd.type & security.SEC_DESC_DACL_PRESENT):
                print("D")
            else:
                print("D " + ndr_pack(sd.dacl).hex())
        elif op == "setsd":
            sd = security.descriptor()
            sd.type = security.SEC_DESC_SELF_RELATIVE | security.SEC_DESC_DACL_PRESENT
            if args[1]:
                sd.dacl = ndr_unpack(security.acl, bytes.fromhex(args[1]))
            info = security.sec_desc_buf()
            info.sd = sd
            c.NetShareSetInfo(unc, args[0], 1501, info, 0)
            print("D")
        elif op == "members":
            h = c.Connect2(None, security.SEC_FLAG_MAXIMUM_ALLOWED)
            domains = [security.dom_sid("S-1-5-32")]
            for e in c.EnumDomains(h, 0, 64)[1].entries:
                if e.name.string.upper() != "BUILTIN":
                    domains.append(c.LookupDomain(h, e.name))
            for d in domains:
                dh = c.OpenDomain(h, security.SEC_FLAG_MAXIMUM_ALLOWED, d)
                try:
                    rids, types = c.LookupNames(dh, [lsa.String(args[0])])
                except NTSTATUSError:
                    continue
                a = c.OpenAlias(dh, security.SEC_FLAG_MAXIMUM_ALLOWED, rids.ids[0])
                print("D " + " ".join(str(s.sid) for s in c.GetMembersInAlias(a).sids))
                return
            print("E 8 %d" % 0xC0000073)
        elif op == "dfs":
            print("D " + " ".join(dfs_namespace(c, args[0])))
        else:
            print("E 1 87")
    except NTSTATUSError as e:
        print("E 8 %d" % (e.args[0] & 0xFFFFFFFF))
    except WERRORError as e:
        print("E 1 %d" % (e.args[0] & 0xFFFFFFFF))
main()
)PY";

// The helper is Debian's own python3 (python3-samba), whatever PATH says.
constexpr const char* kPython = "/usr/bin/python3";

Status RunHelper(const char* pszOp, const std::string& sServer, const std::vector<std::string>& xArgs,
                 std::string& sData) {
    sData.clear();
    const Identity xId = CallingIdentity();
    std::string sInput = std::string(pszOp) + "\n" + sServer + "\n" + xId.sUser + "\n" + xId.sDomain + "\n" +
                         xId.sPassword + "\n";
    for (const auto& a : xArgs) sInput += a + "\n";
    vl::platform::VLProgramRun xRun;
    const VLResult r = vl::platform::RunProgramWithInput({kPython, "-c", kHelperScript}, sInput,
                                                         kMaxHelperOutput, kHelperTimeoutMs, xRun);
    for (char& c : sInput) c = '\0';
    if (r != VLR_SUCCESS || xRun.bTruncated || xRun.nExitCode != 0) return Win32(kERROR_NOT_SUPPORTED);
    std::string sLine = xRun.sOutput.substr(0, xRun.sOutput.find('\n'));
    if (sLine == "D" || sLine.rfind("D ", 0) == 0) {
        sData = sLine.size() > 2 ? sLine.substr(2) : std::string();
        return Status{};
    }
    unsigned nKind = 0;
    unsigned long nCode = 0;
    char cWhat = 0;
    if (std::sscanf(sLine.c_str(), "%c %u %lu", &cWhat, &nKind, &nCode) != 3 || (cWhat != 'C' && cWhat != 'E') ||
        nCode == 0 || nCode > 0xFFFFFFFFul)
        return Win32(kERROR_NOT_SUPPORTED);
    Status x{nKind == 8 ? static_cast<std::uint32_t>(OSStatusNTSTATUS) : static_cast<std::uint32_t>(OSStatusWin32),
             static_cast<std::uint32_t>(nCode)};
    if (cWhat == 'C' && !ServerAnswers(sServer)) return Win32(kERROR_BAD_NETPATH);
    return x;
}

std::string ToHex(const std::string& x) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : x) {
        s.push_back(kDigits[c >> 4]);
        s.push_back(kDigits[c & 0xF]);
    }
    return s;
}

bool FromHex(const std::string& s, std::string& x) {
    x.clear();
    if (s.size() % 2 != 0) return false;
    auto Digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int h = Digit(s[i]), l = Digit(s[i + 1]);
        if (h < 0 || l < 0) return false;
        x.push_back(static_cast<char>(h * 16 + l));
    }
    return true;
}

// Texts that travel as lines to the helper must be single lines.
bool OneLine(const std::string& s) {
    return s.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

VLResult Status::Translate() const {
    if (nCode == 0) return VLR_SUCCESS;
    return TranslateOSStatus(static_cast<OSStatusKind>(nKind), nCode);
}

VLStringWCHAR BareServer(const VLStringWCHAR& sServer) {
    const auto n = sServer.find_first_not_of(u'\\');
    return n == VLStringWCHAR::npos ? VLStringWCHAR() : sServer.substr(n);
}

Status EnumShares(const VLStringWCHAR& sServer, std::uint32_t nLevel, std::vector<RemoteShare>& xOut) {
    xOut.clear();
    const std::string s = WStringToUTF8(BareServer(sServer));
    return WithNetapi(s, [&]() -> NET_API_STATUS {
        std::uint8_t* pBuf = nullptr;
        std::uint32_t nRead = 0, nTotal = 0, nResume = 0;
        const NET_API_STATUS n = NetShareEnum(s.c_str(), nLevel, &pBuf, kMaxPreferredLength, &nRead, &nTotal,
                                              &nResume);
        if (n == NET_API_STATUS_SUCCESS && pBuf != nullptr) {
            for (std::uint32_t i = 0; i < nRead; ++i) {
                xOut.push_back(nLevel == 2 ? FromLevel2(reinterpret_cast<const SHARE_INFO_2*>(pBuf)[i])
                                           : FromLevel1(reinterpret_cast<const SHARE_INFO_1*>(pBuf)[i]));
            }
        }
        if (pBuf != nullptr) NetApiBufferFree(pBuf);
        return n;
    });
}

Status GetShare(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::uint32_t nLevel,
                RemoteShare& xOut) {
    xOut = RemoteShare{};
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sShare);
    return ShareStatus(WithNetapi(s, [&]() -> NET_API_STATUS {
        std::uint8_t* pBuf = nullptr;
        const NET_API_STATUS n = NetShareGetInfo(s.c_str(), sName.c_str(), nLevel, &pBuf);
        if (n == NET_API_STATUS_SUCCESS && pBuf != nullptr) {
            xOut = nLevel == 2 ? FromLevel2(*reinterpret_cast<const SHARE_INFO_2*>(pBuf))
                               : FromLevel1(*reinterpret_cast<const SHARE_INFO_1*>(pBuf));
        }
        if (pBuf != nullptr) NetApiBufferFree(pBuf);
        return n;
    }));
}

Status GetShareFlags(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::uint32_t& nFlags) {
    nFlags = 0;
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sShare);
    return ShareStatus(WithNetapi(s, [&]() -> NET_API_STATUS {
        std::uint8_t* pBuf = nullptr;
        const NET_API_STATUS n = NetShareGetInfo(s.c_str(), sName.c_str(), 1005, &pBuf);
        if (n == NET_API_STATUS_SUCCESS && pBuf != nullptr)
            nFlags = reinterpret_cast<const SHARE_INFO_1005*>(pBuf)->shi1005_flags;
        if (pBuf != nullptr) NetApiBufferFree(pBuf);
        return n;
    }));
}

Status GetShareDACL(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::string& xACL,
                    bool& bNull) {
    xACL.clear();
    bNull = false;
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sShare);
    if (!OneLine(s) || !OneLine(sName)) return Win32(kERROR_INVALID_NAME);
    std::string sData;
    const Status x = ShareStatus(RunHelper("getsd", s, {sName}, sData));
    if (!x.Ok()) return x;
    if (sData.empty()) {
        bNull = true;
        return x;
    }
    if (!FromHex(sData, xACL)) return Win32(kERROR_NOT_SUPPORTED);
    return x;
}

Status SetShareDACL(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, const std::string& xACL) {
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sShare);
    if (!OneLine(s) || !OneLine(sName)) return Win32(kERROR_INVALID_NAME);
    std::string sData;
    return ShareStatus(RunHelper("setsd", s, {sName, ToHex(xACL)}, sData));
}

Status GetLocalGroupMembers(const VLStringWCHAR& sServer, const VLStringWCHAR& sGroup,
                            std::vector<VLStringWCHAR>& xSIDs) {
    xSIDs.clear();
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sGroup);
    if (!OneLine(s) || !OneLine(sName)) return Win32(kERROR_INVALID_NAME);
    std::string sData;
    const Status x = RunHelper("members", s, {sName}, sData);
    if (!x.Ok()) return x;
    std::size_t nPos = 0;
    while (nPos < sData.size()) {
        std::size_t nEnd = sData.find(' ', nPos);
        if (nEnd == std::string::npos) nEnd = sData.size();
        if (nEnd > nPos) xSIDs.push_back(UTF8ToWString(sData.substr(nPos, nEnd - nPos)));
        nPos = nEnd + 1;
    }
    return x;
}

Status GetDfsNamespace(const VLStringWCHAR& sServer, const VLStringWCHAR& sName, std::vector<RemoteDfsEntry>& xEntries,
                       std::uint32_t& nPropertyFlags) {
    xEntries.clear();
    nPropertyFlags = 0;
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sRoot = WStringToUTF8(sName);
    if (!OneLine(s) || !OneLine(sRoot)) return Win32(kERROR_INVALID_NAME);
    std::string sData;
    const Status x = RunHelper("dfs", s, {sRoot}, sData);
    if (!x.Ok()) return x;
    auto Split = [](const std::string& sText, char c) {
        std::vector<std::string> xParts;
        std::size_t nPos = 0;
        for (;;) {
            const std::size_t nEnd = sText.find(c, nPos);
            xParts.push_back(sText.substr(nPos, nEnd - nPos));
            if (nEnd == std::string::npos) return xParts;
            nPos = nEnd + 1;
        }
    };
    auto Number = [](const std::string& sText, std::uint32_t& n) {
        char* pEnd = nullptr;
        const unsigned long v = std::strtoul(sText.c_str(), &pEnd, 10);
        n = static_cast<std::uint32_t>(v);
        return !sText.empty() && *pEnd == '\0' && v <= 0xFFFFFFFFul;
    };
    auto Text = [](const std::string& sHex, VLStringWCHAR& sOut) {
        std::string x;
        if (!FromHex(sHex, x)) return false;
        sOut = UTF8ToWString(x);
        return true;
    };
    const std::vector<std::string> xWords = Split(sData, ' ');
    bool bGood = xWords.size() >= 2 && Number(xWords[0], nPropertyFlags);
    for (std::size_t i = 1; bGood && i < xWords.size(); ++i) {
        const std::vector<std::string> f = Split(xWords[i], '.');
        RemoteDfsEntry e;
        bGood = f.size() >= 4 && (f.size() - 4) % 3 == 0 && Text(f[0], e.sPath) && Text(f[1], e.sComment) &&
                Number(f[2], e.nState) && Text(f[3], e.sGuid);
        for (std::size_t j = 4; bGood && j < f.size(); j += 3) {
            RemoteDfsTarget t;
            bGood = Text(f[j], t.sServer) && Text(f[j + 1], t.sShare) && Number(f[j + 2], t.nState);
            e.xTargets.push_back(t);
        }
        xEntries.push_back(e);
    }
    if (!bGood) {
        xEntries.clear();
        nPropertyFlags = 0;
        return Win32(kERROR_NOT_SUPPORTED);
    }
    return x;
}

Status AddLocalGroupMember(const VLStringWCHAR& sServer, const VLStringWCHAR& sGroup,
                           const VLStringWCHAR& sSID) {
    unsigned char xSID[os::kSIDBufferSize] = {};
    if (VLFailed(os::ConvertStringToSID(sSID, xSID, sizeof(xSID)))) return Win32(87);
    // libnetapi's own copy of a SID: revision, count, authority, sub-authorities.
    domsid xDomSID{};
    xDomSID.sid_rev_num = xSID[0];
    xDomSID.num_auths = xSID[1];
    if (xDomSID.num_auths > MAXSUBAUTHS) return Win32(87);
    for (int i = 0; i < 6; ++i) xDomSID.id_auth[i] = xSID[2 + i];
    for (int i = 0; i < xDomSID.num_auths; ++i) {
        const unsigned char* p = xSID + 8 + 4 * i;
        xDomSID.sub_auths[i] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sGroup);
    // Level 0 (by SID): level 3 (by name) makes Samba 4.17's libnetapi abort
    // ("Bad talloc magic value") while it opens its LSA pipe.
    return WithNetapi(s, [&]() -> NET_API_STATUS {
        LOCALGROUP_MEMBERS_INFO_0 xMember{&xDomSID};
        return NetLocalGroupAddMembers(s.c_str(), sName.c_str(), 0, reinterpret_cast<std::uint8_t*>(&xMember), 1);
    });
}

}  // namespace vl::fs::smb
