/*
 * Routes each message either to an attached logger's queue or, while no logger is attached,
 * straight to stderr. A handle is tied to a logger in one of two ways: by its own reference, or by
 * registration with the current logger, which takes no reference; m_attachedToCurrent tells which,
 * and so how the tie must be undone. The handle's recursive lock guards its fields and is taken
 * before the registry lock and the logger's own locks. That order has to be kept by new code here.
 */
#include "common/runtime/vl_log_handle.h"

#include <ctime>

#include "common/core/vl_string.h"
#include "common/runtime/vl_log_format.h"
#include "common/runtime/vl_logger.h"

namespace vl {

namespace {

constexpr VLResult kNoLock = VLR_SYNC_FAILURE;

}  // namespace

VLLogHandle::VLLogHandle() = default;

// A refused pair (number 0 or empty name) leaves the handle without a category. It then cannot
// attach to a logger until SetCategory succeeds.
VLLogHandle::VLLogHandle(VLLogCategory category, const VLStringWCHAR& categoryName) : VLLogHandle() {
    SetCategory(categoryName, category);
}

// A null name becomes an empty one, which SetCategory refuses.
VLLogHandle::VLLogHandle(VLLogCategory category, const char16_t* categoryName)
    : VLLogHandle(category, categoryName != nullptr ? VLStringWCHAR(categoryName) : VLStringWCHAR()) {}

VLLogHandle::VLLogHandle(const VLLogHandle& other) : VLLogHandle() {
    if (m_valid && other.m_valid) Assign(other);
}

VLLogHandle& VLLogHandle::operator=(const VLLogHandle& other) {
    if (this != &other) Assign(other);
    return *this;
}

// Detaching takes the handle out of the logger's sets or gives its reference back. Without it the
// logger would later lock a handle that no longer exists.
VLLogHandle::~VLLogHandle() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Reset();
}

bool VLLogHandle::Assign(const VLLogHandle& other) {
    if (!m_valid) return false;
    if (this == &other) return true;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Reset();
    std::lock_guard<std::recursive_mutex> otherGuard(other.m_lock);
    m_category = other.m_category;
    m_categoryName = other.m_categoryName;
    m_ownLevel = other.m_ownLevel;
    // A copy holds its own reference; when none can be taken it stays detached
    // (and attaches to the current logger on its first message).
    if (other.m_logger != nullptr && other.m_logger->AddRef()) {
        m_logger = other.m_logger;
        // False even when the source handle was registered with the current logger: this copy owns
        // a reference, so DetachLocked must call Release and not UnregisterHandle.
        m_attachedToCurrent = false;
    }
    return true;
}

// While a logger is attached, only a pair which that logger knows is accepted, so the number and
// name cannot drift from the logger's table. A refusal changes nothing.
bool VLLogHandle::SetCategory(const VLStringWCHAR& name, VLLogCategory number) {
    if (!m_valid || number == 0 || name.empty()) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_logger != nullptr && m_logger->GetCategoryName(number) != name) return false;
    m_category = number;
    m_categoryName = name;
    return true;
}

VLLogCategory VLLogHandle::GetCategory() const {
    if (!m_valid) return 0;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_category;
}

VLStringWCHAR VLLogHandle::GetCategoryName() const {
    if (!m_valid) return VLStringWCHAR();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_categoryName;
}

void VLLogHandle::SetOwnLevel(VLLogLevel level) {
    if (!m_valid) return;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_ownLevel = level;
}

VLLogLevel VLLogHandle::GetOwnLevel() const {
    if (!m_valid) return 0;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_ownLevel;
}

VLLogger* VLLogHandle::GetLogger() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_logger;
}

bool VLLogHandle::IsAttachedToCurrent() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_attachedToCurrent;
}

// The old tie is dropped first, so a refused call also leaves the handle detached.
bool VLLogHandle::AttachLogger(VLLogger* logger) {
    if (!m_valid) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    DetachLocked();
    if (logger == nullptr || m_category == 0 || m_categoryName.empty()) return false;
    if (logger->GetCategoryName(m_category) != m_categoryName) return false;
    if (!logger->AddRef()) return false;
    m_logger = logger;
    m_attachedToCurrent = false;
    return true;
}

bool VLLogHandle::AttachToCurrentLogger() {
    if (!m_valid) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    DetachLocked();
    // Held until the handle is registered, so that ClearCurrent cannot empty the current slot
    // between reading it and RegisterHandle.
    std::lock_guard<std::recursive_mutex> registry(VLLogger::RegistryLock());
    VLLogger* current = VLLogger::GetCurrent();
    if (current == nullptr || m_category == 0 || m_categoryName.empty()) return false;
    if (current->GetCategoryName(m_category) != m_categoryName) return false;
    if (!current->RegisterHandle(this)) return false;
    m_logger = current;
    m_attachedToCurrent = true;
    return true;
}

bool VLLogHandle::Detach() {
    if (!m_valid) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return DetachLocked();
}

// The caller holds m_lock. Release may delete the logger, so the pointer is not used after it and
// is cleared below.
bool VLLogHandle::DetachLocked() {
    if (m_logger != nullptr) {
        if (m_attachedToCurrent) {
            m_logger->UnregisterHandle(this);
        } else {
            m_logger->Release();
        }
    }
    m_logger = nullptr;
    m_attachedToCurrent = false;
    return true;
}

// Only clears the link, since ClearCurrent has already taken the handle out of the logger's sets.
// A handle that holds a reference or has another logger by now is left alone.
void VLLogHandle::DetachFromCurrent(VLLogger* logger) {
    // Called by the logger with this handle's lock held.
    if (m_logger == logger && m_attachedToCurrent) {
        m_logger = nullptr;
        m_attachedToCurrent = false;
    }
}

// Assign and the destructor call this with m_lock already held, which works because the lock is
// recursive.
bool VLLogHandle::Reset() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_category = 0;
    m_categoryName.clear();
    m_ownLevel = 0;
    DetachLocked();
    return true;
}

VLResult VLLogHandle::WriteMessage(VLLogLevel filterLevel, VLLogLevel shownLevel,
                                   const VLLogMessageSource& source, bool formatted) {
    if (!m_valid) return kNoLock;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Tried again on each message while detached, so a handle created before the logger attaches
    // once a matching logger is current.
    if (m_logger == nullptr) AttachToCurrentLogger();
    if (m_logger != nullptr) {
        // With a logger attached the handle's own level plays no part; the logger's thresholds
        // decide.
        return m_logger->EnqueueMessage(filterLevel, shownLevel, m_category, source, formatted);
    }
    // Checked before the text is produced, so a dropped message costs no formatting. With own
    // level 3, a message of level 4 ends here as a success and one of level 3 is written.
    if (filterLevel > m_ownLevel) return VLR_SUCCESS;
    VLStringWCHAR message;
    try {
        if (!source.Produce(message)) return VLR_INVALID_PARAMETER;
    } catch (...) {
        return VLR_EXCEPTION;
    }
    // The bias is 0, so these lines print UTC.
    const VLStringWCHAR line =
        FormatLogLine(VL_LOG_RECORD_TYPE_HANDLE, 0, static_cast<std::int64_t>(std::time(nullptr)),
                      filterLevel, m_category, GetLogProcessId(), GetLogThreadId(), message);
    return WriteLineToStdErr(line);
}

// The source only points at the text. That is enough because WriteMessage produces the message
// before it returns.
VLResult VLLogHandle::WriteText(VLLogLevel level, const VLStringWCHAR& text) {
    return WriteMessage(level, level, VLLogMessageSource(&text, &log_detail::TextCall::Run), false);
}

VLResult VLLogHandle::LogCriticalText(const VLStringWCHAR& text) {
    return WriteText(VL_LOG_LEVEL_CRITICAL, text);
}
VLResult VLLogHandle::LogErrorText(const VLStringWCHAR& text) {
    return WriteText(VL_LOG_LEVEL_ERROR, text);
}
VLResult VLLogHandle::LogErrorTextUTF8(const std::string& utf8Text) {
    return WriteText(VL_LOG_LEVEL_ERROR, UTF8ToWString(utf8Text));
}
VLResult VLLogHandle::LogInformationalString(const VLStringWCHAR& text) {
    return WriteText(VL_LOG_LEVEL_INFORMATIONAL, text);
}
VLResult VLLogHandle::LogDebugText(const VLStringWCHAR& text) {
    return WriteText(VL_LOG_LEVEL_DEBUG, text);
}

}  // namespace vl
