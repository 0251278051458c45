/*
 * Turns a host string into IPv4 address texts. Text with four separator-delimited fields is tested
 * as a dotted quad first: a canonical one is returned or rejected on the spot, and everything else
 * goes to getaddrinfo. The single-address functions take the front of that list, and the field
 * helpers split the text by separator offsets.
 */
#include "common/core/vl_net_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "common/core/vl_string.h"

namespace vl {

namespace {

// A field is numeric when it reads back unchanged: the 32-bit strtol
// conversion, then "%d".
bool ReadNumericField(const std::string& field, std::int32_t& value) {
    value = StringToLong(field);
    // "01", "+1" and an empty field differ from their printed value and so are not numeric, while
    // "-1" is, which lets the caller reject it as out of range.
    return field == std::to_string(value);
}

}  // namespace

std::int32_t CountFieldsA(const std::string& separator, const std::string& text) {
    if (separator.size() != 1 || text.empty()) return 0;
    VLOffsetList seps;
    FindAllOccurrencesA(seps, text, separator);
    return static_cast<std::int32_t>(seps.size() + 1);
}

VLResult GetFieldA(const std::string& separator, const std::string& text, std::string& field,
                   std::int32_t index) {
    field.clear();
    if (separator.size() != 1 || text.empty() || index == 0 || index < -1) return VLR_INVALID_PARAMETER;
    VLOffsetList seps;
    FindAllOccurrencesA(seps, text, separator);
    if (index == -1) {
        field = seps.empty() ? text : text.substr(seps.back() + 1);
        return VLR_SUCCESS;
    }
    const std::size_t n = static_cast<std::size_t>(index);
    if (n > seps.size() + 1) return VLR_INVALID_PARAMETER;
    // Field n lies between separators n-1 and n, with the text's ends standing in at the edges.
    // For "a..b" the offsets are 1 and 2, so field 2 has begin 2 and end 2 and is empty.
    const std::size_t begin = n == 1 ? 0 : seps[n - 2] + 1;
    const std::size_t end = n == seps.size() + 1 ? text.size() : seps[n - 1];
    field = text.substr(begin, end - begin);
    return VLR_SUCCESS;
}

bool ResolveHostAddresses(const std::string& host, std::list<std::string>& addresses) {
    addresses.clear();
    // The socket layer needs no process-wide start-up on this platform.
    if (host.empty()) return false;

    if (CountFieldsA(".", host) == 4) {
        bool allNumeric = true;
        bool inRange = true;
        for (std::int32_t i = 1; i <= 4 && allNumeric; ++i) {
            std::string field;
            std::int32_t value = 0;
            if (GetFieldA(".", host, field, i) != VLR_SUCCESS || !ReadNumericField(field, value)) {
                allNumeric = false;
            } else if (value < 0 || value > 255) {
                inRange = false;
            }
        }
        if (allNumeric) {
            if (!inRange) return false;
            addresses.push_back(host);
            return true;
        }
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // No AI_ADDRCONFIG: it ignores loopback, so a loopback-only host could not resolve "localhost".
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return false;
    if (result == nullptr) return false;
    for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
        // One unusable entry discards the whole list, so callers never see a partial result; the
        // resolver's list is freed on this path too.
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr || entry->ai_addrlen <= 5 ||
            entry->ai_addrlen < sizeof(sockaddr_in)) {
            addresses.clear();
            freeaddrinfo(result);
            return false;
        }
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        // sin_addr is in network byte order, so its bytes in memory are already in printed order
        // on any host.
        const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
        char text[16];
        std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        addresses.emplace_back(text);
    }
    freeaddrinfo(result);
    return true;
}

bool ResolveFirstHostAddress(const std::string& host, std::string& address) {
    address.clear();
    std::list<std::string> addresses;
    if (!ResolveHostAddresses(host, addresses) || addresses.empty()) return false;
    address = addresses.front();
    return true;
}

std::string GetFirstHostAddress(const std::string& host) {
    std::string address;
    // The result can be ignored because a failure leaves address empty.
    ResolveFirstHostAddress(host, address);
    return address;
}

}  // namespace vl
