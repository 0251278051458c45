// The two kinds of queue entry, each stored as one signed file: a
// change-notify entry (one detected change of one directory object, change
// detector to processor) and an event-record entry (one event record,
// processor to sender).
//
// File: the 32-character signature of everything after it, the XML
// declaration, CR LF, then one ENTRY element whose children follow each other
// without white space. A file that fails the signature check is refused
// whole. Nothing here logs; callers do.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_string.h"
#include "common/net/vl_event_component.h"
#include "common/net/vl_xml_signature.h"

namespace vl::qv::event_monitor {

// Record types and format versions of the ENTRY element.
inline constexpr std::uint32_t kChangeNotifyEntryType = 1;
inline constexpr std::int32_t kChangeNotifyEntryVersion = 2;
inline constexpr std::uint32_t kEventRecordEntryType = 2;
inline constexpr std::int32_t kEventRecordEntryVersion = 1;

class ChangeNotifyEntry {
public:
    ChangeNotifyEntry() = default;
    explicit ChangeNotifyEntry(const VLXMLMessageSignature& xSignature) : m_xSignature(xSignature) {}
    ChangeNotifyEntry(const ChangeNotifyEntry&) = default;
    ChangeNotifyEntry& operator=(const ChangeNotifyEntry& other);

    // Every field but the signature object.
    void Clear();
    // Read, signature matched and XML accepted; cleared on false.
    bool LoadFromFile(const VLStringWCHAR& sFileSpec);
    // Signs and replaces the file atomically; false (old file kept) when the
    // signature object cannot sign or the write fails.
    bool SaveToFile(const VLStringWCHAR& sFileSpec) const;
    // Accepts versions 1 (no hints) and 2; cleared on false.
    bool LoadFromXML(const std::string& sXML);
    std::string SaveToXML() const;

    std::uint64_t m_nSequence = 0;
    VLStringWCHAR m_sGUID;
    std::uint32_t m_eObjectType = 0;
    bool m_bIsTombstone = false;
    bool m_bIsNoEvent = false;
    bool m_bPurgePRE = false;
    EventNameSet m_setAttributeHints;
    // A group's members (DNs) that its row reports added or removed: the
    // processor reports each that its comparison with the replica does not
    // (ChangedMembers, written only when not empty).
    EventNameSet m_setChangedMembers;
    std::int64_t m_nTimeStamp = 0;
    VLXMLMessageSignature m_xSignature;
};

class EventRecordEntry {
public:
    explicit EventRecordEntry(const VLXMLMessageSignature& xSignature) : m_xSignature(xSignature) {}
    EventRecordEntry(const EventRecordEntry&) = default;
    EventRecordEntry& operator=(const EventRecordEntry& other);

    void Clear();
    bool LoadFromFile(const VLStringWCHAR& sFileSpec);
    bool SaveToFile(const VLStringWCHAR& sFileSpec) const;
    // The record is the text between the first "<EVENTRECORD>" and the first
    // "</EVENTRECORD>" after it, verbatim.
    bool LoadFromXML(const std::string& sXML);
    std::string SaveToXML() const;

    std::uint64_t m_nSequence = 0;
    std::string m_sEventRecord;  // UTF-8, carried unchanged
    VLXMLMessageSignature m_xSignature;
};

// The store's signed form of an ENTRY document: the signature of the XML
// declaration, CR LF and the document, then that text, replaced atomically.
bool SaveSignedEntry(const VLXMLMessageSignature& xSignature, const VLStringWCHAR& sFileSpec,
                     const std::string& sXML);
// The text after a matching signature; false for anything else.
bool LoadSignedEntry(const VLXMLMessageSignature& xSignature, const VLStringWCHAR& sFileSpec,
                     std::string& sDocument);
// The ENTRY element's text with its type checked, its version and its
// sequence (never 0) read.
bool ReadEntryHead(const std::string& sXML, std::uint32_t nType, std::string& sEntry, std::uint32_t& nVersion,
                   std::uint64_t& nSequence);

// "<folder>/<prefix><20 digits>.dat" (the format "%ls%020llu%ls").
VLStringWCHAR MakeEntryFileSpec(const VLStringWCHAR& sFolder, const char16_t* pszPrefix,
                                std::uint64_t nSequence);

}  // namespace vl::qv::event_monitor
