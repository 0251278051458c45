// Distinguished names: the text of a DN together with its parsed RDNs, in the
// three grammars the directory layer knows, and the text helpers that
// understand their escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/core/vl_comparable.h"
#include "common/core/vl_string.h"

namespace vl::ds {

// Directory type of a context; also the grammar (kind) of a DN.
enum ds_type : std::int32_t {
    ds_type_generic = 0,
    ds_type_active_directory = 1,  // CN=a,OU=b,DC=x with \XX hex escapes
    ds_type_dotted = 2,            // a.b.c or CN=a.OU=b (typed or untyped)
    ds_type_comma_no_hex = 3,      // the comma form without hex escapes
};

// One attribute-type / value pair of an RDN (first: type as written,
// second: value with the escapes removed).
struct VLStringPair {
    vl::VLStringWCHAR first;
    vl::VLStringWCHAR second;

    VLStringPair() = default;
    VLStringPair(vl::VLStringWCHAR sFirst, vl::VLStringWCHAR sSecond)
        : first(std::move(sFirst)), second(std::move(sSecond)) {}
    bool operator==(const VLStringPair&) const = default;
};

// The pairs of one RDN; pairs are unique without regard to case.
class VLStringPairList : public std::vector<VLStringPair> {
public:
    using std::vector<VLStringPair>::vector;

    // Appends the pair unless an equal pair (type and value equal without regard
    // to case) is present; false in that case.
    bool AddUniquePair(const VLStringPair& xPair);
    // Replaces the list by a copy of the other, sorted by value, then type.
    void Assign(const VLStringPairList& xOther);
    // Sorts in place by value, then type, both without regard to case.
    void SortPairs();

    // Order of pairs within an RDN: value first, then type, both without case.
    static int ComparePairs(const VLStringPair& a, const VLStringPair& b);
};

// Process-wide empty instances; never changed.
const VLStringPair& EmptyStringPair();
const VLStringPairList& EmptyStringPairList();

class VLDistinguishedName : public vl::CComparable<VLDistinguishedName> {
public:
    // Empty, not parsed, of kind 0 (not valid).
    VLDistinguishedName() = default;
    // Empty, not parsed; valid when the kind is 1 to 3.
    explicit VLDistinguishedName(std::int32_t nKind);
    // Kind 1, then Parse(sText).
    explicit VLDistinguishedName(const vl::VLStringWCHAR& sText);
    explicit VLDistinguishedName(const char16_t* pszText)
        : VLDistinguishedName(vl::VLStringWCHAR(pszText ? pszText : u"")) {}
    // Copies hold each RDN's pairs sorted by value, then type.
    VLDistinguishedName(const VLDistinguishedName& xOther);
    VLDistinguishedName& operator=(const VLDistinguishedName& xOther);
    // A move keeps the pairs as they are (the order is the same for Compare).
    VLDistinguishedName(VLDistinguishedName&&) noexcept = default;
    VLDistinguishedName& operator=(VLDistinguishedName&&) noexcept = default;
    ~VLDistinguishedName() override;

    // -1, 0, 1: a strict weak ordering usable for sets and maps of DNs.
    std::int32_t Compare(const VLDistinguishedName& xOther) const override;

    void Assign(const VLDistinguishedName& xOther);
    bool Parse(const vl::VLStringWCHAR& sText);
    void Clear();

    const vl::VLStringWCHAR& GetDNString() const { return m_sText; }
    std::int32_t GetKind() const { return m_nKind; }
    bool IsValid() const { return m_bValid; }
    bool IsParsed() const { return m_bParsed; }
    bool IsMultiValued() const { return m_bMultiValued; }
    bool IsEscaped() const { return m_bEscaped; }
    bool IsTyped() const { return m_bTyped; }
    bool IsRoot() const { return m_bValid && m_bParsed && m_bRoot; }
    // Kind 1 and the leaf RDN is a domain component (type "DC" without case).
    bool IsDomainDN() const;
    // RDNs from leaf to root.
    const std::vector<VLStringPairList>& GetComponents() const { return m_xComponents; }

    bool operator<(const VLDistinguishedName& x) const { return Compare(x) < 0; }
    bool operator==(const VLDistinguishedName& x) const { return Compare(x) == 0; }

    static vl::VLStringWCHAR GetLeafRDN(const vl::VLStringWCHAR& sText, std::int32_t nKind, bool bValuesOnly);
    static vl::VLStringWCHAR GetParentDN(const vl::VLStringWCHAR& sText, std::int32_t nKind);
    // Removes the escapes of one value in place; on failure the value is not
    // usable (the caller discards it). Runs of hex-escaped bytes are decoded as
    // UTF-8 (a run that is not valid UTF-8 keeps one character per byte).
    static bool UnescapeValue(vl::VLStringWCHAR& sValue, std::int32_t nKind);
    // First position >= nStart holding c that is not escaped, or -1.
    static std::ptrdiff_t FindUnescaped(std::size_t nStart, const vl::VLStringWCHAR& sText, char16_t c);

private:
    static bool IsValidKind(std::int32_t nKind) { return nKind >= 1 && nKind <= 3; }
    static int CompareRDN(const VLStringPairList& l, const VLStringPairList& r);

    bool m_bValid = false;
    std::int32_t m_nKind = 0;
    bool m_bParsed = false;
    bool m_bMultiValued = false;
    bool m_bEscaped = false;
    bool m_bRoot = false;
    bool m_bTyped = false;
    vl::VLStringWCHAR m_sText;
    std::vector<VLStringPairList> m_xComponents;
};

}  // namespace vl::ds
