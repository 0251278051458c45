/*
 * Splits a multipart request body into parts, one part per call, and maps file extensions to media
 * types. A call reads lines from the transport, skips to the opening delimiter if it has not been
 * seen yet, gathers the header block, has the part record parse it, then collects data up to the
 * next delimiter line. Progress lives in the request (bytes received and whether the first
 * delimiter was seen), so successive calls with the same request continue where the last one
 * stopped, until one reports the last part.
 */
#include "common/net/vl_http_multipart.h"

#include <algorithm>
#include <cstdlib>
#include <list>
#include <vector>

#include "common/core/vl_wildcard.h"
#include "common/net/vl_http_connection.h"

namespace vl::http {

namespace {

// Longest piece of a body line read at once; longer lines arrive in pieces.
constexpr std::size_t kLinePiece = 65536;
// Largest part header block (as a message head).
constexpr std::size_t kMaxPartHeaderBlock = kHttpMaxHeadSize;
// Reservation for the part data, whatever length the peer declared.
constexpr std::int64_t kMaxReserve = 1048576;

// A header value with parameters: the first piece, then name=value pairs.
// Split at "; " outside double quotes, so a quoted file name may hold "; ".
bool SplitParameters(const std::string& value, std::string& first,
                     std::vector<std::pair<std::string, std::string>>& parameters) {
    parameters.clear();
    std::list<std::string> pieces;
    // With fewer than two pieces the whole value becomes the first piece and the parameter list
    // stays empty, so callers can loop over it without checking the result.
    if (SplitQuotedList(kHttpParameterSeparator, value, pieces, "") != VLR_SUCCESS || pieces.size() < 2) {
        first = value;
        return false;
    }
    auto it = pieces.begin();
    first = *it;
    for (++it; it != pieces.end(); ++it) {
        std::vector<std::string> pair;
        SplitQuotedPairs(pair, *it, "=", "");
        if (pair.size() >= 2) {
            parameters.emplace_back(pair[0], pair[1]);
        } else if (!it->empty()) {
            // A parameter without "=" is kept under its own text with an empty value, as "bare" in
            // "form-data; bare".
            parameters.emplace_back(*it, std::string());
        }
    }
    return true;
}

bool IsNamed(const std::string& name, const char* expected) {
    return CompareStringNoCase(name, expected) == 0;
}

}  // namespace

// Everything goes into the header map first; the entries that have their own field are then taken
// out, so the map ends up holding only the remaining headers and unrecognised parameters.
bool VLMultipartPart::Parse(const std::string& block) {
    Reset();
    if (block.empty()) return false;
    std::vector<std::string> lines, pieces;
    SplitStringToArray(lines, block, kHttpLineEnd);
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        SplitStringToArray(pieces, line, kHttpHeaderSeparator);
        // Lines without both a name and a value are skipped rather than failing the block.
        if (pieces.size() < 2 || pieces[0].empty() || pieces[1].empty()) continue;
        m_headers[pieces[0]] = pieces[1];
    }
    if (m_headers.empty()) {
        // A block holding only the empty line is a valid part without headers, so it succeeds with
        // the default type and needs no Content-Disposition.
        m_contentType = kHttpTextPlain;
        return true;
    }
    auto it = m_headers.find(kHttpContentDisposition);
    if (it == m_headers.end()) return false;
    // Copied before the erase, which destroys the string the iterator refers to.
    const std::string disposition = it->second;
    m_headers.erase(it);
    std::vector<std::pair<std::string, std::string>> parameters;
    SplitParameters(disposition, m_disposition, parameters);
    for (const auto& [name, value] : parameters) {
        if (IsNamed(name, kMultipartName)) {
            m_name = value;
        } else if (IsNamed(name, kMultipartFileName)) {
            m_fileName = value;
        } else if (IsNamed(name, kMultipartSize)) {
            m_llSize = std::strtoll(value.c_str(), nullptr, 10);
        } else {
            // emplace leaves an existing entry alone, so a real header wins over a parameter of
            // the same name.
            m_headers.emplace(name, value);
        }
    }
    it = m_headers.find(kHttpContentType);
    if (it == m_headers.end()) {
        m_contentType = kHttpTextPlain;
    } else {
        const std::string type = it->second;
        m_headers.erase(it);
        SplitParameters(type, m_contentType, parameters);
        for (const auto& [name, value] : parameters) {
            if (IsNamed(name, kHttpCharset)) {
                m_charset = value;
            } else {
                m_headers.emplace(name, value);
            }
        }
    }
    it = m_headers.find(kHttpContentTransferEncoding);
    if (it != m_headers.end()) {
        m_transferEncoding = it->second;
        m_headers.erase(it);
    }
    return true;
}

std::string GetContentTypeFromExtension(const VLStringWCHAR& extension) {
    static const struct {
        const char16_t* extension;
        const char* type;
    } kTypes[] = {
        {u"html", kHttpTextHtml}, {u"htm", kHttpTextHtml},   {u"xml", kHttpTextXml},
        {u"txt", kHttpTextPlain}, {u"css", kHttpTextCss},    {u"js", kHttpJavascript},
        {u"gif", kHttpImageGif},  {u"jpeg", kHttpImageJpeg}, {u"jpg", kHttpImageJpeg},
        {u"png", kHttpImagePng},  {u"ico", kHttpImageIcon},
    };
    // Scans the table in order and falls through to the generic binary type when nothing matches,
    // which includes an empty extension.
    for (const auto& row : kTypes)
        if (CompareWStringNoCase(extension, row.extension) == 0) return row.type;
    return kHttpOctetStream;
}

// The reader never reads past the declared body: a body that ends before
// its next delimiter (or header block end) is malformed (2059), and the
// bytes after it belong to the next request on the connection.
VLResult VLHttpConnection::ReceiveMultipartContent(VLHttpRequest& request, std::string& data,
                                                   VLMultipartPart& part, bool& bLast) {
    // The connection is checked first, so a closed one is reported as such whatever state the
    // request is in. None of the refusals below touches the output arguments or reads from the
    // transport.
    if (!IsConnected()) return VLR_NOT_CONNECTED;
    if (!request.m_bHeadReceived || request.m_bChunked || request.m_llContentLength == 0 ||
        (request.m_llContentReceived != 0 && request.m_llContentReceived == request.m_llContentLength) ||
        !WildcardMatch(request.m_contentType, "multipart/*"))
        return VLR_HTTP_PROTOCOL_VIOLATION;
    part.Reset();
    data.clear();
    bLast = false;
    // The declared length is only a hint for the first allocation: a 5 GB declaration reserves 1
    // MiB, and the string grows beyond that only as bytes arrive.
    const std::int64_t llReserve = std::min(request.m_llContentLength, kMaxReserve);
    if (llReserve > static_cast<std::int64_t>(data.capacity()))
        data.reserve(static_cast<std::size_t>(llReserve));

    const std::string delimiter = "--" + Latin1ToUTF8(request.m_boundary);
    const std::string opening = delimiter + kHttpLineEnd;
    const std::string closing = delimiter + "--" + kHttpLineEnd;

    enum class Read { Line, Piece, Failed, BodyEnd };
    // One line, or a piece of a long one, never past the declared body; a CR
    // LF split between two pieces still ends the line.
    auto readPiece = [&](std::string& piece) -> Read {
        const std::int64_t llRemaining = request.m_llContentLength - request.m_llContentReceived;
        if (llRemaining <= 0) return Read::BodyEnd;
        const std::size_t nMax = static_cast<std::size_t>(std::min<std::int64_t>(llRemaining, kLinePiece));
        const bool bOk = m_pTransport->ReceiveString(piece, nMax);
        // A false result has two meanings, told apart by length: a piece shorter than the limit is
        // a failed read, a full one is a long line that continues in the next piece.
        if (!bOk && piece.size() < nMax) return Read::Failed;
        request.m_llContentReceived += static_cast<std::int64_t>(piece.size());
        if (bOk) return Read::Line;
        // back() is valid here because a piece that gets this far holds at least nMax bytes, and
        // nMax is at least 1. The length check keeps the peeked LF inside the declared body.
        if (piece.back() == '\r' && request.m_llContentReceived < request.m_llContentLength) {
            std::string next(1, '\0');
            std::int32_t lCount = 1;
            if (m_pTransport->Peek(next, lCount) && lCount == 1 && next[0] == '\n') {
                lCount = 1;
                if (!m_pTransport->Receive(next, lCount) || lCount != 1) return Read::Failed;
                piece.push_back('\n');
                request.m_llContentReceived += 1;
                return Read::Line;
            }
        }
        return Read::Piece;
    };

    // Header block: skip the preamble up to the opening line, then collect
    // lines up to and including the empty one.
    std::string block, piece;
    Read state = Read::Line;
    bool bLineStart = true;
    BeginOperation();
    for (;;) {
        state = readPiece(piece);
        if (state == Read::Failed || state == Read::BodyEnd) break;
        // Only a piece that both starts and ends a line may be compared with a delimiter or the
        // empty line; otherwise the tail of a long line could pass for one.
        const bool bWholeLine = bLineStart && state == Read::Line;
        bLineStart = state == Read::Line;
        // On later calls the flag is already set, because the previous call consumed the delimiter
        // line in front of this part, so the first line read is a header line.
        if (!request.m_bFirstBoundarySeen) {
            if (bWholeLine && piece == opening) {
                request.m_bFirstBoundarySeen = true;
                continue;
            }
        } else {
            block += piece;
            if (block.size() > kMaxPartHeaderBlock) {
                // BodyEnd is borrowed so that an oversized block gives the same malformed-header
                // result as a truncated one.
                state = Read::BodyEnd;
                break;
            }
        }
        // This also stops on an empty line in the preamble; the block is then still empty and
        // Parse rejects it.
        if (bWholeLine && piece == kHttpLineEnd) break;
    }
    EndOperation();
    if (state == Read::Failed || IsAborted()) return VLR_NETWORK_ERROR;
    if (state == Read::BodyEnd) return VLR_HTTP_BAD_MIME_HEADERS;
    if (!part.Parse(Utf8ToLatin1(block))) {
        part.Reset();
        return VLR_HTTP_BAD_MIME_HEADERS;
    }

    // Data up to the next delimiter line.
    VLResult r = VLR_HTTP_BAD_MIME_HEADERS;
    // The result starts as malformed and changes only on a delimiter or a read failure, so running
    // out of body needs no assignment of its own. The loop is left only by break, which keeps
    // EndOperation paired with BeginOperation.
    bLineStart = true;
    BeginOperation();
    for (;;) {
        state = readPiece(piece);
        if (state == Read::Failed) {
            r = VLR_NETWORK_ERROR;
            break;
        }
        if (state == Read::BodyEnd) break;
        const bool bWholeLine = bLineStart && state == Read::Line;
        // A closing delimiter without its CR LF at the very end of the body.
        const bool bBareClosing = bLineStart && state == Read::Piece &&
                                  request.m_llContentReceived == request.m_llContentLength &&
                                  piece == delimiter + "--";
        bLineStart = state == Read::Line;
        // The upper limit on length leaves longer lines as data even when they begin with the
        // delimiter.
        if ((bWholeLine && piece.size() >= delimiter.size() && piece.size() <= closing.size() &&
             piece.compare(0, delimiter.size(), delimiter) == 0) ||
            bBareClosing) {
            bLast = bBareClosing || piece == closing;
            // The CR LF before a delimiter belongs to the delimiter: "first value" plus CR LF is
            // 13 bytes and is cut to 11. Data is empty here when the delimiter directly follows
            // the headers.
            if (data.size() >= 2) data.resize(data.size() - 2);
            r = VLR_SUCCESS;
            break;
        }
        data += piece;
    }
    EndOperation();
    // An abort overrides even a part that was read to its end.
    if (IsAborted()) r = VLR_NETWORK_ERROR;
    return r;
}

}  // namespace vl::http
