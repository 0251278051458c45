// Fuzz target for the LDAP wire forms of attribute values. The first byte
// picks the kind (0 to 16: every syntax and one unknown), the second the time
// syntax; the rest is the wire text. No crash, no leak, no undefined
// behaviour; a value read from the wire writes a form that reads back to an
// equal value and writes the same form again; and a time that parses formats
// to a text that parses to the same second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ds/vl_ds_value.h"

namespace {

using namespace vl::ds;

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 4096) return 0;
    const std::int32_t kind = data[0] % 17;
    const auto syntax = static_cast<ds_ldap_time_syntax>(data[1] % 3);
    const std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);

    VLDSAttributeValue value;
    if (value.SetFromLDAPValue(kind, wire, syntax)) {
        value.GetAsString();
        std::string once;
        if (value.GetAsLDAPValue(once, syntax) == 0) {
            VLDSAttributeValue back;
            Check(back.SetFromLDAPValue(kind, once, syntax));
            Check(back.Compare(value) == 0);
            std::string twice;
            Check(back.GetAsLDAPValue(twice, syntax) == 0);
            Check(twice == once);
        }
    }

    std::int64_t seconds = 0;
    if (ParseLDAPTime(wire, syntax, seconds)) {
        std::string text;
        const auto out = syntax == ds_ldap_time_utc ? ds_ldap_time_utc : ds_ldap_time_generalized;
        if (FormatLDAPTime(seconds, out, text)) {
            std::int64_t again = 0;
            Check(ParseLDAPTime(text, out, again));
            Check(again == seconds);
        }
    }
    return 0;
}
