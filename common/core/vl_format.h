// Type-safe printf-style formatting.
//
// The format strings are the C library's ("%d", "%u", "%ls", "%lld", "%08X",
// "%#4hx", "%-20s", "%.2f", ...), but the arguments never travel through a C
// varargs call: every call packs its arguments into an array of tagged values
// and the formatter checks each conversion against the tag it gets.
//
// Rules of the type check:
// - Any string conversion (%s, %ls, %S, %hs, %lls, ...) takes any string
//   argument: wide arguments are narrowed to ISO-8859-1 in narrow output
//   ('?' for what Latin-1 cannot hold), narrow arguments are widened from
//   ISO-8859-1 in wide output. A null C string prints "(null)".
// - Integer conversions take any integer (all widths, signed or not), bool,
//   characters, enums and pointers. %d/%i read the value as signed and %u, %x,
//   %X, %o as unsigned, both in the argument's own width, so "%08X" of the int
//   -2147024882 gives "8007000E". "h" and "hh" narrow the value to 16/8 bits
//   as in C; "l", "ll", "I64", "z", "j", "t" are accepted and change nothing
//   (the argument's type already says its width).
// - %c, %lc, %C take a character or integer (one code unit).
// - %f %F %e %E %g %G %a %A take double/float (integers are converted).
// - %p prints a pointer as 16 upper-case hexadecimal digits.
// - A mismatch (a string for %d, a number for %s, a missing argument) never
//   crashes: it prints a visible marker such as "%!d(string)" or
//   "%!s(MISSING)". Extra arguments are ignored. %n is never honoured
//   ("%!n(unsupported)"). An unknown conversion is copied as it stands.
// - Formatting fails (and the Format functions empty their target, the Append
//   functions append nothing) only for a null format or a width or precision
//   above kMaxFormatField.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vl {

using VLStringWCHAR = std::u16string;

// Largest width or precision a conversion may ask for.
inline constexpr int kMaxFormatField = 1 << 20;

namespace fmtdetail {

enum class ArgKind : std::uint8_t {
    Signed,     // i holds the value sign-extended; size = bytes of the source type
    Unsigned,   // u holds the value; size = bytes of the source type
    Bool,       // u is 0 or 1
    Char,       // u holds the code unit / code point; size = bytes of the char type
    Double,     // d
    Pointer,    // p (may be null)
    NarrowStr,  // s.a, s.n (s.a null: a null C string)
    WideStr,    // s.w, s.n (s.w null: a null C string)
};

struct FormatArg {
    ArgKind kind;
    std::uint8_t size;
    union {
        std::int64_t i;
        std::uint64_t u;
        double d;
        const void* p;
        struct {
            union {
                const char* a;
                const char16_t* w;
            };
            std::size_t n;
        } s;
    };
};

template <class T>
inline constexpr bool kIsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t>;

template <class T>
FormatArg MakeArg(const T& v) {
    FormatArg a{};
    if constexpr (std::is_same_v<T, bool>) {
        a.kind = ArgKind::Bool;
        a.size = 1;
        a.u = v ? 1 : 0;
    } else if constexpr (kIsCharType<T>) {
        a.kind = ArgKind::Char;
        a.size = sizeof(T);
        if constexpr (std::is_same_v<T, char>)
            a.u = static_cast<unsigned char>(v);
        else
            a.u = static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_enum_v<T>) {
        return MakeArg(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        a.kind = ArgKind::Signed;
        a.size = sizeof(T);
        a.i = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<T>) {
        a.kind = ArgKind::Unsigned;
        a.size = sizeof(T);
        a.u = static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        a.kind = ArgKind::Double;
        a.size = 8;
        a.d = static_cast<double>(v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        a.kind = ArgKind::NarrowStr;
        a.s.a = v.data() ? v.data() : "";
        a.s.n = v.size();
    } else if constexpr (std::is_same_v<T, std::u16string> || std::is_same_v<T, std::u16string_view>) {
        a.kind = ArgKind::WideStr;
        a.s.w = v.data() ? v.data() : u"";
        a.s.n = v.size();
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
        a.kind = ArgKind::NarrowStr;
        a.s.a = v;
        a.s.n = v ? std::char_traits<char>::length(v) : 0;
    } else if constexpr (std::is_same_v<T, const char16_t*> || std::is_same_v<T, char16_t*>) {
        a.kind = ArgKind::WideStr;
        a.s.w = v;
        a.s.n = v ? std::char_traits<char16_t>::length(v) : 0;
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        a.kind = ArgKind::Pointer;
        a.size = 8;
        a.p = nullptr;
    } else if constexpr (std::is_pointer_v<T> && !kIsCharType<std::remove_cv_t<std::remove_pointer_t<T>>>) {
        a.kind = ArgKind::Pointer;
        a.size = 8;
        a.p = static_cast<const void*>(v);
    } else {
        static_assert(sizeof(T) == 0,
                      "vl format: unsupported argument type (use integers, double, bool, "
                      "characters, pointers, std::string/std::u16string or their C strings)");
    }
    return a;
}

// Arrays (string literals, char buffers) decay to their pointer.
template <class T, std::size_t N>
FormatArg MakeArg(const T (&v)[N]) {
    return MakeArg(static_cast<const T*>(v));
}

}  // namespace fmtdetail

// A view of packed arguments: the "argument list" of the V-forms.
class FormatArgList {
public:
    constexpr FormatArgList() noexcept = default;
    constexpr FormatArgList(const fmtdetail::FormatArg* args, std::size_t count) noexcept
        : m_pArgs(args), m_nCount(count) {}
    template <std::size_t N>
    constexpr FormatArgList(const std::array<fmtdetail::FormatArg, N>& a) noexcept  // NOLINT
        : m_pArgs(a.data()), m_nCount(N) {}
    const fmtdetail::FormatArg* data() const noexcept { return m_pArgs; }
    std::size_t size() const noexcept { return m_nCount; }

private:
    const fmtdetail::FormatArg* m_pArgs = nullptr;
    std::size_t m_nCount = 0;
};

// Packs arguments; the result refers to the arguments, so use it within the
// full expression or while the arguments live.
template <class... A>
std::array<fmtdetail::FormatArg, sizeof...(A)> MakeFormatArgs(const A&... args) {
    return {fmtdetail::MakeArg(args)...};
}

// A format string: a C string (null allowed: formatting then fails) or a
// counted string.
template <class C>
class BasicFormatString {
public:
    BasicFormatString(const C* p) noexcept  // NOLINT: implicit on purpose
        : m_p(p), m_n(p ? std::char_traits<C>::length(p) : 0) {}
    BasicFormatString(const std::basic_string<C>& s) noexcept : m_p(s.c_str()), m_n(s.size()) {}  // NOLINT
    BasicFormatString(std::basic_string_view<C> s) noexcept                                       // NOLINT
        : m_p(s.data() ? s.data() : EmptyText()), m_n(s.size()) {}
    BasicFormatString(std::nullptr_t) noexcept : m_p(nullptr), m_n(0) {}  // NOLINT
    bool IsNull() const noexcept { return m_p == nullptr; }
    const C* data() const noexcept { return m_p; }
    std::size_t size() const noexcept { return m_n; }

private:
    static const C* EmptyText() noexcept {
        static const C empty[1] = {};
        return empty;
    }
    const C* m_p;
    std::size_t m_n;
};
using WFormat = BasicFormatString<char16_t>;
using AFormat = BasicFormatString<char>;

// The engines: append the formatted text to out; false (out unchanged) when
// the format is null or a field is too large.
bool FormatAppendW(std::u16string& out, WFormat format, FormatArgList args);
bool FormatAppendA(std::string& out, AFormat format, FormatArgList args);

// The formatting cores: *ppBuffer must be null on entry. On success it gets a
// new NUL-terminated buffer (free it with FreeFormatBuffer) and the result is
// the number of characters before the NUL. 0 and no buffer when ppBuffer is
// null or *ppBuffer is set, the format is null, or formatting fails. (An empty
// result also gives 0, with a buffer holding only the NUL.)
std::size_t VFormatAllocA(char** ppBuffer, AFormat format, FormatArgList args);
std::size_t VFormatAllocW(char16_t** ppBuffer, WFormat format, FormatArgList args);
void FreeFormatBuffer(char* p) noexcept;
void FreeFormatBuffer(char16_t* p) noexcept;

// --- V-forms (take packed arguments) ---------------------------------------
// Format*: the target's content is replaced (emptied on failure). Append*: the
// text is appended (nothing on failure). Each returns the target. The text is
// complete before the target changes, so the target may be an argument.
VLStringWCHAR& VFormatWString(VLStringWCHAR& target, WFormat format, FormatArgList args);
VLStringWCHAR& VAppendFormatWString(VLStringWCHAR& target, WFormat format, FormatArgList args);
VLStringWCHAR& VFormatWStringA(VLStringWCHAR& target, AFormat format, FormatArgList args);
VLStringWCHAR& VAppendFormatWStringA(VLStringWCHAR& target, AFormat format, FormatArgList args);
std::string& VFormatString(std::string& target, AFormat format, FormatArgList args);
std::string& VAppendFormatString(std::string& target, AFormat format, FormatArgList args);
std::string& VFormatUTF8String(std::string& target, WFormat format, FormatArgList args);
std::string& VFormatUTF8StringA(std::string& target, AFormat format, FormatArgList args);
std::string& VAppendFormatUTF8String(std::string& target, WFormat format, FormatArgList args);

// --- The printf-style family ------------------------------------------------
// Wide format -> wide target (replace / append).
template <class... A>
VLStringWCHAR& FormatWString(VLStringWCHAR& target, WFormat format, const A&... args) {
    return VFormatWString(target, format, MakeFormatArgs(args...));
}
template <class... A>
VLStringWCHAR& AppendFormatWString(VLStringWCHAR& target, WFormat format, const A&... args) {
    return VAppendFormatWString(target, format, MakeFormatArgs(args...));
}
// Narrow format -> ISO-8859-1 text widened into the wide target.
template <class... A>
VLStringWCHAR& FormatWStringA(VLStringWCHAR& target, AFormat format, const A&... args) {
    return VFormatWStringA(target, format, MakeFormatArgs(args...));
}
template <class... A>
VLStringWCHAR& AppendFormatWStringA(VLStringWCHAR& target, AFormat format, const A&... args) {
    return VAppendFormatWStringA(target, format, MakeFormatArgs(args...));
}
// Narrow format -> narrow target.
template <class... A>
std::string& FormatString(std::string& target, AFormat format, const A&... args) {
    return VFormatString(target, format, MakeFormatArgs(args...));
}
template <class... A>
std::string& AppendFormatString(std::string& target, AFormat format, const A&... args) {
    return VAppendFormatString(target, format, MakeFormatArgs(args...));
}
// Wide format -> UTF-8 target.
template <class... A>
std::string& FormatUTF8String(std::string& target, WFormat format, const A&... args) {
    return VFormatUTF8String(target, format, MakeFormatArgs(args...));
}
// Narrow format -> ISO-8859-1 text re-encoded as UTF-8.
template <class... A>
std::string& FormatUTF8StringA(std::string& target, AFormat format, const A&... args) {
    return VFormatUTF8StringA(target, format, MakeFormatArgs(args...));
}
template <class... A>
std::string& AppendFormatUTF8String(std::string& target, WFormat format, const A&... args) {
    return VAppendFormatUTF8String(target, format, MakeFormatArgs(args...));
}

}  // namespace vl
