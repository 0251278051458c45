// Copying one file, with chosen metadata, between two file-system contexts.
//
// The data that travels is the file's bytes and its user extended attributes
// (except "user.qv.attributes", where the file layer keeps the Windows
// attribute bits: those travel only with options 0x1/0x2). Owner, group and
// DACL entries travel only as metadata, each principal mapped by a security
// transform. New data is written to a temporary file beside the target
// ("<target>.tmp.XXXXXX"), which gets its metadata and is then renamed over
// the target: a crash, a kill or a failure leaves the old target or the new
// one, never a part. Only Windows-type contexts (the native one included)
// copy; the creation time cannot be set on Linux (asking for it gives 251).
#pragma once

#include <cstdint>

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"
#include "common/ext/vl_fs_transform.h"
#include "common/fs/vl_fs_context.h"

namespace vl {
// False for an empty name, a name holding "=", an unset or empty variable.
bool GetEnvironmentValue(const VLStringWCHAR& sName, VLStringWCHAR& sValue);
}  // namespace vl

namespace vl::fs {

// Options of CopySingleFileAsync.
inline constexpr std::uint32_t fs_copy_option_attributes_low = 0x1;
inline constexpr std::uint32_t fs_copy_option_attributes = 0x2;
inline constexpr std::uint32_t fs_copy_option_times = 0x4;
inline constexpr std::uint32_t fs_copy_option_owners = 0x10;
inline constexpr std::uint32_t fs_copy_option_dacl = 0x20;
inline constexpr std::uint32_t fs_copy_option_data = 0x100;
inline constexpr std::uint32_t fs_copy_option_dacl_add = 0x800;

// Progress is reported every this many bytes.
inline constexpr std::uint64_t kCopyProgressStep = 10485760;

struct VLFSCopyProgress {
    void Clear();

    std::int32_t m_ePhase = 0;
    VLStringWCHAR m_sFSObjSpecSrc;
    VLStringWCHAR m_sFSObjSpecTgt;
    VLFSContext m_xFSContextSrc{0};
    VLFSContext m_xFSContextTgt{0};
    std::uint64_t m_nTotalBytes = 0;
    std::uint64_t m_nTotalBytesCopied = 0;
    std::uint64_t m_nStreamBytes = 0;
    std::uint64_t m_nStreamBytesCopied = 0;
    std::int32_t m_nFileCount = 0;
};

// A result other than 0 and -2 cancels the copy and becomes its result.
using VLFSCopyProgressCallback = VLResult (*)(const VLFSCopyProgress& xProgress, void* pData);

// The buffer size of the data copy: "VLCOPYFILEBUFSIZE" when it holds a
// decimal number from 4096 to 104,857,600, else 1,048,576.
std::uint32_t GetCopyFileBufferSize();

// 0; 251 when the data was copied but not all requested metadata; or the failure.
VLResult CopySingleFileAsync(const VLFSContext& xSourceContext, const VLStringWCHAR& sSourceSpec,
                             const VLFSContext& xTargetContext, const VLStringWCHAR& sTargetSpec,
                             std::uint32_t nOptions, std::uint32_t nOverwriteMode,
                             VLSecurityTransformEx& xSecurityTransform, VLFSCopyProgressCallback pfnCallback,
                             void* pCallbackData);

// The data alone, on the default context, replacing an existing target.
// 14 for an empty spec or source and target naming the same file; 53 missing
// source; 223 a link at either path; 27 a folder at either path; other
// failures are the translated errno of the failing call.
VLResult CopySingleFile(const VLStringWCHAR& sSourceSpec, const VLStringWCHAR& sTargetSpec);

}  // namespace vl::fs
