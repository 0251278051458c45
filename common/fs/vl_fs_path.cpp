/*
 * Takes file-system paths apart and puts them together as text, in one of four grammars selected
 * by the context. ParseParent is the centre: it checks the spec, sets the flags for its form and
 * finds the parent. Split cuts the name off behind that parent, and ConvertFSObjSpecEx rebuilds
 * the spec from both, applies the options and resolves dot segments. The joining functions convert
 * the folder before they append a name. Forms that return a string drop the result code, so a
 * failure looks like an empty string. Flags describe the text they were returned with; pass both
 * on together.
 */
#include "common/fs/vl_fs_path.h"

#include <vector>

#include "common/core/vl_guid.h"
#include "common/core/vl_string.h"

namespace vl::fs {
namespace {

constexpr char16_t kBackslash = u'\\';
const VLStringWCHAR kUNCPrefix = u"\\\\";
// This is also the start of kLongUNCPrefix, so a test for the UNC form has to come first.
const VLStringWCHAR kLongPrefix = u"\\\\?\\";
const VLStringWCHAR kLongUNCPrefix = u"\\\\?\\UNC\\";

// The grammar a context selects.
enum class Grammar { Windows, Native, Unix, NetWare, None };

// A type-1 context stands for two grammars, told apart by its syntax. None covers an invalid
// context as well as an unknown type, so callers need only one check.
Grammar GrammarOf(const VLFSContext& x) {
    if (!x.IsValid()) return Grammar::None;
    switch (x.GetType()) {
        case fs_context_type_windows:
            return x.IsWindowsSyntax() ? Grammar::Windows : Grammar::Native;
        case fs_context_type_unix:
            return Grammar::Unix;
        case fs_context_type_netware:
            return Grammar::NetWare;
        default:
            return Grammar::None;
    }
}

// compare clamps the length to the end of s, so a spec shorter than the prefix is simply unequal
// and nothing is read past the end.
bool StartsWith(const VLStringWCHAR& s, const VLStringWCHAR& p) {
    return s.compare(0, p.size(), p) == 0;
}

bool EndsWith(const VLStringWCHAR& s, char16_t c) {
    return !s.empty() && s.back() == c;
}

// nFrom protects the start of the string: the NetWare form needs the "/" before its ":" left
// alone.
void ReplaceAll(VLStringWCHAR& s, char16_t from, char16_t to, std::size_t nFrom = 0) {
    for (std::size_t i = nFrom; i < s.size(); ++i)
        if (s[i] == from) s[i] = to;
}

VLStringWCHAR TrimTrailing(const VLStringWCHAR& s, char16_t c) {
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == c) --n;
    return s.substr(0, n);
}

VLStringWCHAR TrimLeading(const VLStringWCHAR& s, char16_t c) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == c) ++n;
    return s.substr(n);
}

VLStringWCHAR Upper(const VLStringWCHAR& s) {
    return UpperCasedWString(s);
}
VLStringWCHAR Lower(const VLStringWCHAR& s) {
    return LowerCasedWString(s);
}
// NetBIOS names upper-case, DNS names (with a dot) lower-case.
VLStringWCHAR ServerCase(const VLStringWCHAR& s) {
    return s.find(u'.') == VLStringWCHAR::npos ? Upper(s) : Lower(s);
}

// Parent of a path in the generic rule of Windows (and NetWare without ":").
VLStringWCHAR GenericParent(const VLStringWCHAR& s, char16_t sep) {
    VLStringWCHAR t = TrimTrailing(s, sep);
    // Decides the case without an inner separator: "a" has no parent and gives an empty string,
    // while "a\" gives "a". With one, "a\b\" gives "a", and "\a" gives the separator itself, since
    // an empty parent would look relative.
    bool bRemoved = t.size() != s.size();
    std::size_t p = t.rfind(sep);
    if (p != VLStringWCHAR::npos) {
        VLStringWCHAR parent = t.substr(0, p);
        return parent.empty() ? VLStringWCHAR(1, sep) : parent;
    }
    return bRemoved ? t : VLStringWCHAR();
}

// Works in four steps on a copy of the spec: normalise prefix and slashes, handle UNC, handle the
// other forms, restore the long prefix. sParent is cleared before sSpec is read, so the two must
// not be the same string. On failure the parent stays empty and the flags 0.
VLResult ParseParent(const VLFSContext& x, const VLStringWCHAR& sSpec, VLStringWCHAR& sParent,
                     std::uint32_t& nFlags) {
    sParent.clear();
    nFlags = 0;
    Grammar g = GrammarOf(x);
    if (sSpec.empty() || g == Grammar::None) return VLR_INVALID_PARAMETER;
    const char16_t sep = x.GetPathSeparatorChar();
    std::uint32_t f = 0;
    int nRemoved = 0;  // 1: "\\?\" removed, 2: "\\?\UNC\" removed
    VLStringWCHAR s = sSpec;

    // Turns "\\?\UNC\srv\share\a" into "\\srv\share\a", so that the steps below know only one UNC
    // form. nRemoved records what step 4 has to put back.
    auto takeLongUNC = [&]() {
        if (!StartsWith(s, kLongUNCPrefix)) return false;
        s = kUNCPrefix + s.substr(kLongUNCPrefix.size());
        f |= fs_path_spec_long_prefix;
        nRemoved = 2;
        return true;
    };
    // 1. Long prefixes and slashes.
    switch (g) {
        case Grammar::Windows:
            // Slashes go first, so that a long prefix written with "/" is recognised by the tests
            // that follow.
            ReplaceAll(s, u'/', sep);
            if (!takeLongUNC() && StartsWith(s, kLongPrefix)) {
                s = s.substr(kLongPrefix.size());
                f |= fs_path_spec_long_prefix;
                nRemoved = 1;
            }
            break;
        case Grammar::Native:
        case Grammar::Unix:
            takeLongUNC();
            break;
        case Grammar::NetWare:
            // In "SRV/VOL:a/b" the first slash divides server and volume and must survive. Only
            // the part behind the colon is changed, giving "SRV/VOL:a\b"; without a colon the
            // slashes stay as they are.
            if (takeLongUNC() || StartsWith(s, kUNCPrefix)) {
                ReplaceAll(s, u'/', kBackslash);
            } else {
                std::size_t c = s.find(u':');
                if (c != VLStringWCHAR::npos) ReplaceAll(s, u'/', kBackslash, c + 1);
            }
            break;
        case Grammar::None:
            return VLR_INVALID_PARAMETER;
    }
    if (s.empty()) {
        // Only a long prefix: nothing is left to name.
        return VLR_INVALID_DATA;
    }

    VLStringWCHAR parent;
    if (StartsWith(s, kUNCPrefix)) {
        // 2. UNC: the separator is the backslash in every grammar.
        if (s.find(kUNCPrefix, 2) != VLStringWCHAR::npos) return VLR_INVALID_DATA;
        f |= fs_path_spec_absolute | fs_path_spec_unc | fs_path_spec_rooted;
        std::size_t n = CountChar(s, kBackslash);
        // "\\srv\share" is the shortest complete form and has 3 backslashes. With exactly 3 the
        // spec is a share root and becomes its own parent.
        if (n < 3) return VLR_INVALID_DATA;
        // Trimming and the parent step use the context's separator: in the
        // "/" grammars a UNC spec is its own parent.
        if (n == 3) {
            if (s.size() < 3 || s[2] == sep || s.back() == sep) return VLR_INVALID_DATA;
            parent = s;
        } else {
            // With "\" as the separator, "\\srv\share\a\b\" is trimmed and cut to "\\srv\share\a".
            // "\\srv\share\" has 4 backslashes but only 3 after trimming, so it is not cut into
            // the share name.
            VLStringWCHAR t = TrimTrailing(s, sep);
            parent = CountChar(t, sep) > 3 ? t.substr(0, t.rfind(sep)) : t;
        }
    } else {
        // 3. Other specs.
        const VLStringWCHAR dbl(2, sep);
        // A doubled separator is refused and not collapsed, also at the end of the spec.
        if (s.find(dbl) != VLStringWCHAR::npos) return VLR_INVALID_DATA;
        const bool bColon = s.find(u':') != VLStringWCHAR::npos;
        if (g == Grammar::Windows && s.size() >= 2 && s[1] == u':') {
            if (s[0] == kBackslash) return VLR_INVALID_DATA;
            f |= fs_path_spec_absolute | fs_path_spec_drive | fs_path_spec_rooted;
            std::size_t n = CountChar(s, sep);
            if (n == 0) return VLR_INVALID_DATA;
            // The separator must follow the colon directly. A drive-relative spec such as "C:a\b"
            // depends on a current folder and has no fixed parent, so it is refused.
            if (s.size() < 3 || s[2] != sep) return VLR_INVALID_DATA;
            if (n == 1) {
                parent = s.substr(0, 3);
            } else {
                VLStringWCHAR t = TrimTrailing(s, sep);
                // "C:\a\b" gives "C:\a". For "C:\a\" one separator is left after trimming, and the
                // parent is "C:\" with its separator, because "C:" alone would not parse again.
                parent = CountChar(t, sep) <= 1 ? s.substr(0, 3) : t.substr(0, t.rfind(sep));
            }
        } else if (g == Grammar::Windows || (g == Grammar::NetWare && !bColon)) {
            parent = GenericParent(s, sep);
            // GenericParent returns nothing for a lone "\"; here the root becomes its own parent
            // and so gets the rooted flag below.
            if (g == Grammar::NetWare && s[0] == sep && parent.empty()) parent = VLStringWCHAR(1, sep);
            // Rooted but not absolute: "\a" starts at a root, yet neither drive nor volume is
            // named. A relative "a\b" gets no flag.
            if (!parent.empty() && parent[0] == sep) f |= fs_path_spec_rooted;
        } else if (g == Grammar::Unix || g == Grammar::Native) {
            if (g == Grammar::Unix) f |= fs_path_spec_unix;
            std::size_t n = CountChar(s, sep);
            if (n == 0) {
                parent.clear();
            } else if (s[0] == sep) {
                f |= fs_path_spec_absolute | fs_path_spec_rooted;
                VLStringWCHAR t = TrimTrailing(s, sep);
                // "/a/b/" gives "/a"; "/a" and "/" both give "/", so the root is its own parent
                // and repeated calls settle there.
                parent = CountChar(t, sep) < 2 ? VLStringWCHAR(1, sep) : t.substr(0, t.rfind(sep));
            } else {
                parent = GenericParent(s, sep);
            }
        } else {
            // NetWare server/volume form.
            if (CountChar(s, u':') > 1 || s[0] == u':') return VLR_INVALID_DATA;
            std::size_t c = s.find(u':');
            VLStringWCHAR pre = s.substr(0, c);
            std::size_t sl = pre.find(u'/');
            // Exactly one slash with text on both sides: "SRV/VOL" passes, "/VOL", "SRV/" and
            // "A/B/C" do not.
            if (CountChar(pre, u'/') != 1 || sl == 0 || sl == pre.size() - 1) return VLR_INVALID_DATA;
            f |= fs_path_spec_absolute | fs_path_spec_rooted | fs_path_spec_server_volume;
            VLStringWCHAR path = s.substr(c + 1);
            VLStringWCHAR reduced;
            // The path may start with "\" or not, and the parent keeps that style: "SRV/VOL:\a"
            // gives "SRV/VOL:\", while "SRV/VOL:a" gives "SRV/VOL:".
            if (!path.empty() && path[0] == sep) {
                if (CountChar(path, sep) < 2) {
                    reduced = VLStringWCHAR(1, sep);
                } else {
                    VLStringWCHAR t = TrimTrailing(path, sep);
                    reduced = t.substr(0, t.rfind(sep));
                    // "\a\" names "\a": its parent is the volume root "\", not the volume.
                    if (reduced.empty()) reduced = VLStringWCHAR(1, sep);
                }
            } else {
                VLStringWCHAR t = TrimTrailing(path, sep);
                std::size_t p = t.rfind(sep);
                reduced = p == VLStringWCHAR::npos ? VLStringWCHAR() : t.substr(0, p);
            }
            parent = pre + u":" + reduced;
        }
    }
    // 4. Give an absolute parent its long prefix back.
    if ((f & fs_path_spec_absolute) && (f & fs_path_spec_long_prefix)) {
        // kLongUNCPrefix ends in a backslash of its own, so both leading backslashes of the parent
        // are dropped: "\\srv\share" becomes "\\?\UNC\srv\share". Split measures the spec by the
        // length of the parent and relies on the prefix being back.
        if (nRemoved == 1)
            parent = kLongPrefix + parent;
        else if (nRemoved == 2)
            parent = kLongUNCPrefix + parent.substr(2);
    }
    sParent = parent;
    nFlags = f;
    return 0;
}

// The name is whatever follows the parent, minus separators at its end. The outputs are cleared
// before the spec is read, so none of them may be the spec string itself.
VLResult Split(const VLFSContext& x, const VLStringWCHAR& sSpec, VLStringWCHAR& sParent, VLStringWCHAR& sName,
               VLStringWCHAR& sBase, VLStringWCHAR& sExt, std::uint32_t& nFlags) {
    sParent.clear();
    sName.clear();
    sBase.clear();
    sExt.clear();
    nFlags = 0;
    if (sSpec.empty() || !x.IsValid()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR parent;
    std::uint32_t f = 0;
    VLResult r = ParseParent(x, sSpec, parent, f);
    if (VLFailed(r)) return r;
    sParent = parent;
    nFlags = f;
    // A root is its own parent: "C:\" leaves no text for a name. That is a success with an empty
    // name, not an error.
    if (parent.size() >= sSpec.size()) return 0;
    Grammar g = GrammarOf(x);
    const char16_t sep = (f & fs_path_spec_unc) ? kBackslash : x.GetPathSeparatorChar();
    // "C:\dir\f.txt" has the parent "C:\dir", so "\f.txt" remains and loses its separator below.
    // With "C:\f.txt" the parent already ends in the separator and "f.txt" remains.
    VLStringWCHAR rest = sSpec.substr(parent.size());
    // ParseParent replaced the slashes only in its own copy; this text comes from the caller's
    // spec and needs the same treatment.
    if (g == Grammar::Windows || g == Grammar::NetWare) ReplaceAll(rest, u'/', x.GetPathSeparatorChar());
    if (!rest.empty() && rest[0] == sep) rest.erase(0, 1);
    sName = TrimTrailing(rest, sep);
    if (!sName.empty()) {
        // The last dot counts: "a.tar.gz" splits into "a.tar" and "gz". ".profile" has an empty
        // base name and the extension "profile", and a name without a dot has no extension.
        std::size_t d = sName.rfind(u'.');
        if (d == VLStringWCHAR::npos) {
            sBase = sName;
        } else {
            sBase = sName.substr(0, d);
            sExt = sName.substr(d + 1);
        }
    }
    return 0;
}

// Clears both outputs and hands the code back, so that an error exit is one statement and leaves
// no half-built spec.
VLResult Fail(VLStringWCHAR& sOut, std::uint32_t& nFlags, VLResult r) {
    sOut.clear();
    nFlags = 0;
    return r;
}

// Resolves "." and ".." below the root of a rooted output.
VLResult ResolveDots(VLStringWCHAR& o, std::uint32_t& f, char16_t segsep) {
    const VLStringWCHAR sDot = VLStringWCHAR(1, segsep) + u".";
    // Cheap way out for specs without a dot segment. A name like ".git" passes this test too, but
    // is copied through unchanged below.
    if (o.find(sDot) == VLStringWCHAR::npos) return 0;
    std::vector<VLStringWCHAR> pieces;
    std::size_t b = 0;
    for (;;) {
        std::size_t e = o.find(segsep, b);
        pieces.push_back(o.substr(b, e == VLStringWCHAR::npos ? VLStringWCHAR::npos : e - b));
        if (e == VLStringWCHAR::npos) break;
        b = e + 1;
    }
    const bool bLong = (f & fs_path_spec_long_prefix) != 0;
    // n is the number of leading pieces that ".." must not remove. "\\srv\share" splits into two
    // empty pieces, server and share: 4. "\\?\UNC\srv\share" has "?" and "UNC" in addition: 6.
    // "\\?\C:" makes 4 and "C:" 1, and for "/a" it is the one empty piece before the slash.
    std::size_t n = 1;
    if (f & fs_path_spec_unc)
        n = bLong ? 6 : 4;
    else if (f & fs_path_spec_drive)
        n = bLong ? 4 : 1;
    if (pieces.size() < n + 1) return Fail(o, f, VLR_INVALID_DATA);
    std::vector<VLStringWCHAR> kept;
    for (std::size_t i = n; i < pieces.size(); ++i) {
        const VLStringWCHAR& p = pieces[i];
        if (p.empty()) return Fail(o, f, VLR_INVALID_DATA);
        if (p == u".") continue;
        if (p == u"..") {
            // Climbing above the root is an error, where a POSIX lookup would stay at the root.
            // "/a/../.." removes "a" with the first ".." and fails at the second.
            if (kept.empty()) return Fail(o, f, VLR_INVALID_DATA);
            kept.pop_back();
            continue;
        }
        kept.push_back(p);
    }
    VLStringWCHAR out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += segsep;
        out += pieces[i];
    }
    for (const auto& p : kept) {
        out += segsep;
        out += p;
    }
    // With all segments gone the root needs its separator: "/a/.." becomes "/", and "C:\a\.."
    // becomes "C:\" instead of "C:".
    if (kept.empty()) out += segsep;
    o = out;
    return 0;
}

// sPrefix has to end in a backslash and sRest must not begin with one. An empty rest adds nothing,
// so a share root gets no backslash at the end.
VLStringWCHAR BuildUNC(const VLStringWCHAR& sPrefix, const VLStringWCHAR& sServer,
                       const VLStringWCHAR& sShare, const VLStringWCHAR& sRest) {
    VLStringWCHAR o = sPrefix + sServer + kBackslash + sShare;
    if (!sRest.empty()) o += kBackslash + sRest;
    return o;
}

}  // namespace

// Normalises by taking the spec apart and building it anew, then converts it as the options ask.
// The flags in f are kept in step with the text in o throughout, because the dot step at the end
// reads the form from them. sOutput is cleared first and must not be the source string.
VLResult ConvertFSObjSpecEx(std::uint32_t& nFlags, std::uint32_t nOptions, const VLFSContext& x,
                            const VLStringWCHAR& sSource, VLStringWCHAR& sOutput) {
    sOutput.clear();
    nFlags = 0;
    if (sSource.empty() || !x.IsValid()) return VLR_INVALID_PARAMETER;
    VLStringWCHAR parent, name, base, ext;
    std::uint32_t f = 0;
    VLResult r = Split(x, sSource, parent, name, base, ext, f);
    if (VLFailed(r)) return r;
    const Grammar g = GrammarOf(x);
    const char16_t sep = x.GetPathSeparatorChar();
    VLStringWCHAR o = parent;
    if (!name.empty() && !o.empty()) {
        // UNC parts are joined with the backslash also where the context uses "/". A NetWare
        // parent ending in ":" takes the name directly, as in "SRV/VOL:a".
        if (f & fs_path_spec_unc) {
            o = TrimTrailing(o, kBackslash) + kBackslash;
        } else if (g == Grammar::NetWare && o.back() == u':') {
        } else {
            // Trimming first leaves exactly one separator, whether the parent is "/a" or the root
            // "/" that already ends in one.
            o = TrimTrailing(o, sep) + sep;
        }
    }
    o += name;

    const bool bLong = (nOptions & fs_convert_long_path_prefix) != 0;
    const bool bToNative = (nOptions & fs_convert_unc_to_native) != 0;
    const bool bToUNC = (nOptions & fs_convert_native_to_unc) != 0;
    // Sets the flag and returns the matching prefix in one step, so that text and flags can't
    // disagree.
    auto longPrefix = [&](bool bUse) {
        if (bUse)
            f |= fs_path_spec_long_prefix;
        else
            f &= ~fs_path_spec_long_prefix;
        return bUse ? kLongUNCPrefix : kUNCPrefix;
    };
    VLStringWCHAR server, share, rest;
    switch (g) {
        case Grammar::Windows:
        case Grammar::Native:
            if (f & fs_path_spec_unc) {
                // The vl:: matters: the function of the same name in this namespace takes its four
                // strings in a different order.
                r = vl::SplitUNCPath(o, server, share, rest);
                if (VLFailed(r)) return Fail(sOutput, nFlags, r);
                // The native syntax never carries a long-path prefix.
                o = BuildUNC(longPrefix(bLong && g == Grammar::Windows), server, share, rest);
            } else if (f & fs_path_spec_drive) {
                // The option decides about the prefix, not the input: "\\?\C:\a" loses it when the
                // option is off, and "C:\a" gains it when it is on.
                if (bLong && (f & fs_path_spec_absolute) && !(f & fs_path_spec_long_prefix)) {
                    o = kLongPrefix + o;
                    f |= fs_path_spec_long_prefix;
                } else if (!bLong && (f & fs_path_spec_absolute) && (f & fs_path_spec_long_prefix)) {
                    if (StartsWith(o, kLongPrefix)) o.erase(0, kLongPrefix.size());
                    f &= ~fs_path_spec_long_prefix;
                }
                // The letter is found from the colon because a long prefix may stand before it; in
                // "\\?\c:\a" it is at index 4. It is made upper-case, and anything outside A to Z
                // is refused.
                std::size_t c = o.find(u':');
                if (c == VLStringWCHAR::npos || c == 0) return Fail(sOutput, nFlags, VLR_ILLOGICAL);
                char16_t& d = o[c - 1];
                if (d >= u'a' && d <= u'z')
                    d = static_cast<char16_t>(d - u'a' + u'A');
                else if (!(d >= u'A' && d <= u'Z'))
                    return Fail(sOutput, nFlags, VLR_INVALID_DATA);
            }
            if ((nOptions & fs_convert_unc_bar_separator) && (f & fs_path_spec_unc))
                ReplaceUNCBarSeparators(o);
            break;
        case Grammar::Unix:
            // The two directions exclude each other, so asking for both is a parameter error.
            if (bToNative && bToUNC) return Fail(sOutput, nFlags, VLR_INVALID_PARAMETER);
            if (bToNative && (f & fs_path_spec_unc)) {
                r = vl::SplitUNCPath(o, server, share, rest);
                if (VLFailed(r)) return Fail(sOutput, nFlags, r);
                // Server and share are dropped and only the rest survives: "a\b" becomes "/a/b".
                ReplaceAll(rest, kBackslash, u'/');
                o = u"/" + rest;
                f = (f & ~(fs_path_spec_unc | fs_path_spec_long_prefix | fs_path_spec_unix)) |
                    fs_path_spec_unix;
            } else if (bToUNC) {
                // ParseParent sets the Unix flag only on specs that are not UNC, so this refuses a
                // spec that is UNC already.
                if (!(f & fs_path_spec_unix)) return Fail(sOutput, nFlags, VLR_INVALID_DATA);
                VLStringWCHAR copy = o;
                ReplaceAll(copy, u'/', kBackslash);
                VLStringWCHAR prefix = longPrefix(bLong);
                if (f & fs_path_spec_rooted) {
                    // "/home/a" becomes "\\<linux>\<root>\home\a". The leading backslash is
                    // trimmed because one has just been written.
                    o = prefix + u"<linux>" + kBackslash + u"<root>" + kBackslash +
                        TrimLeading(copy, kBackslash);
                } else {
                    o = prefix + u"<linux>" + kBackslash + u"<root>";
                }
                // With the UNC flag set, the dot step splits at "\" and keeps four leading pieces,
                // so ".." can't climb above "<root>".
                f = (f & ~fs_path_spec_unix) | fs_path_spec_unc;
            }
            break;
        case Grammar::NetWare:
            if (bToNative && bToUNC) return Fail(sOutput, nFlags, VLR_INVALID_PARAMETER);
            if (bToNative) {
                if (f & fs_path_spec_unc) {
                    r = vl::SplitUNCPath(o, server, share, rest);
                } else if (f & fs_path_spec_server_volume) {
                    r = ParseServerVolumeFSObjSpec(server, share, x, o, f, rest);
                } else {
                    // Leaves the switch: a spec in neither form names no server or volume and goes
                    // on unchanged.
                    break;
                }
                if (VLFailed(r)) return Fail(sOutput, nFlags, r);
                // Written in the server/volume form with the path directly behind the colon:
                // "srv/vol:\a" comes out as "SRV/VOL:a".
                o = server + u"/" + share + u":" + rest;
                f = (f & ~(fs_path_spec_unc | fs_path_spec_long_prefix | fs_path_spec_server_volume)) |
                    fs_path_spec_server_volume;
            } else if (bToUNC) {
                if (!(f & fs_path_spec_server_volume)) return Fail(sOutput, nFlags, VLR_INVALID_DATA);
                r = ParseServerVolumeFSObjSpec(server, share, x, o, f, rest);
                if (VLFailed(r)) return Fail(sOutput, nFlags, r);
                // "SRV/VOL:a\b" becomes "\\SRV\VOL\a\b", or the same below "\\?\UNC\" when the
                // long prefix is asked for.
                o = BuildUNC(longPrefix(bLong), server, share, rest);
                f = (f & ~fs_path_spec_server_volume) | fs_path_spec_unc;
            } else if (f & fs_path_spec_unc) {
                r = vl::SplitUNCPath(o, server, share, rest);
                if (VLFailed(r)) return Fail(sOutput, nFlags, r);
                o = BuildUNC(longPrefix(bLong), server, share, TrimLeading(rest, kBackslash));
            }
            break;
        case Grammar::None:
            return Fail(sOutput, nFlags, VLR_NOT_SUPPORTED);
    }
    // 3. Dot segments of rooted specs.
    if (f & fs_path_spec_rooted) {
        // The separator follows the flags and not the grammar, since a conversion above may have
        // turned a "/" path into UNC. Relative specs skip this step and keep their dots, as they
        // have no root to count from.
        r = ResolveDots(o, f, (f & fs_path_spec_unc) ? kBackslash : sep);
        if (VLFailed(r)) return Fail(sOutput, nFlags, r);
    }
    sOutput = o;
    nFlags = f;
    return 0;
}

VLStringWCHAR ConvertFSObjSpec(const VLFSContext& x, const VLStringWCHAR& sSource, std::uint32_t& nFlags,
                               bool bLongPathPrefix, bool bUNCToNative, bool bBarSeparators) {
    // Maps the switches to option bits. fs_convert_native_to_unc has no switch here; that
    // conversion needs ConvertFSObjSpecEx.
    std::uint32_t nOptions = (bLongPathPrefix ? fs_convert_long_path_prefix : 0u) |
                             (bUNCToNative ? fs_convert_unc_to_native : 0u) |
                             (bBarSeparators ? fs_convert_unc_bar_separator : 0u);
    VLStringWCHAR s;
    ConvertFSObjSpecEx(nFlags, nOptions, x, sSource, s);
    return s;
}

VLStringWCHAR ConvertFSObjSpec(const VLFSContext& x, const VLStringWCHAR& sSource, bool bLongPathPrefix,
                               bool bUNCToNative, bool bBarSeparators) {
    std::uint32_t f = 0;
    return ConvertFSObjSpec(x, sSource, f, bLongPathPrefix, bUNCToNative, bBarSeparators);
}

VLStringWCHAR ConvertFSObjSpec(const VLStringWCHAR& sSource, bool bLongPathPrefix, bool bUNCToNative,
                               bool bBarSeparators) {
    return ConvertFSObjSpec(DefaultFSContext(), sSource, bLongPathPrefix, bUNCToNative, bBarSeparators);
}

VLResult GetFSObjParentSpecEx(VLStringWCHAR& sParent, std::uint32_t& nFlags, const VLFSContext& x,
                              const VLStringWCHAR& sSpec) {
    return ParseParent(x, sSpec, sParent, nFlags);
}

// An empty result means either a failure or a spec without a parent, such as a bare name.
// GetFSObjParentSpecEx tells the two apart by its code.
VLStringWCHAR GetFSObjParentSpec(const VLFSContext& x, const VLStringWCHAR& sSpec) {
    VLStringWCHAR s;
    std::uint32_t f = 0;
    ParseParent(x, sSpec, s, f);
    return s;
}

VLStringWCHAR GetFSObjParentSpec(const VLStringWCHAR& sSpec) {
    return GetFSObjParentSpec(DefaultFSContext(), sSpec);
}

VLResult SplitFSObjSpecEx(const VLFSContext& x, const VLStringWCHAR& sSpec, VLStringWCHAR& sParent,
                          VLStringWCHAR& sName, VLStringWCHAR& sNameWithoutExtension,
                          VLStringWCHAR& sExtension, std::uint32_t& nFlags) {
    return Split(x, sSpec, sParent, sName, sNameWithoutExtension, sExtension, nFlags);
}

VLResult SplitFSObjSpec(const VLFSContext& x, const VLStringWCHAR& sSpec, VLStringWCHAR& sParent,
                        VLStringWCHAR& sName, std::uint32_t& nFlags) {
    VLStringWCHAR b, e;
    return Split(x, sSpec, sParent, sName, b, e, nFlags);
}

VLResult GetFSObjNameEx(std::uint32_t& nFlags, const VLFSContext& x, const VLStringWCHAR& sSpec,
                        VLStringWCHAR& sName) {
    VLStringWCHAR p, b, e;
    return Split(x, sSpec, p, sName, b, e, nFlags);
}

// Empty for a root and for a spec that does not parse alike; use GetFSObjNameEx where the
// difference matters.
VLStringWCHAR GetFSObjName(const VLStringWCHAR& sSpec, const VLFSContext& x) {
    std::uint32_t f = 0;
    VLStringWCHAR s;
    GetFSObjNameEx(f, x, sSpec, s);
    return s;
}

VLStringWCHAR GetFSObjName(const VLStringWCHAR& sSpec) {
    return GetFSObjName(sSpec, DefaultFSContext());
}

VLResult GetFSObjNameWithoutExtensionEx(std::uint32_t& nFlags, const VLFSContext& x,
                                        const VLStringWCHAR& sSpec, VLStringWCHAR& sName) {
    VLStringWCHAR p, n, e;
    return Split(x, sSpec, p, n, sName, e, nFlags);
}

VLStringWCHAR GetFSObjNameWithoutExtension(const VLStringWCHAR& sSpec, const VLFSContext& x) {
    std::uint32_t f = 0;
    VLStringWCHAR s;
    GetFSObjNameWithoutExtensionEx(f, x, sSpec, s);
    return s;
}

VLStringWCHAR GetFSObjNameWithoutExtension(const VLStringWCHAR& sSpec) {
    return GetFSObjNameWithoutExtension(sSpec, DefaultFSContext());
}

VLResult GetFSObjExtensionEx(const VLStringWCHAR& sSpec, std::uint32_t& nFlags, VLStringWCHAR& sExtension,
                             const VLFSContext& x) {
    VLStringWCHAR p, n, b;
    return Split(x, sSpec, p, n, b, sExtension, nFlags);
}

VLStringWCHAR GetFSObjExtension(const VLStringWCHAR& sSpec, const VLFSContext& x) {
    std::uint32_t f = 0;
    VLStringWCHAR s;
    GetFSObjExtensionEx(sSpec, f, s, x);
    return s;
}

VLStringWCHAR GetFSObjExtension(const VLStringWCHAR& sSpec) {
    return GetFSObjExtension(sSpec, DefaultFSContext());
}

VLResult GetFSDirSpecFlags(std::uint32_t& nFlags, const VLFSContext& x, const VLStringWCHAR& sFolderSpec) {
    nFlags = 0;
    if (sFolderSpec.empty() || !x.IsValid()) return VLR_INVALID_PARAMETER;
    const char16_t sep = x.GetPathSeparatorChar();
    VLStringWCHAR s = sFolderSpec;
    if (!EndsWith(s, sep)) s += sep;
    if (!EndsWith(s, u'*')) s += u'*';
    VLStringWCHAR parent;
    return ParseParent(x, s, parent, nFlags);
}

VLResult ParseUNCPath(const VLFSContext& x, const VLStringWCHAR& sSpec, std::uint32_t nFlags,
                      VLStringWCHAR& sServer, VLStringWCHAR& sShare, VLStringWCHAR& sRemainder) {
    sServer.clear();
    sShare.clear();
    sRemainder.clear();
    // nFlags must come from parsing or converting this same spec. 0 counts as "not parsed" and is
    // a parameter error, while flags without the UNC bit mean a valid spec of another form.
    if (sSpec.empty() || nFlags == 0) return VLR_INVALID_PARAMETER;
    if (!(nFlags & fs_path_spec_unc)) return VLR_INVALID_DATA;
    VLResult r = vl::SplitUNCPath(sSpec, sServer, sShare, sRemainder);
    if (VLFailed(r)) return r;
    switch (GrammarOf(x)) {
        case Grammar::Windows:
        case Grammar::Native:
            break;  // vl::SplitUNCPath already set the server's case
        case Grammar::Unix:
            // Case depends on the grammar: the share "Data" becomes "data" under Unix and "DATA"
            // under NetWare, and stays as split in the other two.
            sServer = Lower(sServer);
            sShare = Lower(sShare);
            break;
        case Grammar::NetWare:
            sShare = Upper(sShare);
            break;
        case Grammar::None:
            sServer.clear();
            sShare.clear();
            sRemainder.clear();
            return VLR_INVALID_PARAMETER;
    }
    return 0;
}

namespace {
const VLFSContext& UNCContext() {
    // Built on the first call, so it does not depend on the order in which globals are set up; the
    // reference stays valid for later calls.
    static const VLFSContext x = VLFSContext::WindowsSyntax();
    return x;
}
}  // namespace

// Uses the Windows grammar whatever the process default is. Converting first evens out slashes,
// dot segments and a long prefix, so "//srv/share/a/../b" leaves the remainder "b". A path that is
// not UNC fails in ParseUNCPath by its flags.
VLResult SplitUNCPath(VLStringWCHAR& sShare, VLStringWCHAR& sRemainder, VLStringWCHAR& sServer,
                      const VLStringWCHAR& sPath) {
    sShare.clear();
    sRemainder.clear();
    sServer.clear();
    std::uint32_t f = 0;
    VLStringWCHAR s;
    VLResult r = ConvertFSObjSpecEx(f, 0, UNCContext(), sPath, s);
    if (VLFailed(r)) return r;
    return ParseUNCPath(UNCContext(), s, f, sServer, sShare, sRemainder);
}

VLResult GetServerFromUNCPath(VLStringWCHAR& sServer, const VLStringWCHAR& sPath) {
    VLStringWCHAR share, rest;
    return SplitUNCPath(share, rest, sServer, sPath);
}

VLResult ParseServerVolumeFSObjSpec(VLStringWCHAR& sServer, VLStringWCHAR& sVolume, const VLFSContext& x,
                                    const VLStringWCHAR& sSpec, std::uint32_t nFlags, VLStringWCHAR& sPath) {
    sServer.clear();
    sVolume.clear();
    sPath.clear();
    if (GrammarOf(x) != Grammar::NetWare || sSpec.empty() || nFlags == 0) return VLR_INVALID_PARAMETER;
    std::size_t sl = sSpec.find(u'/');
    // The one "/" allowed is the one between server and volume. A path part still written with "/"
    // is refused, so pass a spec that has been through the conversion.
    if (!(nFlags & fs_path_spec_server_volume) || CountChar(sSpec, u'/') != 1 || sl == 0 ||
        sl == sSpec.size() - 1)
        return VLR_INVALID_DATA;
    VLStringWCHAR rest = sSpec.substr(sl + 1);
    std::size_t c = rest.find(u':');
    if (CountChar(rest, u':') != 1 || c == 0) return VLR_INVALID_DATA;
    sServer = ServerCase(sSpec.substr(0, sl));
    sVolume = Upper(rest.substr(0, c));
    // The leading backslash goes, so "\a" and "a" below a volume give the same path; BuildUNC
    // relies on this.
    sPath = TrimLeading(rest.substr(c + 1), kBackslash);
    return 0;
}

void ReplaceUNCBarSeparators(VLStringWCHAR& s) {
    // Counts the backslashes that may be passed before the path below the share begins: 3 in
    // "\\srv\share", 5 in "\\?\UNC\srv\share".
    const std::size_t nLimit = StartsWith(s, kLongUNCPrefix) ? 5 : 3;
    bool bReplaced = false;
    std::size_t nCount = 0;
    for (auto& c : s) {
        if (c == u'|') {
            c = kBackslash;
            bReplaced = true;
        } else if (c == kBackslash) {
            // The first backslash after a replaced bar ends the work, so "\\srv|share\a|b" becomes
            // "\\srv\share\a|b" and the bar in the name stays.
            if (bReplaced) break;
            if (++nCount > nLimit) break;
        }
    }
}

VLResult CombineFSObjSpecEx(VLStringWCHAR& sOutput, const VLStringWCHAR& sFolder, const VLStringWCHAR& sName,
                            const VLFSContext& x) {
    sOutput.clear();
    if (!x.IsValid() || (sFolder.empty() && sName.empty())) return VLR_INVALID_PARAMETER;
    // The folder decides the joining character: a UNC folder takes "\" even in a context that uses
    // "/".
    const char16_t j = StartsWith(sFolder, kUNCPrefix) ? kBackslash : x.GetPathSeparatorChar();
    VLStringWCHAR name = sName;
    if (!name.empty() && name[0] == j) name = VLStringWCHAR(1, j) + TrimLeading(name, j);
    if (sFolder.empty()) {
        sOutput = TrimTrailing(name, j);
        return 0;
    }
    VLStringWCHAR folder = ConvertFSObjSpec(x, sFolder, false, false, false);
    if (name.empty()) {
        sOutput = folder;
        return 0;
    }
    // A bare volume takes the name as it is: "SRV/VOL:" and "a" give "SRV/VOL:a", and a leading
    // "\" of the name is kept.
    if (GrammarOf(x) == Grammar::NetWare && !StartsWith(folder, kUNCPrefix) && EndsWith(folder, u':')) {
        sOutput = folder + name;
    } else {
        // Both sides are trimmed, so "/a/" and "/b/" meet with one separator; the one at the end
        // goes below, giving "/a/b".
        sOutput = TrimTrailing(folder, j) + j + TrimLeading(name, j);
    }
    sOutput = TrimTrailing(sOutput, j);
    return 0;
}

VLStringWCHAR CombineFSObjSpec(const VLStringWCHAR& sFolder, const VLStringWCHAR& sName,
                               const VLFSContext& x) {
    VLStringWCHAR s;
    CombineFSObjSpecEx(s, sFolder, sName, x);
    return s;
}

VLStringWCHAR CombineFSObjSpec(const VLStringWCHAR& sFolder, const VLStringWCHAR& sName) {
    return CombineFSObjSpec(sFolder, sName, DefaultFSContext());
}

// The strict form of CombineFSObjSpecEx: the name has to be a single entry of the folder. The
// characters are checked first, then the joined spec is split again and compared with what went
// in.
VLResult CombineFSObjSpecChecked(VLStringWCHAR& sOutput, const VLStringWCHAR& sFolder,
                                 const VLStringWCHAR& sName, const VLFSContext& x) {
    sOutput.clear();
    if (!x.IsValid() || sFolder.empty() || sName.empty()) return VLR_INVALID_PARAMETER;
    // Dot names would resolve to the folder itself or its parent instead of an entry in it.
    if (sName == u"." || sName == u"..") return VLR_INVALID_DATA;
    for (char16_t c : sName) {
        // Both slashes are refused in all grammars, although Linux allows "\" in a name. A zero
        // character would end the path early in a system call.
        if (c == u'/' || c == kBackslash || c == u'\0') return VLR_INVALID_DATA;
        // A colon marks a drive or a volume in the Windows and NetWare grammars; in the other two
        // it is an ordinary character.
        if (c == u':' && GrammarOf(x) != Grammar::Native && GrammarOf(x) != Grammar::Unix)
            return VLR_INVALID_DATA;
    }
    VLStringWCHAR folder = ConvertFSObjSpec(x, sFolder, false, false, false);
    // A folder that does not convert comes back empty. CombineFSObjSpecEx would take that as "no
    // folder" and return the bare name.
    if (folder.empty()) return VLR_INVALID_DATA;
    VLStringWCHAR joined;
    VLResult r = CombineFSObjSpecEx(joined, folder, sName, x);
    if (VLFailed(r)) return r;
    // The joined spec must name the entry directly below the folder.
    VLStringWCHAR parent, name;
    std::uint32_t f = 0;
    r = SplitFSObjSpec(x, joined, parent, name, f);
    // The parent is converted once more because folder is in converted form, and only like forms
    // compare equal. Folder "/a/b/" and name "c" give "/a/b/c", which splits back into "/a/b" and
    // "c".
    if (VLFailed(r) || name != sName || ConvertFSObjSpec(x, parent, false, false, false) != folder)
        return VLR_INVALID_DATA;
    sOutput = joined;
    return 0;
}

}  // namespace vl::fs
