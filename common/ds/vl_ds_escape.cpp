#include "common/ds/vl_ds_escape.h"

#include "common/ds/vl_ds_vocabulary.h"

namespace vl::ds {

namespace {
constexpr char16_t kHexLower[] = u"0123456789abcdef";

void AppendHexEscape(vl::VLStringWCHAR& s, unsigned char b) {
    s += u'\\';
    s += kHexLower[b >> 4];
    s += kHexLower[b & 0xF];
}
}  // namespace

vl::VLStringWCHAR EscapeLDAPFilterValue(const vl::VLStringWCHAR& sValue) {
    vl::VLStringWCHAR s;
    s.reserve(sValue.size());
    for (const char16_t c : sValue) {
        switch (c) {
            case u'*':
            case u'(':
            case u')':
            case u'\\':
            case u'\0':
                AppendHexEscape(s, static_cast<unsigned char>(c));
                break;
            default:
                s += c;
        }
    }
    return s;
}

vl::VLStringWCHAR EscapeLDAPFilterMask(const vl::VLStringWCHAR& sMask) {
    vl::VLStringWCHAR s;
    s.reserve(sMask.size());
    std::size_t nStart = 0;
    for (;;) {
        const std::size_t nStar = sMask.find(u'*', nStart);
        s += EscapeLDAPFilterValue(sMask.substr(nStart, nStar - nStart));
        if (nStar == vl::VLStringWCHAR::npos) return s;
        if (s.empty() || s.back() != u'*') s += u'*';
        nStart = nStar + 1;
    }
}

vl::VLStringWCHAR EscapeLDAPFilterBytes(const void* pData, std::size_t nLength) {
    vl::VLStringWCHAR s;
    if (!pData) return s;
    const auto* p = static_cast<const unsigned char*>(pData);
    s.reserve(nLength * 3);
    for (std::size_t i = 0; i < nLength; ++i) AppendHexEscape(s, p[i]);
    return s;
}

vl::VLStringWCHAR EscapeLDAPFilterBytes(const std::string& sBytes) {
    return EscapeLDAPFilterBytes(sBytes.data(), sBytes.size());
}

bool EscapeDNValue(const vl::VLStringWCHAR& sValue, vl::VLStringWCHAR& sEscaped, std::int32_t nKind) {
    sEscaped.clear();
    if (nKind < 1 || nKind > 3) return false;
    const vl::VLStringWCHAR sSpecial =
        nKind == ds_type_dotted ? DS_DN_SPECIAL_CHARS_DOTTED : DS_DN_SPECIAL_CHARS;
    vl::VLStringWCHAR s;
    s.reserve(sValue.size() + 4);
    const std::size_t n = sValue.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t c = sValue[i];
        if (c == u'\0') {
            if (nKind != ds_type_active_directory) return false;
            AppendHexEscape(s, 0);
            continue;
        }
        bool bEscape = sSpecial.find(c) != vl::VLStringWCHAR::npos;
        if (nKind != ds_type_dotted) {
            bEscape = bEscape || (i == 0 && (c == u' ' || c == u'#')) || (i + 1 == n && c == u' ');
        }
        if (bEscape) s += u'\\';
        s += c;
    }
    sEscaped = std::move(s);
    return true;
}

vl::VLStringWCHAR EscapeDNValue(const vl::VLStringWCHAR& sValue) {
    vl::VLStringWCHAR s;
    EscapeDNValue(sValue, s, ds_type_active_directory);
    return s;
}

}  // namespace vl::ds
