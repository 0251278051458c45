/* Writes common/core/vl_casetables.inc: the one-unit-to-one-unit lower- and
 * upper-case tables of the Basic Multilingual Plane that vl::ToLowerW and
 * vl::ToUpperW use, so that case mapping never depends on the process locale.
 * The mappings are taken once, here, from the C library's C.UTF-8 locale
 * (Unicode simple case mappings); a mapping that would leave the BMP, and the
 * surrogate range, map to themselves.
 *
 *   cc -o /tmp/gen_casetables tools/gen_casetables.c &&
 *     /tmp/gen_casetables > common/core/vl_casetables.inc
 */
#define _GNU_SOURCE
#include <locale.h>
#include <stdio.h>
#include <wctype.h>

static unsigned Map(locale_t l, int upper, unsigned c) {
    if (c >= 0xD800 && c < 0xE000) return c;
    unsigned r = upper ? (unsigned)towupper_l(c, l) : (unsigned)towlower_l(c, l);
    return r > 0xFFFF ? c : r;
}

static void Emit(locale_t l, int upper, const char* name) {
    int idx[256];
    int np = 0;
    for (int p = 0; p < 256; p++) {
        int any = 0;
        for (int i = 0; i < 256; i++) {
            unsigned c = (unsigned)(p * 256 + i);
            if (Map(l, upper, c) != c) any = 1;
        }
        idx[p] = any ? ++np : 0;
    }
    printf("// %d pages\nconstexpr std::uint8_t k%sPageIndex[256] = {", np, name);
    for (int p = 0; p < 256; p++) printf("%s%d", p == 0 ? "\n    " : (p % 32 ? "," : ",\n    "), idx[p]);
    printf("};\n");
    printf("constexpr std::uint16_t k%sPages[%d][256] = {\n", name, np);
    for (int p = 0; p < 256; p++) {
        if (!idx[p]) continue;
        printf("    {  // page 0x%02X", p);
        for (int i = 0; i < 256; i++) {
            unsigned c = (unsigned)(p * 256 + i);
            printf("%s0x%04X", i == 0 ? "\n     " : (i % 12 ? "," : ",\n     "), Map(l, upper, c));
        }
        printf("},\n");
    }
    printf("};\n\n");
}

int main(void) {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", 0);
    if (!l) {
        fprintf(stderr, "the C.UTF-8 locale is missing\n");
        return 1;
    }
    printf(
        "// Written by tools/gen_casetables.c; do not edit by hand.\n"
        "// Generated from the Unicode simple case mappings of the Basic Multilingual Plane\n"
        "// (one code unit to one code unit; surrogates and unmapped units map to themselves).\n"
        "// Two-level table: page index by high byte (0 = identity), then the mapped unit.\n"
        "#pragma once\n\n#include <cstdint>\n\nnamespace vl::casetables {\n\n");
    Emit(l, 0, "Lower");
    Emit(l, 1, "Upper");
    printf("}  // namespace vl::casetables\n");
    return 0;
}
