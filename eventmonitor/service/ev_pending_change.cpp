/*
 * Copies what a processor pass found out of ProcessorRun into a PendingChange and back, and turns
 * those findings into XML and back, so that they outlive a restart. Four tables pair a
 * ProcessorRun member with an XML tag; the copying and the XML code loop over the same tables, so
 * an array index means the same finding in both. PendingChangeRecord strings the changes of one
 * CNE together under its sequence and GUID and reaches its file through SaveSignedEntry and
 * LoadSignedEntry. At that level loading is all or nothing: the record comes back complete or
 * cleared.
 */
#include "eventmonitor/service/ev_pending_change.h"

#include "common/core/vl_xml_persistence.h"
#include "eventmonitor/service/ev_entries.h"
#include "eventmonitor/service/ev_processor.h"
#include "eventmonitor/service/ev_xml_text.h"

namespace vl::qv::event_monitor {

namespace {

// Holds a pointer to member, not an address, so one constant table serves whichever ProcessorRun
// the copy loops run on.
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
// A row's position is its index in axSets, its tag the key in the file: moving a row leaves stored
// records readable, renaming a tag does not.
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
// The loops run to the PendingChange constants, not to the table sizes, so a shorter table would
// be read past its end. A new row needs its constant raised as well; records stored before then
// fail to load, because they lack its element.
static_assert(std::size(kFlagSlots) == PendingChange::kFlags);
static_assert(std::size(kSetSlots) == PendingChange::kSets);
static_assert(std::size(kTextSlots) == PendingChange::kTexts);
static_assert(std::size(kNumberSlots) == PendingChange::kNumbers);

constexpr const char* kHintsTag = "HINTS";
constexpr const char* kItemTag = "V";
const std::string kChangeOpen = "<CHANGE>";
const std::string kChangeClose = "</CHANGE>";

// Writes an empty set as an empty element instead of leaving it out, since ReadSet takes a missing
// element for damage. Two names under MEMBERADDS give one MEMBERADDS element with two V elements
// inside.
std::string SetElement(const EventNameSet& xSet, const std::string& sTag) {
    if (xSet.empty()) return "<" + sTag + "/>";
    std::string s = "<" + sTag + ">";
    for (const VLStringWCHAR& x : xSet) s += XMLElementFromString(WStringToUTF8(x), kItemTag);
    return s + "</" + sTag + ">";
}

bool ReadSet(const std::string& sChange, const std::string& sTag, EventNameSet& xSet) {
    xSet.clear();
    std::string sItems;
    if (VLFailed(XMLParseToString(sChange, sTag, sItems, false))) return false;
    // An element without content is a valid empty set and skips the item parser; a missing element
    // has already returned false above.
    return sItems.empty() || VLSucceeded(XMLParseToSet(UTF8ToWString(kItemTag), xSet, UTF8ToWString(sItems)));
}

}  // namespace

PendingChange ProcessorRun::Findings() const {
    PendingChange x;
    for (std::size_t i = 0; i < PendingChange::kFlags; ++i) x.abFlags[i] = this->*kFlagSlots[i].pMember;
    for (std::size_t i = 0; i < PendingChange::kSets; ++i) x.axSets[i] = this->*kSetSlots[i].pMember;
    for (std::size_t i = 0; i < PendingChange::kTexts; ++i) x.asTexts[i] = this->*kTextSlots[i].pMember;
    for (std::size_t i = 0; i < PendingChange::kNumbers; ++i) x.anNumbers[i] = this->*kNumberSlots[i].pMember;
    // The hints belong to the CNE, not to the run itself, so no table row can reach them and both
    // copy directions handle them separately.
    x.xHints = xCNE.m_setAttributeHints;
    return x;
}

// Overwrites every slot and the hints, merging nothing: a caller that still needs the run's own
// findings must take them with Findings() first.
void ProcessorRun::AdoptFindings(const PendingChange& x) {
    for (std::size_t i = 0; i < PendingChange::kFlags; ++i) this->*kFlagSlots[i].pMember = x.abFlags[i];
    for (std::size_t i = 0; i < PendingChange::kSets; ++i) this->*kSetSlots[i].pMember = x.axSets[i];
    for (std::size_t i = 0; i < PendingChange::kTexts; ++i) this->*kTextSlots[i].pMember = x.asTexts[i];
    for (std::size_t i = 0; i < PendingChange::kNumbers; ++i) this->*kNumberSlots[i].pMember = x.anNumbers[i];
    xCNE.m_setAttributeHints = x.xHints;
}

// Just these five flags count. A run where bMembersAdded alone is set gives false, as the finer
// flags and the sets are not consulted.
bool ProcessorRun::FindingsMakeRecords() const {
    return bObjectCreated || bObjectDeleted || bRenamed || bMoved || bAttributeChange;
}

// Writes every slot, also the false, empty and zero ones, because LoadFromXML demands each
// element.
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

// Expects the text between the CHANGE tags, without the tags. On false the slots read so far stay
// filled, so the caller must discard the object.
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
    // The vector's order is the file's order, which keeps the oldest pass first across a save and
    // a load.
    for (const PendingChange& x : m_xChanges) s += x.SaveToXML();
    return s + "</ENTRY>";
}

bool PendingChangeRecord::LoadFromXML(const std::string& sXML) {
    *this = PendingChangeRecord();
    std::string sEntry, sGUID;
    std::uint32_t nVersion = 0;
    // The order matters: ReadEntryHead supplies sEntry and nVersion, which the later conditions
    // use, and the chain stops at the first failure. An empty GUID is refused, since the record
    // could not be matched to its object.
    bool bOK = ReadEntryHead(sXML, kPendingChangeEntryType, sEntry, nVersion, m_nSequence) &&
               nVersion == kPendingChangeEntryVersion &&
               VLSucceeded(XMLParseToString(sEntry, "GUID", sGUID, true)) && !sGUID.empty();
    m_sGUID = UTF8ToWString(sGUID);
    // Every value inside a CHANGE is escaped, so its end tag cannot occur
    // within it.
    for (std::size_t p = sEntry.find(kChangeOpen); bOK && p != std::string::npos;
         p = sEntry.find(kChangeOpen, p)) {
        const std::size_t nEnd = sEntry.find(kChangeClose, p);
        bOK = nEnd != std::string::npos;
        if (!bOK) break;
        PendingChange x;
        // With the opening tag at 100 and the closing tag at 150, the content starts at 108 and is
        // 42 characters long; the search then resumes at 159.
        bOK = x.LoadFromXML(sEntry.substr(p + kChangeOpen.size(), nEnd - p - kChangeOpen.size()));
        // A change that failed to load is pushed too, but the loop ends there and the check after
        // it clears the whole record.
        m_xChanges.push_back(std::move(x));
        p = nEnd + kChangeClose.size();
    }
    // One bad CHANGE voids its intact neighbours as well, and a record without any CHANGE counts
    // as a failure, so true means at least one change to queue.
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
    // The document is parsed only after LoadSignedEntry has accepted it. The reset above covers a
    // refusal there; LoadFromXML clears the record itself when the parsing fails.
    return LoadSignedEntry(xSignature, sFileSpec, sDocument) && LoadFromXML(sDocument);
}

}  // namespace vl::qv::event_monitor
