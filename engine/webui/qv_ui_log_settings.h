// What the log management and runtime configuration pages share beyond the
// page machinery: the table of report or log files of a folder, the nine log
// categories an administrator may tune, and the change of the running
// logger's settings from the posted form.
#pragma once

#include <cstdint>
#include <functional>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl {
class VLLogger;
}
namespace vl::qv::engine {
class QVConfig;
}

namespace vl::qv::ui {

// One category of the page: its tag, its form field and its name in the
// logger and the configuration.
struct LogCategoryField {
    const char16_t* pszTag;
    const char16_t* pszField;
    const char16_t* pszCategory;
};
inline constexpr LogCategoryField kLogCategoryFields[] = {
    {u"<EventProcessor/>", u"eventprocessor", u"Event Processor"},
    {u"<PolicyManagement/>", u"policymanagement", u"Policy"},
    {u"<UISessionManager/>", u"uisessionmanager", u"UI Session Manager"},
    {u"<Scheduler/>", u"scheduler", u"Scheduler"},
    {u"<WebUI/>", u"webui", u"Web UI"},
    {u"<FileSystemTools/>", u"filesystemtools", u"FSTools"},
    {u"<DirectoryServicesTools/>", u"directoryservicestools", u"DSTools"},
    {u"<HTTPxServer/>", u"httpxserver", u"HTTPxServer"},
    {u"<HTTPxClient/>", u"httpxclient", u"HTTPxClient"},
};
// The level value of "-Default-".
inline constexpr std::uint32_t kLogLevelDefault = 4294967295u;

// The table of the files of sFolder that match sMask: name (a link to
// sLinkPrefix + the URL-encoded name), local last-write time and size.
// Folders, "." and ".." and entries that cannot be read are left out. 7 for
// an empty folder text, or the listing's failure (the table is complete
// either way).
VLResult BuildFileTable(VLStringWCHAR& sOut, const VLStringWCHAR& sMask, const VLStringWCHAR& sFolder,
                        const VLStringWCHAR& sLinkPrefix);

// The largest log file as the page shows it: whole megabytes, to the nearest.
std::uint64_t ShownLogFileMegabytes(std::uint64_t nBytes);

// A posted form value by field name (empty when missing).
using FormValueReader = std::function<VLStringWCHAR(const char16_t* pszField)>;

// Applies the posted log settings to the running logger between its
// settings lock and unlock and stores them in the configuration: default
// level, rollover type with retention limit (megabytes) and count, the
// advanced flag and the per-category levels. A retention limit posted as the
// page showed it keeps the logger's exact limit in bytes (the page shows whole
// megabytes). A rollover by age (which the
// page never offers) or a retention limit beyond 64 bits in bytes changes
// nothing and answers VLR_INVALID_DATA. False lock: nothing changes, 0.
VLResult ApplyLogSettings(const FormValueReader& fnValue, vl::VLLogger& xLogger,
                          vl::qv::engine::QVConfig& xConfig);

}  // namespace vl::qv::ui
