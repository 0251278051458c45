/*
 * Implements a schedule record that threads share and that can be filled from XML, from a database
 * row or through its setters. Accessors hold the object's lock for one field, while Assign,
 * LoadFromRow and the XML hooks hold it across the whole record. Five rule fields travel through
 * separate XML mirrors, which are filled from the rule before a save and copied back into it after
 * a load. The next run is worked out by the base class's ComputeNextRun, which does no locking, so
 * the callers here take the lock first. Several methods call others that lock again, so the lock
 * has to be re-entrant.
 */
#include "engine/policy/qv_schedule.h"

#include "common/core/vl_format.h"

namespace vl::qv::engine {

namespace {

using Row = CXMLPropertyMapEntry;

constexpr std::int64_t kSecondsPerDay = 86400;

// Days count from 0 for Sunday to 6 for Saturday, matching the name tables in GetRecurrenceText,
// where this check also guards the array index. The unset value -1 fails it.
bool IsWeekday(std::int32_t n) {
    return n >= 0 && n <= 6;
}

// A column by name; a missing column reads as empty text.
VLStringWCHAR Column(const vl::sql::SQLRow& xRow, const char16_t* pszName) {
    const auto it = xRow.find(pszName);
    return it == xRow.end() ? VLStringWCHAR() : it->second;
}

std::int64_t ColumnInt64(const vl::sql::SQLRow& xRow, const char16_t* pszName) {
    return vl::WStringToInt64(Column(xRow, pszName));
}

std::int32_t ColumnInt32(const vl::sql::SQLRow& xRow, const char16_t* pszName) {
    return WStringToLong(Column(xRow, pszName));
}

std::uint32_t ColumnUInt32(const vl::sql::SQLRow& xRow, const char16_t* pszName) {
    return WStringToULong(Column(xRow, pszName), 10);
}

// Reads a field under the schedule's lock; the fallback when the lock
// cannot be taken.
template <class T>
T ReadLocked(QVSchedule* pSchedule, const T& value, const T& fallback) {
    // The value comes in by reference, so the field is not read until the lock is held. The result
    // is copied out before the lock's destructor runs, which matters for the string fields.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(pSchedule));
    return xLock ? value : fallback;
}

template <class T>
bool WriteLocked(QVSchedule* pSchedule, T& field, const T& value) {
    // Returning early without the lock leaves the field untouched, which is what the setters
    // promise when they answer false.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(pSchedule));
    if (!xLock) return false;
    field = value;
    return true;
}

}  // namespace

// The bases are default-constructed, so the new object has a lock of its own. If the other
// schedule cannot be locked, the new one keeps its initial field values, and the constructor has
// no way to report that.
QVSchedule::QVSchedule(const QVSchedule& other)
    : vl::schedule::VLSchedule(), CXMLObject(), CMTACritSecImpl() {
    Assign(other);
}

// Drops the result of Assign; a caller that must know whether the copy took place calls Assign
// directly.
QVSchedule& QVSchedule::operator=(const QVSchedule& other) {
    Assign(other);
    return *this;
}

bool QVSchedule::Assign(const QVSchedule& other) {
    // Copying onto itself changes nothing, so it succeeds without taking the lock.
    if (this == &other) return true;
    // The other schedule is copied out under its own lock and released before
    // this one is taken, so two schedules assigned to each other from two
    // threads cannot deadlock.
    QVSchedule xCopy;
    {
        CMTALock xOther(static_cast<const CMultiThreadedAccess*>(&other));
        if (!xOther) return false;
        // The local copy needs no lock of its own, because no other thread can reach it.
        xCopy.CopyFields(other);
    }
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    CopyFields(xCopy);
    return true;
}

// Takes no lock. A field added to this class must be added here too, or copies and assignments
// will silently lose it.
void QVSchedule::CopyFields(const QVSchedule& other) {
    // Assigns only the base part, which brings over the rule itself: start date, time offset,
    // recurrence and the weekly and monthly fields.
    static_cast<vl::schedule::VLSchedule&>(*this) = static_cast<const vl::schedule::VLSchedule&>(other);
    m_nID = other.m_nID;
    m_nPolicyID = other.m_nPolicyID;
    m_bEnabled = other.m_bEnabled;
    m_nXMLRecurrence = other.m_nXMLRecurrence;
    m_nXMLWeeklyDay = other.m_nXMLWeeklyDay;
    m_nXMLMonthlyRecurrence = other.m_nXMLMonthlyRecurrence;
    m_nXMLMonthlyOrdinal = other.m_nXMLMonthlyOrdinal;
    m_nXMLMonthlyOrdinalDay = other.m_nXMLMonthlyOrdinalDay;
    m_nNextRun = other.m_nNextRun;
    m_bSystem = other.m_bSystem;
    m_nCommand = other.m_nCommand;
    m_sParamData = other.m_sParamData;
    m_sDescription = other.m_sDescription;
    m_sUserGUID = other.m_sUserGUID;
    m_sUserFDN = other.m_sUserFDN;
}

// --- XML form ---------------------------------------------------------------------

void QVSchedule::RuleToMirrors() {
    m_nXMLRecurrence = m_nRecurrence;
    m_nXMLWeeklyDay = m_nWeeklyDay;
    m_nXMLMonthlyRecurrence = m_nMonthlyRecurrence;
    m_nXMLMonthlyOrdinal = m_nMonthlyOrdinal;
    m_nXMLMonthlyOrdinalDay = m_nMonthlyOrdinalDay;
}

void QVSchedule::MirrorsToRule() {
    m_nRecurrence = m_nXMLRecurrence;
    m_nWeeklyDay = m_nXMLWeeklyDay;
    m_nMonthlyRecurrence = m_nXMLMonthlyRecurrence;
    m_nMonthlyOrdinal = m_nXMLMonthlyOrdinal;
    m_nMonthlyOrdinalDay = m_nXMLMonthlyOrdinalDay;
}

// On success it returns with the lock still held, and OnEnd gives it back. Both failure paths
// return without holding it, so they must not be followed by an unlock.
VLResult QVSchedule::OnBegin(std::int32_t mode) {
    if (mode != XMLModeLoad && mode != XMLModeSave) return VLR_INVALID_PARAMETER;
    if (!Lock()) return VLR_SYNC_FAILURE;
    // Must come before the rows are read, or the save would write old mirror values.
    if (mode == XMLModeSave) RuleToMirrors();
    return VLR_SUCCESS;
}

// Releases the lock taken by OnBegin, whatever the mode and the outcome.
VLResult QVSchedule::OnEnd(std::int32_t mode) {
    VLResult nResult = VLR_SUCCESS;
    if (mode == XMLModeLoad) {
        // The rule must be copied back before the check, because IsValidLocked looks at the rule
        // fields and not at the mirrors. When the check fails, the loaded values stay in the
        // object and only the result tells the caller.
        MirrorsToRule();
        if (!IsValidLocked()) nResult = VLR_INVALID_DATA;
    }
    Unlock();
    return nResult;
}

// The rows hold pointers into this object, so the map must not outlive it, and they may be read or
// written only while the lock is held between OnBegin and OnEnd.
VLResult QVSchedule::BuildPropertyMap(CXMLPropertyMap& map) {
    map.push_back(Row::SectionBegin(u"Schedule"));
    map.push_back(Row::Int64(u"ID", &m_nID, -1));
    map.push_back(Row::Int64(u"PolicyID", &m_nPolicyID, -1));
    map.push_back(Row::Bool(u"System", &m_bSystem, false));
    map.push_back(Row::Bool(u"Enabled", &m_bEnabled, true));
    map.push_back(Row::Time(u"StartDate", &m_nStartDate, 0));
    map.push_back(Row::UInt32(u"TimeOffset", &m_nTimeOffset, 0));
    // This row and the other rows bound to an m_nXML field reach the rule only through
    // MirrorsToRule at the end of a load.
    map.push_back(Row::Int32(u"Recurrence", &m_nXMLRecurrence, 0));
    map.push_back(Row::Int32(u"WeeklyDay", &m_nXMLWeeklyDay, -1));
    map.push_back(Row::Int32(u"MonthlyRecurrence", &m_nXMLMonthlyRecurrence, 0));
    map.push_back(Row::UInt32(u"MonthlyDay", &m_nMonthlyDay, 0));
    map.push_back(Row::Int32(u"MonthlyOrdinal", &m_nXMLMonthlyOrdinal, 0));
    map.push_back(Row::Int32(u"MonthlyOrdinalDay", &m_nXMLMonthlyOrdinalDay, -1));
    map.push_back(Row::Int32(u"Command", &m_nCommand, 0));
    map.push_back(Row::Time(u"NextRun", &m_nNextRun, 0));
    map.push_back(Row::WString(u"ParamData", &m_sParamData));
    map.push_back(Row::WString(u"Description", &m_sDescription));
    map.push_back(Row::WString(u"UserGUID", &m_sUserGUID));
    map.push_back(Row::WString(u"UserFDN", &m_sUserFDN));
    map.push_back(Row::SectionEnd());
    return VLR_SUCCESS;
}

// --- Accessors ----------------------------------------------------------------------

std::int64_t QVSchedule::GetID() {
    // The type is spelled out because the field and the literal -1 have different types, and the
    // template could not deduce one from both.
    return ReadLocked<std::int64_t>(this, m_nID, -1);
}
bool QVSchedule::SetID(std::int64_t nID) {
    return WriteLocked(this, m_nID, nID);
}
std::int64_t QVSchedule::GetPolicyID() {
    return ReadLocked<std::int64_t>(this, m_nPolicyID, -1);
}
bool QVSchedule::SetPolicyID(std::int64_t nPolicyID) {
    return WriteLocked(this, m_nPolicyID, nPolicyID);
}

std::int64_t QVSchedule::GetStartDate() {
    return ReadLocked<std::int64_t>(this, m_nStartDate, 0);
}
bool QVSchedule::SetStartDate(std::int64_t nStartDate) {
    // The check needs only the argument, so it runs before locking. For example, 172800 is two
    // whole days and is accepted, while 172801 leaves a remainder of 1 and is refused.
    if (nStartDate % kSecondsPerDay > 0) return false;
    return WriteLocked(this, m_nStartDate, nStartDate);
}

std::uint32_t QVSchedule::GetTimeOffset() {
    return ReadLocked<std::uint32_t>(this, m_nTimeOffset, 0);
}
bool QVSchedule::SetTimeOffset(std::uint32_t nTimeOffset) {
    // The largest offset accepted is 86399, one second before the day ends.
    if (nTimeOffset >= kSecondsPerDay) return false;
    return WriteLocked(this, m_nTimeOffset, nTimeOffset);
}

std::int32_t QVSchedule::GetRecurrence() {
    return ReadLocked<std::int32_t>(this, m_nRecurrence, 0);
}
// Stores any number, even an unknown recurrence; IsValid is what rejects it later. The setters for
// the weekly day, monthly recurrence, ordinal and ordinal day work the same way.
bool QVSchedule::SetRecurrence(std::int32_t nRecurrence) {
    return WriteLocked(this, m_nRecurrence, nRecurrence);
}
std::int32_t QVSchedule::GetWeeklyDay() {
    return ReadLocked<std::int32_t>(this, m_nWeeklyDay, -1);
}
bool QVSchedule::SetWeeklyDay(std::int32_t nWeeklyDay) {
    return WriteLocked(this, m_nWeeklyDay, nWeeklyDay);
}
std::int32_t QVSchedule::GetMonthlyRecurrence() {
    return ReadLocked<std::int32_t>(this, m_nMonthlyRecurrence, 0);
}
bool QVSchedule::SetMonthlyRecurrence(std::int32_t nMonthlyRecurrence) {
    return WriteLocked(this, m_nMonthlyRecurrence, nMonthlyRecurrence);
}

std::uint32_t QVSchedule::GetMonthlyDay() {
    // The fallback is 1, a day that SetMonthlyDay would accept, where 0 would be refused.
    return ReadLocked<std::uint32_t>(this, m_nMonthlyDay, 1);
}
bool QVSchedule::SetMonthlyDay(std::uint32_t nMonthlyDay) {
    if (nMonthlyDay == 0 || nMonthlyDay > 31) return false;
    return WriteLocked(this, m_nMonthlyDay, nMonthlyDay);
}

std::int32_t QVSchedule::GetMonthlyOrdinal() {
    return ReadLocked<std::int32_t>(this, m_nMonthlyOrdinal, 0);
}
bool QVSchedule::SetMonthlyOrdinal(std::int32_t nMonthlyOrdinal) {
    return WriteLocked(this, m_nMonthlyOrdinal, nMonthlyOrdinal);
}
std::int32_t QVSchedule::GetMonthlyOrdinalDay() {
    return ReadLocked<std::int32_t>(this, m_nMonthlyOrdinalDay, -1);
}
bool QVSchedule::SetMonthlyOrdinalDay(std::int32_t nMonthlyOrdinalDay) {
    return WriteLocked(this, m_nMonthlyOrdinalDay, nMonthlyOrdinalDay);
}

bool QVSchedule::IsEnabled() {
    return ReadLocked(this, m_bEnabled, false);
}
bool QVSchedule::SetEnabled(bool bEnabled) {
    return WriteLocked(this, m_bEnabled, bEnabled);
}
bool QVSchedule::IsSystem() {
    return ReadLocked(this, m_bSystem, false);
}
bool QVSchedule::SetSystem(bool bSystem) {
    return WriteLocked(this, m_bSystem, bSystem);
}
std::int32_t QVSchedule::GetCommand() {
    return ReadLocked<std::int32_t>(this, m_nCommand, 0);
}
bool QVSchedule::SetCommand(std::int32_t nCommand) {
    return WriteLocked(this, m_nCommand, nCommand);
}
std::int64_t QVSchedule::GetNextRun() {
    return ReadLocked<std::int64_t>(this, m_nNextRun, 0);
}
bool QVSchedule::SetNextRun(std::int64_t nNextRun) {
    return WriteLocked(this, m_nNextRun, nNextRun);
}

VLStringWCHAR QVSchedule::GetParamData() {
    return ReadLocked(this, m_sParamData, VLStringWCHAR());
}
bool QVSchedule::SetParamData(const VLStringWCHAR& sParamData) {
    return WriteLocked(this, m_sParamData, sParamData);
}
VLStringWCHAR QVSchedule::GetDescription() {
    return ReadLocked(this, m_sDescription, VLStringWCHAR());
}
bool QVSchedule::SetDescription(const VLStringWCHAR& sDescription) {
    return WriteLocked(this, m_sDescription, sDescription);
}
VLStringWCHAR QVSchedule::GetUserGUID() {
    return ReadLocked(this, m_sUserGUID, VLStringWCHAR());
}
bool QVSchedule::SetUserGUID(const VLStringWCHAR& sUserGUID) {
    return WriteLocked(this, m_sUserGUID, sUserGUID);
}
VLStringWCHAR QVSchedule::GetUserFDN() {
    return ReadLocked(this, m_sUserFDN, VLStringWCHAR());
}
bool QVSchedule::SetUserFDN(const VLStringWCHAR& sUserFDN) {
    return WriteLocked(this, m_sUserFDN, sUserFDN);
}

// --- Rule ----------------------------------------------------------------------------

bool QVSchedule::IsValidLocked() const {
    if (m_nStartDate % kSecondsPerDay > 0) return false;
    if (m_nTimeOffset >= kSecondsPerDay) return false;
    if (m_nRecurrence < ScheduleRecurrenceOnce || m_nRecurrence > ScheduleRecurrenceHourly) return false;
    if (m_nRecurrence == ScheduleRecurrenceWeekly && !IsWeekday(m_nWeeklyDay)) return false;
    if (m_nRecurrence == ScheduleRecurrenceMonthly) {
        // Day 31 is valid although some months are shorter; fitting it to a month is left to
        // ComputeNextRun.
        if (m_nMonthlyRecurrence == ScheduleMonthlyByDay) return m_nMonthlyDay >= 1 && m_nMonthlyDay <= 31;
        if (m_nMonthlyRecurrence == ScheduleMonthlyByOrdinal)
            return m_nMonthlyOrdinal >= 1 && m_nMonthlyOrdinal <= ScheduleOrdinalLast &&
                   IsWeekday(m_nMonthlyOrdinalDay);
        return false;
    }
    return true;
}

bool QVSchedule::IsValid() {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    return xLock && IsValidLocked();
}

// Only answers the time and does not store it; CalculateNextRun does that. The output is set to 0
// first, so it is defined even when the lock fails.
VLResult QVSchedule::GetNextRunAfter(std::int64_t nReference, std::int64_t& nNextRun) {
    nNextRun = 0;
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return VLR_SYNC_FAILURE;
    return ComputeNextRun(nReference, nNextRun);
}

// Keeps the lock from the computation to the store, so no other thread can change the rule in
// between and leave a next run that belongs to the old rule. If the lock cannot be taken, the
// stored next run is not touched.
bool QVSchedule::CalculateNextRun(std::int64_t nReference) {
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    std::int64_t nNextRun = 0;
    const VLResult nResult = GetNextRunAfter(nReference, nNextRun);
    // Any failure clears the old time. A one-time schedule whose run lies before the reference
    // ends up here with 0.
    m_nNextRun = VLSucceeded(nResult) ? nNextRun : 0;
    return VLSucceeded(nResult);
}

VLResult QVSchedule::GetRecurrenceText(VLStringWCHAR& sText) {
    static const char16_t* const kDayNames[7] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                                 u"Thursday", u"Friday", u"Saturday"};
    static const char16_t* const kEveryDay[7] = {u"Every Sunday",    u"Every Monday",   u"Every Tuesday",
                                                 u"Every Wednesday", u"Every Thursday", u"Every Friday",
                                                 u"Every Saturday"};
    static const char16_t* const kOrdinals[5] = {u"first", u"second", u"third", u"fourth", u"last"};
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    // Reports success even without the lock, so a caller can only notice by finding its text
    // unchanged.
    if (!xLock) return VLR_SUCCESS;
    switch (m_nRecurrence) {
        case ScheduleRecurrenceDaily:
            sText = u"Daily";
            break;
        case ScheduleRecurrenceWeekly:
            // A day outside 0 to 6 would read past the table, so the text is left alone instead.
            if (IsWeekday(m_nWeeklyDay)) sText = kEveryDay[m_nWeeklyDay];
            break;
        case ScheduleRecurrenceMonthly:
            if (m_nMonthlyRecurrence == ScheduleMonthlyByDay) {
                FormatWString(sText, u"Day %d of every month", m_nMonthlyDay);
            } else if (m_nMonthlyRecurrence == ScheduleMonthlyByOrdinal) {
                const VLStringWCHAR sOrdinal =
                    m_nMonthlyOrdinal >= 1 && m_nMonthlyOrdinal <= ScheduleOrdinalLast
                        ? kOrdinals[m_nMonthlyOrdinal - 1]
                        : u"";
                const VLStringWCHAR sDay =
                    IsWeekday(m_nMonthlyOrdinalDay) ? kDayNames[m_nMonthlyOrdinalDay] : u"";
                FormatWString(sText, u"The %ls %ls of every month", sOrdinal, sDay);
            }
            break;
        case ScheduleRecurrenceHourly:
            sText = u"Hourly";
            break;
        default:
            break;
    }
    return VLR_SUCCESS;
}

bool QVSchedule::LoadFromRow(const vl::sql::SQLRow& xRow) {
    // Held over all the setters, each of which locks again, so other threads never see a record
    // that is half old and half new.
    CMTALock xLock(static_cast<CMultiThreadedAccess*>(this));
    if (!xLock) return false;
    SetID(ColumnInt64(xRow, u"id"));
    SetEnabled(ColumnInt64(xRow, u"enabled") != 0);
    SetSystem(ColumnInt64(xRow, u"system") != 0);
    SetStartDate(ColumnInt64(xRow, u"start_date"));
    // A negative column value turns into a huge unsigned one, which SetTimeOffset refuses: -1
    // becomes 4294967295.
    SetTimeOffset(static_cast<std::uint32_t>(ColumnInt32(xRow, u"time_offset")));
    SetRecurrence(ColumnInt32(xRow, u"recurrence"));
    SetWeeklyDay(ColumnInt32(xRow, u"weekly_day"));
    SetMonthlyRecurrence(ColumnInt32(xRow, u"monthly_recurrence"));
    // The setter's answer is ignored, so a stored day of 0 leaves the earlier day in place. That
    // does not matter to a rule that is not monthly by day.
    SetMonthlyDay(ColumnUInt32(xRow, u"monthly_day"));
    SetMonthlyOrdinal(ColumnInt32(xRow, u"monthly_ordinal"));
    SetMonthlyOrdinalDay(ColumnInt32(xRow, u"monthly_ordinal_day"));
    SetNextRun(ColumnInt64(xRow, u"next_run"));
    SetCommand(ColumnInt32(xRow, u"command"));
    SetParamData(Column(xRow, u"param_data"));
    SetDescription(Column(xRow, u"description"));
    SetUserGUID(Column(xRow, u"user_guid"));
    // Read unsigned, so "-1" comes back as -1.
    SetPolicyID(static_cast<std::int64_t>(WStringToUInt64(Column(xRow, u"policy_id"))));
    // Judges the fields as they now stand, including those that kept an earlier value because the
    // setter refused the new one.
    return IsValidLocked();
}

}  // namespace vl::qv::engine
