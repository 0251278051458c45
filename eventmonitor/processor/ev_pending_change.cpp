/*
 * Keeps the findings of processing passes on disk, so that after a restart the process can tell
 * which entries are pending, which were done and which records were queued for them. ProcessorRun
 * values pass through the slot tables into a PendingChange, and one or more of these form a
 * PendingChangeRecord stored as XML. PendingChangeJournal appends such records and their later
 * marks to one file as signed frames, keyed by sequence and GUID. Open must come first: it sets
 * the path and replays the frames into maps. When a frame is written with no descriptor held, a
 * whole new file is built from those maps.
 */
#include "eventmonitor/processor/ev_pending_change.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "common/core/vl_file_atomic.h"
#include "common/core/vl_xml_persistence.h"
#include "eventmonitor/store/ev_entries.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/processor/ev_processor.h"
#include "eventmonitor/store/ev_write_retry.h"
#include "eventmonitor/store/ev_xml_text.h"

namespace vl::qv::event_monitor {

namespace {

// Ties a ProcessorRun member to its XML tag. An entry's index is also its index in the matching
// PendingChange array. Stored text identifies a value by tag, not by position, so entries may be
// reordered, but a renamed tag no longer matches records already on disk.
template <class T>
struct Slot {
    T ProcessorRun::*pMember;
    const char* pszTag;
};

// Every finding of a pass that a record reads; a slot missing here would be
// a value the records after a restart lack.
constexpr Slot<bool> kFlagSlots[] = {
    {&ProcessorRun::bObjectCreated, "CREATED"},
    {&ProcessorRun::bObjectDeleted, "DELETED"},
    {&ProcessorRun::bDeletedWithoutInfo, "DELETEDWITHOUTINFO"},
    {&ProcessorRun::bRenamed, "RENAMED"},
    {&ProcessorRun::bMoved, "MOVED"},
    {&ProcessorRun::bAttributeChange, "ATTRIBUTECHANGE"},
    {&ProcessorRun::bSIDChanged, "SIDCHANGED"},
    {&ProcessorRun::bSIDHistoryChanged, "SIDHISTORYCHANGED"},
    {&ProcessorRun::bUACChanged, "UACCHANGED"},
    {&ProcessorRun::bGroupTypeChanged, "GROUPTYPECHANGED"},
    {&ProcessorRun::bMembersAdded, "MEMBERSADDED"},
    {&ProcessorRun::bMembersRemoved, "MEMBERSREMOVED"},
    {&ProcessorRun::bManagersAdded, "MANAGERSADDED"},
    {&ProcessorRun::bManagersRemoved, "MANAGERSREMOVED"},
    {&ProcessorRun::bHasHints, "HASHINTS"},
    {&ProcessorRun::bReAnimate, "REANIMATE"},
};
constexpr Slot<EventNameSet> kSetSlots[] = {
    {&ProcessorRun::xMembersAdded, "MEMBERADDS"},
    {&ProcessorRun::xMembersRemoved, "MEMBERREMOVES"},
    {&ProcessorRun::xManagersAdded, "MANAGERADDS"},
    {&ProcessorRun::xManagersRemoved, "MANAGERREMOVES"},
    {&ProcessorRun::xFormerGroups, "FORMERGROUPS"},
    {&ProcessorRun::xFormerManagedObjects, "FORMERMANAGEDOBJECTS"},
};
constexpr Slot<VLStringWCHAR> kTextSlots[] = {
    {&ProcessorRun::sFormerFDN, "FORMERFDN"},
    {&ProcessorRun::sNewFDN, "NEWFDN"},
    {&ProcessorRun::sFormerSAMAccountName, "FORMERSAM"},
    {&ProcessorRun::sNewSAMAccountName, "NEWSAM"},
    {&ProcessorRun::sFormerSID, "FORMERSID"},
    {&ProcessorRun::sNewSID, "NEWSID"},
    {&ProcessorRun::sFormerUPN, "FORMERUPN"},
    {&ProcessorRun::sNewUPN, "NEWUPN"},
};
constexpr Slot<std::uint32_t> kNumberSlots[] = {
    {&ProcessorRun::nOldUAC, "OLDUAC"},
    {&ProcessorRun::nNewUAC, "NEWUAC"},
    {&ProcessorRun::nOldGroupType, "OLDGROUPTYPE"},
    {&ProcessorRun::nNewGroupType, "NEWGROUPTYPE"},
    {&ProcessorRun::nFormerGroupType, "FORMERGROUPTYPE"},
};
// The loops below run to the PendingChange constants, so a shorter table would be read past its
// end and a longer one would lose its last slots. Only the counts are compared, not which members
// are listed.
static_assert(std::size(kFlagSlots) == PendingChange::kFlags);
static_assert(std::size(kSetSlots) == PendingChange::kSets);
static_assert(std::size(kTextSlots) == PendingChange::kTexts);
static_assert(std::size(kNumberSlots) == PendingChange::kNumbers);

constexpr const char* kHintsTag = "HINTS";
constexpr const char* kItemTag = "V";
// LoadFromXML searches for the whole tag with its brackets, so an ATTRIBUTECHANGE element is not
// mistaken for the start or end of a change.
const std::string kChangeOpen = "<CHANGE>";
const std::string kChangeClose = "</CHANGE>";

// An empty set still gets an element, in the self-closing form, so that ReadSet finds its tag.
// Otherwise each name becomes one V element inside it.
std::string SetElement(const EventNameSet& xSet, const std::string& sTag) {
    if (xSet.empty()) return "<" + sTag + "/>";
    std::string s = "<" + sTag + ">";
    for (const VLStringWCHAR& x : xSet) s += XMLElementFromString(WStringToUTF8(x), kItemTag);
    return s + "</" + sTag + ">";
}

// An element without content is an empty set and a success, with no call of XMLParseToSet.
// Clearing first means that a missing element does not leave former names behind.
bool ReadSet(const std::string& sChange, const std::string& sTag, EventNameSet& xSet) {
    xSet.clear();
    std::string sItems;
    if (VLFailed(XMLParseToString(sChange, sTag, sItems, false))) return false;
    return sItems.empty() || VLSucceeded(XMLParseToSet(UTF8ToWString(kItemTag), xSet, UTF8ToWString(sItems)));
}

}  // namespace

// Takes copies, so the run may go on changing without altering the result. The hints sit inside
// xCNE, where a pointer to a ProcessorRun member does not reach, so they are copied apart from the
// tables.
PendingChange ProcessorRun::Findings() const {
    PendingChange x;
    for (std::size_t i = 0; i < PendingChange::kFlags; ++i) x.abFlags[i] = this->*kFlagSlots[i].pMember;
    for (std::size_t i = 0; i < PendingChange::kSets; ++i) x.axSets[i] = this->*kSetSlots[i].pMember;
    for (std::size_t i = 0; i < PendingChange::kTexts; ++i) x.asTexts[i] = this->*kTextSlots[i].pMember;
    for (std::size_t i = 0; i < PendingChange::kNumbers; ++i) x.anNumbers[i] = this->*kNumberSlots[i].pMember;
    x.xHints = xCNE.m_setAttributeHints;
    return x;
}

// The inverse of Findings. It overwrites each field the tables name, and the hints, instead of
// merging, so what this run had found in them before is gone; fields outside the tables keep their
// values.
void ProcessorRun::AdoptFindings(const PendingChange& x) {
    for (std::size_t i = 0; i < PendingChange::kFlags; ++i) this->*kFlagSlots[i].pMember = x.abFlags[i];
    for (std::size_t i = 0; i < PendingChange::kSets; ++i) this->*kSetSlots[i].pMember = x.axSets[i];
    for (std::size_t i = 0; i < PendingChange::kTexts; ++i) this->*kTextSlots[i].pMember = x.asTexts[i];
    for (std::size_t i = 0; i < PendingChange::kNumbers; ++i) this->*kNumberSlots[i].pMember = x.anNumbers[i];
    xCNE.m_setAttributeHints = x.xHints;
}

// Only these five flags count: a run with just bMembersAdded or bSIDChanged set gives false.
bool ProcessorRun::FindingsMakeRecords() const {
    return bObjectCreated || bObjectDeleted || bRenamed || bMoved || bAttributeChange;
}

// Writes every slot, even false flags, zero numbers and empty sets, because LoadFromXML gives up
// at the first element it cannot parse.
std::string PendingChange::SaveToXML() const {
    std::string s = kChangeOpen;
    for (std::size_t i = 0; i < kFlags; ++i) s += XMLElementFromBool(kFlagSlots[i].pszTag, abFlags[i]);
    for (std::size_t i = 0; i < kSets; ++i) s += SetElement(axSets[i], kSetSlots[i].pszTag);
    for (std::size_t i = 0; i < kTexts; ++i) {
        s += XMLElementFromString(WStringToUTF8(asTexts[i]), kTextSlots[i].pszTag);
    }
    for (std::size_t i = 0; i < kNumbers; ++i)
        s += XMLElementFromUInt32(kNumberSlots[i].pszTag, anNumbers[i]);
    return s + SetElement(xHints, kHintsTag) + kChangeClose;
}

// Expects the text between the CHANGE tags, without the tags. After false the object holds
// whatever was read up to the failing element and must not be used; the record's LoadFromXML
// discards the whole record in that case.
bool PendingChange::LoadFromXML(const std::string& sChange) {
    *this = PendingChange();
    for (std::size_t i = 0; i < kFlags; ++i) {
        if (VLFailed(XMLParseToBool(sChange, kFlagSlots[i].pszTag, abFlags[i]))) return false;
    }
    for (std::size_t i = 0; i < kSets; ++i) {
        if (!ReadSet(sChange, kSetSlots[i].pszTag, axSets[i])) return false;
    }
    for (std::size_t i = 0; i < kTexts; ++i) {
        std::string sText;
        if (VLFailed(XMLParseToString(sChange, kTextSlots[i].pszTag, sText, true))) return false;
        asTexts[i] = UTF8ToWString(sText);
    }
    for (std::size_t i = 0; i < kNumbers; ++i) {
        if (VLFailed(XMLParseToUInt32(sChange, kNumberSlots[i].pszTag, anNumbers[i]))) return false;
    }
    return ReadSet(sChange, kHintsTag, xHints);
}

std::string PendingChangeRecord::SaveToXML() const {
    std::string s = "<ENTRY>" + XMLElementFromUInt32("TYPE", kPendingChangeEntryType) +
                    XMLElementFromUInt32("VERSION", kPendingChangeEntryVersion) +
                    XMLElementFromUInt64("SEQUENCE", m_nSequence) +
                    XMLElementFromString(WStringToUTF8(m_sGUID), "GUID");
    for (const PendingChange& x : m_xChanges) s += x.SaveToXML();
    return s + "</ENTRY>";
}

// All or nothing: a wrong head or version, an empty GUID, one unreadable change or no change at
// all leaves the record empty and returns false. A record saved without changes therefore cannot
// be loaded again, which WriteFrame takes into account.
bool PendingChangeRecord::LoadFromXML(const std::string& sXML) {
    *this = PendingChangeRecord();
    std::string sEntry, sGUID;
    std::uint32_t nVersion = 0;
    bool bOK = ReadEntryHead(sXML, kPendingChangeEntryType, sEntry, nVersion, m_nSequence) &&
               nVersion == kPendingChangeEntryVersion &&
               VLSucceeded(XMLParseToString(sEntry, "GUID", sGUID, true)) && !sGUID.empty();
    m_sGUID = UTF8ToWString(sGUID);
    // Every value inside a CHANGE is escaped, so its end tag cannot occur
    // within it.
    for (std::size_t p = sEntry.find(kChangeOpen); bOK && p != std::string::npos;
         p = sEntry.find(kChangeOpen, p)) {
        // With a start tag at 100 and the end tag at 150, the content is the 42 bytes from 108,
        // the start tag being 8 long. The search resumes at 159, behind the 9 bytes of the end
        // tag.
        const std::size_t nEnd = sEntry.find(kChangeClose, p);
        bOK = nEnd != std::string::npos;
        if (!bOK) break;
        PendingChange x;
        bOK = x.LoadFromXML(sEntry.substr(p + kChangeOpen.size(), nEnd - p - kChangeOpen.size()));
        m_xChanges.push_back(std::move(x));
        p = nEnd + kChangeClose.size();
    }
    if (!bOK || m_xChanges.empty()) *this = PendingChangeRecord();
    return bOK && !m_xChanges.empty();
}

bool PendingChangeRecord::SaveToFile(const VLXMLMessageSignature& xSignature,
                                     const VLStringWCHAR& sFileSpec) const {
    return SaveSignedEntry(xSignature, sFileSpec, SaveToXML());
}

bool PendingChangeRecord::LoadFromFile(const VLXMLMessageSignature& xSignature,
                                       const VLStringWCHAR& sFileSpec) {
    *this = PendingChangeRecord();
    std::string sDocument;
    return LoadSignedEntry(xSignature, sFileSpec, sDocument) && LoadFromXML(sDocument);
}

}  // namespace vl::qv::event_monitor

// --- The journal -------------------------------------------------------------------------

namespace vl::qv::event_monitor {

namespace {

constexpr char kFrameMagic[] = "QVPJ";
constexpr std::size_t kMagicLength = 4;
constexpr std::size_t kLengthDigits = 8;
// Magic, one kind character, eight hex digits of payload length and the signature: 13 bytes plus
// kSignatureLength precede the payload.
constexpr std::size_t kFrameHead = kMagicLength + 1 + kLengthDigits + kSignatureLength;
// Room for a batch's findings without growing the file: an append within it
// syncs data only.
constexpr std::uint64_t kPreallocation = 1024 * 1024;
// Limits both the read in Open and the appends in WriteFrame, so an append cannot make the file
// longer than Open will read.
constexpr std::uint64_t kMaxJournal = kMaxStoreFileSize;

std::string DonePayload(std::uint64_t nSequence, const VLStringWCHAR& sGUID) {
    return std::to_string(nSequence) + ":" + WStringToUTF8(sGUID);
}

// Splits at the first colon: 42:abc gives sequence 42 and GUID abc. Sequence 0 and an empty GUID
// are refused.
bool ParseDone(const std::string& s, std::uint64_t& nSequence, VLStringWCHAR& sGUID) {
    const std::size_t n = s.find(':');
    if (n == 0 || n == std::string::npos) return false;
    nSequence = LeadingDecimal(s.substr(0, n));
    sGUID = UTF8ToWString(s.substr(n + 1));
    return nSequence != 0 && !sGUID.empty();
}

// 'R': the done mark's text, then per record "\n<sequence>:<length>:" and
// the record's bytes.
std::string QueuedPayload(std::uint64_t nSequence, const VLStringWCHAR& sGUID,
                          const std::vector<std::pair<std::uint64_t, std::string>>& xRecords) {
    std::string s = DonePayload(nSequence, sGUID);
    for (const auto& [n, sRecord] : xRecords)
        s.append("\n")
            .append(std::to_string(n))
            .append(":")
            .append(std::to_string(sRecord.size()))
            .append(":")
            .append(sRecord);
    return s;
}

// The inverse of QueuedPayload. For 42:g, a newline and 43:5:hello, the newline is at 4 and the
// colons at 7 and 9, so record 43 is the 5 bytes from 10 and ends the payload. Records are cut by
// length, so they may contain newlines and colons themselves. Without a newline the list is empty,
// which is valid.
bool ParseQueued(const std::string& s, std::uint64_t& nSequence, VLStringWCHAR& sGUID,
                 std::vector<std::pair<std::uint64_t, std::string>>& xRecords) {
    xRecords.clear();
    std::size_t p = s.find('\n');
    if (!ParseDone(s.substr(0, p), nSequence, sGUID)) return false;
    while (p != std::string::npos) {
        const std::size_t a = s.find(':', p + 1);
        const std::size_t b = a == std::string::npos ? a : s.find(':', a + 1);
        if (b == std::string::npos) return false;
        const std::uint64_t n = LeadingDecimal(s.substr(p + 1, a - p - 1));
        const std::uint64_t nLength = LeadingDecimal(s.substr(a + 1, b - a - 1));
        // b is an index within s, so the subtraction cannot wrap. Without this check substr would
        // quietly return a shortened record.
        if (n == 0 || nLength > s.size() - b - 1) return false;
        xRecords.emplace_back(n, s.substr(b + 1, nLength));
        p = b + 1 + nLength;
        if (p == s.size()) break;
        if (s[p] != '\n') return false;
    }
    return true;
}

// False, with the cause of errno noted for the store's retry.
bool NoteErrno() {
    NoteStoreWriteResult(TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(errno)));
    return false;
}

// Writes at an explicit offset and goes on after short or interrupted writes. A write of 0 bytes
// sets no errno, so ENOSPC is put there for NoteErrno to report.
bool WriteAll(int fd, const char* p, std::size_t n, std::uint64_t nOffset) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(nOffset));
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = ENOSPC;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        nOffset += static_cast<std::uint64_t>(w);
    }
    return true;
}

// The signature covers the kind as well as the payload, so a frame whose kind was altered does not
// verify. A payload of 26 bytes has the length text 0000001a. An empty result means that signing
// failed.
std::string FrameOf(const VLXMLMessageSignature& xSignature, char cKind, const std::string& sPayload) {
    std::string sSignature;
    if (!xSignature.GenerateSignature(std::string(1, cKind) + sPayload, sSignature) ||
        sSignature.size() != kSignatureLength)
        return std::string();
    char szLength[kLengthDigits + 1];
    std::snprintf(szLength, sizeof szLength, "%08zx", sPayload.size());
    return std::string(kFrameMagic) + cKind + szLength + sSignature + sPayload;
}

}  // namespace

// An empty result means the boot is unknown. Open never takes an empty boot for the current one,
// so done marks are then ignored and their records stay pending.
std::string PendingChangeJournal::CurrentBoot() {
    std::string s;
    if (VLFailed(fs::ReadWholeFile("/proc/sys/kernel/random/boot_id", s, 4096))) return std::string();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Replays the file in order, later frames overriding earlier ones for the same key. Reading ends
// at the first frame that does not check out, and what was read before it is kept. A missing file
// is a success with nothing pending; any other read failure returns false and leaves the file
// alone.
bool PendingChangeJournal::Open(const VLXMLMessageSignature& xSignature, const std::string& sPath) {
    Close();
    m_xSignature = xSignature;
    m_sPath = sPath;
    std::string sBytes;
    const VLResult r = fs::ReadWholeFile(sPath, sBytes, kMaxJournal);
    if (r == 53) return true;  // none left
    if (VLFailed(r)) return false;
    if (sBytes.compare(0, kMagicLength, kFrameMagic) != 0) {
        // The older single record: pending, whatever boot wrote it.
        PendingChangeRecord x;
        if (sBytes.size() > kSignatureLength &&
            m_xSignature.VerifySignature(sBytes.substr(kSignatureLength),
                                         sBytes.substr(0, kSignatureLength)) &&
            x.LoadFromXML(sBytes.substr(kSignatureLength))) {
            m_xPending[{x.m_nSequence, x.m_sGUID}] = std::move(x);
        }
    } else {
        // Stays false until a B frame names this boot, so marks ahead of one do not count.
        bool bSameBoot = false;
        const std::string& sBoot = m_sBoot;
        // The zeros that fill up the file fail the magic test, which is the ordinary end of the
        // loop. The loop condition also keeps the length subtraction below from wrapping.
        for (std::size_t p = 0; p + kFrameHead <= sBytes.size();) {
            if (sBytes.compare(p, kMagicLength, kFrameMagic) != 0) break;
            const char cKind = sBytes[p + kMagicLength];
            const std::string sLength = sBytes.substr(p + kMagicLength + 1, kLengthDigits);
            // std::stoull would throw on text without digits and would accept a sign or leading
            // blanks, so the eight characters are checked first.
            if (sLength.find_first_not_of("0123456789abcdef") != std::string::npos) break;
            const std::uint64_t nLength = std::stoull(sLength, nullptr, 16);
            if (nLength > sBytes.size() - p - kFrameHead) break;
            const std::string sSignature =
                sBytes.substr(p + kMagicLength + 1 + kLengthDigits, kSignatureLength);
            const std::string sPayload = sBytes.substr(p + kFrameHead, nLength);
            if (!m_xSignature.VerifySignature(std::string(1, cKind) + sPayload, sSignature)) break;
            p += kFrameHead + nLength;
            if (cKind == 'B') {
                bSameBoot = !sBoot.empty() && sPayload == sBoot;
            } else if (cKind == 'F') {
                // A record written after a mark reopens its entry, so the marks for that key are
                // dropped. The key is copied before x is moved from.
                PendingChangeRecord x;
                if (!x.LoadFromXML(sPayload)) break;
                Key k{x.m_nSequence, x.m_sGUID};
                m_xDoneBefore.erase(k);
                m_xQueuedBefore.erase(k);
                m_xPending[k] = std::move(x);
            } else if (cKind == 'D' || cKind == 'R') {
                Key k;
                std::vector<std::pair<std::uint64_t, std::string>> xRecords;
                if (cKind == 'D' ? !ParseDone(sPayload, k.first, k.second)
                                 : !ParseQueued(sPayload, k.first, k.second, xRecords))
                    break;
                // Only this boot's page cache vouches for what a done mark says.
                if (!bSameBoot) continue;
                // The record moves from pending to done but is kept, so that Create can write it
                // out again. If no record came before the mark, x stays without changes.
                PendingChangeRecord& x = m_xDoneBefore[k];
                if (cKind == 'R') m_xQueuedBefore[k] = std::move(xRecords);
                if (const auto it = m_xPending.find(k); it != m_xPending.end()) {
                    x = std::move(it->second);
                    m_xPending.erase(it);
                }
            } else {
                break;
            }
        }
    }
    // What was left is carried into a file of this boot at once: the next
    // append must not replace it.
    return Create();
}

// Forgets the maps and the file position but not the path, signature or boot. The file itself
// stays on disk for the next Open.
void PendingChangeJournal::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_nEnd = m_nAllocated = 0;
    m_bGrown = m_bRewrite = false;
    m_xPending.clear();
    m_xDoneBefore.clear();
    m_xQueuedBefore.clear();
}

// The pointer leads into m_xPending and must not be used once the entry is removed, as MarkDone,
// MarkQueued and Close do.
const PendingChangeRecord* PendingChangeJournal::Find(std::uint64_t nSequence,
                                                      const VLStringWCHAR& sGUID) const {
    const auto it = m_xPending.find({nSequence, sGUID});
    return it == m_xPending.end() ? nullptr : &it->second;
}

bool PendingChangeJournal::WasDoneBefore(std::uint64_t nSequence, const VLStringWCHAR& sGUID) const {
    return m_xDoneBefore.count({nSequence, sGUID}) != 0;
}

// Starts over from the maps. With the descriptor closed, WriteFrame takes its new-file branch and
// writes everything held.
bool PendingChangeJournal::Create() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_nEnd = m_nAllocated = 0;
    m_bGrown = false;
    if (m_xPending.empty() && m_xDoneBefore.empty()) {
        // Nothing to carry: the file is made by the first append.
        if (::unlink(m_sPath.c_str()) != 0 && errno != ENOENT) return false;
        m_bRewrite = false;
        return true;
    }
    return WriteFrame('B', m_sBoot, true);
}

// With a descriptor open it appends one frame; without one it builds the whole file, and bSync
// makes no difference. Kind B is passed to ask for a file of just the held state, so the boot
// frame is not put in twice.
bool PendingChangeJournal::WriteFrame(char cKind, const std::string& sPayload, bool bSync) {
    std::string sFrame = FrameOf(m_xSignature, cKind, sPayload);
    if (sFrame.empty() || m_sPath.empty()) return false;
    if (m_fd < 0) {
        // A new file: the boot, what is carried, this frame, then zeros to
        // append into, written and synced whole before it replaces any other.
        std::string sBytes = cKind == 'B' ? std::string() : FrameOf(m_xSignature, 'B', m_sBoot);
        sBytes += sFrame;
        for (const auto& [k, x] : m_xPending) sBytes += FrameOf(m_xSignature, 'F', x.SaveToXML());
        for (const auto& [k, x] : m_xDoneBefore) {
            // The record goes before its mark, since on replay an F frame erases the mark for its
            // key. One without changes is left out because LoadFromXML would refuse it and end the
            // replay there.
            if (!x.m_xChanges.empty()) sBytes += FrameOf(m_xSignature, 'F', x.SaveToXML());
            const auto itQueued = m_xQueuedBefore.find(k);
            sBytes += itQueued == m_xQueuedBefore.end()
                          ? FrameOf(m_xSignature, 'D', DonePayload(k.first, k.second))
                          : FrameOf(m_xSignature, 'R', QueuedPayload(k.first, k.second, itQueued->second));
        }
        const std::uint64_t nEnd = sBytes.size();
        // nEnd is taken before the padding, so the next append overwrites the zeros.
        if (sBytes.size() < kPreallocation) sBytes.resize(kPreallocation, '\0');
        if (VLFailed(StoreWriteFault(m_sPath)) ||
            VLFailed(NoteStoreWriteResult(fs::WriteFileAtomic(m_sPath, sBytes, 0600))))
            return false;
        m_fd = ::open(m_sPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (m_fd < 0) return NoteErrno();
        m_nEnd = nEnd;
        m_nAllocated = sBytes.size();
        m_bRewrite = false;
        return true;
    }
    if (m_nEnd + sFrame.size() > kMaxJournal) return false;
    if (VLFailed(StoreWriteFault(m_sPath))) return false;
    // m_nEnd moves only after a complete write, so the next frame overwrites a partial one.
    if (!WriteAll(m_fd, sFrame.data(), sFrame.size(), m_nEnd)) return NoteErrno();
    m_nEnd += sFrame.size();
    // Within the preallocation a data sync writes no metadata.
    if (bSync && !SyncData(m_nEnd > m_nAllocated)) return false;
    // With 1048576 bytes allocated and the end at 1048000, a frame of 1000 bytes ends at 1049000
    // and changes the file size. If it was not synced here, m_bGrown makes the next Sync use
    // fsync.
    if (m_nEnd > m_nAllocated) {
        m_nAllocated = m_nEnd;
        m_bGrown = !bSync;
    }
    return true;
}

// The map is updated before writing because a new file is built from it; if the write fails, the
// former record is put back or the new one removed.
bool PendingChangeJournal::Append(const PendingChangeRecord& xRecord, bool bSync) {
    const Key k{xRecord.m_nSequence, xRecord.m_sGUID};
    const auto it = m_xPending.find(k);
    std::optional<PendingChangeRecord> xFormer;
    if (it != m_xPending.end()) xFormer = it->second;
    m_xPending[k] = xRecord;
    m_xDoneBefore.erase(k);  // a pass of it runs again
    m_xQueuedBefore.erase(k);
    // A new file carries the whole map, this record in it.
    const bool bWritten =
        m_fd < 0 ? WriteFrame('B', m_sBoot, true) : WriteFrame('F', xRecord.SaveToXML(), bSync);
    if (!bWritten) {
        if (xFormer) {
            m_xPending[k] = std::move(*xFormer);
        } else {
            m_xPending.erase(k);
        }
    }
    return bWritten;
}

bool PendingChangeJournal::Sync() {
    // A new file is written synced; one a failed sync left is written anew.
    if (m_fd < 0) return !m_bRewrite || WriteFrame('B', m_sBoot, true);
    // Grown past the preallocation since the last sync: its size too.
    if (!SyncData(m_bGrown)) return false;
    m_bGrown = false;
    return true;
}

// A failed sync may have dropped what it was to write and report it only
// once: a second sync would succeed with the frames gone. The file is given
// up and the next write (or sync) makes a new one of what is held, each frame
// once.
bool PendingChangeJournal::SyncData(bool bMetadata) {
    // NoteErrno returns false, so a failed sync notes its cause and falls through to giving up the
    // descriptor.
    if (VLSucceeded(StoreWriteFault(m_sPath)) &&
        ((bMetadata ? ::fsync(m_fd) : ::fdatasync(m_fd)) == 0 || NoteErrno()))
        return true;
    ::close(m_fd);
    m_fd = -1;
    m_nEnd = m_nAllocated = 0;
    m_bGrown = false;
    m_bRewrite = true;
    return false;
}

// An entry neither pending nor done before needs no mark. With no descriptor held nothing is
// written either, as the next file built will not list the entry as pending. The mark is not
// synced here.
bool PendingChangeJournal::MarkDone(std::uint64_t nSequence, const VLStringWCHAR& sGUID) {
    const Key k{nSequence, sGUID};
    if (m_xPending.erase(k) == 0 && m_xDoneBefore.count(k) == 0) return true;
    return m_fd < 0 || WriteFrame('D', DonePayload(nSequence, sGUID), false);
}

// The entry leaves m_xPending before the write: a new file puts the pending records after this
// frame, and a record following its own mark would reopen it on replay. If the write fails, the
// record is pending again.
bool PendingChangeJournal::MarkQueued(std::uint64_t nSequence, const VLStringWCHAR& sGUID,
                                      const std::vector<std::pair<std::uint64_t, std::string>>& xRecords) {
    const Key k{nSequence, sGUID};
    const std::string sFrame = QueuedPayload(nSequence, sGUID, xRecords);
    const auto it = m_xPending.find(k);
    std::optional<PendingChangeRecord> xFormer;
    if (it != m_xPending.end()) {
        xFormer = std::move(it->second);
        m_xPending.erase(it);
    }
    // A new file carries what is pending, this CNE no longer among it.
    const bool bWritten = WriteFrame('R', sFrame, false);
    if (!bWritten && xFormer) m_xPending[k] = std::move(*xFormer);
    return bWritten;
}

// Returns a copy. An empty list can mean no R mark or one without records; WasDoneBefore tells
// whether there was a mark at all.
std::vector<std::pair<std::uint64_t, std::string>> PendingChangeJournal::QueuedBefore(
    std::uint64_t nSequence, const VLStringWCHAR& sGUID) const {
    const auto it = m_xQueuedBefore.find({nSequence, sGUID});
    return it == m_xQueuedBefore.end() ? std::vector<std::pair<std::uint64_t, std::string>>() : it->second;
}

// With nothing pending, Create removes the file; otherwise the new file holds the pending records
// without the earlier marks.
bool PendingChangeJournal::Clear() {
    // Findings of a CNE still held (its pass failed) stay for its next pass.
    m_xDoneBefore.clear();
    m_xQueuedBefore.clear();
    return Create();
}

}  // namespace vl::qv::event_monitor
