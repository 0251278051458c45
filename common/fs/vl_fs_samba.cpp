/*
 * Answers share, DFS and share permission requests from the host's Samba setup. LoadConfig runs
 * testparm, parses its output and keeps the result behind g_xLock; the share functions build their
 * records from that snapshot, and GetLocalDfsLinks goes on to walk the folder of a root share for
 * msdfs links. Permissions take another path: the sharesec program is run, and its SDDL text is
 * turned into an access list by ParseSDDLDACL. Both permission functions look the share up first,
 * so an unknown name is answered before sharesec is started.
 */
#include "common/fs/vl_fs_samba.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <type_traits>
#include <memory>
#include <mutex>

#include "common/fs/vl_os_sid.h"
#include "common/platform/vl_process.h"

namespace vl::fs::samba {
namespace {

// RunProgram gets these as output and time limits. Output that hits a limit is treated as a
// failure by the callers, because a cut text would silently lack shares or entries.
constexpr std::size_t kMaxTestparmOutput = 4 * 1024 * 1024;
constexpr std::size_t kMaxSharesecOutput = 256 * 1024;
constexpr int kHelperTimeoutMs = 30000;
// A namespace's folder tree is walked for links up to these limits.
constexpr int kMaxLinkDepth = 32;
// Counts every entry visited, not just links, so a huge ordinary tree also ends the walk here.
constexpr std::size_t kMaxLinkWalkEntries = 100000;

using Section = std::map<std::string, std::string>;  // lower-case key -> value

// The file name, modification time and size identify the state of the file that the sections were
// parsed from; LoadConfig compares all three before it reuses the object.
struct Config {
    std::string sFile;
    struct timespec tModified {};
    off_t nSize = 0;
    Section xGlobal;
    std::vector<std::pair<std::string, Section>> xShares;
};

std::mutex g_xLock;
// The pointed-to object is const and shared, so a caller can go on reading its snapshot without
// the lock while another thread replaces or resets this pointer.
std::shared_ptr<const Config> g_pConfig;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The default applies only to a missing key. A key that is present with any other text than the
// four accepted words counts as false, even where bDefault is true.
bool IsYes(const Section& x, const char* pszKey, bool bDefault) {
    const auto it = x.find(pszKey);
    if (it == x.end()) return bDefault;
    const std::string v = Lower(it->second);
    return v == "yes" || v == "true" || v == "1" || v == "on";
}

std::string Value(const Section& x, const char* pszKey) {
    const auto it = x.find(pszKey);
    return it == x.end() ? std::string() : it->second;
}

// testparm prints the sections with their non-default parameters, one
// "\tname = value" line each.
void ParseTestparm(const std::string& sText, Config& x) {
    // Points into x.xShares, whose elements can move when a share is appended. It is therefore set
    // again right after each emplace_back and never kept across one.
    Section* pCurrent = nullptr;
    std::size_t nPos = 0;
    while (nPos < sText.size()) {
        std::size_t nEnd = sText.find('\n', nPos);
        if (nEnd == std::string::npos) nEnd = sText.size();
        const std::string sLine = Trim(sText.substr(nPos, nEnd - nPos));
        nPos = nEnd + 1;
        if (sLine.empty() || sLine[0] == '#' || sLine[0] == ';') continue;
        // A line that passes this test has at least two characters, so the size minus 2 below
        // cannot wrap around.
        if (sLine.front() == '[' && sLine.back() == ']') {
            const std::string sName = sLine.substr(1, sLine.size() - 2);
            if (Lower(sName) == "global") {
                pCurrent = &x.xGlobal;
            } else {
                x.xShares.emplace_back(sName, Section());
                pCurrent = &x.xShares.back().second;
            }
            continue;
        }
        // The first equals sign splits the line, so a value may contain more of them: "path =
        // /srv/a=b" gives the key "path" and the value "/srv/a=b". Lines before the first section
        // header are dropped, and a repeated key keeps its last value.
        const auto nEq = sLine.find('=');
        if (pCurrent == nullptr || nEq == std::string::npos) continue;
        (*pCurrent)[Lower(Trim(sLine.substr(0, nEq)))] = Trim(sLine.substr(nEq + 1));
    }
}

// The parsed configuration, read again when the file changed.
VLResult LoadConfig(std::shared_ptr<const Config>& pOut) {
    pOut.reset();
    const std::string sFile = GetSambaConfigFile();
    struct stat st {};
    // The file is examined before testparm runs. If it is changed while the program works, the
    // older stamp is stored and the next call reads the file again.
    if (::stat(sFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return VLR_ACCESS_DENIED;
    {
        std::lock_guard<std::mutex> lock(g_xLock);
        if (g_pConfig && g_pConfig->sFile == sFile && g_pConfig->nSize == st.st_size &&
            g_pConfig->tModified.tv_sec == st.st_mtim.tv_sec &&
            g_pConfig->tModified.tv_nsec == st.st_mtim.tv_nsec) {
            pOut = g_pConfig;
            return VLR_SUCCESS;
        }
    }
    // The lock is not held here, so a slow testparm does not block other threads. Two threads may
    // then both run it, and the one that finishes last leaves its result in g_pConfig.
    vl::platform::VLProgramRun xRun;
    if (vl::platform::RunProgram({"testparm", "-s", sFile}, kMaxTestparmOutput, kHelperTimeoutMs, xRun) !=
            VLR_SUCCESS ||
        xRun.bTruncated) {
        return VLR_ACCESS_DENIED;
    }
    // testparm exits with 1 also for warnings about the host (a missing cache
    // folder...) and still prints the services; a file it cannot load prints none.
    if ((xRun.nExitCode != 0 && xRun.nExitCode != 1) || xRun.sOutput.find('[') == std::string::npos)
        return VLR_ACCESS_DENIED;
    auto p = std::make_shared<Config>();
    p->sFile = sFile;
    p->tModified = st.st_mtim;
    p->nSize = st.st_size;
    ParseTestparm(xRun.sOutput, *p);
    std::lock_guard<std::mutex> lock(g_xLock);
    g_pConfig = p;
    pOut = p;
    return VLR_SUCCESS;
}

LocalShare MakeShare(const Config& c, const std::string& sName, const Section& x) {
    LocalShare s;
    s.sName = UTF8ToWString(sName);
    s.sPath = UTF8ToWString(Value(x, "path"));
    s.sComment = UTF8ToWString(Value(x, "comment"));
    s.nType = IsYes(x, "printable", false) || IsYes(x, "print ok", false) ? STYPE_PRINTQ : STYPE_DISKTREE;
    const std::string sMax = Value(x, "max connections");
    // At most nine digits are accepted, so the largest value, 999999999, fits in 32 bits. Zero, an
    // empty text or anything else leaves nMaxUses at its unlimited default.
    if (!sMax.empty() && sMax.find_first_not_of("0123456789") == std::string::npos && sMax.size() < 10) {
        const unsigned long n = std::strtoul(sMax.c_str(), nullptr, 10);
        if (n != 0) s.nMaxUses = static_cast<std::uint32_t>(n);
    }
    // The share must ask for the DFS root itself, while the global switch counts as on when
    // testparm does not print it.
    if (IsYes(x, "msdfs root", false) && IsYes(c.xGlobal, "host msdfs", true))
        s.nFlags |= SHI1005_FLAGS_DFS | SHI1005_FLAGS_DFS_ROOT;
    if (IsYes(x, "hide unreadable", false)) s.nFlags |= SHI1005_FLAGS_ACCESS_BASED_DIRECTORY_ENUM;
    return s;
}

LocalShare IPCShare() {
    LocalShare s;
    s.sName = u"IPC$";
    s.sComment = u"IPC Service";
    s.nType = STYPE_IPC_SPECIAL;
    return s;
}

VLStringWCHAR HostShortName() {
    char szHost[256] = {};
    // The last byte of the zeroed buffer is held back, so the name stays terminated even if
    // gethostname cuts it. A name such as files.example.com ends up as FILES.
    if (::gethostname(szHost, sizeof(szHost) - 1) != 0) return {};
    std::string s = szHost;
    if (const auto n = s.find('.'); n != std::string::npos) s.resize(n);
    return UpperCasedWString(UTF8ToWString(s));
}

VLStringWCHAR WithoutBackslashes(const VLStringWCHAR& s) {
    const auto n = s.find_first_not_of(u'\\');
    return n == VLStringWCHAR::npos ? VLStringWCHAR() : s.substr(n);
}

}  // namespace

VLResult NoSuchShare() {
    return TranslateOSStatus(OSStatusNetAPI, NERR_NetNameNotFound);
}

std::string GetSambaConfigFile() {
    const char* p = std::getenv("QV_SAMBA_CONF");
    // A variable that is set but empty counts as unset.
    return p != nullptr && *p != '\0' ? std::string(p) : std::string("/etc/samba/smb.conf");
}

void ForgetSambaConfig() {
    std::lock_guard<std::mutex> lock(g_xLock);
    g_pConfig.reset();
}

VLStringWCHAR GetLocalServerName() {
    std::shared_ptr<const Config> p;
    // An unreadable configuration is no error here. Since testparm prints non-default parameters,
    // a missing "netbios name" is a normal case too, and both fall back to the host name.
    if (LoadConfig(p) == VLR_SUCCESS) {
        const std::string s = Value(p->xGlobal, "netbios name");
        if (!s.empty()) return UpperCasedWString(UTF8ToWString(s));
    }
    return HostShortName();
}

bool IsThisServer(const VLStringWCHAR& sServer) {
    const VLStringWCHAR s = WithoutBackslashes(sServer);
    if (s.empty()) return false;
    // The cheaper comparisons come first; GetLocalServerName may have to run testparm, and is
    // reached only when neither of the others matched.
    if (os_windows::IsLocalComputerName(s)) return true;
    return CompareWStringNoCase(s, HostShortName()) == 0 ||
           CompareWStringNoCase(s, GetLocalServerName()) == 0;
}

VLResult GetLocalShares(std::vector<LocalShare>& xOut) {
    xOut.clear();
    std::shared_ptr<const Config> p;
    if (const VLResult r = LoadConfig(p); r != VLR_SUCCESS) return r;
    for (const auto& [sName, x] : p->xShares) xOut.push_back(MakeShare(*p, sName, x));
    // IPC$ is appended after the configured shares, whether or not the configuration mentions it.
    xOut.push_back(IPCShare());
    return VLR_SUCCESS;
}

VLResult GetLocalShare(const VLStringWCHAR& sShare, LocalShare& xOut) {
    xOut = LocalShare{};
    std::vector<LocalShare> xAll;
    if (const VLResult r = GetLocalShares(xAll); r != VLR_SUCCESS) return r;
    for (const auto& s : xAll) {
        // The first match wins, so of two shares whose names differ only in case, the one
        // configured earlier is returned.
        if (CompareWStringNoCase(s.sName, sShare) == 0) {
            xOut = s;
            return VLR_SUCCESS;
        }
    }
    return NoSuchShare();
}

bool ParseMsdfsTarget(const std::string& sText, std::vector<LocalDfsTarget>& xOut) {
    xOut.clear();
    if (sText.compare(0, 6, "msdfs:") != 0) return false;
    std::size_t nPos = 6;
    // The position may equal the size, which handles an empty last piece after a trailing comma;
    // that piece has no backslash and is skipped. After the last piece nPos is size + 1, which
    // ends the loop.
    while (nPos <= sText.size()) {
        std::size_t nEnd = sText.find(',', nPos);
        if (nEnd == std::string::npos) nEnd = sText.size();
        std::string sOne = sText.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        for (char& c : sOne)
            if (c == '/') c = '\\';
        while (!sOne.empty() && sOne.front() == '\\') sOne.erase(0, 1);
        // With slashes already turned round, "srv\share\a\b" splits into srv, share and a\b. A
        // piece without both a server and a share is dropped, so the function can return true with
        // an empty list.
        const auto n1 = sOne.find('\\');
        if (n1 == std::string::npos || n1 == 0) continue;
        const auto n2 = sOne.find('\\', n1 + 1);
        LocalDfsTarget t;
        t.sServer = UTF8ToWString(sOne.substr(0, n1));
        t.sShare =
            UTF8ToWString(sOne.substr(n1 + 1, n2 == std::string::npos ? std::string::npos : n2 - n1 - 1));
        if (n2 != std::string::npos) t.sPath = UTF8ToWString(sOne.substr(n2 + 1));
        if (!t.sShare.empty()) xOut.push_back(std::move(t));
    }
    return true;
}

VLResult GetLocalDfsLinks(const VLStringWCHAR& sRoot, LocalShare& xRootShare,
                          std::vector<LocalDfsLink>& xLinks) {
    xLinks.clear();
    const VLResult r = GetLocalShare(sRoot, xRootShare);
    // A failure to read the configuration is passed on as it is. An unknown share, a share that is
    // no DFS root and a root without a path give the same answer below.
    if (r != VLR_SUCCESS && r != NoSuchShare()) return r;
    if (r != VLR_SUCCESS || (xRootShare.nFlags & SHI1005_FLAGS_DFS_ROOT) == 0 || xRootShare.sPath.empty())
        return NoSuchShare();
    namespace sfs = std::filesystem;
    const sfs::path xBase(WStringToUTF8(xRootShare.sPath));
    std::error_code ec;
    // Symbolic links to folders are not entered, because the option to follow them is not given.
    // An error when opening the folder or moving on ends the loop, and the links found until then
    // are returned with success.
    sfs::recursive_directory_iterator it(xBase, sfs::directory_options::skip_permission_denied, ec), end;
    std::size_t nSeen = 0;
    for (; !ec && it != end && nSeen < kMaxLinkWalkEntries; it.increment(ec), ++nSeen) {
        // Entries at depth 32 are still looked at, but their subfolders are not entered.
        if (it.depth() >= kMaxLinkDepth) it.disable_recursion_pending();
        if (!it->is_symlink(ec)) continue;
        // The target text is read without being followed, as an msdfs target names no real file. A
        // link that cannot be read or has another kind of target is skipped.
        const sfs::path xTarget = sfs::read_symlink(it->path(), ec);
        if (ec) {
            ec.clear();
            continue;
        }
        LocalDfsLink xLink;
        if (!ParseMsdfsTarget(xTarget.string(), xLink.xTargets)) continue;
        // For the base /srv/dfs, the link /srv/dfs/a/b becomes a/b and is then stored as a\b.
        std::string sRel = it->path().lexically_relative(xBase).string();
        for (char& c : sRel)
            if (c == '/') c = '\\';
        xLink.sPath = UTF8ToWString(sRel);
        xLinks.push_back(std::move(xLink));
    }
    return VLR_SUCCESS;
}

// --- SDDL -----------------------------------------------------------------------

namespace {

struct Alias {
    const char16_t* psz;
    const char16_t* pszSID;
};
constexpr Alias kSIDAliases[] = {
    {u"WD", u"S-1-1-0"},      {u"CO", u"S-1-3-0"},      {u"CG", u"S-1-3-1"},      {u"OW", u"S-1-3-4"},
    {u"NU", u"S-1-5-2"},      {u"IU", u"S-1-5-4"},      {u"SU", u"S-1-5-6"},      {u"AN", u"S-1-5-7"},
    {u"ED", u"S-1-5-9"},      {u"PS", u"S-1-5-10"},     {u"AU", u"S-1-5-11"},     {u"RC", u"S-1-5-12"},
    {u"SY", u"S-1-5-18"},     {u"LS", u"S-1-5-19"},     {u"NS", u"S-1-5-20"},     {u"BA", u"S-1-5-32-544"},
    {u"BU", u"S-1-5-32-545"}, {u"BG", u"S-1-5-32-546"}, {u"PU", u"S-1-5-32-547"}, {u"AO", u"S-1-5-32-548"},
    {u"SO", u"S-1-5-32-549"}, {u"PO", u"S-1-5-32-550"}, {u"BO", u"S-1-5-32-551"}, {u"RE", u"S-1-5-32-552"},
    {u"RU", u"S-1-5-32-554"}, {u"RD", u"S-1-5-32-555"}, {u"NO", u"S-1-5-32-556"},
};

struct Right {
    const char16_t* psz;
    std::uint32_t nMask;
};
// The same letters can mean something else in another field of an entry: WD is a right here but a
// SID in kSIDAliases, and FA is the mask 0x1F01FF here but the flag 0x80 in kACEFlags.
constexpr Right kRights[] = {
    {u"GA", 0x10000000}, {u"GX", 0x20000000}, {u"GW", 0x40000000}, {u"GR", 0x80000000}, {u"RC", 0x20000},
    {u"SD", 0x10000},    {u"WD", 0x40000},    {u"WO", 0x80000},    {u"RP", 0x10},       {u"WP", 0x20},
    {u"CC", 0x1},        {u"DC", 0x2},        {u"LC", 0x4},        {u"SW", 0x8},        {u"LO", 0x80},
    {u"DT", 0x40},       {u"CR", 0x100},      {u"FA", 0x1F01FF},   {u"FR", 0x120089},   {u"FW", 0x120116},
    {u"FX", 0x1200A0},   {u"KA", 0xF003F},    {u"KR", 0x20019},    {u"KW", 0x20006},    {u"KX", 0x20019},
};

struct Flag {
    const char16_t* psz;
    std::uint32_t n;
};
constexpr Flag kACEFlags[] = {{u"OI", 0x1},  {u"CI", 0x2},  {u"NP", 0x4}, {u"IO", 0x8},
                              {u"ID", 0x10}, {u"SA", 0x40}, {u"FA", 0x80}};

std::vector<VLStringWCHAR> SplitOn(const VLStringWCHAR& s, char16_t c) {
    std::vector<VLStringWCHAR> x;
    std::size_t nPos = 0;
    while (true) {
        const auto n = s.find(c, nPos);
        x.push_back(s.substr(nPos, n == VLStringWCHAR::npos ? VLStringWCHAR::npos : n - nPos));
        if (n == VLStringWCHAR::npos) break;
        nPos = n + 1;
    }
    return x;
}

// Two-letter codes one after another; false for an unknown one.
template <class Row, std::size_t N>
bool ParseCodes(const VLStringWCHAR& s, const Row (&xTable)[N], std::uint32_t& nOut) {
    nOut = 0;
    // An empty text passes and gives 0. "OICI" is read as OI and CI and gives 0x1 | 0x2 = 0x3.
    // After an unknown code nOut may hold the bits found so far, so callers must not use it when
    // the result is false.
    if (s.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const VLStringWCHAR sCode = UpperCasedWString(s.substr(i, 2));
        bool bFound = false;
        for (const auto& r : xTable) {
            if (sCode == r.psz) {
                // The two row types name their value field differently, and the branch that does
                // not fit the type is not compiled.
                if constexpr (std::is_same_v<Row, Right>)
                    nOut |= r.nMask;
                else
                    nOut |= r.n;
                bFound = true;
            }
        }
        if (!bFound) return false;
    }
    return true;
}

bool ParseRights(const VLStringWCHAR& s, std::uint32_t& nMask) {
    // Three spellings are accepted: "0x1f01ff", "2032127" and "FA" all give the mask 0x1F01FF. The
    // hexadecimal form is limited to eight digits, which is what 32 bits can hold.
    if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
        const VLStringWCHAR sDigits = s.substr(2);
        if (sDigits.empty() || sDigits.size() > 8 || !IsValidULong(sDigits, 16)) return false;
        nMask = WStringToULong(sDigits, 16);
        return true;
    }
    if (!s.empty() && s.find_first_not_of(u"0123456789") == VLStringWCHAR::npos) {
        if (!IsValidULong(s, 10)) return false;
        nMask = WStringToULong(s, 10);
        return true;
    }
    return ParseCodes(s, kRights, nMask);
}

}  // namespace

VLResult ParseSDDLDACL(const VLStringWCHAR& sSDDL, os_windows::VLAccessControlList& xDACL, bool& bNullDACL) {
    bNullDACL = false;
    xDACL.Clear();
    const auto nD = sSDDL.find(u"D:");
    // A text without a DACL part is a success with bNullDACL set and an empty list, so the caller
    // must look at the flag before it takes the list as the permissions.
    if (nD == VLStringWCHAR::npos) {
        bNullDACL = true;
        return VLR_SUCCESS;
    }
    std::size_t nPos = nD + 2;
    // DACL flags (P, AI, AR, NO_ACCESS_CONTROL) up to the first entry.
    const auto nFirst = sSDDL.find(u'(', nPos);
    const VLStringWCHAR sFlags =
        sSDDL.substr(nPos, nFirst == VLStringWCHAR::npos ? VLStringWCHAR::npos : nFirst - nPos);
    const auto nSACL = sFlags.find(u"S:");
    // The flags end where a SACL part begins: for "D:PS:AI" the DACL's own flags are just P.
    const VLStringWCHAR sOwnFlags = nSACL == VLStringWCHAR::npos ? sFlags : sFlags.substr(0, nSACL);
    if (sOwnFlags.find(u"NO_ACCESS_CONTROL") != VLStringWCHAR::npos) {
        bNullDACL = true;
        return VLR_SUCCESS;
    }
    if (sOwnFlags.find_first_not_of(u"PAIR") != VLStringWCHAR::npos) return VLR_INVALID_DATA;
    os_windows::VLACEList xEntries;
    nPos = nFirst;
    while (nPos != VLStringWCHAR::npos && nPos < sSDDL.size() && sSDDL[nPos] == u'(') {
        const auto nClose = sSDDL.find(u')', nPos);
        if (nClose == VLStringWCHAR::npos) return VLR_INVALID_DATA;
        const auto xParts = SplitOn(sSDDL.substr(nPos + 1, nClose - nPos - 1), u';');
        // An entry has the fields type, flags, rights, two object fields and SID.
        // "(A;OICI;FA;;;BA)" becomes an allow entry with the flags 0x3, the mask 0x1F01FF and the
        // SID S-1-5-32-544.
        if (xParts.size() != 6) return VLR_INVALID_DATA;
        std::int32_t nType = -1;
        const VLStringWCHAR sType = UpperCasedWString(xParts[0]);
        if (sType == u"A")
            nType = os_windows::ACCESS_ALLOWED_ACE_TYPE;
        else if (sType == u"D")
            nType = os_windows::ACCESS_DENIED_ACE_TYPE;
        else
            return VLR_INVALID_DATA;
        std::uint32_t nFlags = 0, nMask = 0;
        if (!ParseCodes(xParts[1], kACEFlags, nFlags) || !ParseRights(xParts[2], nMask))
            return VLR_INVALID_DATA;
        // Only the plain types A and D are accepted above, and these use neither of the object
        // fields.
        if (!xParts[3].empty() || !xParts[4].empty()) return VLR_INVALID_DATA;
        VLStringWCHAR sSID = xParts[5];
        // Two characters can only be an alias, since a SID text is longer. Anything else goes to
        // SetTrusteeSID as it stands, which decides whether it is valid.
        if (sSID.size() == 2) {
            VLStringWCHAR sFound;
            for (const auto& a : kSIDAliases)
                if (UpperCasedWString(sSID) == a.psz) sFound = a.pszSID;
            if (sFound.empty()) return VLR_INVALID_DATA;
            sSID = sFound;
        }
        os_windows::VLAccessControlEntry e;
        e.SetType(nType);
        e.SetFlags(nFlags);
        e.SetAccessMask(nMask);
        if (!e.SetTrusteeSID(sSID)) return VLR_INVALID_DATA;
        xEntries.push_back(std::move(e));
        nPos = nClose + 1;
    }
    if (nPos != VLStringWCHAR::npos && nPos < sSDDL.size() && sSDDL.compare(nPos, 2, u"S:") != 0)
        return VLR_INVALID_DATA;
    // Entries are collected first and added together, so an error in a later entry leaves xDACL
    // empty and not half filled.
    if (!xDACL.InitDACL() || !xDACL.AddACEs(xEntries)) {
        xDACL.Clear();
        return VLR_INVALID_DATA;
    }
    // P appears in no other permitted flag, so the single letter is enough to find it. AI and AR
    // are accepted but not recorded in the list.
    if (sOwnFlags.find(u'P') != VLStringWCHAR::npos) xDACL.SetFlags(os_windows::ACL_FLAG_PROTECTED);
    return VLR_SUCCESS;
}

VLResult GetLocalShareSecurity(const VLStringWCHAR& sShare, os_windows::VLAccessControlList& xDACL,
                               bool& bNullDACL) {
    xDACL.Clear();
    bNullDACL = false;
    LocalShare x;
    if (const VLResult r = GetLocalShare(sShare, x); r != VLR_SUCCESS) return r;
    vl::platform::VLProgramRun xRun;
    // x.sName passes the share name as it is configured, which may differ in case from what the
    // caller typed.
    if (vl::platform::RunProgram(
            {"sharesec", "-s", GetSambaConfigFile(), WStringToUTF8(x.sName), "--viewsddl"},
            kMaxSharesecOutput, kHelperTimeoutMs, xRun) != VLR_SUCCESS ||
        xRun.bTruncated) {
        return VLR_INVALID_DATA;
    }
    // A failure counts as refused access when the program's text says so, or when the process is
    // not root. Root with any other message gets the "unreadable" result.
    if (xRun.nExitCode != 0) {
        const std::string sErr = Lower(xRun.sError + xRun.sOutput);
        if (sErr.find("denied") != std::string::npos || sErr.find("permission") != std::string::npos ||
            ::geteuid() != 0)
            return VLR_ACCESS_DENIED;
        return VLR_INVALID_DATA;
    }
    // "<share>: <SDDL>" on one line.
    std::string sLine = Trim(xRun.sOutput);
    // The cut needs a colon followed by a space, which the "D:" of the SDDL text does not have.
    // Without such a prefix the whole line is parsed.
    if (const auto n = sLine.find(": "); n != std::string::npos) sLine = sLine.substr(n + 2);
    return ParseSDDLDACL(UTF8ToWString(Trim(sLine)), xDACL, bNullDACL);
}

VLResult SetLocalShareSecurity(const VLStringWCHAR& sShare, const os_windows::VLAccessControlList& xDACL) {
    LocalShare x;
    if (const VLResult r = GetLocalShare(sShare, x); r != VLR_SUCCESS) return r;
    // sharesec's ACL text: "ACL:<SID>:ALLOWED|DENIED/<flags>/<mask>", comma separated.
    std::string sACL;
    for (const auto& e : xDACL.GetEntries()) {
        // Returning from inside the loop is harmless for the share: sharesec has not been started
        // yet, so its permissions are unchanged.
        if (!e.GetKind().bAccess || (!e.GetKind().bAllowed && !e.GetKind().bDenied)) return VLR_NOT_SUPPORTED;
        char szEntry[64];
        // An allow entry for S-1-1-0 with no flags and full access becomes
        // "ACL:S-1-1-0:ALLOWED/0/0x001f01ff". The SID is added outside the buffer; the rest needs
        // at most 30 characters and the terminator, so 64 bytes are enough.
        std::snprintf(szEntry, sizeof(szEntry), ":%s/%u/0x%08x", e.GetKind().bAllowed ? "ALLOWED" : "DENIED",
                      static_cast<unsigned>(e.GetFlags()), static_cast<unsigned>(e.GetAccessMask()));
        sACL += (sACL.empty() ? "ACL:" : ",ACL:") + WStringToUTF8(e.GetTrusteeSID()) + szEntry;
    }
    vl::platform::VLProgramRun xRun;
    if (vl::platform::RunProgram(
            {"sharesec", "-s", GetSambaConfigFile(), WStringToUTF8(x.sName), "--replace=" + sACL},
            kMaxSharesecOutput, kHelperTimeoutMs, xRun) != VLR_SUCCESS ||
        xRun.bTruncated) {
        return VLR_INVALID_DATA;
    }
    if (xRun.nExitCode != 0) return ::geteuid() != 0 ? VLR_ACCESS_DENIED : VLR_INVALID_DATA;
    return VLR_SUCCESS;
}

}  // namespace vl::fs::samba
