// One part of a multipart/form-data body (its header block parsed into a
// record; the reader is VLHttpConnection::ReceiveMultipartContent), and the
// media type of a static file by its extension.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_string.h"
#include "common/net/vl_http_message.h"

namespace vl::http {

inline constexpr char kMultipartName[] = "name";
inline constexpr char kMultipartFileName[] = "filename";
inline constexpr char kMultipartSize[] = "size";

class VLMultipartPart {
public:
    VLMultipartPart() = default;
    void Reset() { *this = VLMultipartPart(); }

    // Fills the record from one part's header block (ISO-8859-1 text, lines
    // ending in CR LF). Fails for an empty block or one with headers but no
    // Content-Disposition.
    bool Parse(const std::string& block);

    std::string GetDisposition() const { return m_disposition; }
    std::string GetName() const { return m_name; }
    std::string GetFileName() const { return m_fileName; }
    std::string GetContentType() const { return m_contentType; }
    std::string GetCharset() const { return m_charset; }
    std::string GetTransferEncoding() const { return m_transferEncoding; }
    std::int64_t GetSize() const { return m_llSize; }
    HttpHeaderMap GetHeaders() const { return m_headers; }

private:
    std::string m_disposition;
    std::string m_name;
    std::string m_fileName;
    std::string m_contentType;
    std::string m_charset;
    std::string m_transferEncoding;
    std::int64_t m_llSize = -1;
    HttpHeaderMap m_headers;
};

// Extension without the dot, compared without case; "application/octet-stream"
// for anything not in the table.
std::string GetContentTypeFromExtension(const VLStringWCHAR& extension);

}  // namespace vl::http
