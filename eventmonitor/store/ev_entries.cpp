/*
 * Turns queue entries into signed XML files and back. A save builds the ENTRY text, puts the XML
 * declaration and CR LF before it, signs the result and writes signature and document as one
 * piece; a load checks the signature before it parses any XML. Both entry classes share the
 * signed-file helpers and ReadEntryHead and differ in the fields that follow the head. Loads clear
 * the entry first and again on failure, so a caller never sees one half filled. The signature
 * object is no part of that clearing and must be set up before a file is saved or loaded.
 */
#include "eventmonitor/store/ev_entries.h"

#include <cstdio>

#include "common/core/vl_xml_persistence.h"
#include "common/fs/vl_fs_path.h"
#include "eventmonitor/store/ev_files.h"
#include "eventmonitor/store/ev_helpers.h"
#include "eventmonitor/store/ev_xml_text.h"

namespace vl::qv::event_monitor {

namespace {

// The signature covers the declaration and the CR LF too. A load verifies the bytes as they stand
// in the file and does not rebuild them through this function.
std::string Document(const std::string& sXML) {
    return std::string(kXMLDeclaration) + "\r\n" + sXML;
}

}  // namespace

bool SaveSignedEntry(const VLXMLMessageSignature& xSignature, const VLStringWCHAR& sFileSpec,
                     const std::string& sXML) {
    const std::string sDocument = Document(sXML);
    std::string sSignature;
    // The file has no separator between signature and document, and a load cuts at the fixed
    // kSignatureLength, so a signature of another length would shift that cut. Returning here,
    // before the write, leaves an existing file as it was.
    if (!xSignature.GenerateSignature(sDocument, sSignature) || sSignature.size() != kSignatureLength)
        return false;
    return VLSucceeded(WriteStoreFile(sFileSpec, sSignature + sDocument));
}

bool LoadSignedEntry(const VLXMLMessageSignature& xSignature, const VLStringWCHAR& sFileSpec,
                     std::string& sDocument) {
    sDocument.clear();
    std::string sBytes;
    // The size test also protects the substr below, which throws std::out_of_range when its start
    // lies beyond the end. A file of exactly kSignatureLength bytes passes and yields an empty
    // document for the signature check to judge.
    if (VLFailed(ReadStoreFile(sFileSpec, sBytes)) || sBytes.size() < kSignatureLength) return false;
    sDocument = sBytes.substr(kSignatureLength);
    if (!xSignature.VerifySignature(sDocument, sBytes.substr(0, kSignatureLength))) {
        // Text that failed the check must not reach the caller, so the output is empty whenever
        // the result is false.
        sDocument.clear();
        return false;
    }
    return true;
}

bool ReadEntryHead(const std::string& sXML, std::uint32_t nType, std::string& sEntry, std::uint32_t& nVersion,
                   std::uint64_t& nSequence) {
    std::uint32_t nReadType = 0;
    // The chain stops at the first failure and may by then have written some of the outputs, so
    // callers clear their entry on false. ENTRY is fetched with false because its text is still
    // markup for the parses below; unescaping it here would turn an escaped "&lt;" into a real
    // tag.
    return VLSucceeded(XMLParseToString(sXML, "ENTRY", sEntry, false)) &&
           VLSucceeded(XMLParseToUInt32(sEntry, "TYPE", nReadType)) && nReadType == nType &&
           VLSucceeded(XMLParseToUInt32(sEntry, "VERSION", nVersion)) &&
           VLSucceeded(XMLParseToUInt64(sEntry, "SEQUENCE", nSequence)) && nSequence != 0;
}

// --- Change-notify entry ------------------------------------------------------------

ChangeNotifyEntry& ChangeNotifyEntry::operator=(const ChangeNotifyEntry& other) {
    // Clear runs before the copying, so without this test assigning an entry to itself would wipe
    // it.
    if (this == &other) return *this;
    Clear();
    m_nSequence = other.m_nSequence;
    m_sGUID = other.m_sGUID;
    m_eObjectType = other.m_eObjectType;
    m_bIsTombstone = other.m_bIsTombstone;
    m_bIsNoEvent = other.m_bIsNoEvent;
    m_bPurgePRE = other.m_bPurgePRE;
    m_setAttributeHints = other.m_setAttributeHints;
    m_setChangedMembers = other.m_setChangedMembers;
    m_nTimeStamp = other.m_nTimeStamp;
    // Clear leaves this member alone, so it is copied explicitly; from here on the target signs
    // and verifies with the source's settings.
    m_xSignature = other.m_xSignature;
    return *this;
}

// Leaves out m_xSignature because LoadFromFile calls this first and then needs the signature
// object to verify what it reads.
void ChangeNotifyEntry::Clear() {
    m_nSequence = 0;
    m_sGUID.clear();
    m_eObjectType = 0;
    m_bIsTombstone = false;
    m_bIsNoEvent = false;
    m_bPurgePRE = false;
    m_setAttributeHints.clear();
    m_setChangedMembers.clear();
    m_nTimeStamp = 0;
}

bool ChangeNotifyEntry::LoadFromFile(const VLStringWCHAR& sFileSpec) {
    Clear();
    std::string sDocument;
    // LoadFromXML checks no signature itself, so the order matters: it runs only on text that
    // LoadSignedEntry has accepted.
    return LoadSignedEntry(m_xSignature, sFileSpec, sDocument) && LoadFromXML(sDocument);
}

bool ChangeNotifyEntry::SaveToFile(const VLStringWCHAR& sFileSpec) const {
    return SaveSignedEntry(m_xSignature, sFileSpec, SaveToXML());
}

bool ChangeNotifyEntry::LoadFromXML(const std::string& sXML) {
    Clear();
    std::string sEntry;
    std::uint32_t nVersion = 0;
    std::string sGUID;
    std::uint32_t nTombstone = 0;
    std::uint32_t nNoEvent = 0;
    std::uint64_t nTime = 0;
    // These fields are mandatory, and a missing one refuses the entry. The sequence goes straight
    // into the member, which is why a later failure needs the Clear at the end. Version 1 is still
    // read, but SaveToXML writes version 2.
    bool bOk = ReadEntryHead(sXML, kChangeNotifyEntryType, sEntry, nVersion, m_nSequence) &&
               (nVersion == 1 || nVersion == 2) &&
               VLSucceeded(XMLParseToString(sEntry, "GUID", sGUID, true)) && !sGUID.empty() &&
               VLSucceeded(XMLParseToUInt32(sEntry, "OBJECTTYPE", m_eObjectType)) &&
               VLSucceeded(XMLParseToUInt32(sEntry, "ISTOMBSTONE", nTombstone)) &&
               VLSucceeded(XMLParseToUInt32(sEntry, "ISNOEVENT", nNoEvent));
    if (bOk) {
        m_sGUID = UTF8ToWString(sGUID);
        // Only the number 1 means true; a flag of 2 is accepted and read as false.
        m_bIsTombstone = nTombstone == 1;
        m_bIsNoEvent = nNoEvent == 1;
        // Missing or unreadable: no purge, and still an acceptable entry.
        XMLParseToBool(sEntry, "PurgePRE", m_bPurgePRE);
        // In a version 1 entry these elements are not looked at even when present.
        if (nVersion == 2) {
            // Missing or damaged hints leave the set empty; they are only hints.
            std::string sHints;
            VLStringListA xHints;
            if (VLSucceeded(XMLParseToString(sEntry, "AttributeHints", sHints, false)) && !sHints.empty() &&
                VLSucceeded(XMLParseToList(sHints, "AttributeHint", xHints))) {
                // The set drops duplicates and the file's order: hints b, a, b become a and b.
                for (const std::string& s : xHints) m_setAttributeHints.insert(UTF8ToWString(s));
            }
            // Absent from older files; like the hints, never a reason to refuse one.
            std::string sMembers;
            VLStringListA xMembers;
            if (VLSucceeded(XMLParseToString(sEntry, "ChangedMembers", sMembers, false)) &&
                !sMembers.empty() && VLSucceeded(XMLParseToList(sMembers, "ChangedMember", xMembers))) {
                for (const std::string& s : xMembers) m_setChangedMembers.insert(UTF8ToWString(s));
            }
        }
        // Checked last but just as binding: a missing or zero time refuses the entry, and the
        // Clear below then drops the hints and members already read.
        bOk = VLSucceeded(XMLParseToUInt64(sEntry, "TIMESTAMP", nTime)) && nTime != 0;
        m_nTimeStamp = static_cast<std::int64_t>(nTime);
    }
    if (!bOk) Clear();
    return bOk;
}

// XMLElementFromString takes the value first and the name second, the reverse of the number and
// flag helpers. It escapes the value, so a GUID with "A&B" is written as "A&amp;B".
std::string ChangeNotifyEntry::SaveToXML() const {
    std::string sHints;
    if (m_setAttributeHints.empty()) {
        sHints = "<AttributeHints/>";
    } else {
        sHints = "<AttributeHints>";
        for (const VLStringWCHAR& s : m_setAttributeHints)
            sHints += XMLElementFromString(WStringToUTF8(s), "AttributeHint");
        sHints += "</AttributeHints>";
    }
    // Only a group's entry with changed members has the element: every other
    // entry is written as before.
    if (!m_setChangedMembers.empty()) {
        sHints += "<ChangedMembers>";
        for (const VLStringWCHAR& s : m_setChangedMembers)
            sHints += XMLElementFromString(WStringToUTF8(s), "ChangedMember");
        sHints += "</ChangedMembers>";
    }
    // The members were appended to sHints, so they stand between AttributeHints and TIMESTAMP. No
    // white space is put between elements.
    return "<ENTRY>" + XMLElementFromUInt32("TYPE", kChangeNotifyEntryType) +
           XMLElementFromInt32("VERSION", kChangeNotifyEntryVersion) +
           XMLElementFromUInt64("SEQUENCE", m_nSequence) +
           XMLElementFromString(WStringToUTF8(m_sGUID), "GUID") +
           XMLElementFromUInt32("OBJECTTYPE", m_eObjectType) +
           XMLElementFromBool("ISTOMBSTONE", m_bIsTombstone) + XMLElementFromBool("ISNOEVENT", m_bIsNoEvent) +
           XMLElementFromBool("PurgePRE", m_bPurgePRE) + sHints +
           XMLElementFromInt64("TIMESTAMP", m_nTimeStamp) + "</ENTRY>";
}

// --- Event-record entry -------------------------------------------------------------

EventRecordEntry& EventRecordEntry::operator=(const EventRecordEntry& other) {
    if (this == &other) return *this;
    Clear();
    m_nSequence = other.m_nSequence;
    m_sEventRecord = other.m_sEventRecord;
    m_xSignature = other.m_xSignature;
    return *this;
}

void EventRecordEntry::Clear() {
    m_nSequence = 0;
    m_sEventRecord.clear();
}

bool EventRecordEntry::LoadFromFile(const VLStringWCHAR& sFileSpec) {
    Clear();
    std::string sDocument;
    return LoadSignedEntry(m_xSignature, sFileSpec, sDocument) && LoadFromXML(sDocument);
}

bool EventRecordEntry::SaveToFile(const VLStringWCHAR& sFileSpec) const {
    return SaveSignedEntry(m_xSignature, sFileSpec, SaveToXML());
}

bool EventRecordEntry::LoadFromXML(const std::string& sXML) {
    Clear();
    // The tags are searched as plain text instead of being parsed, so that the record comes back
    // byte for byte, with its escapes untouched.
    static const std::string kOpen = "<EVENTRECORD>";
    static const std::string kClose = "</EVENTRECORD>";
    std::string sEntry;
    std::uint32_t nVersion = 0;
    bool bOk = ReadEntryHead(sXML, kEventRecordEntryType, sEntry, nVersion, m_nSequence) &&
               nVersion == static_cast<std::uint32_t>(kEventRecordEntryVersion);
    if (bOk) {
        const std::size_t nOpen = sEntry.find(kOpen);
        // The search starts behind the opening tag, and a missing opening tag carries npos over to
        // nClose, which the next test refuses.
        const std::size_t nClose =
            nOpen == std::string::npos ? nOpen : sEntry.find(kClose, nOpen + kOpen.size());
        // The opening tag has 13 characters. With it at position 50 and the record "x", the
        // closing tag is at 64, which is above 63, and the length is 64 - 50 - 13 = 1. An empty
        // record puts the closing tag at 63 and is refused.
        bOk = nClose != std::string::npos && nClose > nOpen + kOpen.size();
        if (bOk) m_sEventRecord = sEntry.substr(nOpen + kOpen.size(), nClose - nOpen - kOpen.size());
    }
    if (!bOk) Clear();
    return bOk;
}

// The record is XML already and goes in unescaped. It must not be empty or contain the closing tag
// of EVENTRECORD or ENTRY, because a load would refuse it or cut it short.
std::string EventRecordEntry::SaveToXML() const {
    return "<ENTRY>" + XMLElementFromUInt32("TYPE", kEventRecordEntryType) +
           XMLElementFromInt32("VERSION", kEventRecordEntryVersion) +
           XMLElementFromUInt64("SEQUENCE", m_nSequence) + "<EVENTRECORD>" + m_sEventRecord +
           "</EVENTRECORD></ENTRY>";
}

VLStringWCHAR MakeEntryFileSpec(const VLStringWCHAR& sFolder, const char16_t* pszPrefix,
                                std::uint64_t nSequence) {
    char digits[24];
    // Twenty digits hold the largest 64-bit value, 18446744073709551615, and fit the buffer with
    // the terminating zero. The padding makes names with the same prefix sort by number: 9 comes
    // before 10, which it would not do unpadded.
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(nSequence));
    return fs::CombineFSObjSpec(sFolder, pszPrefix) + Latin1ToWString(digits) + u".dat";
}

}  // namespace vl::qv::event_monitor
