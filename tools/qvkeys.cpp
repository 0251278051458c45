// qvkeys: writes the deployment's own message-signature keys and
// salt-derivation constants into the Config/Security element of the engine's
// and the event monitors' configuration files (qvengine.cfg, qvevent.cfg).
//
//   qvkeys FILE...               fresh random values, the same into every file
//   qvkeys --from SOURCE FILE... the values of SOURCE's Security element
//
// The engine and every event monitor must hold the same values: name all their
// files at once, or copy the engine's values to a monitor added later with
// --from. Only the Security element changes (an Identity already in a file is
// kept when fresh values are written); the rest of each file stays byte for
// byte. Each file is replaced atomically, owner-only (0600). Every file is
// read and checked before the first one is written. The values are never
// printed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/core/vl_file_atomic.h"
#include "common/core/vl_string.h"
#include "common/core/vl_xml.h"
#include "common/net/vl_security_settings.h"

namespace {

using vl::VLResult;

// Configuration files are small; anything larger is not one of ours.
constexpr std::uint64_t kMaxFileSize = 4 * 1024 * 1024;

const char* const kChildren[] = {"Identity", "KeyA", "KeyB", "Pepper", "Prefix"};
constexpr std::size_t kIdentity = 0;

// The raw (escaped) texts of the five children, in kChildren order.
struct Values {
    std::string text[5];
    ~Values() {
        for (std::string& s : text) vl::SecureClearString(s);
    }
};

// Fresh values (the engine's own generator), as the file's raw texts: letters
// and digits, so they need no escaping.
bool GenerateValues(Values& v) {
    vl::VLSecuritySettings x;
    if (vl::GenerateSecuritySettings(x) != 0) return false;
    const vl::VLStringWCHAR* const fresh[] = {&x.keyA, &x.keyB, &x.pepper, &x.prefix};
    for (std::size_t i = 0; i < 4; ++i) v.text[i + 1] = vl::WStringToUTF8(*fresh[i]);
    return true;
}

// Where the first Security element of the document sits: [begin, end), and the
// offset of its content (npos for <Security/>). False when there is none.
bool FindSecurity(const std::string& doc, std::size_t& begin, std::size_t& end, std::size_t& content) {
    const std::size_t open = doc.find("<Security>");
    const std::size_t empty = doc.find("<Security/>");
    if (empty != std::string::npos && empty < open) {
        begin = empty;
        end = empty + std::strlen("<Security/>");
        content = std::string::npos;
        return true;
    }
    if (open == std::string::npos) return false;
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
    std::string inner = doc.substr(content, end - content - std::strlen("</Security>"));
    for (std::size_t i = 0; i < 5; ++i) {
        if (vl::GetXMLElementA(inner, kChildren[i], v.text[i]) != 0) v.text[i].clear();
    }
    vl::SecureClearString(inner);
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
    ReadValues(doc, current);
    const std::string eol = doc.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string element = "<Security>" + eol;
    for (std::size_t i = 0; i < 5; ++i) {
        const std::string& value = i == kIdentity && v.text[i].empty() ? current.text[i] : v.text[i];
        const std::string tag = kChildren[i];
        element += "\t\t" + (value.empty() ? "<" + tag + "/>" : "<" + tag + ">" + value + "</" + tag + ">");
        element += eol;
    }
    element += "\t</Security>";

    std::size_t begin = 0, end = 0, content = 0;
    std::string result;
    if (FindSecurity(doc, begin, end, content) && begin > root && end <= rootEnd) {
        result.reserve(doc.size() + element.size());
        result.append(doc, 0, begin).append(element).append(doc, end);
    } else {
        // After the last child, before the closing tag's own line.
        std::size_t at = rootEnd;
        while (at > root && (doc[at - 1] == '\t' || doc[at - 1] == ' ')) --at;
        result.reserve(doc.size() + element.size() + 4);
        result.append(doc, 0, at).append("\t").append(element).append(eol).append(doc, at);
    }
    vl::SecureClearString(element);
    vl::SecureClearString(doc);
    doc = std::move(result);
    return true;
}

int Usage() {
    std::fputs("usage: qvkeys FILE...\n       qvkeys --from SOURCE FILE...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files(argv + 1, argv + argc);
    std::string source;
    if (!files.empty() && files[0] == "--from") {
        if (files.size() < 3) return Usage();
        source = files[1];
        files.erase(files.begin(), files.begin() + 2);
    }
    if (files.empty() || files[0].starts_with("-")) return Usage();

    Values values;
    if (!source.empty()) {
        std::string doc;
        const VLResult r = vl::fs::ReadWholeFile(source, doc, kMaxFileSize);
        if (r != 0) {
            std::fprintf(stderr, "qvkeys: cannot read %s (%d)\n", source.c_str(), static_cast<int>(r));
            return 1;
        }
        ReadValues(doc, values);
        vl::SecureClearString(doc);
        if (values.text[1].empty() || values.text[2].empty() || values.text[3].empty() ||
            values.text[4].empty()) {
            std::fprintf(stderr, "qvkeys: %s has no complete Security element\n", source.c_str());
            return 1;
        }
    } else if (!GenerateValues(values)) {
        std::fputs("qvkeys: the system's random source failed\n", stderr);
        return 1;
    }

    // Every file is read and spliced before the first is written, so a bad
    // name leaves all of them as they were.
    std::vector<std::string> docs(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const VLResult r = vl::fs::ReadWholeFile(files[i], docs[i], kMaxFileSize);
        std::string error;
        if (r != 0) {
            std::fprintf(stderr, "qvkeys: cannot read %s (%d)\n", files[i].c_str(), static_cast<int>(r));
        } else if (!SpliceValues(docs[i], values, error)) {
            std::fprintf(stderr, "qvkeys: %s: %s\n", files[i].c_str(), error.c_str());
        } else {
            continue;
        }
        for (std::string& doc : docs) vl::SecureClearString(doc);
        return 1;
    }
    int status = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const VLResult r = vl::fs::WriteFileAtomic(files[i], docs[i], 0600);
        vl::SecureClearString(docs[i]);
        if (r != 0) {
            std::fprintf(stderr, "qvkeys: cannot write %s (%d)\n", files[i].c_str(), static_cast<int>(r));
            status = 1;
        } else {
            std::printf("qvkeys: new Security values written to %s\n", files[i].c_str());
        }
    }
    if (status != 0) std::fputs("qvkeys: the files now hold different values; run again\n", stderr);
    return status;
}
