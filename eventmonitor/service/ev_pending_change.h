// The pending change record: what the event records of one CNE are made
// from, kept in a signed file of the state folder from before the replica
// entry is saved until every record of the CNE is queued. An entry saved
// ahead of its records would otherwise hide the change from every later
// pass: a crash, a failed reload or a lost record in between loses the
// records for good. A pass of the same CNE (same sequence and GUID) queues
// the pending records first; a record may come twice, none is lost.
//
// File: the 32-character signature, the XML declaration, CR LF, then one
// ENTRY element (type 3) with the CNE's sequence and GUID and one CHANGE
// element per pass whose records are still outstanding, oldest first.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/core/vl_string.h"
#include "common/net/vl_event_component.h"
#include "common/net/vl_xml_signature.h"

namespace vl::qv::event_monitor {

inline constexpr std::uint32_t kPendingChangeEntryType = 3;
inline constexpr std::uint32_t kPendingChangeEntryVersion = 1;

// The findings of one pass that the event step reads, by kind; the tables
// in ev_pending_change.cpp name each slot's ProcessorRun member and tag.
struct PendingChange {
    static constexpr std::size_t kFlags = 16;
    static constexpr std::size_t kSets = 6;
    static constexpr std::size_t kTexts = 8;
    static constexpr std::size_t kNumbers = 5;

    std::array<bool, kFlags> abFlags{};
    std::array<EventNameSet, kSets> axSets;
    std::array<VLStringWCHAR, kTexts> asTexts;
    std::array<std::uint32_t, kNumbers> anNumbers{};
    EventNameSet xHints;  // the CNE's attribute hints

    bool operator==(const PendingChange&) const = default;
    std::string SaveToXML() const;
    // False for a CHANGE text that lacks an element or holds a bad value.
    bool LoadFromXML(const std::string& sChange);
};

struct PendingChangeRecord {
    std::uint64_t m_nSequence = 0;
    VLStringWCHAR m_sGUID;
    std::vector<PendingChange> m_xChanges;

    bool operator==(const PendingChangeRecord&) const = default;
    // Signs and replaces the file atomically.
    bool SaveToFile(const VLXMLMessageSignature& xSignature, const VLStringWCHAR& sFileSpec) const;
    // Missing, damaged or unsigned: false, the record cleared.
    bool LoadFromFile(const VLXMLMessageSignature& xSignature, const VLStringWCHAR& sFileSpec);
    std::string SaveToXML() const;
    bool LoadFromXML(const std::string& sXML);
};

}  // namespace vl::qv::event_monitor
