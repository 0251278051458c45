// MD5 message digest (RFC 1321) and its rendering as 32 upper-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vl {

// One digest in progress. Created by MD5Create, freed by MD5FinalToHexString.
struct MD5Context {
    std::uint32_t state[4];   // chaining words A, B, C, D
    std::uint32_t count[2];   // bit count modulo 2^64, low word first
    std::uint8_t block[64];   // partial input block not yet transformed
    std::uint8_t digest[16];  // filled by MD5Final
};

// Allocates a fresh context into the holder. False when the holder already
// holds one (left alone) or memory runs out.
bool MD5Create(MD5Context*& holder);

// Feeds bytes; any split of a message gives the same digest as one call.
void MD5Update(MD5Context* ctx, const void* bytes, std::size_t length);

// The RFC 1321 block transform over one 64-byte block.
void MD5Transform(std::uint32_t state[4], const std::uint8_t block[64]);

// Pads, fills ctx->digest and wipes the state, bit count and block.
void MD5Final(MD5Context* ctx);

// Finishes the digest, writes it as 32 upper-case hex digits, frees the
// context and nulls the holder. False (empty output) for a null holder.
bool MD5FinalToHexString(MD5Context*& holder, std::string& out);

// Digest of a whole buffer as 32 upper-case hex digits. False (output
// untouched) for a null pointer or when no context can be made.
bool MD5ToHexString(const void* bytes, std::size_t length, std::string& out);
bool MD5ToHexString(const std::string& bytes, std::string& out);

}  // namespace vl
