#include "eventmonitor/program/ev_watchdog_rules.h"

#include "common/core/vl_format.h"

namespace vl::qv::event_monitor {

VLStringWCHAR MaskSalt(const VLStringWCHAR& sSalt) {
    return sSalt.empty() ? VLStringWCHAR() : VLStringWCHAR(u"********");
}

bool DescribeControl(std::uint32_t nControl, bool bService, VLStringWCHAR& sLine) {
    const char16_t* pszName = nullptr;
    bool bWakes = true;
    if (bService) {
        switch (nControl) {
            case 1:
                pszName = u"SERVICE_CONTROL_STOP";
                break;
            case 2:
                pszName = u"SERVICE_CONTROL_PAUSE";
                break;
            case 3:
                pszName = u"SERVICE_CONTROL_CONTINUE";
                break;
            default:
                pszName = u"Unknown SCM Control Code";
                bWakes = false;
                break;
        }
    } else {
        switch (nControl) {
            case 0:
                pszName = u"CTRL_C_EVENT";
                break;
            case 1:
                pszName = u"CTRL_BREAK_EVENT";
                break;
            default:
                pszName = u"Unknown Console Control Code";
                bWakes = false;
                break;
        }
    }
    sLine = u"Event::SignalHandler() - Invoked.  Signal = {";
    sLine += pszName;
    AppendFormatWString(sLine, u"} %u.", nControl);
    return bWakes;
}

}  // namespace vl::qv::event_monitor
