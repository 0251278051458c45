/*
 * Carries the signature keys and salt constants between a configuration document and the running
 * process: it reads them, splices them back, generates new ones and applies them. Reading and
 * splicing work on the document's text, so whatever lies outside the Security element keeps its
 * bytes. Between the two, Values holds the children still escaped, and the public functions
 * convert to and from VLSecuritySettings. File access is a chain of read, splice and atomic write
 * that stops at the first failure. The document text and the Values buffers are wiped after use
 * because they hold the secrets in clear.
 */
#include "common/net/vl_security_settings.h"

#include <cstring>

#include "common/core/vl_file_atomic.h"
#include "common/core/vl_guid.h"
#include "common/core/vl_xml.h"
#include "common/net/vl_salt_state.h"
#include "common/net/vl_xml_signature.h"
#include "common/runtime/vl_log_handle.h"

namespace vl {

// Wiping here covers the local copies made below (xRead, xCopy, xFresh) on every return path,
// early ones included.
VLSecuritySettings::~VLSecuritySettings() {
    Clear();
}

void VLSecuritySettings::Clear() {
    SecureClearWString(identity);
    SecureClearWString(keyA);
    SecureClearWString(keyB);
    SecureClearWString(pepper);
    SecureClearWString(prefix);
}

// The rows are given the addresses of the members, so this object has to stay alive and in place
// while the map is in use.
void VLSecuritySettings::AppendRows(CXMLPropertyMap& map) {
    using Row = CXMLPropertyMapEntry;
    map.push_back(Row::SectionBegin(u"Security"));
    map.push_back(Row::WString(u"Identity", &identity));
    map.push_back(Row::WString(u"KeyA", &keyA));
    map.push_back(Row::WString(u"KeyB", &keyB));
    map.push_back(Row::WString(u"Pepper", &pepper));
    map.push_back(Row::WString(u"Prefix", &prefix));
    map.push_back(Row::SectionEnd());
}

VLResult ApplySecuritySettings(const VLSecuritySettings& xSettings, VLLogHandle& xLog) {
    // The salt constants first: they are the ones that can be refused.
    std::string sPepper = WStringToUTF8(xSettings.pepper);
    // A refusal returns before the signature settings are touched, so the keys in force stay as
    // they were.
    VLResult r = SetSaltDerivationConstants(sPepper, WStringToUTF8(xSettings.prefix));
    SecureClearString(sPepper);
    if (VLFailed(r)) return r;

    // Starts from the built-in settings and not from those in force, so an empty value goes back
    // to the built-in one even after an earlier call had set another.
    VLSignatureSettings xSignature = GetDefaultSignatureSettings();
    if (!xSettings.identity.empty()) xSignature.identity = xSettings.identity;
    if (!xSettings.keyA.empty()) xSignature.keyA = xSettings.keyA;
    if (!xSettings.keyB.empty()) xSignature.keyB = xSettings.keyB;
    r = SetSignatureSettings(xSignature);
    SecureClearWString(xSignature.keyA);
    SecureClearWString(xSignature.keyB);
    if (VLFailed(r)) return r;

    // The secrets only: the Identity takes no part in the digest (it names the
    // key pair), so the built-in one costs nothing, and qvkeys keeps it.
    VLStringWCHAR sBuiltIn;
    // Holds pointers, so the secrets are not copied into the table; only the names reach the log.
    const std::pair<const VLStringWCHAR*, const char16_t*> kElements[] = {
        {&xSettings.keyA, u"KeyA"},
        {&xSettings.keyB, u"KeyB"},
        {&xSettings.pepper, u"Pepper"},
        {&xSettings.prefix, u"Prefix"},
    };
    for (const auto& [pValue, pszName] : kElements) {
        // With KeyA and Pepper given, the list becomes "KeyB, Prefix"; with all four given it
        // stays empty and nothing is logged.
        if (!pValue->empty()) continue;
        if (!sBuiltIn.empty()) sBuiltIn += u", ";
        sBuiltIn += pszName;
    }
    if (!sBuiltIn.empty()) {
        xLog.LogWarning(
            u"Config/Security: built-in values are in use for %ls. Every installation that keeps them signs "
            u"its messages with the same key and derives the same proxy password from a salt; give the "
            u"engine "
            u"and every event monitor the same values of their own.",
            sBuiltIn);
    }
    return VLR_SUCCESS;
}

namespace {

// Also the order in which the children are written. Members() must return its pointers in the same
// order, since the two are paired by index.
const char* const kChildren[] = {"Identity", "KeyA", "KeyB", "Pepper", "Prefix"};
constexpr std::size_t kIdentity = 0;

// The raw (escaped) texts of the five children, in kChildren order.
struct Values {
    std::string text[5];
    ~Values() {
        for (std::string& s : text) SecureClearString(s);
    }
};

// Where the first Security element of the document sits: [begin, end), and the
// offset of its content (npos for <Security/>). False when there is none.
bool FindSecurity(const std::string& doc, std::size_t& begin, std::size_t& end, std::size_t& content) {
    const std::size_t open = doc.find("<Security>");
    const std::size_t empty = doc.find("<Security/>");
    // npos is the largest size_t, so this comparison also holds when there is no opening tag at
    // all.
    if (empty != std::string::npos && empty < open) {
        begin = empty;
        end = empty + std::strlen("<Security/>");
        content = std::string::npos;
        return true;
    }
    if (open == std::string::npos) return false;
    // Searched from the opening tag on, so a closing tag before it is not taken; an element that
    // is never closed counts as none.
    const std::size_t close = doc.find("</Security>", open);
    if (close == std::string::npos) return false;
    begin = open;
    content = open + std::strlen("<Security>");
    end = close + std::strlen("</Security>");
    return true;
}

// The raw texts of the children of the file's Security element (missing ones
// stay empty).
void ReadValues(const std::string& doc, Values& v) {
    std::size_t begin = 0, end = 0, content = 0;
    if (!FindSecurity(doc, begin, end, content) || content == std::string::npos) return;
    // end lies just behind the closing tag, so taking off its 11 characters leaves exactly the
    // length of the content.
    std::string inner = doc.substr(content, end - content - std::strlen("</Security>"));
    for (std::size_t i = 0; i < 5; ++i) {
        // A child that cannot be read counts as missing, and whatever the call may have left in
        // the text is dropped.
        if (GetXMLElementA(inner, kChildren[i], v.text[i]) != 0) v.text[i].clear();
    }
    SecureClearString(inner);
}

// Replaces (or adds, as the last child of Config) the Security element, laid
// out like the configuration's own save: TAB indentation and the file's line
// ending. An empty Identity keeps the file's.
bool SpliceValues(std::string& doc, const Values& v, std::string& error) {
    const std::size_t root = doc.find("<Config>");
    const std::size_t rootEnd = doc.rfind("</Config>");
    if (root == std::string::npos || rootEnd == std::string::npos || rootEnd < root) {
        error = "no <Config> element";
        return false;
    }
    Values current;
    // Has to happen before doc is replaced, since the Identity to keep comes from it.
    ReadValues(doc, current);
    // A single CRLF anywhere in the document is enough to choose CRLF for the whole element.
    const std::string eol = doc.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string element = "<Security>" + eol;
    for (std::size_t i = 0; i < 5; ++i) {
        // Only the Identity falls back to the file's value. An empty key, pepper or prefix is
        // written as an empty element, which stands for the built-in value.
        const std::string& value = i == kIdentity && v.text[i].empty() ? current.text[i] : v.text[i];
        const std::string tag = kChildren[i];
        // The texts are inserted as they are because Values holds them escaped already; escaping
        // here would do it twice.
        element += "\t\t" + (value.empty() ? "<" + tag + "/>" : "<" + tag + ">" + value + "</" + tag + ">");
        element += eol;
    }
    element += "\t</Security>";

    std::size_t begin = 0, end = 0, content = 0;
    std::string result;
    // Only an element inside Config is replaced; otherwise a new one is added. The TAB before the
    // old opening tag stays in the text, so element starts without one.
    if (FindSecurity(doc, begin, end, content) && begin > root && end <= rootEnd) {
        // Reserving the full size keeps the string from growing on the way, which would leave
        // copies of the secrets in released memory.
        result.reserve(doc.size() + element.size());
        result.append(doc, 0, begin).append(element).append(doc, end);
    } else {
        // After the last child, before the closing tag's own line.
        std::size_t at = rootEnd;
        while (at > root && (doc[at - 1] == '\t' || doc[at - 1] == ' ')) --at;
        // The position is now the start of the closing tag's own indentation, which therefore
        // still precedes that tag after the insertion. The 4 spare bytes cover the TAB and a line
        // end of at most two.
        result.reserve(doc.size() + element.size() + 4);
        result.append(doc, 0, at).append("\t").append(element).append(eol).append(doc, at);
    }
    SecureClearString(element);
    // Wiped before the move, which would otherwise release the old text with its keys still in it.
    SecureClearString(doc);
    doc = std::move(result);
    return true;
}

VLStringWCHAR* const* Members(VLSecuritySettings& x, VLStringWCHAR* (&out)[5]) {
    out[0] = &x.identity;
    out[1] = &x.keyA;
    out[2] = &x.keyB;
    out[3] = &x.pepper;
    out[4] = &x.prefix;
    return out;
}

}  // namespace

VLResult ReadSecurityElement(const std::string& doc, VLSecuritySettings& xSettings) {
    Values v;
    ReadValues(doc, v);
    // Filled apart from the caller's object, so a child that fails to unescape leaves xSettings
    // untouched.
    VLSecuritySettings xRead;
    VLStringWCHAR* members[5];
    Members(xRead, members);
    for (std::size_t i = 0; i < 5; ++i) {
        if (XMLUnescape(*members[i], UTF8ToWString(v.text[i])) != VLR_SUCCESS) return VLR_INVALID_DATA;
    }
    xSettings = xRead;
    return VLR_SUCCESS;
}

bool SpliceSecurityElement(std::string& doc, const VLSecuritySettings& xSettings, std::string& error) {
    Values v;
    // Members() needs a modifiable object, hence the copy; its destructor wipes it.
    VLSecuritySettings xCopy = xSettings;
    VLStringWCHAR* members[5];
    Members(xCopy, members);
    for (std::size_t i = 0; i < 5; ++i) {
        VLStringWCHAR sEscaped;
        XMLEscape(sEscaped, *members[i]);
        v.text[i] = WStringToUTF8(sEscaped);
        SecureClearWString(sEscaped);
    }
    return SpliceValues(doc, v, error);
}

VLResult LoadSecuritySettings(const std::string& sFile, VLSecuritySettings& xSettings) {
    std::string doc;
    VLResult r = fs::ReadWholeFile(sFile, doc, kMaxConfigFileSize);
    if (r == VLR_SUCCESS) r = ReadSecurityElement(doc, xSettings);
    SecureClearString(doc);
    return r;
}

VLResult SaveSecuritySettings(const std::string& sFile, const VLSecuritySettings& xSettings) {
    std::string doc, error;
    VLResult r = fs::ReadWholeFile(sFile, doc, kMaxConfigFileSize);
    // The reason in error goes no further: the caller sees only VLR_INVALID_DATA, and the file is
    // not written.
    if (r == VLR_SUCCESS && !SpliceSecurityElement(doc, xSettings, error)) r = VLR_INVALID_DATA;
    if (r == VLR_SUCCESS) r = fs::WriteFileAtomic(sFile, doc, 0600);
    SecureClearString(doc);
    return r;
}

namespace {

// Random characters of the alphabet, uniform (bytes beyond the last whole
// multiple of the alphabet's size are drawn again).
VLResult RandomText(VLStringWCHAR& out, std::size_t length, const char* alphabet) {
    const std::size_t n = std::strlen(alphabet);
    // For 62 characters, 256 % 62 is 8 and the limit 248. Bytes 248 to 255 are dropped; otherwise
    // the first 8 characters would each come up for 5 byte values and the others for 4. For 52
    // letters the limit is 208.
    const unsigned limit = 256 - 256 % n;
    VLStringWCHAR text;
    text.reserve(length);
    unsigned char bytes[64];
    while (text.size() < length) {
        // On failure the partial text is wiped and out keeps its old value.
        if (const VLResult r = FillRandomBytes(bytes, sizeof bytes); r != VLR_SUCCESS) {
            explicit_bzero(bytes, sizeof bytes);
            SecureClearWString(text);
            return r;
        }
        // One block may hold more usable bytes than are needed, so the length is checked again for
        // each; a block with too few leads to another round.
        for (const unsigned char b : bytes) {
            if (b < limit && text.size() < length) text += static_cast<char16_t>(alphabet[b % n]);
        }
    }
    explicit_bzero(bytes, sizeof bytes);
    SecureClearWString(out);
    out = std::move(text);
    return VLR_SUCCESS;
}

}  // namespace

VLResult GenerateSecuritySettings(VLSecuritySettings& xSettings) {
    static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr std::size_t kKeyLength = 32;
    constexpr std::size_t kPrefixLength = 6;
    VLSecuritySettings xFresh;
    VLResult r = RandomText(xFresh.keyA, kKeyLength, kAlnum);
    if (r == VLR_SUCCESS) r = RandomText(xFresh.keyB, kKeyLength, kAlnum);
    if (r == VLR_SUCCESS) r = RandomText(xFresh.pepper, kKeyLength, kAlnum);
    if (r == VLR_SUCCESS) r = RandomText(xFresh.prefix, kPrefixLength, kLetters);
    if (r != VLR_SUCCESS) return r;
    // The assignment that follows replaces every member, so the Identity has to be carried over
    // first.
    xFresh.identity = xSettings.identity;
    xSettings = xFresh;
    return VLR_SUCCESS;
}

bool HoldsOwnSecrets(const VLSecuritySettings& xSettings) {
    // The same four values as in ApplySecuritySettings' warning: true here means that it logs
    // none.
    return !xSettings.keyA.empty() && !xSettings.keyB.empty() && !xSettings.pepper.empty() &&
           !xSettings.prefix.empty();
}

}  // namespace vl
