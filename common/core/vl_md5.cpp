/*
 * Computes MD5 digests incrementally. A heap context carries the chaining state, the bit count and
 * any partial block from call to call; the update step transforms each block as it fills, and the
 * final step feeds padding and length through that same update path. The order is create, any
 * number of updates, then one finish, which also frees the context. The whole-buffer overloads run
 * that sequence in one call.
 */
#include "common/core/vl_md5.h"

#include <cstring>
#include <new>

namespace vl {

namespace {

constexpr std::uint32_t kInitState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline std::uint32_t RotateLeft(std::uint32_t x, int n) {
    // Requires 0 < n < 32, because a shift by 32 would be undefined; the kShift entries run from 4
    // to 23.
    return (x << n) | (x >> (32 - n));
}

void PutLE32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

bool MD5Create(MD5Context*& holder) {
    if (holder != nullptr) return false;
    auto* ctx = new (std::nothrow) MD5Context;
    if (ctx == nullptr) return false;
    std::memcpy(ctx->state, kInitState, sizeof(kInitState));
    ctx->count[0] = ctx->count[1] = 0;
    std::memset(ctx->block, 0, sizeof(ctx->block));
    std::memset(ctx->digest, 0, sizeof(ctx->digest));
    holder = ctx;
    return true;
}

void MD5Transform(std::uint32_t state[4], const std::uint8_t block[64]) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Words are assembled byte by byte, low byte first, so neither host byte order nor the
        // alignment of the caller's buffer matters: bytes 01 02 03 04 give 0x04030201.
        m[i] = static_cast<std::uint32_t>(block[i * 4]) |
               (static_cast<std::uint32_t>(block[i * 4 + 1]) << 8) |
               (static_cast<std::uint32_t>(block[i * 4 + 2]) << 16) |
               (static_cast<std::uint32_t>(block[i * 4 + 3]) << 24);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // Each later round visits all 16 words in its own order: here i = 16, 17 picks words
            // 1, 6; the next round starts at word 5 and the last at word 0.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // The order matters: c takes the old b before b changes, and a is overwritten last because
        // the new b still needs its old value.
        const std::uint32_t next = d;
        d = c;
        c = b;
        b = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Update(MD5Context* ctx, const void* bytes, std::size_t length) {
    if (ctx == nullptr || length == 0 || bytes == nullptr) return;
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    // Bytes waiting in block are derived from the bit count: after 70 bytes, 560 >> 3 is 70, and
    // the mask leaves 6.
    std::size_t used = (ctx->count[0] >> 3) & 0x3F;
    const std::uint64_t bits = (static_cast<std::uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) +
                               static_cast<std::uint64_t>(length) * 8u;
    ctx->count[0] = static_cast<std::uint32_t>(bits);
    ctx->count[1] = static_cast<std::uint32_t>(bits >> 32);

    std::size_t i = 0;
    const std::size_t room = 64 - used;
    // With 6 bytes waiting and 130 arriving, 58 complete the block, 64 are transformed straight
    // from the input and the last 8 are stored at the front of block.
    if (length >= room) {
        std::memcpy(ctx->block + used, in, room);
        MD5Transform(ctx->state, ctx->block);
        for (i = room; i + 63 < length; i += 64) MD5Transform(ctx->state, in + i);
        used = 0;
    }
    std::memcpy(ctx->block + used, in + i, length - i);
}

void MD5Final(MD5Context* ctx) {
    if (ctx == nullptr) return;
    std::uint8_t lengthBytes[8];
    // The length must be captured before padding, since MD5Update adds the padding to the count as
    // well.
    PutLE32(lengthBytes, ctx->count[0]);
    PutLE32(lengthBytes + 4, ctx->count[1]);
    static const std::uint8_t kPadding[64] = {0x80};
    const std::size_t used = (ctx->count[0] >> 3) & 0x3F;
    // Padding stops at offset 56 of a block, leaving 8 bytes for the length. It is 1 byte when 55
    // are waiting and 64, the whole table, when 56 are, because the length then needs another
    // block.
    const std::size_t padLength = used < 56 ? 56 - used : 120 - used;
    MD5Update(ctx, kPadding, padLength);
    MD5Update(ctx, lengthBytes, 8);
    for (int i = 0; i < 4; ++i) PutLE32(ctx->digest + i * 4, ctx->state[i]);
    std::memset(ctx->state, 0, sizeof(ctx->state));
    ctx->count[0] = ctx->count[1] = 0;
    std::memset(ctx->block, 0, sizeof(ctx->block));
}

bool MD5FinalToHexString(MD5Context*& holder, std::string& out) {
    out.clear();
    if (holder == nullptr) return false;
    MD5Final(holder);
    static const char kHex[] = "0123456789ABCDEF";
    out.reserve(32);
    for (std::uint8_t byte : holder->digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
    delete holder;
    holder = nullptr;
    return true;
}

bool MD5ToHexString(const void* bytes, std::size_t length, std::string& out) {
    if (bytes == nullptr) return false;
    MD5Context* ctx = nullptr;
    if (!MD5Create(ctx)) return false;
    MD5Update(ctx, bytes, length);
    return MD5FinalToHexString(ctx, out);
}

bool MD5ToHexString(const std::string& bytes, std::string& out) {
    // data() is non-null even for an empty string, so empty input gets a digest rather than a
    // failure.
    return MD5ToHexString(bytes.data(), bytes.size(), out);
}

}  // namespace vl
