// HTTP cookies (one cookie as received in a Cookie header or sent in a
// Set-Cookie header) and the header-value splitters the message layer and the
// multipart reader share. All text is narrow (bytes).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/core/vl_comparable.h"
#include "common/core/vl_result.h"

namespace vl::http {

// Name of the cookie that carries the web interface's session token.
inline constexpr char kHttpTokenName[] = "VLTOKEN";

class VLHttpCookie : public vl::CComparable<VLHttpCookie> {
public:
    VLHttpCookie() { Reset(); }
    VLHttpCookie(const VLHttpCookie&) = default;
    VLHttpCookie& operator=(const VLHttpCookie&) = default;
    ~VLHttpCookie() override = default;

    void Assign(const VLHttpCookie& other) { *this = other; }
    void Reset();

    // 45 for an empty name or one beginning with "$" (the cookie stays reset).
    VLResult Set(const std::string& name, const std::string& value);
    VLResult Set(const std::string& name, const std::string& value, const std::string& domain,
                 const std::string& path);
    // Empty clears; a leading "." is kept; otherwise one is put in front.
    void SetDomain(const std::string& domain);

    // One item of a Cookie header ("name=value", already trimmed): 14 empty,
    // 157 for the version-1 syntax, 45 for a missing or leading "=" or a bad
    // name. Name and value are percent-decoded.
    VLResult ParseItem(const std::string& item);

    // Value of a Set-Cookie line; empty for an unnamed cookie or a version
    // other than 0. Every cookie goes out Secure when bSecureChannel is set
    // (a TLS connection), so a cookie set over TLS never travels in the
    // clear; HttpOnly and SameSite as set (by default HttpOnly and Strict:
    // no page script reads a cookie and no other site's request carries
    // one). The session-token cookie always carries "path=/" and HttpOnly.
    std::string ToSetCookieString(bool bSecureChannel = false) const;
    // Value of a Cookie line; empty when the cookie is not valid.
    std::string ToCookieString() const;
    bool IsValid() const;

    std::int32_t Compare(const VLHttpCookie& other) const override;

    std::string GetName() const { return m_name; }
    std::string GetValue() const { return m_value; }
    std::string GetDomain() const { return m_domain; }
    std::string GetPath() const { return m_path; }
    bool IsSession() const { return m_bSession; }
    bool IsSecure() const { return m_bSecure; }
    bool IsHttpOnly() const { return m_bHttpOnly; }
    std::string GetSameSite() const { return m_sameSite; }
    std::int32_t GetVersion() const { return m_lVersion; }
    std::int64_t GetCreationTime() const { return m_tCreation; }
    std::int64_t GetExpiryTime() const { return m_tExpiry; }
    std::uint32_t GetRequestPort() const { return m_ulRequestPort; }
    std::string GetRequestHost() const { return m_requestHost; }

    void SetPath(const std::string& path) { m_path = path; }
    void SetSecure(bool b) { m_bSecure = b; }
    void SetHttpOnly(bool b) { m_bHttpOnly = b; }
    // "Strict", "Lax", "None" (a browser then wants Secure too) or empty for
    // no attribute; false, and unchanged, for any other text.
    bool SetSameSite(const std::string& sameSite);
    void SetVersion(std::int32_t l) { m_lVersion = l; }
    // A non-session cookie carries this expiry (0 asks a browser to drop it).
    void SetExpiry(std::int64_t t) {
        m_tExpiry = t;
        m_bSession = false;
    }
    void SetSession(bool b) { m_bSession = b; }
    void SetRequestPort(std::uint32_t ul) { m_ulRequestPort = ul; }
    void SetRequestHost(const std::string& host) { m_requestHost = host; }

private:
    std::string m_name;
    std::string m_value;
    bool m_bSession = true;
    std::string m_domain;
    std::string m_path;
    bool m_bSecure = false;
    bool m_bHttpOnly = true;
    std::string m_sameSite = "Strict";
    std::int32_t m_lVersion = 0;
    std::int64_t m_tCreation = 0;
    std::int64_t m_tExpiry = 0;
    std::uint32_t m_ulRequestPort = 0;
    std::string m_requestHost;
};

using VLHttpCookieList = std::vector<VLHttpCookie>;

// Every splitter clears its output first and returns 0, or 14 for an empty
// separator (the quote-aware ones also for a trim set holding a double quote).
// An empty text gives 0 and no piece.

// Plain split: every occurrence separates, empty pieces kept.
VLResult SplitStringToArray(std::vector<std::string>& out, const std::string& text,
                            const std::string& separator);
// Separators inside double quotes ("" is an escaped quote) do not split; each
// piece is trimmed with the set when it is non-empty.
VLResult SplitQuotedList(const std::string& separator, const std::string& text, std::list<std::string>& out,
                         const std::string& trimSet);
// As SplitQuotedList, and each piece is then unquoted.
VLResult SplitQuotedPairs(std::vector<std::string>& out, const std::string& text,
                          const std::string& separator, const std::string& trimSet);
// Drops leading and trailing bytes that occur in the set.
std::string TrimCharsA(const std::string& text, const std::string& set);
// "text" with every double quote doubled.
std::string QuoteText(const std::string& text);

}  // namespace vl::http
