/*
 * Parses distinguished names of three grammars into RDNs made of type and value pairs, then
 * copies, compares and slices them. Parse splits from the outside in, first into RDNs, then into
 * the parts of an RDN, then into type and value, and unescapes only the finished value. GetLeafRDN
 * and GetParentDN work on raw text with the same helpers and need no parsed object. FindUnescaped
 * decides where each split falls, so these paths agree on what a separator is. Compare works on
 * the unescaped pairs, so case and the way a value was escaped do not matter.
 */
#include "common/ds/vl_ds_dn.h"

#include <algorithm>

#include "common/ds/vl_ds_vocabulary.h"

namespace vl::ds {

namespace {

bool EqualsNoCase(const vl::VLStringWCHAR& a, const vl::VLStringWCHAR& b) {
    return a.size() == b.size() && vl::CompareWStringNoCase(a, b) == 0;
}

bool IsRootText(const vl::VLStringWCHAR& sText) {
    return EqualsNoCase(sText, DS_ROOT_PSEUDO_DN);
}

char16_t RDNSeparator(std::int32_t nKind) {
    return nKind == ds_type_dotted ? DS_DN_DOT_SEPARATOR[0] : DS_DN_RDN_SEPARATOR[0];
}

// The characters that may follow a backslash, by kind.
vl::VLStringWCHAR EscapableSet(std::int32_t nKind) {
    if (nKind == ds_type_dotted) return DS_DN_SPECIAL_CHARS_DOTTED;
    // Kinds 1 and 3 share this set. UnescapeValue looks here before it tries hex digits, so a
    // character in the set stands for itself.
    vl::VLStringWCHAR s = DS_DN_SPECIAL_CHARS;
    s += DS_DN_SPECIAL_CHARS_EXTRA;
    s += DS_DN_SPECIAL_CHARS_SPACE;
    return s;
}

// A run of hex-escaped bytes: UTF-8 when it is well-formed, else one
// character per byte (ISO-8859-1), as older peers wrote them.
vl::VLStringWCHAR DecodeUTF8OrLatin1(const std::string& sBytes) {
    vl::VLStringWCHAR sOut;
    // A failed decode drops sOut with anything already appended and starts again from the bytes:
    // C3 28 is not UTF-8 and becomes U+00C3 and "(".
    if (vl::AppendWideFromUTF8(sOut, sBytes)) return sOut;
    return vl::Latin1ToWString(sBytes);
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// Splits at every unescaped c; the pieces keep their escapes.
std::vector<vl::VLStringWCHAR> SplitUnescaped(const vl::VLStringWCHAR& sText, char16_t c) {
    // There is at least one piece: empty text gives one empty piece, and a separator at the end
    // gives an empty last piece, which lets Parse refuse "CN=a,".
    std::vector<vl::VLStringWCHAR> xParts;
    std::size_t nFrom = 0;
    for (;;) {
        const std::ptrdiff_t p = VLDistinguishedName::FindUnescaped(nFrom, sText, c);
        if (p < 0) {
            xParts.push_back(sText.substr(nFrom));
            return xParts;
        }
        xParts.push_back(sText.substr(nFrom, static_cast<std::size_t>(p) - nFrom));
        nFrom = static_cast<std::size_t>(p) + 1;
    }
}

// Splits one RDN part into type and value at its first unescaped "=".
// bHasType is false when there is no "=" (the value is then the whole part).
void SplitPart(const vl::VLStringWCHAR& sPart, vl::VLStringWCHAR& sType, vl::VLStringWCHAR& sValue,
               bool& bHasType) {
    const std::ptrdiff_t p = VLDistinguishedName::FindUnescaped(0, sPart, DS_DN_TYPE_VALUE_SEPARATOR[0]);
    bHasType = p >= 0;
    if (bHasType) {
        // The type keeps its escapes and spaces; the callers unescape only the value.
        sType = sPart.substr(0, static_cast<std::size_t>(p));
        sValue = sPart.substr(static_cast<std::size_t>(p) + 1);
    } else {
        sType.clear();
        sValue = sPart;
    }
}

}  // namespace

// --- VLStringPairList --------------------------------------------------------

int VLStringPairList::ComparePairs(const VLStringPair& a, const VLStringPair& b) {
    const int n = vl::CompareWStringNoCase(a.second, b.second);
    if (n != 0) return n;
    return vl::CompareWStringNoCase(a.first, b.first);
}

bool VLStringPairList::AddUniquePair(const VLStringPair& xPair) {
    for (const auto& x : *this) {
        if (EqualsNoCase(x.first, xPair.first) && EqualsNoCase(x.second, xPair.second)) return false;
    }
    push_back(xPair);
    return true;
}

void VLStringPairList::SortPairs() {
    std::stable_sort(begin(), end(),
                     [](const VLStringPair& a, const VLStringPair& b) { return ComparePairs(a, b) < 0; });
}

void VLStringPairList::Assign(const VLStringPairList& xOther) {
    if (this != &xOther) std::vector<VLStringPair>::operator=(xOther);
    SortPairs();
}

const VLStringPair& EmptyStringPair() {
    static const VLStringPair x;
    return x;
}

const VLStringPairList& EmptyStringPairList() {
    static const VLStringPairList x;
    return x;
}

// --- VLDistinguishedName -------------------------------------------------------

VLDistinguishedName::VLDistinguishedName(std::int32_t nKind) : m_bValid(IsValidKind(nKind)), m_nKind(nKind) {}

// The result of Parse is dropped, so bad text leaves an object that is valid but not parsed;
// callers have to ask IsParsed.
VLDistinguishedName::VLDistinguishedName(const vl::VLStringWCHAR& sText)
    : m_bValid(true), m_nKind(ds_type_active_directory) {
    Parse(sText);
}

VLDistinguishedName::VLDistinguishedName(const VLDistinguishedName& xOther) {
    Assign(xOther);
}

VLDistinguishedName& VLDistinguishedName::operator=(const VLDistinguishedName& xOther) {
    Assign(xOther);
    return *this;
}

VLDistinguishedName::~VLDistinguishedName() = default;

void VLDistinguishedName::Assign(const VLDistinguishedName& xOther) {
    // Without this test, a self-assignment would clear m_xComponents before copying from it.
    if (this == &xOther) return;
    m_bValid = xOther.m_bValid;
    m_nKind = xOther.m_nKind;
    m_bParsed = xOther.m_bParsed;
    m_bMultiValued = xOther.m_bMultiValued;
    m_bEscaped = xOther.m_bEscaped;
    m_bRoot = xOther.m_bRoot;
    m_bTyped = xOther.m_bTyped;
    m_sText = xOther.m_sText;
    m_xComponents.clear();
    m_xComponents.reserve(xOther.m_xComponents.size());
    for (const auto& xRDN : xOther.m_xComponents) {
        // Each RDN goes through VLStringPairList::Assign to get its pairs sorted; copying the
        // vector whole would keep the written order. The text is copied unchanged, so it can list
        // the pairs in another order than the components do.
        m_xComponents.emplace_back();
        m_xComponents.back().Assign(xRDN);
    }
}

void VLDistinguishedName::Clear() {
    m_bValid = IsValidKind(m_nKind);
    m_bParsed = m_bMultiValued = m_bEscaped = m_bRoot = m_bTyped = false;
    m_sText.clear();
    m_xComponents.clear();
}

bool VLDistinguishedName::Parse(const vl::VLStringWCHAR& sText) {
    // Clearing first means a failed parse leaves no trace of an earlier name, while the kind
    // survives.
    Clear();
    if (!m_bValid || sText.empty()) return false;
    if (IsRootText(sText)) {
        m_bParsed = m_bRoot = true;
        m_sText = DS_ROOT_PSEUDO_DN;
        return true;
    }

    // Results gather in locals and reach the members only once the whole text has passed, so an
    // early return leaves the cleared state.
    std::vector<VLStringPairList> xComponents;
    bool bMultiValued = false, bEscaped = false, bAnyTyped = false, bAnyUntyped = false;
    for (const auto& sRDN : SplitUnescaped(sText, RDNSeparator(m_nKind))) {
        if (sRDN.empty()) return false;
        VLStringPairList xPairs;
        for (const auto& sPart : SplitUnescaped(sRDN, DS_DN_MULTI_VALUE_SEPARATOR[0])) {
            vl::VLStringWCHAR sType, sValue;
            bool bHasType = false;
            SplitPart(sPart, sType, sValue, bHasType);
            if (!bHasType && m_nKind != ds_type_dotted) return false;
            (bHasType ? bAnyTyped : bAnyUntyped) = true;
            const std::size_t nLength = sValue.size();
            // Unescaping waits until the splitting is done; earlier, the comma of "a\,b" would be
            // taken for a separator.
            if (!UnescapeValue(sValue, m_nKind)) return false;
            // Each escape is longer than what it decodes to, so a changed length shows that one
            // was removed: "a\,b" shrinks from 4 to 3.
            if (sValue.size() != nLength) bEscaped = true;
            // Duplicates are judged on unescaped values, so "CN=J+CN=\4A" fails just as
            // "CN=a+cn=A" does.
            if (!xPairs.AddUniquePair(VLStringPair(std::move(sType), std::move(sValue)))) return false;
        }
        if (xPairs.size() > 1) bMultiValued = true;
        xComponents.push_back(std::move(xPairs));
    }
    if (bAnyTyped && bAnyUntyped) return false;  // dot form: all typed or none

    m_bTyped = m_nKind != ds_type_dotted || bAnyTyped;
    m_bMultiValued = bMultiValued;
    m_bEscaped = bEscaped;
    m_xComponents = std::move(xComponents);
    m_sText = sText;
    m_bParsed = true;
    return true;
}

bool VLDistinguishedName::IsDomainDN() const {
    if (!m_bValid || !m_bParsed || m_nKind != ds_type_active_directory || m_bRoot || m_xComponents.empty()) {
        return false;
    }
    // Takes the first two characters of the prefix as the type. The RDNs above the leaf are not
    // looked at, but all pairs of the leaf must match.
    static const vl::VLStringWCHAR sDC(DS_DN_DOMAIN_COMPONENT_PREFIX, 2);
    const auto& xLeaf = m_xComponents.front();
    return !xLeaf.empty() && std::all_of(xLeaf.begin(), xLeaf.end(),
                                         [](const VLStringPair& x) { return EqualsNoCase(x.first, sDC); });
}

std::ptrdiff_t VLDistinguishedName::FindUnescaped(std::size_t nStart, const vl::VLStringWCHAR& sText,
                                                  char16_t c) {
    const char16_t chEscape = DS_DN_ESCAPE[0];
    for (std::size_t p = nStart; p < sText.size(); ++p) {
        if (sText[p] != c) continue;
        // Counts the backslashes just before the match. Two in a row are an escaped backslash, so
        // an even run leaves c unescaped: the comma of "a\,b" is skipped, that of "a\\,b" is
        // found. The count stops at nStart, so a caller has to start at a character that is not
        // itself escaped.
        std::size_t nRun = 0;
        while (p - nRun > nStart && sText[p - nRun - 1] == chEscape) ++nRun;
        if (nRun % 2 == 0) return static_cast<std::ptrdiff_t>(p);
    }
    return -1;
}

bool VLDistinguishedName::UnescapeValue(vl::VLStringWCHAR& sValue, std::int32_t nKind) {
    if (!IsValidKind(nKind)) {
        // A bad kind is the one failure that empties the value; the others return before sValue is
        // written and leave its escapes in place.
        sValue.clear();
        return false;
    }
    if (sValue.find(DS_DN_ESCAPE[0]) == vl::VLStringWCHAR::npos) return true;

    const vl::VLStringWCHAR sEscapable = EscapableSet(nKind);
    vl::VLStringWCHAR sOut;
    std::string sBytes;  // a run of consecutive hex-escaped bytes
    // Bytes are held back until their run ends, because one UTF-8 character can span several
    // escapes: "\C3\A9" decodes as a whole to U+00E9. A literal character flushes first, which
    // keeps the output in order.
    auto Flush = [&]() {
        if (!sBytes.empty()) {
            sOut += DecodeUTF8OrLatin1(sBytes);
            sBytes.clear();
        }
    };
    const std::size_t n = sValue.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t c = sValue[i];
        if (c != DS_DN_ESCAPE[0]) {
            Flush();
            sOut += c;
            continue;
        }
        if (i + 1 >= n) return false;
        const char16_t chNext = sValue[i + 1];
        if (sEscapable.find(chNext) != vl::VLStringWCHAR::npos) {
            Flush();
            sOut += chNext;
            ++i;
            continue;
        }
        if (nKind != ds_type_active_directory || i + 2 >= n) return false;
        const int nHigh = HexDigit(chNext), nLow = HexDigit(sValue[i + 2]);
        if (nHigh < 0 || nLow < 0) return false;
        // For "\4A" this is 4 * 16 + 10 = 74, the letter "J".
        sBytes.push_back(static_cast<char>(nHigh * 16 + nLow));
        i += 2;
    }
    Flush();
    sValue = std::move(sOut);
    return true;
}

// The result has its escapes removed and is no longer DN text to parse: "CN=Doe\, Jane,OU=Staff"
// gives "CN=Doe, Jane". Errors in the RDNs above the leaf go unnoticed.
vl::VLStringWCHAR VLDistinguishedName::GetLeafRDN(const vl::VLStringWCHAR& sText, std::int32_t nKind,
                                                  bool bValuesOnly) {
    if (sText.empty() || !IsValidKind(nKind)) return {};
    if (IsRootText(sText)) return DS_ROOT_PSEUDO_DN;
    const std::ptrdiff_t p = FindUnescaped(0, sText, RDNSeparator(nKind));
    const vl::VLStringWCHAR sLeaf = p < 0 ? sText : sText.substr(0, static_cast<std::size_t>(p));

    vl::VLStringWCHAR sOut;
    bool bFirst = true;
    for (const auto& sPart : SplitUnescaped(sLeaf, DS_DN_MULTI_VALUE_SEPARATOR[0])) {
        if (!bFirst) sOut += DS_DN_MULTI_VALUE_SEPARATOR;
        bFirst = false;
        vl::VLStringWCHAR sType, sValue;
        bool bHasType = false;
        SplitPart(sPart, sType, sValue, bHasType);
        // A missing type matters only when types are wanted: for kind 1, "abc" gives an empty
        // result, but "abc" with bValuesOnly.
        if (!bHasType && nKind != ds_type_dotted && !bValuesOnly) return {};
        if (!UnescapeValue(sValue, nKind)) return {};
        if (bValuesOnly) {
            sOut += sValue;
        } else {
            sOut += sType;
            if (bHasType) sOut += DS_DN_TYPE_VALUE_SEPARATOR;
            sOut += sValue;
        }
    }
    return sOut;
}

// Cuts the raw text after its first unescaped separator and checks no RDN, so escapes and a
// leading space survive and the result can be passed in again. A loop that walks upwards has to
// stop at the root, which is its own parent.
vl::VLStringWCHAR VLDistinguishedName::GetParentDN(const vl::VLStringWCHAR& sText, std::int32_t nKind) {
    if (sText.empty() || !IsValidKind(nKind)) return {};
    if (IsRootText(sText)) return DS_ROOT_PSEUDO_DN;
    const std::ptrdiff_t p = FindUnescaped(0, sText, RDNSeparator(nKind));
    if (p < 0) return DS_ROOT_PSEUDO_DN;
    return sText.substr(static_cast<std::size_t>(p) + 1);
}

int VLDistinguishedName::CompareRDN(const VLStringPairList& l, const VLStringPairList& r) {
    // Multi-valued RDNs compare as whole sets: both sides in their sorted order,
    // then pair by pair, then the shorter first. Equal exactly when both hold the
    // same pairs, so the order stays a strict weak ordering.
    if (l.size() == 1 && r.size() == 1) {
        const int c = VLStringPairList::ComparePairs(l.front(), r.front());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // Sorts copies, since a freshly parsed name holds its pairs as written and the arguments are
    // const.
    VLStringPairList xL = l, xR = r;
    xL.SortPairs();
    xR.SortPairs();
    const std::size_t n = std::min(xL.size(), xR.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int c = VLStringPairList::ComparePairs(xL[i], xR[i]);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    if (xL.size() != xR.size()) return xL.size() < xR.size() ? -1 : 1;
    return 0;
}

// States rank before contents: invalid, valid but not parsed, parsed, then by kind, then untyped
// before typed. Two names that are both invalid, or both unparsed, are equal whatever their kinds.
std::int32_t VLDistinguishedName::Compare(const VLDistinguishedName& x) const {
    if (m_bValid != x.m_bValid) return m_bValid ? 1 : -1;
    if (!m_bValid) return 0;
    if (m_bParsed != x.m_bParsed) return m_bParsed ? 1 : -1;
    if (!m_bParsed) return 0;
    if (m_nKind != x.m_nKind) return m_nKind < x.m_nKind ? -1 : 1;
    if (m_bTyped != x.m_bTyped) return m_bTyped ? 1 : -1;
    // A root has m_bTyped false, so a typed name was already placed after it above; this step also
    // puts it before untyped dot names.
    if (m_bRoot || x.m_bRoot) {
        if (m_bRoot && x.m_bRoot) return 0;
        return m_bRoot ? -1 : 1;
    }
    // Leaves are compared first, so sorting does not group names by parent: "CN=a,DC=y" comes
    // before "CN=b,DC=x".
    const std::size_t n = std::min(m_xComponents.size(), x.m_xComponents.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int c = CompareRDN(m_xComponents[i], x.m_xComponents[i]);
        if (c != 0) return c;
    }
    if (m_xComponents.size() != x.m_xComponents.size())
        return m_xComponents.size() < x.m_xComponents.size() ? -1 : 1;
    return 0;
}

}  // namespace vl::ds
