/*
 * Holds the path grammar of a context as ready-made texts. Constructors, copying and assignment
 * all go through SetType, which derives the separator, prefixes and line ends from the type and
 * the syntax flag. The flag must therefore be in place before SetType runs.
 */
#include "common/fs/vl_fs_context.h"

namespace vl::fs {

VLFSContext::VLFSContext() {
    SetType(fs_context_type_windows);
}

VLFSContext::VLFSContext(std::uint32_t nType) {
    SetType(nType);
}

// Only the flag and the type are taken over; the texts are derived again, so a copy of an invalid
// context is invalid too.
VLFSContext::VLFSContext(const VLFSContext& other) : m_bWindowsSyntax(other.m_bWindowsSyntax) {
    SetType(other.m_nType);
}

VLFSContext& VLFSContext::operator=(const VLFSContext& other) {
    if (this != &other) {
        m_bWindowsSyntax = other.m_bWindowsSyntax;
        SetType(other.m_nType);
    }
    return *this;
}

VLFSContext VLFSContext::WindowsSyntax() {
    VLFSContext x;
    x.m_bWindowsSyntax = true;
    // The default constructor has already chosen "/", so the type is set again to derive "\" from
    // the changed flag.
    x.SetType(fs_context_type_windows);
    return x;
}

bool VLFSContext::SetType(std::uint32_t nType) {
    m_nType = nType;
    // An unknown type is still stored and the separator emptied, but the early return leaves
    // prefixes and line ends as they were.
    m_bValid = false;
    switch (nType) {
        case fs_context_type_windows:
            m_sPathSeparator = m_bWindowsSyntax ? u"\\" : u"/";
            break;
        case fs_context_type_netware:
            m_sPathSeparator = u"\\";
            break;
        case fs_context_type_unix:
            m_sPathSeparator = u"/";
            break;
        default:
            m_sPathSeparator.clear();
            return false;
    }
    m_bValid = true;
    m_sWindowsSeparator = u"\\";
    m_sUNCPrefix = m_sWindowsSeparator + m_sWindowsSeparator;
    m_sLongPathPrefix = m_sUNCPrefix + u"?" + m_sWindowsSeparator;
    m_sLongUNCPrefix = m_sLongPathPrefix + u"UNC" + m_sWindowsSeparator;
    static const char* const kEnds[4] = {"\r\n", "\n", "", "\r"};
    for (int i = 0; i < 4; ++i) {
        m_asNarrowLineEnds[i] = kEnds[i];
        // Widening character by character is enough because the line ends are plain ASCII.
        m_asWideLineEnds[i].assign(m_asNarrowLineEnds[i].begin(), m_asNarrowLineEnds[i].end());
    }
    return true;
}

namespace {
// Index of the line end and of the alternate for a kind; false for bad kinds.
bool LineEndIndexes(std::uint32_t nKind, int& iEnd, int& iAlt) {
    // The indexes refer to kEnds in SetType; entry 2 is the empty text, meaning no alternate.
    switch (nKind) {
        case 1:
        case 2:
            iEnd = 0;
            iAlt = 2;
            return true;
        case 3:
            iEnd = 1;
            iAlt = 2;
            return true;
        case 4:
            iEnd = 1;
            iAlt = 3;
            return true;
        default:
            return false;
    }
}
}  // namespace

VLResult VLFSContext::GetNarrowLineEnds(std::uint32_t nKind, std::string& sLineEnd,
                                        std::string& sAlternate) const {
    int iEnd = 0, iAlt = 0;
    if (!LineEndIndexes(nKind, iEnd, iAlt)) return VLR_INVALID_PARAMETER;
    sLineEnd = m_asNarrowLineEnds[iEnd];
    sAlternate = m_asNarrowLineEnds[iAlt];
    return 0;
}

VLResult VLFSContext::GetWideLineEnds(std::uint32_t nKind, VLStringWCHAR& sLineEnd,
                                      VLStringWCHAR& sAlternate) const {
    int iEnd = 0, iAlt = 0;
    if (!LineEndIndexes(nKind, iEnd, iAlt)) return VLR_INVALID_PARAMETER;
    sLineEnd = m_asWideLineEnds[iEnd];
    sAlternate = m_asWideLineEnds[iAlt];
    return 0;
}

const VLFSContext& DefaultFSContext() {
    // Built on the first call, so it is ready even for callers running during static
    // initialisation.
    static const VLFSContext x;
    return x;
}

const VLFSContext& g_xDefaultFSContext = DefaultFSContext();

VLResult GetLineEndSequences(std::uint32_t nKind, std::string& sFirst, std::string& sSecond) {
    static const VLFSContext x = VLFSContext::WindowsSyntax();
    return x.GetNarrowLineEnds(nKind, sFirst, sSecond);
}

}  // namespace vl::fs
