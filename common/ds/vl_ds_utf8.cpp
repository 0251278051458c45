/*
 * Tries UTF-8 first and rereads the whole run as Latin-1 if refused.
 */
#include "common/ds/vl_ds_utf8.h"

namespace vl::ds {

vl::VLStringWCHAR DecodeUTF8OrLatin1(const std::string& sBytes) {
  vl::VLStringWCHAR sOut;
  if (vl::AppendWideFromUTF8(sOut, sBytes)) return sOut;
  return vl::Latin1ToWString(sBytes);
}

}  // namespace vl::ds
