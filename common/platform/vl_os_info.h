// Facts about the running system and program: the operating-system line of
// log headers and reports, the bit widths of system and process, the version
// record and the program's own path. On Linux they come from uname(2),
// /etc/os-release, the pointer width and /proc/self/exe.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::os_windows {

// The version record. The Windows fields keep their meaning where Linux has
// one: major/minor/build are the kernel's version numbers, the service-pack
// text is the kernel release; platform id, service pack, product type and
// suite mask are 0.
struct VLOSVersionInfo {
    std::uint32_t dwMajorVersion = 0;
    std::uint32_t dwMinorVersion = 0;
    std::uint32_t dwBuildNumber = 0;
    std::uint32_t dwPlatformId = 0;
    VLStringWCHAR szCSDVersion;
    std::uint16_t wServicePackMajor = 0;
    std::uint16_t wServicePackMinor = 0;
    std::uint16_t wSuiteMask = 0;
    std::uint8_t wProductType = 0;
    // Linux additions.
    VLStringWCHAR sSystemName;  // PRETTY_NAME of os-release, else the kernel's name
    std::string sMachine;       // uname machine ("x86_64", "aarch64", ...)
};

// Fills the record (reset first); a failing uname gives its translated errno.
VLResult GetOSVersionInfo(VLOSVersionInfo& xInfo);

// "O.S. Name: <system>, Architecture: <arch>, Platform ID: %u, Version: v%u.%u,
// Build: %u, SP: v%u.%u [%ls], Product Type: %u, Suite Mask: %#4hx"; the
// architecture is "x86_64" for 64-bit x86 (and IA-64), "x86" for 32-bit x86,
// the machine name otherwise. 45 for an architecture of unknown width.
VLResult GetOSVersionString(VLStringWCHAR& sText);
VLStringWCHAR GetOSVersionString();

// The display name in os-release text (PRETTY_NAME, else NAME; empty if none).
VLStringWCHAR ParseOSReleaseName(const std::string& sOSReleaseText);

// 45 for a machine of unknown bit width.
VLResult IsNativeArchitecture64Bit(bool& b64Bit);
// True when the system is 64-bit and the process is too.
VLResult IsProcessNative64Bit(bool& b64Bit);
VLResult IsProcess64Bit(bool& b64Bit);

// The physical NetBIOS name of this computer: the first label of the host
// name in upper case, at most 15 characters. 10 when it cannot be read.
VLResult GetNetBIOSNodeName(VLStringWCHAR& sName);
// The same rule applied to a host name (empty when it has no first label).
VLStringWCHAR NetBIOSNameFromHostName(const std::string& sHost);

// Full path of the running program, without any long-path prefix.
VLResult GetModuleFileSpec(VLStringWCHAR& sPath);
VLResult GetAppBinaryFileSpec(VLStringWCHAR& sPath);

// Bit width of a uname machine name: 64, 32, or 0 when unknown.
int MachineBitWidth(const std::string& sMachine);

}  // namespace vl::os_windows
