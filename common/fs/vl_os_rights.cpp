/*
 * Converts between short letter texts and access masks in both directions. Parsing collects the
 * masks of all letters before it builds an entry, so a bad letter leaves no partial list.
 * Formatting tests the mask against one letter after another and marks leftover bits with "*".
 * Both directions share the letter masks and the kind check, which they skip when there is nothing
 * to convert.
 */
#include "common/fs/vl_os_rights.h"

namespace vl::os_windows {
namespace {

// A letter stands for several bits and counts as present only when all of them are set.
struct Letter {
    char16_t c;
    std::uint32_t nMask;
};

// nBit is a single bit, so a non-zero AND is enough to test it.
struct Code {
    const char16_t* psz;
    std::uint32_t nBit;
};

// One bit can have different codes for folders and files, such as 0x20, which is Tf here and Xf
// below. Codes are written in table order, not bit order.
constexpr Code kFolderCodes[] = {{u"Tf", 0x20}, {u"Lf", 0x1},   {u"Ra", 0x80}, {u"Rx", 0x8}, {u"Cf", 0x2},
                                 {u"Cs", 0x4},  {u"Wa", 0x100}, {u"Wx", 0x10}, {u"Ds", 0x40}};
constexpr Code kFileCodes[] = {{u"Xf", 0x20}, {u"Rd", 0x1}, {u"Ra", 0x80},  {u"Rx", 0x8},
                               {u"Wd", 0x2},  {u"Ad", 0x4}, {u"Wa", 0x100}, {u"Wx", 0x10}};
constexpr Code kCommonCodes[] = {{u"De", 0x10000}, {u"Rp", 0x20000},  {u"Cp", 0x40000},
                                 {u"To", 0x80000}, {u"Sy", 0x100000}, {u"Ss", 0x1000000}};

// The order shows in the output: full control on a share reads "FCR".
constexpr Letter kShareLetters[] = {
    {u'F', kRightsFullControl}, {u'C', kRightsModify}, {u'R', kRightsReadExecute}};

// The range is tested first, so 13 is an invalid parameter, while 3 is in range and gives not
// implemented.
VLResult CheckKind(std::uint32_t nKind) {
    if (nKind < 1 || nKind > 12) return VLR_INVALID_PARAMETER;
    if (nKind != rights_kind_file && nKind != rights_kind_share) return VLR_NOT_IMPLEMENTED;
    return VLR_SUCCESS;
}

bool Holds(std::uint32_t nMask, std::uint32_t nLetter) {
    return (nMask & nLetter) == nLetter;
}

// Bits without a code are dropped without a mark, unlike the "*" of the letter form.
void AppendDetailed(bool bFolder, std::uint32_t nMask, VLStringWCHAR& sOut) {
    if (bFolder) {
        for (const auto& x : kFolderCodes)
            if (nMask & x.nBit) sOut += x.psz;
    } else {
        for (const auto& x : kFileCodes)
            if (nMask & x.nBit) sOut += x.psz;
    }
    for (const auto& x : kCommonCodes)
        if (nMask & x.nBit) sOut += x.psz;
}

}  // namespace

VLResult ConvertRightsTextToACEList(const VLStringWCHAR& sText, VLACEList& xOut, std::uint32_t nKind,
                                    bool bFolder) {
    xOut.clear();
    // Comes before the kind check, so empty text succeeds for any kind.
    if (sText.empty()) return VLR_SUCCESS;
    if (const VLResult r = CheckKind(nKind); r != VLR_SUCCESS) return r;
    std::uint32_t nMask = 0, nContainerOnly = 0;
    for (const char16_t c : UpperCasedWString(sText)) {
        // The formatter's mark for uncovered bits is accepted but adds nothing, so "RW*" parses
        // like "RW".
        if (c == u'*') continue;
        std::uint32_t nLetter = 0;
        if (nKind == rights_kind_share) {
            for (const auto& x : kShareLetters)
                if (x.c == c) nLetter = x.nMask;
        } else {
            switch (c) {
                case u'F':
                    nLetter = kRightsFullControl;
                    break;
                case u'M':
                    nLetter = kRightsModify;
                    break;
                case u'E':
                    nLetter = kRightsReadExecute;
                    break;
                case u'R':
                    nLetter = kRightsRead;
                    break;
                case u'W':
                    nLetter = kRightsWrite;
                    break;
                case u'L':
                    if (!bFolder) return VLR_INVALID_PARAMETER;
                    nContainerOnly |= kRightsReadExecute;
                    // Goes straight to the next letter, past the zero test below, because L adds
                    // nothing to nMask.
                    continue;
                default:
                    break;
            }
        }
        if (nLetter == 0) return VLR_INVALID_PARAMETER;
        nMask |= nLetter;
    }
    // Share entries carry no inheritance; file entries pass to files and subfolders, 1 | 2 = 3.
    const std::uint32_t nInherit =
        nKind == rights_kind_share ? 0 : OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    VLAccessControlEntry e;
    if (nMask != 0) {
        e.SetAccessAllowed(nInherit, nMask);
        xOut.push_back(e);
    }
    // L gets an entry of its own that subfolders inherit and files do not, so "EL" gives two
    // entries and "L" alone gives one.
    if (nKind == rights_kind_file && nContainerOnly != 0) {
        e.Clear();
        e.SetAccessAllowed(CONTAINER_INHERIT_ACE, kRightsReadExecute);
        xOut.push_back(e);
    }
    return VLR_SUCCESS;
}

VLResult ConvertRightsTextToACEs(VLACESet& xOut, std::uint32_t nKind, bool bFolder,
                                 const VLStringWCHAR& sText) {
    xOut.clear();
    VLACEList xList;
    const VLResult r = ConvertRightsTextToACEList(sText, xList, nKind, bFolder);
    if (r != VLR_SUCCESS) return r;
    xOut.insert(xList.begin(), xList.end());
    return VLR_SUCCESS;
}

VLResult ConvertAccessMaskToRightsText(std::uint32_t nKind, bool bFolder, std::uint32_t nMask,
                                       std::uint32_t nContainerOnlyMask, VLStringWCHAR& sOut,
                                       bool bDetailed) {
    sOut.clear();
    if (nMask == 0 && nContainerOnlyMask == 0) return VLR_SUCCESS;
    if (const VLResult r = CheckKind(nKind); r != VLR_SUCCESS) return r;
    if (bDetailed) {
        // A share takes the file codes whatever bFolder says, and nContainerOnlyMask has no effect
        // on this form.
        AppendDetailed(nKind == rights_kind_file && bFolder, nMask, sOut);
        return VLR_SUCCESS;
    }
    // Collects the bits explained by letters already written; what remains of nMask becomes "*".
    std::uint32_t nCovered = 0;
    auto Put = [&](char16_t c, std::uint32_t nLetter, bool bWrite) {
        if (!bWrite) return;
        sOut += c;
        nCovered |= nLetter;
    };
    if (nKind == rights_kind_share) {
        for (const auto& x : kShareLetters) Put(x.c, x.nMask, Holds(nMask, x.nMask));
        if ((nMask & ~nCovered) != 0) sOut += u'*';
        return VLR_SUCCESS;
    }
    Put(u'F', kRightsFullControl, Holds(nMask, kRightsFullControl));
    Put(u'M', kRightsModify, Holds(nMask, kRightsModify));
    Put(u'E', kRightsReadExecute, Holds(nMask, kRightsReadExecute));
    // L also appears when nMask alone covers read and execute. With 0x120089 and a container mask
    // of 0x1200A9 the result is "LR".
    if (bFolder) Put(u'L', kRightsReadExecute, Holds(nMask | nContainerOnlyMask, kRightsReadExecute));
    Put(u'R', kRightsRead, Holds(nMask, kRightsRead));
    Put(u'W', kRightsWrite, Holds(nMask, kRightsWrite));
    if ((nMask & ~nCovered) != 0 || (nContainerOnlyMask & ~kRightsReadExecute) != 0) sOut += u'*';
    return VLR_SUCCESS;
}

}  // namespace vl::os_windows
