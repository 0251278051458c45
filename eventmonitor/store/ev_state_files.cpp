// The monitor's unsigned state files: salt.dat, dirsync.dat, replica.dat and
// the replica's filter.dat.
// Each is written only when its data changed since the last load or save,
// and replaced atomically; a failed save keeps the changed flag.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/core/vl_time.h"
#include "common/core/vl_xml_persistence.h"
#include "common/ds/vl_ds_attributes.h"
#include "common/ext/vl_text_ext.h"
#include "common/fs/vl_fs_objects.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_globals.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/store/ev_write_retry.h"
#include "eventmonitor/store/ev_xml_text.h"

namespace vl::qv::event_monitor {

namespace {

// sBody goes in exactly as given, so callers pass finished elements. A root name of REPLICADATA
// yields the declaration, a CRLF, then <REPLICADATA>, the body and </REPLICADATA>; ReadStateRoot
// needs the same name to find the body again.
std::string StateDocument(const char* pszRoot, const std::string& sBody) {
    return std::string(kXMLDeclaration) + "\r\n<" + pszRoot + ">" + sBody + "</" + pszRoot + ">";
}

// The root element's text of a state file; false when the file is missing,
// a folder, too large or holds no such element.
bool ReadStateRoot(const VLStringWCHAR& sFileSpec, const char* pszRoot, std::string& sRoot) {
    sRoot.clear();
    std::string sBytes;
    // The callers treat each false alike: LoadDirSyncState falls back to a first run,
    // LoadReplicaData to a required rebuild.
    if (sFileSpec.empty() || VLFailed(ReadStoreFile(sFileSpec, sBytes))) return false;
    return VLSucceeded(XMLParseToString(sBytes, pszRoot, sRoot, false));
}

}  // namespace

// --- Salt state -------------------------------------------------------------------------

bool EventGlobals::LoadSaltState() {
    CMTALock xLock(this);
    if (!xLock) return false;
    // Missing or unreadable: the engine sends a salt state with its next reply.
    m_xSaltState.LoadFromFile(GetSaltFileSpec());
    return true;
}

bool EventGlobals::SaveSaltState() {
    CMTALock xLock(this);
    if (!xLock) return false;
    if (m_xSaltState.IsChanged()) m_xSaltState.SaveToFile(GetSaltFileSpec());
    return true;
}

// Hands out a copy that the caller can use after the lock is gone. An empty state comes back when
// the lock cannot be had, which looks the same as having no salt.
VLSaltState EventGlobals::GetSaltState() {
    CMTALock xLock(this);
    return xLock ? m_xSaltState : VLSaltState();
}

// Changes memory only, so SaveSaltState has to follow before the salt reaches salt.dat. The
// renewal also raises the context generation, which is how holders of an older context copy learn
// through IsProxyIdentityRenewed that it is out of date.
bool EventGlobals::SetSaltState(const VLSaltState& xSaltState) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_xSaltState.Assign(xSaltState);
    // The proxy account is to be authenticated afresh with the new salt.
    RenewDSSecurityContext();
    return true;
}

std::uint64_t EventGlobals::GetSaltTimeStamp() {
    CMTALock xLock(this);
    return xLock ? m_xSaltState.GetTimeStamp() : 0;
}

// --- DirSync state ----------------------------------------------------------------------

bool EventGlobals::LoadDirSyncState() {
    CMTALock xLock(this);
    if (!xLock) return false;
    // After a load, memory and file agree, so a save writes nothing until one of the setters runs.
    m_bDirSyncStateChanged = false;
    std::string sRoot;
    std::string sHex;
    std::string sCookie;
    // The cookie is decoded into a local, so the members change only once it has proved usable. A
    // COOKIE of "01A" has an odd number of digits, fails to decode and ends in the first-run
    // branch below, as do a missing file and an empty cookie.
    if (ReadStateRoot(GetDirSyncStateFileSpec(), "DIRSYNCSTATE", sRoot) &&
        VLSucceeded(XMLParseToString(sRoot, "COOKIE", sHex, true)) && !sHex.empty() &&
        VLSucceeded(HexDecode(sCookie, sHex))) {
        m_xDirSyncCookie = std::move(sCookie);
        std::uint64_t nTime = 0;
        XMLParseToUInt64(sRoot, "TS", nTime);  // missing: no time, still usable
        m_nDirSyncTimestamp = static_cast<std::int64_t>(nTime);
        std::string sHost;
        // The host is UTF-8 in the file and Latin-1 in memory; SaveDirSyncState converts the other
        // way. A missing HOST does not spoil the cookie and leaves the host empty.
        XMLParseToString(sRoot, "HOST", sHost, true);
        m_sDirSyncHost = http::Utf8ToLatin1(sHost);
        return true;
    }
    // Without a usable cookie the change detector starts with a full first run.
    m_xDirSyncCookie.clear();
    m_nDirSyncTimestamp = 0;
    m_sDirSyncHost.clear();
    // A successful load leaves this flag as it was; ClearDirSyncFirstRun takes it down. Both
    // outcomes return true, so a caller learns of the fallback from IsDirSyncFirstRun and not from
    // the result.
    m_bDirSyncFirstRun = true;
    return true;
}

// pResult carries the result of the write alone. When the lock or the file spec is missing, the
// function returns false with VLR_SUCCESS still in pResult, so callers have to look at both.
bool EventGlobals::SaveDirSyncState(VLResult* pResult) {
    if (pResult != nullptr) *pResult = VLR_SUCCESS;
    CMTALock xLock(this);
    if (!xLock) return false;
    const VLStringWCHAR sFile = GetDirSyncStateFileSpec();
    // Tested before the changed flag, so a missing path is reported even when there is nothing to
    // save.
    if (sFile.empty()) return false;
    if (!m_bDirSyncStateChanged) return true;
    std::string sHex;
    HexEncode(sHex, m_xDirSyncCookie.data(), m_xDirSyncCookie.size());
    const std::string sDocument =
        StateDocument("DIRSYNCSTATE", XMLElementFromString(sHex, "COOKIE") +
                                          XMLElementFromInt64("TS", m_nDirSyncTimestamp) +
                                          XMLElementFromString(Latin1ToUTF8(m_sDirSyncHost), "HOST"));
    const VLResult r = WriteStoreFile(sFile, sDocument);
    if (pResult != nullptr) *pResult = r;
    if (VLFailed(r)) return false;
    // Cleared only after the write succeeded and under the same lock, so a setter's change cannot
    // slip in between and lose its flag.
    m_bDirSyncStateChanged = false;
    return true;
}

std::string EventGlobals::GetDirSyncHost() {
    CMTALock xLock(this);
    return xLock ? m_sDirSyncHost : std::string();
}
// The setters for host, cookie and time raise the changed flag even for an equal value. Each takes
// the lock on its own, so a save that runs between two of them stores the new value of one beside
// the old value of the other.
bool EventGlobals::SetDirSyncHost(const std::string& sHost) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_sDirSyncHost = sHost;
    m_bDirSyncStateChanged = true;
    return true;
}
std::string EventGlobals::GetDirSyncCookie() {
    CMTALock xLock(this);
    return xLock ? m_xDirSyncCookie : std::string();
}
// The cookie is raw bytes in memory and may contain zeros; it is hex only in the file.
bool EventGlobals::SetDirSyncCookie(const std::string& sCookie) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_xDirSyncCookie = sCookie;
    m_bDirSyncStateChanged = true;
    return true;
}
std::int64_t EventGlobals::GetDirSyncTimestamp() {
    CMTALock xLock(this);
    return xLock ? m_nDirSyncTimestamp : 0;
}
bool EventGlobals::SetDirSyncTimestamp(std::int64_t nTimeStamp) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_nDirSyncTimestamp = nTimeStamp;
    m_bDirSyncStateChanged = true;
    return true;
}
bool EventGlobals::IsDirSyncFirstRun() {
    CMTALock xLock(this);
    return xLock && m_bDirSyncFirstRun;
}

// The flag lives in memory only, so clearing it does not mark the DirSync state as changed.
bool EventGlobals::ClearDirSyncFirstRun() {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_bDirSyncFirstRun = false;
    return true;
}

namespace {
// An empty state folder gives an empty spec, which the callers test for before they touch the
// disk.
VLStringWCHAR FirstPollFileSpec(const VLStringWCHAR& sState) {
    return sState.empty() ? VLStringWCHAR() : fs::CombineFSObjSpec(sState, u"dirsync_first_poll.dat");
}
}  // namespace

// Only the marker's presence counts; its content is not read back. It outlives the process: if the
// run ends before ClearFirstPollStarted removes it, WasFirstPollCutShort finds it in the next run.
bool EventGlobals::MarkFirstPollStarted() {
    const VLStringWCHAR sFile = FirstPollFileSpec(GetStatePathSpec());
    return !sFile.empty() && VLSucceeded(WriteStoreFile(sFile, "1"));
}

bool EventGlobals::WasFirstPollCutShort() {
    {
        // A full poll saved in this run outweighs a marker still on disk. The inner scope gives
        // the lock back before the file lookup.
        CMTALock xLock(this);
        if (xLock && m_bFullPollSaved) return false;
    }
    const VLStringWCHAR sFile = FirstPollFileSpec(GetStatePathSpec());
    return !sFile.empty() && IsStoreFileThere(sFile);
}

// The order of the tests decides. After NoteFullPollSaved the answer is false, even with b1stRun
// set or a rebuild required; before it, either of those is enough, and otherwise the marker on
// disk settles it.
bool EventGlobals::IsFullReportDue(bool b1stRun) {
    {
        CMTALock xLock(this);
        if (!xLock || m_bFullPollSaved) return false;
        // A new installation: the engine has seen none of the objects as the
        // first cookie finds them.
        if (b1stRun || m_bReplicaRebuildRequired) return true;
    }
    // Called after the scope above has closed, since WasFirstPollCutShort takes the lock itself.
    return WasFirstPollCutShort();
}

// Held in memory only, so a restart forgets it. The marker has to be removed with
// ClearFirstPollStarted as well, or the next run takes the poll for one cut short.
bool EventGlobals::NoteFullPollSaved() {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_bFullPollSaved = true;
    return true;
}

bool EventGlobals::ClearFirstPollStarted() {
    std::string sPath;
    const VLStringWCHAR sFile = FirstPollFileSpec(GetStatePathSpec());
    if (sFile.empty() || !NativeStorePath(sFile, sPath)) return false;
    // A marker that is already gone counts as cleared, so the call can be repeated.
    return ::unlink(sPath.c_str()) == 0 || errno == ENOENT;
}

// One line of the cookie's hex, then a line a row: its digest, and after a
// space the number of its last entry when that entry was not yet queued.
bool EventGlobals::LoadUnsavedPoll(std::string& sCookie, std::vector<UnsavedPollRow>& xRows) {
    sCookie.clear();
    xRows.clear();
    const VLStringWCHAR sFile = GetUnsavedPollFileSpec();
    std::string sBytes;
    if (sFile.empty() || !IsStoreFileThere(sFile)) return false;
    // Set as soon as the file is found, before it is read: a note that turns out unreadable still
    // counts as noted until ClearUnsavedPoll removes it.
    m_bUnsavedPollNoted = true;
    if (VLFailed(ReadStoreFile(sFile, sBytes))) return false;
    std::size_t nEnd = sBytes.find('\n');
    // The cookie line must be complete and decodable, since the rows belong to that cookie.
    // Without it the load fails and returns no rows.
    if (nEnd == std::string::npos || VLFailed(HexDecode(sCookie, sBytes.substr(0, nEnd)))) {
        sCookie.clear();
        return false;
    }
    // Each pass starts just behind the newline found by the last one. With "01AB\nd1\nd2 7\nd3"
    // the cookie is two bytes, d1 becomes a row without a number, d2 a row with nSequence 7, and
    // d3 is dropped because its newline is missing.
    for (std::size_t n = nEnd + 1; n < sBytes.size(); n = nEnd + 1) {
        nEnd = sBytes.find('\n', n);
        // A line without its end is an append cut short.
        if (nEnd == std::string::npos) break;
        if (nEnd == n) continue;
        const std::string sLine = sBytes.substr(n, nEnd - n);
        const std::size_t nSpace = sLine.find(' ');
        UnsavedPollRow& x = xRows.emplace_back();
        x.sDigest = sLine.substr(0, nSpace);
        if (nSpace != std::string::npos)
            x.nSequence = LeadingDecimal(std::string_view(sLine).substr(nSpace + 1));
    }
    return true;
}

namespace {
// SaveUnsavedPoll and AppendUnsavedPoll share this, so both write the row format LoadUnsavedPoll
// reads. A sequence of 0 means no number and leaves the digest alone on its line. Digests must
// hold no space or newline, because the load splits on them.
void AppendRowLines(std::string& sBytes, const std::vector<EventGlobals::UnsavedPollRow>& xRows) {
    for (const EventGlobals::UnsavedPollRow& x : xRows) {
        sBytes += x.sDigest;
        if (x.nSequence != 0) sBytes += ' ' + std::to_string(x.nSequence);
        sBytes += '\n';
    }
}
}  // namespace

// Replaces the whole note, including the cookie line that AppendUnsavedPoll does not write; it
// therefore has to come before the first append.
bool EventGlobals::SaveUnsavedPoll(const std::string& sCookie, const std::vector<UnsavedPollRow>& xRows) {
    const VLStringWCHAR sFile = GetUnsavedPollFileSpec();
    if (sFile.empty()) return false;
    std::string sBytes;
    HexEncode(sBytes, sCookie.data(), sCookie.size());
    sBytes += '\n';
    AppendRowLines(sBytes, xRows);
    // Raised before the write, so a save that fails part of the way still leaves the note marked
    // as possibly present.
    m_bUnsavedPollNoted = true;
    return VLSucceeded(WriteStoreFile(sFile, sBytes)) && CommitStoreWrites();
}

// A failed append is cut back to where it began (a load also passes over a
// last line without its end): no part of a line is left for the next one to
// complete.
bool EventGlobals::AppendUnsavedPoll(const std::vector<UnsavedPollRow>& xRows) {
    const VLStringWCHAR sFile = GetUnsavedPollFileSpec();
    std::string sPath;
    if (sFile.empty() || !NativeStorePath(sFile, sPath)) return false;
    if (VLFailed(StoreWriteFault(sPath))) return false;
    std::string sBytes;
    AppendRowLines(sBytes, xRows);
    // The cause is taken where it happens: a pwrite that wrote nothing sets
    // no errno, and what errno held then is an older call's.
    int nError = 0;
    // There is no O_CREAT: an append needs an existing note, and a file made here would lack the
    // cookie line.
    const int fd = ::open(sPath.c_str(), O_WRONLY | O_CLOEXEC);
    // Zeroed so that st_size is 0 if the open or fstat fails; the cut-back below then leaves the
    // file alone.
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) nError = errno;
    // A short write goes on where it stopped, and EINTR simply tries again. With a file of 1000
    // bytes and 300 to add, a first pwrite of 200 is followed by one of 100 at offset 1200.
    for (std::size_t n = 0; nError == 0 && n < sBytes.size();) {
        const ssize_t w =
            ::pwrite(fd, sBytes.data() + n, sBytes.size() - n, st.st_size + static_cast<off_t>(n));
        if (w > 0)
            n += static_cast<std::size_t>(w);
        else if (w == 0)
            nError = EIO;
        else if (errno != EINTR)
            nError = errno;
    }
    if (nError == 0 && ::fdatasync(fd) != 0) nError = errno;
    const bool bWritten = nError == 0;
    if (!bWritten) {
        NoteStoreWriteResult(TranslateOSStatus(OSStatusErrno, nError));
        // A note holds at least its cookie line's newline, so a size of 0 means the old length is
        // not known, and cutting to it would wipe the note.
        if (fd >= 0 && st.st_size != 0) (void)!::ftruncate(fd, st.st_size);
    }
    if (fd >= 0) ::close(fd);
    // The batch's earlier writes are made durable with it, as with a note saved whole.
    return bWritten && CommitStoreWrites();
}

// A note that is already missing counts as cleared, while any other unlink error leaves the noted
// flag up.
bool EventGlobals::ClearUnsavedPoll() {
    const VLStringWCHAR sState = GetStatePathSpec();
    const VLStringWCHAR sFile = GetUnsavedPollFileSpec();
    std::string sPath;
    if (sFile.empty() || !NativeStorePath(sFile, sPath)) return false;
    if (::unlink(sPath.c_str()) != 0) {
        if (errno != ENOENT) return false;
        m_bUnsavedPollNoted = false;
        return true;
    }
    // The unlink is only a change to the folder, so the folder is synced before the note is
    // declared gone. Otherwise a crash could bring the old note back.
    if (VLFailed(SyncStoreFolderEntries(sState))) return false;
    m_bUnsavedPollNoted = false;
    return true;
}

// --- Replica data ------------------------------------------------------------------------

bool EventGlobals::LoadReplicaData() {
    // Starts from the values for having no usable replica. The rebuild flag stays true on each
    // failing path and takes the file's value only when the whole check below passes.
    m_nReplicaVersion = 0;
    m_sReplicaDomainFDN.clear();
    m_bReplicaIsUsingSymLinks = false;
    m_bReplicaSymLinksNeedFixed = false;
    m_bReplicaDataChanged = false;
    m_bReplicaUpgradeRequired = false;
    m_bReplicaRebuildRequired = true;

    CMTALock xLock(this);
    if (!xLock) return false;
    const VLStringWCHAR sFile = GetReplicaDataFileSpec();
    if (sFile.empty()) return false;
    std::string sRoot;
    VLStringWCHAR sDerived;
    // The tests run left to right and stop at the first failure. For a server FDN ending in
    // DC=corp,DC=example, a stored DC=Corp,DC=example is refused too, because the comparison is by
    // exact bytes.
    bool bOk =
        ReadStateRoot(sFile, "REPLICADATA", sRoot) &&
        VLSucceeded(XMLParseToUInt32(sRoot, "VERSION", m_nReplicaVersion)) &&
        VLSucceeded(XMLParseToString(sRoot, "DOMAINFDN", m_sReplicaDomainFDN, true)) &&
        VLSucceeded(ds_ad::GetDomainFDNFromFDN(sDerived, m_sServerFDN)) && !m_sReplicaDomainFDN.empty() &&
        WStringToUTF8(sDerived) == m_sReplicaDomainFDN;  // exact: a replica of another domain is foreign
    if (bOk) {
        // Missing flags are false.
        XMLParseToBool(sRoot, "ISUSINGSYMLINKS", m_bReplicaIsUsingSymLinks);
        XMLParseToBool(sRoot, "SymLinksNeedFixed", m_bReplicaSymLinksNeedFixed);
        XMLParseToBool(sRoot, "IsRebuildRequired", m_bReplicaRebuildRequired);
        return true;
    }
    // VERSION is parsed before the domain is compared, so a foreign replica has already filled in
    // its version, say 5. It is put back to 0 here, or SetReplicaVersion(5) would later refuse to
    // store it.
    m_nReplicaVersion = 0;
    m_sReplicaDomainFDN.clear();
    m_bReplicaIsUsingSymLinks = false;
    m_bReplicaSymLinksNeedFixed = false;
    return false;
}

bool EventGlobals::SaveReplicaData() {
    CMTALock xLock(this);
    if (!xLock) return false;
    const VLStringWCHAR sFile = GetReplicaDataFileSpec();
    if (sFile.empty()) return false;
    if (!m_bReplicaDataChanged) return true;
    const std::string sDocument = StateDocument(
        "REPLICADATA", XMLElementFromUInt32("VERSION", m_nReplicaVersion) +
                           XMLElementFromString(m_sReplicaDomainFDN, "DOMAINFDN") +
                           XMLElementFromBool("ISUSINGSYMLINKS", m_bReplicaIsUsingSymLinks) +
                           XMLElementFromBool("SymLinksNeedFixed", m_bReplicaSymLinksNeedFixed) +
                           XMLElementFromBool("IsRebuildRequired", m_bReplicaRebuildRequired));
    if (VLFailed(WriteStoreFile(sFile, sDocument))) return false;
    m_bReplicaDataChanged = false;
    return true;
}

// On failure the filter comes back reset, never half filled or with the caller's earlier content.
bool EventGlobals::LoadReplicaFilter(EventMonitorFilter& xFilter) {
    xFilter.Reset();
    const VLStringWCHAR sFile = GetReplicaFilterFileSpec();
    std::string sBytes;
    if (sFile.empty() || VLFailed(ReadStoreFile(sFile, sBytes))) return false;
    if (VLFailed(xFilter.LoadFromXML(UTF8ToWString(sBytes)))) {
        xFilter.Reset();
        return false;
    }
    return true;
}

bool EventGlobals::SaveReplicaFilter(const EventMonitorFilter& xFilter) {
    const VLStringWCHAR sFile = GetReplicaFilterFileSpec();
    if (sFile.empty()) return false;
    // The document is made from a copy, which leaves the caller's filter untouched.
    EventMonitorFilter xCopy(xFilter);
    std::string sDocument;
    return VLSucceeded(xCopy.SaveToXMLCompactDocument(sDocument)) &&
           VLSucceeded(WriteStoreFile(sFile, sDocument)) && CommitStoreWrites();
}

// Takes the domain from the server's own FDN: CN=HOST1,OU=Domain Controllers,DC=corp,DC=example
// gives DC=corp,DC=example. LoadReplicaData later compares the stored value with the same
// derivation. On failure the old domain stays.
bool EventGlobals::SetReplicaDomainFDN() {
    CMTALock xLock(this);
    if (!xLock) return false;
    VLStringWCHAR sDerived;
    if (VLFailed(ds_ad::GetDomainFDNFromFDN(sDerived, m_sServerFDN)) || sDerived.empty()) return false;
    m_sReplicaDomainFDN = WStringToUTF8(sDerived);
    m_bReplicaDataChanged = true;
    return true;
}

std::string EventGlobals::GetReplicaDomainFDN() {
    CMTALock xLock(this);
    return xLock ? m_sReplicaDomainFDN : std::string();
}

std::uint32_t EventGlobals::GetReplicaVersion() {
    CMTALock xLock(this);
    return xLock ? m_nReplicaVersion : 0;
}

// The version can only rise here: with 5 stored, 5 and 4 return false and change nothing, while 6
// is taken. False therefore does not have to mean an error.
bool EventGlobals::SetReplicaVersion(std::uint32_t nVersion) {
    CMTALock xLock(this);
    if (!xLock || m_nReplicaVersion >= nVersion) return false;
    m_nReplicaVersion = nVersion;
    m_bReplicaDataChanged = true;
    return true;
}

bool EventGlobals::GetReplicaIsUsingSymLinks() {
    CMTALock xLock(this);
    return xLock && m_bReplicaIsUsingSymLinks;
}

bool EventGlobals::SetReplicaIsUsingSymLinks(bool bUsing) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_bReplicaIsUsingSymLinks = bUsing;
    m_bReplicaDataChanged = true;
    return true;
}

bool EventGlobals::GetReplicaSymLinksNeedFixed() {
    CMTALock xLock(this);
    return xLock && m_bReplicaSymLinksNeedFixed;
}

bool EventGlobals::GetReplicaRebuildRequired() {
    CMTALock xLock(this);
    return xLock && m_bReplicaRebuildRequired;
}

// Writes the flag that GetReplicaRebuildRequired reads and replica.dat stores as
// IsRebuildRequired; what GetReplicaUpgradeRequired returns does not change.
bool EventGlobals::SetReplicaUpgradeRequired(bool bRequired) {
    CMTALock xLock(this);
    if (!xLock) return false;
    m_bReplicaRebuildRequired = bRequired;
    m_bReplicaDataChanged = true;
    return true;
}

bool EventGlobals::GetReplicaUpgradeRequired() {
    CMTALock xLock(this);
    return xLock && m_bReplicaUpgradeRequired;
}

// --- Directory context and status ---------------------------------------------------------

bool EventGlobals::HasDSContext() {
    CMTALock xLock(this);
    return xLock && m_xDSContext.HasSecurityContext();
}

ds::VLDSContext EventGlobals::GetDSContext() {
    std::uint64_t nGeneration = 0;
    return GetDSContext(nGeneration);
}

// The copy and its generation are taken under one lock, so they belong together. The caller keeps
// the number and passes it to IsProxyIdentityRenewed. If the lock fails or the shared context is
// not valid, a newly made Active Directory context is returned instead.
ds::VLDSContext EventGlobals::GetDSContext(std::uint64_t& nGeneration) {
    ds::VLDSContext xContext(ds::ds_type_active_directory);
    CMTALock xLock(this);
    nGeneration = xLock ? m_nDSContextGeneration : 0;
    if (xLock && m_xDSContext.m_bValid) xContext = m_xDSContext;
    return xContext;
}

bool EventGlobals::IsProxyIdentityRenewed(std::int64_t& nSaltHandled, ds::VLDSContext& xCopy,
                                          std::uint64_t nCopyGeneration) {
    const bool bNewSalt = static_cast<std::int64_t>(GetSaltTimeStamp()) > nSaltHandled;
    // The local time, not the salt's stamp: a salt stamped ahead of this
    // clock would otherwise be acted on again every iteration.
    if (bNewSalt) nSaltHandled = GetTime();
    // A new salt is reported whatever the copy's generation. A copy without a security context has
    // no identity that could be out of date, so it is not compared.
    if (bNewSalt || !xCopy.HasSecurityContext()) return bNewSalt;
    CMTALock xLock(this);
    // Catches renewals that came without a new salt, such as the one in ReleaseDSContext: a copy
    // taken at generation 3 is stale once the counter stands at 4.
    return xLock && m_nDSContextGeneration != nCopyGeneration;
}

bool EventGlobals::ReleaseDSContext() {
    CMTALock xLock(this);
    if (!xLock) return false;
    if (m_xDSContext.Lock()) {
        if (m_xDSContext.m_bValid) m_xDSContext.ReleaseADsObjectCache();
        // Unlocked before the renewal, because RenewDSSecurityContext locks the context itself.
        m_xDSContext.Unlock();
    }
    RenewDSSecurityContext();
    return true;
}

// Both callers here, SetSaltState and ReleaseDSContext, hold the object's lock, which also guards
// the generation that other methods read. If the context cannot be locked, neither it nor the
// generation changes.
void EventGlobals::RenewDSSecurityContext() {
    if (!m_xDSContext.Lock()) return;
    ++m_nDSContextGeneration;
    m_xDSContext.CreateSecurityContext();
    m_xDSContext.Unlock();
}

// A result of -1 means that the lock could not be had.
std::int64_t EventGlobals::GetMonitorStatus() {
    CMTALock xLock(this);
    return xLock ? m_nMonitorStatus : -1;
}

}  // namespace vl::qv::event_monitor
