#include "common/ds/vl_ds_utf8.h"

#include <cstdint>

namespace vl::ds {

bool DecodeUTF8Strict(const std::string& sBytes, vl::VLStringWCHAR& sOut) {
  sOut.clear();
  sOut.reserve(sBytes.size());
  const std::size_t n = sBytes.size();
  for (std::size_t i = 0; i < n;) {
    const auto b0 = static_cast<std::uint8_t>(sBytes[i]);
    std::uint32_t cp = 0;
    std::size_t nLen = 0;
    std::uint32_t nMin = 0;
    if (b0 < 0x80) {
      sOut += static_cast<char16_t>(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F, nLen = 2, nMin = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F, nLen = 3, nMin = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07, nLen = 4, nMin = 0x10000;
    } else {
      return false;
    }
    if (i + nLen > n) return false;
    for (std::size_t k = 1; k < nLen; ++k) {
      const auto b = static_cast<std::uint8_t>(sBytes[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < nMin || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      sOut += static_cast<char16_t>(0xD800 + (cp >> 10));
      sOut += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      sOut += static_cast<char16_t>(cp);
    }
    i += nLen;
  }
  return true;
}

vl::VLStringWCHAR DecodeUTF8OrLatin1(const std::string& sBytes) {
  vl::VLStringWCHAR sOut;
  if (DecodeUTF8Strict(sBytes, sOut)) return sOut;
  sOut.clear();
  for (const char c : sBytes) sOut += static_cast<char16_t>(static_cast<unsigned char>(c));
  return sOut;
}

}  // namespace vl::ds
