#include "common/core/vl_format.h"

#include <cstdio>
#include <new>
#include <stdexcept>

#include "common/core/vl_string.h"

namespace vl {

namespace {

using fmtdetail::ArgKind;
using fmtdetail::FormatArg;

// The parsed parts of one conversion. A width of 0 means no minimum, whereas precision needs -1
// for "none" because 0 has its own meaning, such as an empty string for "%.0s".
struct Directive {
    bool minus = false, plus = false, space = false, hash = false, zero = false;
    int width = 0;
    int precision = -1;  // -1: none
    int narrowBits = 0;  // 16 for "h", 8 for "hh", else 0
};

// These names end up in formatted output, as in "%!d(string)", so changing one changes visible
// text.
const char* KindName(ArgKind k) {
    switch (k) {
        case ArgKind::Signed:
            return "int";
        case ArgKind::Unsigned:
            return "uint";
        case ArgKind::Bool:
            return "bool";
        case ArgKind::Char:
            return "char";
        case ArgKind::Double:
            return "double";
        case ArgKind::Pointer:
            return "pointer";
        case ArgKind::NarrowStr:
            return "string";
        case ArgKind::WideStr:
            return "wstring";
    }
    return "?";
}

inline bool IsIntegral(ArgKind k) {
    return k == ArgKind::Signed || k == ArgKind::Unsigned || k == ArgKind::Bool || k == ArgKind::Char ||
           k == ArgKind::Pointer;
}

// Raw integer bits of an argument and the width in bits of its type.
void IntegerBits(const FormatArg& a, std::uint64_t& bits, unsigned& width) {
    switch (a.kind) {
        case ArgKind::Signed:
            // The value is sign-extended to 64 bits, so the caller must mask it to the width: an
            // int of -1 arrives as 64 one bits with width 32.
            bits = static_cast<std::uint64_t>(a.i);
            width = a.size * 8u;
            break;
        case ArgKind::Pointer:
            bits = reinterpret_cast<std::uintptr_t>(a.p);
            width = 64;
            break;
        default:
            bits = a.u;
            width = a.size ? a.size * 8u : 64u;
            break;
    }
    // Callers shift by the width, so it has to stay within 1 to 64.
    if (width == 0 || width > 64) width = 64;
}

// Works through one format string once, since m_next is not reset. It holds a reference to the
// output and a view of the arguments, so both must outlive it.
template <class C>
class Formatter {
public:
    Formatter(std::basic_string<C>& out, FormatArgList args) : m_out(out), m_args(args) {}

    // Returns false for a width or precision out of range or a failed number rendering. Text
    // already appended stays in m_out then; FormatAppendT removes it.
    bool Run(const C* f, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            // Copy the literal run up to the next '%'.
            std::size_t j = i;
            while (j < n && f[j] != C('%')) ++j;
            m_out.append(f + i, j - i);
            if (j >= n) break;
            i = j + 1;
            if (i >= n) {  // a lone trailing '%'
                m_out.push_back(C('%'));
                break;
            }
            if (f[i] == C('%')) {
                m_out.push_back(C('%'));
                ++i;
                continue;
            }
            // Remembers the position of the '%', so that an unknown or incomplete conversion can
            // be copied with its flags and width.
            const std::size_t directiveStart = j;
            Directive sp;
            // Flags.
            for (; i < n; ++i) {
                const C c = f[i];
                if (c == C('-'))
                    sp.minus = true;
                else if (c == C('+'))
                    sp.plus = true;
                else if (c == C(' '))
                    sp.space = true;
                else if (c == C('#'))
                    sp.hash = true;
                else if (c == C('0'))
                    sp.zero = true;
                else
                    break;
            }
            // Width.
            if (i < n && f[i] == C('*')) {
                ++i;
                long long w = 0;
                // The star takes its argument before the conversion does: "%*d" reads the width
                // first and the number second.
                if (!TakeStarValue(w)) return false;
                // As in C, a negative star width means left alignment: -5 acts like "%-5d".
                if (w < 0) {
                    sp.minus = true;
                    w = -w;
                }
                if (w > kMaxFormatField) return false;
                sp.width = static_cast<int>(w);
            } else if (!ParseNumber(f, n, i, sp.width)) {
                return false;
            }
            // Precision.
            if (i < n && f[i] == C('.')) {
                ++i;
                if (i < n && f[i] == C('*')) {
                    ++i;
                    long long p = 0;
                    if (!TakeStarValue(p)) return false;
                    if (p > kMaxFormatField) return false;
                    // A negative star precision counts as no precision at all, as in C.
                    sp.precision = p < 0 ? -1 : static_cast<int>(p);
                } else {
                    // A '.' without digits means precision 0, which differs from the default of
                    // -1.
                    sp.precision = 0;
                    if (!ParseNumber(f, n, i, sp.precision)) return false;
                }
            }
            // Length modifiers: only h and hh change anything.
            while (i < n) {
                const C c = f[i];
                if (c == C('h')) {
                    // The first h gives 16 bits and the second turns that into 8, so "hh" needs no
                    // lookahead.
                    sp.narrowBits = sp.narrowBits == 16 ? 8 : 16;
                    ++i;
                } else if (c == C('l') || c == C('L') || c == C('q') || c == C('j') || c == C('z') ||
                           c == C('t') || c == C('w')) {
                    ++i;
                } else if (c == C('I')) {
                    ++i;
                    // Skips the digits of "I64" or "I32"; otherwise the '6' or '3' would be taken
                    // for the conversion character.
                    if (i + 1 < n &&
                        ((f[i] == C('6') && f[i + 1] == C('4')) || (f[i] == C('3') && f[i + 1] == C('2'))))
                        i += 2;
                } else {
                    break;
                }
            }
            if (i >= n) {  // incomplete conversion: copy it as it stands
                m_out.append(f + directiveStart, n - directiveStart);
                break;
            }
            // Steps past the conversion character, so the literal scan resumes right behind the
            // directive.
            const C conv = f[i++];
            if (!Convert(conv, sp, f + directiveStart, i - directiveStart)) return false;
        }
        return true;
    }

private:
    // Without digits the value becomes 0 and the parse succeeds. Checking the limit after each
    // digit keeps v small however long the digit run is: 1048576 passes, 1048577 fails.
    static bool ParseNumber(const C* f, std::size_t n, std::size_t& i, int& value) {
        long long v = 0;
        while (i < n && f[i] >= C('0') && f[i] <= C('9')) {
            v = v * 10 + (f[i] - C('0'));
            if (v > kMaxFormatField) return false;
            ++i;
        }
        value = static_cast<int>(v);
        return true;
    }

    // Hands out arguments from left to right. Once they run out it returns null and leaves the
    // index alone, so every later request gets null too.
    const FormatArg* NextArg() { return m_next < m_args.size() ? &m_args.data()[m_next++] : nullptr; }

    // A '*' takes an integer argument; anything else is shown as a mismatch.
    bool TakeStarValue(long long& v) {
        const FormatArg* a = NextArg();
        // After a missing or mismatched star argument the value stays 0 and formatting goes on:
        // the marker is printed and the field acts as width 0 or precision 0.
        v = 0;
        if (!a) {
            Ascii("%!*(MISSING)");
        } else if (a->kind == ArgKind::Signed) {
            v = a->i;
        } else if (a->kind == ArgKind::Unsigned || a->kind == ArgKind::Bool || a->kind == ArgKind::Char) {
            // Huge unsigned values are clamped to one above the limit, so they cannot turn
            // negative in the signed type and the caller's range check still rejects them.
            v = a->u > static_cast<std::uint64_t>(kMaxFormatField) + 1 ? kMaxFormatField + 1LL
                                                                       : static_cast<long long>(a->u);
        } else {
            Mismatch('*', a);
        }
        return true;
    }

    void Ascii(std::string_view s) {
        // Going through unsigned char stops bytes above 127 from being sign-extended in wide
        // output: 0xE9 becomes U+00E9, not U+FFE9.
        for (char c : s) m_out.push_back(static_cast<C>(static_cast<unsigned char>(c)));
    }

    void Mismatch(char conv, const FormatArg* a) {
        Ascii("%!");
        m_out.push_back(static_cast<C>(conv));
        Ascii("(");
        Ascii(a ? KindName(a->kind) : "MISSING");
        Ascii(")");
    }

    void Pad(std::size_t count, C ch) { m_out.append(count, ch); }

    // Appends body with the width's padding on the chosen side.
    template <class Body>
    void Field(const Directive& sp, std::size_t bodyLen, Body body) {
        const std::size_t w = static_cast<std::size_t>(sp.width);
        // bodyLen must equal the number of units body appends, since nothing measures it
        // afterwards. The comparison keeps the unsigned subtraction from wrapping when the body is
        // wider than the field.
        const std::size_t pad = w > bodyLen ? w - bodyLen : 0;
        if (!sp.minus) Pad(pad, C(' '));
        body();
        if (sp.minus) Pad(pad, C(' '));
    }

    bool Convert(C conv, const Directive& sp, const C* directiveText, std::size_t directiveLen) {
        // Units outside ASCII map to NUL and reach the default case. A bare cast could cut U+0164
        // down to 0x64 and treat it as 'd'.
        const char c = static_cast<std::uint32_t>(conv) < 128 ? static_cast<char>(conv) : '\0';
        switch (c) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                // The argument is used up even when its kind does not fit, so the conversions
                // after a mismatch keep their own arguments.
                const FormatArg* a = NextArg();
                if (!a || !IsIntegral(a->kind)) {
                    Mismatch(c, a);
                } else {
                    Integer(c, sp, *a);
                }
                return true;
            }
            case 'c':
            case 'C': {
                const FormatArg* a = NextArg();
                if (!a || !(a->kind == ArgKind::Char || a->kind == ArgKind::Signed ||
                            a->kind == ArgKind::Unsigned)) {
                    Mismatch(c, a);
                    return true;
                }
                // A negative integer becomes a very large unsigned value here, which Character
                // then replaces with its substitute character.
                Character(sp, a->kind == ArgKind::Signed ? static_cast<std::uint64_t>(a->i) : a->u);
                return true;
            }
            case 's':
            case 'S':
            case 'Z': {
                const FormatArg* a = NextArg();
                if (!a || (a->kind != ArgKind::NarrowStr && a->kind != ArgKind::WideStr)) {
                    Mismatch(c, a);
                    return true;
                }
                String(sp, *a);
                return true;
            }
            case 'p': {
                const FormatArg* a = NextArg();
                std::uint64_t v = 0;
                // A string argument prints the address of its text, not the text.
                if (a && (a->kind == ArgKind::NarrowStr || a->kind == ArgKind::WideStr)) {
                    v = a->kind == ArgKind::NarrowStr ? reinterpret_cast<std::uintptr_t>(a->s.a)
                                                      : reinterpret_cast<std::uintptr_t>(a->s.w);
                } else if (a && IsIntegral(a->kind)) {
                    unsigned width = 0;
                    IntegerBits(*a, v, width);
                    // Drops the sign extension of narrower types, so an int of -1 prints
                    // 00000000FFFFFFFF. Width 64 is left out because shifting a 64-bit value by 64
                    // is undefined.
                    if (width < 64) v &= (1ULL << width) - 1;
                } else {
                    Mismatch(c, a);
                    return true;
                }
                char buf[17];
                // Filled from the right, one hexadecimal digit per four bits; 16 digits cover all
                // 64 bits, leading zeros included.
                for (int k = 15; k >= 0; --k) {
                    buf[k] = "0123456789ABCDEF"[v & 0xF];
                    v >>= 4;
                }
                Field(sp, 16, [&] { Ascii(std::string_view(buf, 16)); });
                return true;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A': {
                const FormatArg* a = NextArg();
                double d = 0;
                if (a && a->kind == ArgKind::Double) {
                    d = a->d;
                } else if (a && a->kind == ArgKind::Signed) {
                    d = static_cast<double>(a->i);
                } else if (a && (a->kind == ArgKind::Unsigned || a->kind == ArgKind::Bool)) {
                    d = static_cast<double>(a->u);
                } else {
                    // Characters and pointers are not converted to a number: "%f" with 'a' prints
                    // "%!f(char)".
                    Mismatch(c, a);
                    return true;
                }
                return Floating(c, sp, d);
            }
            case 'n': {
                // Takes the argument to keep later conversions aligned, but stores nothing through
                // it.
                NextArg();
                Ascii("%!n(unsupported)");
                return true;
            }
            default:
                // Unknown conversion: copied as it stands, no argument taken.
                m_out.append(directiveText, directiveLen);
                return true;
        }
    }

    // Cuts the value to its width, splits it into sign and magnitude, then works out digits,
    // precision zeros, prefix and zero padding in that order, since each step depends on the
    // lengths before it.
    void Integer(char conv, const Directive& sp, const FormatArg& a) {
        std::uint64_t bits = 0;
        unsigned width = 0;
        IntegerBits(a, bits, width);
        // The modifier can only narrow. "%hhd" with the int 300 keeps the low 8 bits and prints
        // 44.
        if (sp.narrowBits && static_cast<unsigned>(sp.narrowBits) < width)
            width = static_cast<unsigned>(sp.narrowBits);
        const std::uint64_t mask = width >= 64 ? ~0ULL : ((1ULL << width) - 1);
        bits &= mask;
        const bool isSigned = conv == 'd' || conv == 'i';
        bool neg = false;
        std::uint64_t mag = bits;
        if (isSigned && width < 64 && (bits >> (width - 1)) & 1) {
            neg = true;
            // Two's complement negation within the width: for 8 bits, 0x80 inverts to 0x7F, and
            // adding 1 gives 128, printed as "-128".
            mag = ((~bits) & mask) + 1;
        } else if (isSigned && width == 64 && (bits >> 63)) {
            neg = true;
            // Unsigned subtraction wraps, so the smallest 64-bit value gets its magnitude of 2^63
            // without signed overflow.
            mag = 0 - bits;
        }
        const unsigned base = (conv == 'o') ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
        const char* digitSet = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        // The longest case is a 64-bit value in octal, which has 22 digits.
        char digits[32];
        int nd = 0;
        // A value of 0 leaves no digits at all; the precision handling below decides whether a
        // zero is printed.
        for (std::uint64_t m = mag; m; m /= base) digits[nd++] = digitSet[m % base];
        // digits[] holds them reversed.
        std::size_t zeros = 0;
        // Precision is a minimum digit count: "%.5d" with 42 adds three zeros and gives 00042,
        // while "%.0d" with 0 prints no digit, as in C.
        if (sp.precision >= 0) {
            if (static_cast<std::size_t>(sp.precision) > static_cast<std::size_t>(nd))
                zeros = static_cast<std::size_t>(sp.precision) - static_cast<std::size_t>(nd);
        } else if (nd == 0) {
            zeros = 1;  // the value 0
        }
        // Adds the leading 0 of "%#o" only if precision has not already supplied one: 8 prints as
        // 010.
        if (conv == 'o' && sp.hash && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;
        std::string_view prefix;
        if (isSigned) {
            if (neg)
                prefix = "-";
            else if (sp.plus)
                prefix = "+";
            else if (sp.space)
                prefix = " ";
        } else if (sp.hash && mag != 0 && base == 16) {
            // Zero gets no prefix, as in C, so "%#x" with 0 prints just 0.
            prefix = conv == 'X' ? "0X" : "0x";
        }
        std::size_t len = prefix.size() + zeros + static_cast<std::size_t>(nd);
        const std::size_t w = static_cast<std::size_t>(sp.width);
        // The zeros go between prefix and digits: "%08d" with -42 has length 3, gets five zeros
        // and prints -0000042. Setting len to the width keeps Field from adding spaces too. A '-'
        // flag or a precision turns this off, as in C.
        if (sp.zero && !sp.minus && sp.precision < 0 && w > len) {
            zeros += w - len;
            len = w;
        }
        Field(sp, len, [&] {
            Ascii(prefix);
            Pad(zeros, C('0'));
            for (int k = nd - 1; k >= 0; --k) m_out.push_back(static_cast<C>(digits[k]));
        });
    }

    void Character(const Directive& sp, std::uint64_t v) {
        if constexpr (sizeof(C) == 1) {
            // Narrow output holds one byte per character, so larger values become '?'.
            const C ch = v <= 0xFF ? static_cast<C>(static_cast<unsigned char>(v)) : C('?');
            Field(sp, 1, [&] { m_out.push_back(ch); });
        } else {
            // Code points above U+FFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
            // which splits into D83D and DE00. The pair counts as two units towards the width.
            if (v >= 0x10000 && v <= 0x10FFFF) {
                const std::uint64_t cp = v - 0x10000;
                Field(sp, 2, [&] {
                    m_out.push_back(static_cast<C>(0xD800 + (cp >> 10)));
                    m_out.push_back(static_cast<C>(0xDC00 + (cp & 0x3FF)));
                });
            } else {
                // Values beyond U+10FFFF become U+FFFD; a surrogate value passed on its own is
                // written unchanged.
                const C ch = v <= 0xFFFF ? static_cast<C>(v) : static_cast<C>(0xFFFD);
                Field(sp, 1, [&] { m_out.push_back(ch); });
            }
        }
    }

    void String(const Directive& sp, const FormatArg& a) {
        // The kind says which pointer of the union is in use, so it has to be checked before
        // either is read.
        const bool isNull = a.kind == ArgKind::NarrowStr ? a.s.a == nullptr : a.s.w == nullptr;
        if (isNull) {
            // The width applies to "(null)" but the precision does not, so it is never cut short.
            Field(sp, 6, [&] { Ascii("(null)"); });
            return;
        }
        // The stored length is used rather than a search for NUL, so counted strings keep embedded
        // NULs. Precision can only shorten it.
        std::size_t len = a.s.n;
        if (sp.precision >= 0 && static_cast<std::size_t>(sp.precision) < len)
            len = static_cast<std::size_t>(sp.precision);
        // Both ISO-8859-1 conversions keep one unit per unit, so the
        // precision counts the same before and after conversion.
        Field(sp, len, [&] {
            if constexpr (sizeof(C) == 1) {
                if (a.kind == ArgKind::NarrowStr)
                    m_out.append(a.s.a, len);
                else
                    AppendLatin1FromWide(m_out, std::u16string_view(a.s.w, len));
            } else {
                if (a.kind == ArgKind::WideStr)
                    m_out.append(a.s.w, len);
                else
                    AppendWideFromLatin1(m_out, std::string_view(a.s.a, len));
            }
        });
    }

    bool Floating(char conv, const Directive& sp, double d) {
        // The C library renders the number; the format given to it is built
        // here from parsed flags and numbers only, never from caller text.
        char cfmt[64];
        // The longest format is '%', five flags, a 7-digit width, '.', a 7-digit precision, the
        // conversion and NUL: 23 bytes. Raising kMaxFormatField affects this sum.
        int k = 0;
        cfmt[k++] = '%';
        if (sp.minus) cfmt[k++] = '-';
        if (sp.plus) cfmt[k++] = '+';
        if (sp.space) cfmt[k++] = ' ';
        if (sp.hash) cfmt[k++] = '#';
        if (sp.zero) cfmt[k++] = '0';
        // The width is written even when it is 0; the C library then reads that digit as a zero
        // flag without a width, which pads nothing.
        k += std::snprintf(cfmt + k, sizeof cfmt - static_cast<std::size_t>(k), "%d", sp.width);
        if (sp.precision >= 0)
            k += std::snprintf(cfmt + k, sizeof cfmt - static_cast<std::size_t>(k), ".%d", sp.precision);
        cfmt[k++] = conv;
        cfmt[k] = '\0';
        char small[128];
        const int need = std::snprintf(small, sizeof small, cfmt, d);
        if (need < 0) return false;
        // The count excludes the NUL, so a result of exactly 128 characters would not fit. "%f"
        // with 1e300 needs 308 and takes the second path.
        if (static_cast<std::size_t>(need) < sizeof small) {
            Ascii(std::string_view(small, static_cast<std::size_t>(need)));
            return true;
        }
        // The extra character gives snprintf room for its NUL and is cut off again below.
        std::string big(static_cast<std::size_t>(need) + 1, '\0');
        std::snprintf(big.data(), big.size(), cfmt, d);
        big.resize(static_cast<std::size_t>(need));
        Ascii(big);
        return true;
    }

    std::basic_string<C>& m_out;
    FormatArgList m_args;
    // Index of the next unused argument, advanced by star fields and conversions alike.
    std::size_t m_next = 0;
};

template <class C>
bool FormatAppendT(std::basic_string<C>& out, const BasicFormatString<C>& format, FormatArgList args) {
    if (format.IsNull()) return false;
    // The text before this point belongs to the caller and must survive a failure.
    const std::size_t before = out.size();
    bool ok = false;
    // Running out of memory or exceeding the string's maximum length is reported as an ordinary
    // false, so both take the same rollback as a bad field.
    try {
        Formatter<C> f(out, args);
        ok = f.Run(format.data(), format.size());
    } catch (const std::bad_alloc&) {
        ok = false;
    } catch (const std::length_error&) {
        ok = false;
    }
    if (!ok) out.resize(before);
    return ok;
}

template <class C>
std::size_t VFormatAllocT(C** ppBuffer, const BasicFormatString<C>& format, FormatArgList args) {
    // A pointer that is already set is refused, so a buffer the caller still owns is not
    // overwritten and lost.
    if (!ppBuffer || *ppBuffer || format.IsNull()) return 0;
    std::basic_string<C> text;
    if (!FormatAppendT(text, format, args)) return 0;
    // Allocated with new[] to match the delete[] in FreeFormatBuffer; the extra element is for the
    // terminating NUL.
    C* p = new (std::nothrow) C[text.size() + 1];
    if (!p) return 0;
    std::char_traits<C>::copy(p, text.data(), text.size());
    p[text.size()] = C(0);
    *ppBuffer = p;
    // The length can be 0 although a buffer was handed over, so callers have to look at the
    // pointer to know whether there is something to free.
    return text.size();
}

}  // namespace

bool FormatAppendW(std::u16string& out, WFormat format, FormatArgList args) {
    return FormatAppendT(out, format, args);
}

bool FormatAppendA(std::string& out, AFormat format, FormatArgList args) {
    return FormatAppendT(out, format, args);
}

std::size_t VFormatAllocA(char** ppBuffer, AFormat format, FormatArgList args) {
    return VFormatAllocT(ppBuffer, format, args);
}

std::size_t VFormatAllocW(char16_t** ppBuffer, WFormat format, FormatArgList args) {
    return VFormatAllocT(ppBuffer, format, args);
}

// Deleting null does nothing, so this can be called after a failed allocation that left the
// pointer null.
void FreeFormatBuffer(char* p) noexcept {
    delete[] p;
}
void FreeFormatBuffer(char16_t* p) noexcept {
    delete[] p;
}

VLStringWCHAR& VFormatWString(VLStringWCHAR& target, WFormat format, FormatArgList args) {
    // Arguments may point into target's own characters, so target must stay untouched until the
    // whole text has been rendered.
    VLStringWCHAR text;
    if (FormatAppendW(text, format, args))
        target = std::move(text);
    else
        target.clear();
    return target;
}

VLStringWCHAR& VAppendFormatWString(VLStringWCHAR& target, WFormat format, FormatArgList args) {
    // Appending straight to target could move its storage while an argument still points there,
    // hence the separate string.
    VLStringWCHAR text;
    if (FormatAppendW(text, format, args)) target.append(text);
    return target;
}

VLStringWCHAR& VFormatWStringA(VLStringWCHAR& target, AFormat format, FormatArgList args) {
    // Rendering happens in Latin-1 before widening, so a wide argument's characters above U+00FF
    // are already '?' when they reach the wide target.
    std::string text;
    if (FormatAppendA(text, format, args))
        target = Latin1ToWString(text);
    else
        target.clear();
    return target;
}

VLStringWCHAR& VAppendFormatWStringA(VLStringWCHAR& target, AFormat format, FormatArgList args) {
    std::string text;
    if (FormatAppendA(text, format, args)) AppendWideFromLatin1(target, text);
    return target;
}

std::string& VFormatString(std::string& target, AFormat format, FormatArgList args) {
    std::string text;
    if (FormatAppendA(text, format, args))
        target = std::move(text);
    else
        target.clear();
    return target;
}

std::string& VAppendFormatString(std::string& target, AFormat format, FormatArgList args) {
    std::string text;
    if (FormatAppendA(text, format, args)) target.append(text);
    return target;
}

std::string& VFormatUTF8String(std::string& target, WFormat format, FormatArgList args) {
    // Width and precision are applied to UTF-16 units before the conversion, so "%.3s" keeps three
    // units, which may take more than three bytes in target.
    VLStringWCHAR text;
    if (FormatAppendW(text, format, args))
        target = WStringToUTF8(text);
    else
        target.clear();
    return target;
}

std::string& VFormatUTF8StringA(std::string& target, AFormat format, FormatArgList args) {
    // Fields are padded in Latin-1, one byte per character; the padded text can grow when it is
    // re-encoded, as U+00E9 takes two bytes in UTF-8.
    std::string text;
    if (FormatAppendA(text, format, args))
        target = Latin1ToUTF8(text);
    else
        target.clear();
    return target;
}

std::string& VAppendFormatUTF8String(std::string& target, WFormat format, FormatArgList args) {
    VLStringWCHAR text;
    // Only the new text is encoded; what target already holds stays as it is, also when formatting
    // fails.
    if (FormatAppendW(text, format, args)) AppendUTF8FromWide(target, text);
    return target;
}

}  // namespace vl
