/*
 * Turns a queued request text into its fields, tells which options expand their objects, and
 * builds the escaped report rows.
 */
#include "engine/events/qv_backfill_request.h"

#include "common/core/vl_xml.h"

namespace vl::qv::event {

// The required parts are read in a fixed order and the first failure returns at once, so xData may
// then be partly filled and must not be used.
VLResult ParseBackfillRequest(const VLStringWCHAR& sRequest, BackfillRequestData& xData) {
    VLResult nResult = GetXMLElementInt32(sRequest, u"mrwBackfillOption", xData.nOption);
    if (VLFailed(nResult)) {
        return nResult;
    }
    nResult = GetXMLElementInt32(sRequest, u"mrwBackfillScope", xData.nScope);
    if (VLFailed(nResult)) {
        return nResult;
    }
    nResult = GetXMLElement(sRequest, u"mrwReportName", xData.sReportName);
    if (VLFailed(nResult)) {
        return nResult;
    }
    xData.vObjects.clear();
    nResult = GetXMLElementList(sRequest, u"mrwBackfillObject", xData.vObjects, true);
    if (VLFailed(nResult)) {
        return nResult;
    }
    if (xData.vObjects.empty()) {
        return VLR_INVALID_DATA;
    }
    // The optional parts are reset on failure, so a reused xData keeps no value from an earlier
    // request.
    if (VLFailed(GetXMLElementInt32(sRequest, u"Subtree", xData.nSubtree))) {
        xData.nSubtree = 0;
    }
    if (VLFailed(GetXMLElement(sRequest, u"mrwMask", xData.sMask))) {
        xData.sMask.clear();
    }
    return VLR_SUCCESS;
}

bool IsExpandingBackfillOption(std::int32_t nOption) {
    return (nOption >= 1 && nOption <= 11) || nOption == 13 || nOption == 20 || nOption == 21;
}

VLStringWCHAR FormatBackfillRow(const VLStringWCHAR& sFDN, std::int32_t nOption) {
    if (nOption < 1 || nOption > 3) {
        return {};
    }
    VLStringWCHAR sRow = u"<Row>";
    sRow += PutXMLElementString(sFDN, u"Object", true);
    sRow += PutXMLElementString(u"0", u"PathType", false);
    // Option 1 leaves LastError out; options 2 and 3 write it as a constant 0.
    if (nOption != 1) {
        sRow += PutXMLElementString(u"0", u"LastError", false);
    }
    sRow += u"</Row>";
    return sRow;
}

}  // namespace vl::qv::event
