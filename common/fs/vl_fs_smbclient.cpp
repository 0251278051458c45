#include "common/fs/vl_fs_smbclient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_os_sid.h"
#include "common/fs/vl_os_token.h"
#include "common/fs/vl_fs_smbclient_wire.h"
#include "common/platform/vl_os_info.h"
#include "common/platform/vl_process.h"

namespace vl::fs::smb {
namespace {

namespace os = vl::os_windows;

constexpr std::uint32_t kERROR_INVALID_NAME = 123;
constexpr std::uint32_t kERROR_GEN_FAILURE = 31;  // "an OS function has failed"
constexpr std::uint32_t kERROR_MOD_NOT_FOUND = 126;
constexpr std::uint32_t kSTATUS_IO_TIMEOUT = 0xC00000B5;
// libnetapi's answer when it could not reach the server's IPC$ share at all:
// the server does not answer, or it refused the logon.
constexpr std::uint32_t kLibnetapiNoConnection = 1003;
// How long a server may take to answer an SMB negotiation, on every path: a
// server that accepts TCP and stays silent is a time-out after this, never
// a refused logon (libnetapi's own wait for an answer is the same 20 s).
constexpr int kAnswerTimeoutMs = 20000;
// The longest a whole call may take in its program (qvsmbcall or the DCE/RPC
// helper) before it is killed.
constexpr int kCallTimeoutMs = 120000;
constexpr std::size_t kMaxHelperOutput = 1024 * 1024;

// The DCE/RPC helper is Debian's own python3 (python3-samba), whatever PATH says.
constexpr const char* kPython = "/usr/bin/python3";

std::mutex g_xSettingsLock;
std::string g_sPython = kPython;
std::string g_sCallProgram;  // empty: beside the running executable
int g_nCallTimeoutMs = kCallTimeoutMs;
int g_nAnswerTimeoutMs = kAnswerTimeoutMs;

std::string HelperPython() {
    std::lock_guard<std::mutex> lock(g_xSettingsLock);
    return g_sPython;
}

// The libnetapi call program, beside the running executable as the build,
// tools/run and an installation place it; empty when that folder is unknown
// (never a look-up in PATH).
std::string CallProgram() {
    {
        std::lock_guard<std::mutex> lock(g_xSettingsLock);
        if (!g_sCallProgram.empty()) return g_sCallProgram;
    }
    VLStringWCHAR sSelf;
    if (VLFailed(os::GetModuleFileSpec(sSelf)) || sSelf.empty()) return {};
    return (std::filesystem::path(WStringToUTF8(sSelf)).parent_path() / wire::kProgramName).string();
}

int CallTimeoutMs() {
    std::lock_guard<std::mutex> lock(g_xSettingsLock);
    return g_nCallTimeoutMs;
}

int AnswerTimeoutMs() {
    std::lock_guard<std::mutex> lock(g_xSettingsLock);
    return g_nAnswerTimeoutMs;
}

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

Status Win32(std::uint32_t n) {
    return Status{static_cast<std::uint32_t>(OSStatusWin32), n};
}

int Seconds(int nMs) {
    return (nMs + 999) / 1000;
}

// An SMB2 NEGOTIATE request (dialects 2.0.2, 2.1, 3.0 and 3.0.2) behind its
// 4-byte session header: any server that speaks SMB 2 or 3 answers it.
constexpr unsigned char kNegotiate[] = {
    0x00, 0x00, 0x00, 0x6C,                          // session message, 108 bytes
    0xFE, 'S',  'M',  'B',  0x40, 0x00, 0x00, 0x00,  // SMB2 header: size 64, credit charge 0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,  // status 0, command NEGOTIATE, 1 credit
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // flags, next command
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // message id 0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // process id, tree id
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // session id
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // signature
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x24, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,  // size 36, 4 dialects, signing enabled
    0x00, 0x00, 0x00, 0x00,                          // capabilities
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // client GUID
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // client start time
    0x02, 0x02, 0x10, 0x02, 0x00, 0x03, 0x02, 0x03,  // dialects 0x0202, 0x0210, 0x0300, 0x0302
};
static_assert(sizeof(kNegotiate) == 4 + 108);

enum class Reach { Answers, Unreachable, Silent };

// Whether the server answers SMB on its port 445 within the bound: it must
// accept the connection and answer a negotiation. A server that closes the
// connection without a word, or refuses it, is unreachable; one that lets the
// bound pass (a connection or an answer that never comes) is silent.
Reach ProbeServer(const std::string& sServer) {
    addrinfo xHints{};
    xHints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    if (::getaddrinfo(sServer.c_str(), "445", &xHints, &pList) != 0) return Reach::Unreachable;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(AnswerTimeoutMs());
    auto Wait = [&](int fd, short nEvents) {
        for (;;) {
            const auto nLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now())
                    .count();
            if (nLeft <= 0) return 0;
            pollfd x{fd, nEvents, 0};
            const int n = ::poll(&x, 1, static_cast<int>(nLeft));
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
    Reach xReach = Reach::Unreachable;
    for (addrinfo* p = pList; p != nullptr && xReach != Reach::Answers; p = p->ai_next) {
        const int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, p->ai_protocol);
        if (fd < 0) continue;
        bool bConnected = ::connect(fd, p->ai_addr, p->ai_addrlen) == 0;
        if (!bConnected && errno == EINPROGRESS) {
            int nErr = 0;
            socklen_t nLen = sizeof(nErr);
            const int n = Wait(fd, POLLOUT);
            if (n == 0) xReach = Reach::Silent;
            bConnected = n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nErr, &nLen) == 0 && nErr == 0;
        }
        if (bConnected && ::send(fd, kNegotiate, sizeof(kNegotiate), MSG_NOSIGNAL) == sizeof(kNegotiate)) {
            const int n = Wait(fd, POLLIN);
            char c = 0;
            if (n == 0)
                xReach = Reach::Silent;
            else if (n == 1 && ::recv(fd, &c, 1, 0) == 1)
                xReach = Reach::Answers;
        }
        ::close(fd);
    }
    ::freeaddrinfo(pList);
    return xReach;
}

// The answer for a server that was not reached: "bad network path" (the
// Windows client's answer for a server that does not answer), the time-out
// logged as such.
Status NotReached(const std::string& sServer, const char16_t* pszCaller, Reach xReach) {
    const Status x = Win32(kERROR_BAD_NETPATH);
    if (xReach == Reach::Silent)
        LogFSTools(3,
                   u"vl::fs::smb::%ls() - The server L\"%ls\" did not answer over SMB within %d seconds, "
                   u"Result = %d.",
                   VLStringWCHAR(pszCaller), UTF8ToWString(sServer), Seconds(AnswerTimeoutMs()),
                   x.Translate());
    return x;
}

// 0 when the server answers SMB, else the failure.
Status ReachServer(const std::string& sServer, const char16_t* pszCaller) {
    const Reach xReach = ProbeServer(sServer);
    return xReach == Reach::Answers ? Status{} : NotReached(sServer, pszCaller, xReach);
}

// A connection the client could not make to a server that answered before:
// unreachable now, or a refused logon.
Status NoConnection(const std::string& sServer, const char16_t* pszCaller) {
    const Reach xReach = ProbeServer(sServer);
    return xReach == Reach::Answers ? Win32(kERROR_LOGON_FAILURE) : NotReached(sServer, pszCaller, xReach);
}

// The whole call of a child process took too long: logged, and reported as a
// time-out of the server.
Status ChildTimedOut(const std::string& sServer, const char16_t* pszCaller, const char16_t* pszChild) {
    const Status x = Win32(kERROR_BAD_NETPATH);
    LogFSTools(3,
               u"vl::fs::smb::%ls() - The %ls for L\"%ls\" did not finish within %d seconds and was stopped, "
               u"Result = %d.",
               VLStringWCHAR(pszCaller), VLStringWCHAR(pszChild), UTF8ToWString(sServer),
               Seconds(CallTimeoutMs()), x.Translate());
    return x;
}

// The child process failed without an answer: logged, and reported as a failed
// OS function (not as "not supported").
Status ChildFailed(const std::string& sServer, const char16_t* pszCaller, const char16_t* pszChild,
                   const VLStringWCHAR& sWhy) {
    const Status x = Win32(kERROR_GEN_FAILURE);
    LogFSTools(3, u"vl::fs::smb::%ls() - The %ls for L\"%ls\" failed: %ls, Result = %d.",
               VLStringWCHAR(pszCaller), VLStringWCHAR(pszChild), UTF8ToWString(sServer), sWhy,
               x.Translate());
    return x;
}

// The failure of a program run that started, once its time-out and a missing
// program are told apart: no start, an answer beyond the size limit, or an
// exit other than 0. Null when the run ended well.
std::optional<Status> RunFailed(const vl::platform::VLProgramRun& xRun, VLResult r,
                                const std::string& sServer, const char16_t* pszCaller,
                                const char16_t* pszChild) {
    if (r != VLR_SUCCESS)
        return ChildFailed(
            sServer, pszCaller, pszChild,
            u"it could not be started (" + UTF8ToWString(std::strerror(xRun.nStartError)) + u")");
    if (xRun.bTruncated) return ChildFailed(sServer, pszCaller, pszChild, u"an answer beyond the size limit");
    if (xRun.nExitCode != 0) {
        VLStringWCHAR s = u"killed by a signal";
        if (xRun.nExitCode > 0) FormatWString(s, u"exit code %d", xRun.nExitCode);
        return ChildFailed(sServer, pszCaller, pszChild, s);
    }
    return std::nullopt;
}

using wire::Packer;
using wire::Unpacker;

bool Text(Unpacker& u, VLStringWCHAR& s) {
    std::string x;
    if (!u.Bytes(x)) return false;
    s = UTF8ToWString(x);
    return true;
}

// Runs one libnetapi call in qvsmbcall, a program started afresh for it (a
// fork of this threaded process could hang in a lock another thread held, and
// libnetapi's process-wide state is not safe for concurrent calls). Calls to
// different servers run side by side, nothing is held across the network
// wait, and no call rides on another identity's connection. The request,
// the credentials with it, travels on the program's standard input; the
// program runs with a minimal environment in an empty working directory of
// its own, and what it writes on standard error is never logged. fnArgs packs
// the call's arguments; fnRead takes a successful call's result apart.
Status WithNetapi(const std::string& sServer, const char16_t* pszCaller, std::uint32_t nOp,
                  const std::function<void(Packer&)>& fnArgs,
                  const std::function<bool(Unpacker&)>& fnRead = {}) {
    if (const Status x = ReachServer(sServer, pszCaller); !x.Ok()) return x;
    constexpr const char16_t* kChild = u"SMB client";
    Packer xRequest;
    {
        const Identity xId = CallingIdentity();
        xRequest.Number(nOp);
        for (const std::string* p : {&sServer, &xId.sUser, &xId.sDomain, &xId.sPassword}) xRequest.Text(*p);
        fnArgs(xRequest);
    }
    const std::string sProgram = CallProgram();
    if (sProgram.empty())
        return ChildFailed(sServer, pszCaller, kChild, u"the running program's folder is unknown");
    char szDir[] = "/tmp/qv-smbcall-XXXXXX";
    if (::mkdtemp(szDir) == nullptr)
        return ChildFailed(sServer, pszCaller, kChild,
                           u"no working directory of its own (" + UTF8ToWString(std::strerror(errno)) + u")");
    vl::platform::VLProgramPlace xPlace;
    xPlace.bOwnEnvironment = true;
    xPlace.xEnvironment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    xPlace.sDirectory = szDir;
    vl::platform::VLProgramRun xRun;
    const VLResult r = vl::platform::RunProgramWithInput({sProgram}, xRequest.Data(), wire::kMaxAnswer,
                                                         CallTimeoutMs(), xPlace, xRun);
    xRequest.Wipe();
    std::error_code ec;
    std::filesystem::remove_all(szDir, ec);
    if (xRun.bTimedOut) return ChildTimedOut(sServer, pszCaller, kChild);
    if (xRun.nStartError == ENOENT || xRun.nStartError == EACCES) {
        const Status x = Win32(kERROR_MOD_NOT_FOUND);
        LogFSTools(3,
                   u"vl::fs::smb::%ls() - The SMB client for L\"%ls\" cannot run: %ls is missing (%ls), "
                   u"Result = %d.",
                   VLStringWCHAR(pszCaller), UTF8ToWString(sServer), UTF8ToWString(sProgram),
                   UTF8ToWString(std::strerror(xRun.nStartError)), x.Translate());
        return x;
    }
    if (auto xFailed = RunFailed(xRun, r, sServer, pszCaller, kChild)) return *xFailed;
    Unpacker xIn(xRun.sOutput);
    std::uint32_t n = 0;
    if (!xIn.Number(n) || (n == 0 && fnRead && !fnRead(xIn)) || !xIn.AtEnd())
        return ChildFailed(sServer, pszCaller, kChild, u"an unreadable answer");
    if (n == wire::kNetapiInitFailed)
        return ChildFailed(sServer, pszCaller, kChild, u"libnetapi could not be initialized");
    if (n == kLibnetapiNoConnection) return NoConnection(sServer, pszCaller);
    return Win32(n);
}

// Samba's server answers "invalid name" where Windows answers "no such share".
Status ShareStatus(Status x) {
    if (x.nKind == static_cast<std::uint32_t>(OSStatusWin32) && x.nCode == kERROR_INVALID_NAME)
        x.nCode = kNERR_NetNameNotFound;
    return x;
}

// A share of level 1 or 2 as qvsmbcall sends it.
bool UnpackShare(Unpacker& u, std::uint32_t nLevel, RemoteShare& s) {
    s = RemoteShare{};
    if (!Text(u, s.sName) || !Text(u, s.sRemark) || !u.Number(s.nType)) return false;
    if (nLevel != 2) return true;
    s.bDetailed = true;
    return Text(u, s.sPath) && u.Number(s.nMaxUses) && u.Number(s.nCurrentUses);
}

// --- The DCE/RPC helper ----------------------------------------------------------

// Reads the fields op, server, user, domain, password and the arguments, each
// hex-encoded UTF-8 on a line of its own (no text can shift the fields), and
// prints one line: "D [data]" on success, "C <kind> <code>" when the
// connection failed, "E <kind> <code>" when the call failed (kind 1 WERROR,
// 8 NTSTATUS), "M <module>" (hex) when a module of python3-samba is missing.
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
    lines = sys.stdin.buffer.read().split(b"\n")
    if len(lines) < 6 or lines[-1] != b"":
        print("E 1 87")
        return
    op, server, user, domain, password, *args = [bytes.fromhex(l.decode("ascii")).decode("utf-8") for l in lines[:-1]]
    try:
        from samba import param, credentials, NTSTATUSError, WERRORError
        from samba.dcerpc import srvsvc, security, samr, lsa, dfs
        from samba.ndr import ndr_pack, ndr_unpack
    except ImportError as e:
        print("M " + hexed(e.name or "samba"))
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

// A part of the helper is missing: logged with the package that brings it.
Status NotInstalled(const std::string& sServer, const char16_t* pszCaller, const VLStringWCHAR& sWhat,
                    const char16_t* pszPackage) {
    const Status x = Win32(kERROR_MOD_NOT_FOUND);
    LogFSTools(
        3,
        u"vl::fs::smb::%ls() - The DCE/RPC helper for L\"%ls\" cannot run: %ls is not installed (package "
        u"%ls), Result = %d.",
        VLStringWCHAR(pszCaller), UTF8ToWString(sServer), sWhat, VLStringWCHAR(pszPackage), x.Translate());
    return x;
}

// "C|E <kind> <code>" with kind 1 or 8 and a code of 1 to 2^32-1.
bool ParseFailure(const std::string& sLine, char& cWhat, Status& x) {
    if (sLine.size() < 5 || (sLine[0] != 'C' && sLine[0] != 'E') || sLine[1] != ' ' ||
        (sLine[2] != '1' && sLine[2] != '8') || sLine[3] != ' ')
        return false;
    const std::string sCode = sLine.substr(4);
    if (sCode.empty() || sCode.size() > 10 || sCode.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long n = std::stoull(sCode);
    if (n == 0 || n > 0xFFFFFFFFull) return false;
    cWhat = sLine[0];
    x = Status{sLine[2] == '8' ? static_cast<std::uint32_t>(OSStatusNTSTATUS)
                               : static_cast<std::uint32_t>(OSStatusWin32),
               static_cast<std::uint32_t>(n)};
    return true;
}

// Runs one operation of the DCE/RPC helper against a server that answers SMB.
// The helper is isolated from the caller: python3 -I (no working directory,
// PYTHONPATH or user site-packages on its module path), an environment that
// names only the locale and the system's program folders, and an empty
// working directory of its own.
constexpr const char16_t* kHelper = u"DCE/RPC helper";

Status RunHelper(const char* pszOp, const char16_t* pszCaller, const std::string& sServer,
                 const std::vector<std::string>& xArgs, std::string& sData) {
    sData.clear();
    if (const Status x = ReachServer(sServer, pszCaller); !x.Ok()) return x;
    const Identity xId = CallingIdentity();
    const std::string sOp = pszOp;
    std::string sInput;
    for (const std::string* p : {&sOp, &sServer, &xId.sUser, &xId.sDomain, &xId.sPassword})
        sInput += ToHex(*p) + "\n";
    for (const auto& a : xArgs) sInput += ToHex(a) + "\n";
    char szDir[] = "/tmp/qv-smbhelper-XXXXXX";
    if (::mkdtemp(szDir) == nullptr) {
        for (char& c : sInput) c = '\0';
        return ChildFailed(sServer, pszCaller, kHelper,
                           u"no working directory of its own (" + UTF8ToWString(std::strerror(errno)) + u")");
    }
    vl::platform::VLProgramPlace xPlace;
    xPlace.bOwnEnvironment = true;
    xPlace.xEnvironment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    xPlace.sDirectory = szDir;
    const std::string sPython = HelperPython();
    vl::platform::VLProgramRun xRun;
    const VLResult r = vl::platform::RunProgramWithInput({sPython, "-I", "-c", kHelperScript}, sInput,
                                                         kMaxHelperOutput, CallTimeoutMs(), xPlace, xRun);
    for (char& c : sInput) c = '\0';
    std::error_code ec;
    std::filesystem::remove_all(szDir, ec);
    if (xRun.bTimedOut) return ChildTimedOut(sServer, pszCaller, kHelper);
    if (xRun.nStartError == ENOENT || xRun.nStartError == EACCES)
        return NotInstalled(sServer, pszCaller, UTF8ToWString(sPython), u"python3");
    if (auto xFailed = RunFailed(xRun, r, sServer, pszCaller, kHelper)) return *xFailed;
    const std::string sLine = xRun.sOutput.substr(0, xRun.sOutput.find('\n'));
    if (sLine == "D" || sLine.rfind("D ", 0) == 0) {
        sData = sLine.size() > 2 ? sLine.substr(2) : std::string();
        return Status{};
    }
    if (std::string sModule; sLine.rfind("M ", 0) == 0 && FromHex(sLine.substr(2), sModule))
        return NotInstalled(sServer, pszCaller, u"the Python module " + UTF8ToWString(sModule),
                            u"python3-samba");
    char cWhat = 0;
    Status x;
    if (!ParseFailure(sLine, cWhat, x))
        return ChildFailed(sServer, pszCaller, kHelper, u"an unreadable answer");
    if (x.nKind == static_cast<std::uint32_t>(OSStatusNTSTATUS) && x.nCode == kSTATUS_IO_TIMEOUT) {
        const Status xTimeOut = Win32(kERROR_BAD_NETPATH);
        LogFSTools(3,
                   u"vl::fs::smb::%ls() - The server L\"%ls\" did not answer the DCE/RPC helper in time, "
                   u"Result = %d.",
                   VLStringWCHAR(pszCaller), UTF8ToWString(sServer), xTimeOut.Translate());
        return xTimeOut;
    }
    if (cWhat == 'C') {
        if (const Reach xReach = ProbeServer(sServer); xReach != Reach::Answers)
            return NotReached(sServer, pszCaller, xReach);
    }
    return x;
}

// Texts that travel as lines to the helper must be single lines.
bool OneLine(const std::string& s) {
    return s.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

void SetHelperForTests(const std::string& sPython, int nCallTimeoutMs, int nAnswerTimeoutMs) {
    std::lock_guard<std::mutex> lock(g_xSettingsLock);
    g_sPython = sPython.empty() ? kPython : sPython;
    g_nCallTimeoutMs = nCallTimeoutMs > 0 ? nCallTimeoutMs : kCallTimeoutMs;
    g_nAnswerTimeoutMs = nAnswerTimeoutMs > 0 ? nAnswerTimeoutMs : kAnswerTimeoutMs;
}

void SetCallProgramForTests(const std::string& sProgram) {
    std::lock_guard<std::mutex> lock(g_xSettingsLock);
    g_sCallProgram = sProgram;
}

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
    const Status x = WithNetapi(
        s, u"EnumShares", wire::kEnumShares, [&](Packer& p) { p.Number(nLevel); },
        [&](Unpacker& u) {
            std::uint32_t nCount = 0;
            if (!u.Number(nCount)) return false;
            for (std::uint32_t i = 0; i < nCount; ++i) {
                RemoteShare xShare;
                if (!UnpackShare(u, nLevel, xShare)) return false;
                xOut.push_back(std::move(xShare));
            }
            return true;
        });
    if (!x.Ok()) xOut.clear();
    return x;
}

Status GetShare(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::uint32_t nLevel,
                RemoteShare& xOut) {
    xOut = RemoteShare{};
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sShare);
    const Status x = ShareStatus(WithNetapi(
        s, u"GetShare", wire::kGetShare,
        [&](Packer& p) {
            p.Text(sName);
            p.Number(nLevel);
        },
        [&](Unpacker& u) { return UnpackShare(u, nLevel, xOut); }));
    if (!x.Ok()) xOut = RemoteShare{};
    return x;
}

Status GetShareFlags(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::uint32_t& nFlags) {
    nFlags = 0;
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sShare);
    const Status x = ShareStatus(WithNetapi(
        s, u"GetShareFlags", wire::kGetShare,
        [&](Packer& p) {
            p.Text(sName);
            p.Number(1005);
        },
        [&](Unpacker& u) { return u.Number(nFlags); }));
    if (!x.Ok()) nFlags = 0;
    return x;
}

Status GetShareDACL(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, std::string& xACL,
                    bool& bNull) {
    xACL.clear();
    bNull = false;
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sShare);
    if (!OneLine(s) || !OneLine(sName)) return Win32(kERROR_INVALID_NAME);
    std::string sData;
    const Status x = ShareStatus(RunHelper("getsd", u"GetShareDACL", s, {sName}, sData));
    if (!x.Ok()) return x;
    if (sData.empty()) {
        bNull = true;
        return x;
    }
    if (!FromHex(sData, xACL)) {
        xACL.clear();
        return ChildFailed(s, u"GetShareDACL", kHelper, u"an unreadable answer");
    }
    return x;
}

Status SetShareDACL(const VLStringWCHAR& sServer, const VLStringWCHAR& sShare, const std::string& xACL) {
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sShare);
    if (!OneLine(s) || !OneLine(sName)) return Win32(kERROR_INVALID_NAME);
    std::string sData;
    return ShareStatus(RunHelper("setsd", u"SetShareDACL", s, {sName, ToHex(xACL)}, sData));
}

Status GetLocalGroupMembers(const VLStringWCHAR& sServer, const VLStringWCHAR& sGroup,
                            std::vector<VLStringWCHAR>& xSIDs) {
    xSIDs.clear();
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sGroup);
    if (!OneLine(s) || !OneLine(sName)) return Win32(kERROR_INVALID_NAME);
    std::string sData;
    const Status x = RunHelper("members", u"GetLocalGroupMembers", s, {sName}, sData);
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

Status GetDfsNamespace(const VLStringWCHAR& sServer, const VLStringWCHAR& sName,
                       std::vector<RemoteDfsEntry>& xEntries, std::uint32_t& nPropertyFlags) {
    xEntries.clear();
    nPropertyFlags = 0;
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sRoot = WStringToUTF8(sName);
    if (!OneLine(s) || !OneLine(sRoot)) return Win32(kERROR_INVALID_NAME);
    std::string sData;
    const Status x = RunHelper("dfs", u"GetDfsNamespace", s, {sRoot}, sData);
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
        return ChildFailed(s, u"GetDfsNamespace", kHelper, u"an unreadable answer");
    }
    return x;
}

Status AddLocalGroupMember(const VLStringWCHAR& sServer, const VLStringWCHAR& sGroup,
                           const VLStringWCHAR& sSID) {
    unsigned char xSID[os::kSIDBufferSize] = {};
    if (VLFailed(os::ConvertStringToSID(sSID, xSID, sizeof(xSID)))) return Win32(87);
    const std::size_t nSize = 8 + 4 * static_cast<std::size_t>(xSID[1]);
    if (nSize > sizeof(xSID)) return Win32(87);
    const std::string s = WStringToUTF8(BareServer(sServer));
    const std::string sName = WStringToUTF8(sGroup);
    return WithNetapi(s, u"AddLocalGroupMember", wire::kAddMember, [&](Packer& p) {
        p.Text(sName);
        p.Bytes(reinterpret_cast<const char*>(xSID), nSize);
    });
}

}  // namespace vl::fs::smb
