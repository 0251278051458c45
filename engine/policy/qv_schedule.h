// One scheduled task of the engine: a recurrence rule, the scheduler command
// it runs with its parameter text, the policy it belongs to and its next run.
// The same record is a row of the schedules table, an XML "Schedule" element
// and this object, which is shared between threads through its own lock.
#pragma once

#include <cstdint>

#include "common/core/vl_list.h"
#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_xml_persistence.h"
#include "engine/core/sql/sql_connection.h"
#include "engine/policy/qv_schedule_recurrence.h"

namespace vl::qv::engine {

// The rule base is not public: every access to it goes through the locked
// accessors below.
class QVSchedule : protected vl::schedule::VLSchedule, public CXMLObject, public CMTACritSecImpl {
public:
    QVSchedule() = default;
    // Constructs, then Assign.
    QVSchedule(const QVSchedule& other);
    QVSchedule& operator=(const QVSchedule& other);
    ~QVSchedule() override = default;

    // A load or save holds the lock from the begin hook to the end hook. The
    // end of a load copies the rule back into the base and answers 45 when it
    // is not valid.
    VLResult OnBegin(std::int32_t mode) override;
    VLResult OnEnd(std::int32_t mode) override;
    VLResult BuildPropertyMap(CXMLPropertyMap& map) override;

    // Getters answer the field under the lock (its initial value when the lock
    // cannot be taken); setters answer false when the lock cannot be taken or
    // the value is refused, and then leave the field as it was.
    std::int64_t GetID();
    bool SetID(std::int64_t nID);
    std::int64_t GetPolicyID();
    bool SetPolicyID(std::int64_t nPolicyID);
    std::int64_t GetStartDate();
    // Refuses a value that is not a whole UTC day.
    bool SetStartDate(std::int64_t nStartDate);
    std::uint32_t GetTimeOffset();
    // Refuses 86400 and more.
    bool SetTimeOffset(std::uint32_t nTimeOffset);
    std::int32_t GetRecurrence();
    bool SetRecurrence(std::int32_t nRecurrence);
    std::int32_t GetWeeklyDay();
    bool SetWeeklyDay(std::int32_t nWeeklyDay);
    std::int32_t GetMonthlyRecurrence();
    bool SetMonthlyRecurrence(std::int32_t nMonthlyRecurrence);
    std::uint32_t GetMonthlyDay();
    // Refuses 0 and values above 31.
    bool SetMonthlyDay(std::uint32_t nMonthlyDay);
    std::int32_t GetMonthlyOrdinal();
    bool SetMonthlyOrdinal(std::int32_t nMonthlyOrdinal);
    std::int32_t GetMonthlyOrdinalDay();
    bool SetMonthlyOrdinalDay(std::int32_t nMonthlyOrdinalDay);
    bool IsEnabled();
    bool SetEnabled(bool bEnabled);
    bool IsSystem();
    bool SetSystem(bool bSystem);
    std::int32_t GetCommand();
    bool SetCommand(std::int32_t nCommand);
    std::int64_t GetNextRun();
    bool SetNextRun(std::int64_t nNextRun);
    VLStringWCHAR GetParamData();
    bool SetParamData(const VLStringWCHAR& sParamData);
    VLStringWCHAR GetDescription();
    bool SetDescription(const VLStringWCHAR& sDescription);
    VLStringWCHAR GetUserGUID();
    bool SetUserGUID(const VLStringWCHAR& sUserGUID);
    VLStringWCHAR GetUserFDN();
    bool SetUserFDN(const VLStringWCHAR& sUserFDN);

    // Whether the recurrence rule is consistent (whole-day start date, time
    // offset below a day, a known recurrence with complete fields).
    bool IsValid();
    // The rule's next run after the reference time; 173 when the lock cannot
    // be taken.
    VLResult GetNextRunAfter(std::int64_t nReference, std::int64_t& nNextRun);
    // Stores the next run after the reference time (0 when there is none);
    // true when one was found.
    bool CalculateNextRun(std::int64_t nReference);
    // The display text of the rule; a one-time or incomplete rule leaves the
    // text as it was. Always 0.
    VLResult GetRecurrenceText(VLStringWCHAR& sText);
    // Copies every field of the other schedule; false when a lock cannot be
    // taken (this schedule then keeps its values).
    bool Assign(const QVSchedule& other);
    // Fills the record from a schedules row through the setters (a refused
    // value leaves its field as it was) and answers IsValid.
    bool LoadFromRow(const vl::sql::SQLRow& xRow);

private:
    bool IsValidLocked() const;
    // Every field of the other schedule, the rule included; the caller holds
    // the locks that matter.
    void CopyFields(const QVSchedule& other);
    // Copies between the rule fields of the base and their XML mirrors.
    void RuleToMirrors();
    void MirrorsToRule();

    std::int64_t m_nID = -1;
    std::int64_t m_nPolicyID = -1;
    bool m_bEnabled = false;
    std::int32_t m_nXMLRecurrence = 0;
    std::int32_t m_nXMLWeeklyDay = -1;
    std::int32_t m_nXMLMonthlyRecurrence = 0;
    std::int32_t m_nXMLMonthlyOrdinal = 0;
    std::int32_t m_nXMLMonthlyOrdinalDay = -1;
    std::int64_t m_nNextRun = 0;
    bool m_bSystem = false;
    std::int32_t m_nCommand = 0;
    VLStringWCHAR m_sParamData;
    VLStringWCHAR m_sDescription;
    VLStringWCHAR m_sUserGUID;
    VLStringWCHAR m_sUserFDN;  // carried by the XML form only
};

// The XML list of schedules: "Schedules" holding "Schedule" items.
class QVScheduleList : public VLListXML<QVSchedule> {
public:
    QVScheduleList() : VLListXML<QVSchedule>(u"Schedules", u"Schedule") {}
};

}  // namespace vl::qv::engine
