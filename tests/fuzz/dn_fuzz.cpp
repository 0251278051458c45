// Fuzz target for distinguished names. The first byte picks the grammar
// (kind 1 to 3); the rest is UTF-8 text, up to a line break the first DN and
// after it a second. No crash, no leak, no undefined behaviour; a copy compares
// equal to its source; comparison is antisymmetric; and a value escaped for a
// kind unescapes back to itself (and, in the comma form, parses back out of a
// whole DN).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/core/vl_string.h"
#include "common/ds/vl_ds_dn.h"
#include "common/ds/vl_ds_escape.h"

namespace {

using vl::VLStringWCHAR;
using vl::ds::VLDistinguishedName;

void Check(bool condition) {
    if (!condition) std::abort();
}

int Sign(std::int32_t n) {
    return (n > 0) - (n < 0);
}

void Exercise(const VLDistinguishedName& dn, std::int32_t kind) {
    const VLDistinguishedName copy(dn);
    Check(copy.Compare(dn) == 0 && dn.Compare(copy) == 0);
    const VLStringWCHAR& text = dn.GetDNString();
    VLDistinguishedName::GetLeafRDN(text, kind, true);
    VLDistinguishedName::GetLeafRDN(text, kind, false);
    VLDistinguishedName::GetParentDN(text, kind);
    VLDistinguishedName::FindUnescaped(0, text, u',');
    dn.IsDomainDN();
}

void EscapeRoundTrip(const VLStringWCHAR& value, std::int32_t kind) {
    VLStringWCHAR escaped;
    if (!vl::ds::EscapeDNValue(value, escaped, kind)) return;
    VLStringWCHAR back = escaped;
    Check(VLDistinguishedName::UnescapeValue(back, kind));
    Check(back == value);
    if (kind != 1 || value.empty()) return;
    VLDistinguishedName dn(1);
    Check(dn.Parse(u"CN=" + escaped + u",DC=x"));
    Check(dn.GetComponents().size() == 2 && dn.GetComponents()[0].size() == 1);
    Check(dn.GetComponents()[0][0].second == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::int32_t kind = 1 + data[0] % 3;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = rest.find('\n');
    const VLStringWCHAR first = vl::UTF8ToWString(rest.substr(0, split));
    const VLStringWCHAR second =
        split == std::string::npos ? VLStringWCHAR() : vl::UTF8ToWString(rest.substr(split + 1));

    VLDistinguishedName a(kind);
    VLDistinguishedName b(kind);
    a.Parse(first);
    b.Parse(second);
    Exercise(a, kind);
    Exercise(b, kind);
    Check(Sign(a.Compare(b)) == -Sign(b.Compare(a)));

    VLStringWCHAR value = first;
    VLDistinguishedName::UnescapeValue(value, kind);
    EscapeRoundTrip(first, kind);
    return 0;
}
