/*
 * Runs both conversions over tables of cases, each giving the input, the expected result code and
 * the expected entries or text. The outputs in the loops start with old content, so the comparison
 * also shows that they are emptied. Masks and kinds are mostly written as numbers instead of the
 * named constants, so a changed constant shows up as a failure.
 */
#include "common/fs/vl_os_rights.h"

#include <gtest/gtest.h>

namespace vl::os_windows {
namespace {

TEST(RightsText, ParsesLettersIntoEntries) {
    struct Entry {
        // nFlags holds the inheritance bits: 1 for files, 2 for subfolders, 3 for both and 0 for
        // shares.
        std::uint32_t nFlags, nMask;
    };
    struct Case {
        const char16_t* pszText;
        std::uint32_t nKind;
        bool bFolder;
        VLResult nExpected;
        std::vector<Entry> xEntries;
    };
    // R and W merge into one entry, 0x120089 | 0x100116 = 0x12019F. On a share, C with R stays
    // 0x1301BF, because the bits of R lie within C.
    const Case xCases[] = {
        {u"f", 1, false, VLR_SUCCESS, {{3, 0x1F01FF}}},
        {u"R", 1, false, VLR_SUCCESS, {{3, 0x120089}}},
        {u"R", 1, true, VLR_SUCCESS, {{3, 0x120089}}},
        {u"EL", 1, true, VLR_SUCCESS, {{3, 0x1200A9}, {2, 0x1200A9}}},
        {u"L", 1, true, VLR_SUCCESS, {{2, 0x1200A9}}},
        {u"RW*", 1, false, VLR_SUCCESS, {{3, 0x120089 | 0x100116}}},
        {u"L", 1, false, VLR_INVALID_PARAMETER, {}},
        {u"RX", 1, false, VLR_INVALID_PARAMETER, {}},
        {u"", 3, false, VLR_SUCCESS, {}},
        {u"R", 3, false, VLR_NOT_IMPLEMENTED, {}},
        {u"R", 0, false, VLR_INVALID_PARAMETER, {}},
        {u"R", 13, false, VLR_INVALID_PARAMETER, {}},
        {u"cR", 5, false, VLR_SUCCESS, {{0, 0x1301BF | 0x1200A9}}},
        {u"M", 5, false, VLR_INVALID_PARAMETER, {}},
    };
    for (const auto& t : xCases) {
        VLACEList xOut{VLAccessControlEntry()};
        EXPECT_EQ(ConvertRightsTextToACEList(t.pszText, xOut, t.nKind, t.bFolder), t.nExpected)
            << WStringToUTF8(t.pszText);
        // Has to stop on a mismatch, since the loop below indexes both lists with one counter.
        ASSERT_EQ(xOut.size(), t.xEntries.size()) << WStringToUTF8(t.pszText);
        for (std::size_t i = 0; i < xOut.size(); ++i) {
            EXPECT_EQ(xOut[i].GetType(), ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_EQ(xOut[i].GetFlags(), t.xEntries[i].nFlags) << WStringToUTF8(t.pszText);
            EXPECT_EQ(xOut[i].GetAccessMask(), t.xEntries[i].nMask) << WStringToUTF8(t.pszText);
            EXPECT_EQ(xOut[i].GetTrusteeSID(), u"S-1-0-0");
        }
    }
    VLACESet xSet;
    EXPECT_EQ(ConvertRightsTextToACEs(xSet, 1, true, u"EL"), VLR_SUCCESS);
    // E and L carry the same mask but flags 3 and 2, so the set keeps both.
    EXPECT_EQ(xSet.size(), 2u);
    VLACEList xList;
    EXPECT_EQ(GetACEsFromAccessRightsText(xList, 1, false, u"L"), VLR_INVALID_PARAMETER);
}

TEST(RightsText, FormatsMasksAsLetters) {
    struct Case {
        std::uint32_t nKind;
        bool bFolder;
        std::uint32_t nMask, nContainerOnly;
        bool bDetailed;
        VLResult nExpected;
        const char16_t* pszText;
    };
    // The bit 0x10000 alone completes no letter and gives just "*". Adding 0x40 to the container
    // mask turns "LR" into "LR*", since L covers only 0x1200A9. Kind 0 passes while both masks are
    // 0, but a mask of 1 brings in the kind check.
    const Case xCases[] = {
        {1, true, 0x1F01FF, 0, false, VLR_SUCCESS, u"FMELRW"},
        {1, false, 0x1F01FF, 0, false, VLR_SUCCESS, u"FMERW"},
        {1, true, 0x1200A9, 0, false, VLR_SUCCESS, u"ELR"},
        {1, true, 0x120089, 0, false, VLR_SUCCESS, u"R"},
        {1, true, 0x120089, 0x1200A9, false, VLR_SUCCESS, u"LR"},
        {1, true, 0x120089, 0x1200A9 | 0x40, false, VLR_SUCCESS, u"LR*"},
        {1, false, 0x100116, 0, false, VLR_SUCCESS, u"W"},
        {1, false, 0x10000, 0, false, VLR_SUCCESS, u"*"},
        {1, false, 0x1200A9, 0, true, VLR_SUCCESS, u"XfRdRaRxRpSy"},
        {1, true, 0x1F01FF, 0, true, VLR_SUCCESS, u"TfLfRaRxCfCsWaWxDsDeRpCpToSy"},
        {5, false, 0x1F01FF, 0, false, VLR_SUCCESS, u"FCR"},
        {5, false, 0x1200A9 | 0x10000, 0, false, VLR_SUCCESS, u"R*"},
        {5, true, 0x1200A9, 0, true, VLR_SUCCESS, u"XfRdRaRxRpSy"},
        {0, false, 0, 0, false, VLR_SUCCESS, u""},
        {3, false, 0x1, 0, false, VLR_NOT_IMPLEMENTED, u""},
        {0, false, 0x1, 0, false, VLR_INVALID_PARAMETER, u""},
    };
    for (const auto& t : xCases) {
        // The refused kinds must clear this text too.
        VLStringWCHAR s = u"old";
        EXPECT_EQ(
            ConvertAccessMaskToRightsText(t.nKind, t.bFolder, t.nMask, t.nContainerOnly, s, t.bDetailed),
            t.nExpected)
            << WStringToUTF8(t.pszText);
        EXPECT_EQ(s, t.pszText);
    }
}

}  // namespace
}  // namespace vl::os_windows
