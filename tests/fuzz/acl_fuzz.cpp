// Fuzz target for the binary ACL reader: no read past the bytes given, no
// crash or undefined behaviour on any input, and an ACL that loads builds
// back to bytes that load to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/fs/vl_os_acl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vl::os_windows::VLAccessControlList;
    // An exact heap copy: a read one byte past the input is a sanitizer report.
    std::unique_ptr<std::uint8_t[]> p(new std::uint8_t[size ? size : 1]);
    if (size) std::memcpy(p.get(), data, size);
    VLAccessControlList xACL;
    xACL.LoadFromBinaryACL(p.get(), size, 0);
    if (xACL.GetLastError() != vl::VLR_SUCCESS) return 0;
    if (!xACL.BuildBinaryACL(true)) return 0;  // a list of 64 KiB of entries may not fit again
    const std::string& xBytes = xACL.GetBinaryACLBytes();
    VLAccessControlList xAgain;
    xAgain.LoadFromBinaryACL(xBytes.data(), xBytes.size(), xACL.GetKind());
    if (xAgain.GetLastError() != vl::VLR_SUCCESS) std::abort();
    const auto& a = xACL.GetEntries();
    const auto& b = xAgain.GetEntries();
    if (a.size() != b.size()) std::abort();
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].Compare(b[i]) != 0) std::abort();
    }
    return 0;
}
