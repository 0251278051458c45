// Path specifications: parsing, classification, conversion and joining of the
// path texts of the three context types. Pure text work; nothing here touches
// the file system.
#pragma once

#include <cstdint>

#include "common/fs/vl_fs_context.h"

namespace vl::fs {

using fs_path_spec_flag = std::uint32_t;
inline constexpr fs_path_spec_flag fs_path_spec_absolute = 0x01;
inline constexpr fs_path_spec_flag fs_path_spec_unc = 0x02;
inline constexpr fs_path_spec_flag fs_path_spec_drive = 0x04;
inline constexpr fs_path_spec_flag fs_path_spec_rooted = 0x08;
inline constexpr fs_path_spec_flag fs_path_spec_long_prefix = 0x10;
inline constexpr fs_path_spec_flag fs_path_spec_server_volume = 0x20;
inline constexpr fs_path_spec_flag fs_path_spec_unix = 0x40;

using fs_convert_option = std::uint32_t;
inline constexpr fs_convert_option fs_convert_long_path_prefix = 0x1;
inline constexpr fs_convert_option fs_convert_unc_to_native = 0x2;
inline constexpr fs_convert_option fs_convert_unc_bar_separator = 0x4;
inline constexpr fs_convert_option fs_convert_native_to_unc = 0x8;

// Conversion: the flags word is 0 on entry and holds the output's flags.
VLResult ConvertFSObjSpecEx(std::uint32_t& nPathSpecFlags, std::uint32_t nOptions,
                            const VLFSContext& xFSContext, const VLStringWCHAR& sSource,
                            VLStringWCHAR& sOutput);
// Value forms: empty text when the conversion failed.
VLStringWCHAR ConvertFSObjSpec(const VLStringWCHAR& sSource, bool bLongPathPrefix, bool bUNCToNative,
                               bool bBarSeparators);
VLStringWCHAR ConvertFSObjSpec(const VLFSContext& xFSContext, const VLStringWCHAR& sSource,
                               bool bLongPathPrefix, bool bUNCToNative, bool bBarSeparators);
VLStringWCHAR ConvertFSObjSpec(const VLFSContext& xFSContext, const VLStringWCHAR& sSource,
                               std::uint32_t& nPathSpecFlags, bool bLongPathPrefix, bool bUNCToNative,
                               bool bBarSeparators);

// The parser: parent spec and flags of a spec.
VLResult GetFSObjParentSpecEx(VLStringWCHAR& sParent, std::uint32_t& nPathSpecFlags,
                              const VLFSContext& xFSContext, const VLStringWCHAR& sSpec);
VLStringWCHAR GetFSObjParentSpec(const VLStringWCHAR& sSpec);
VLStringWCHAR GetFSObjParentSpec(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec);

VLResult SplitFSObjSpecEx(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, VLStringWCHAR& sParent,
                          VLStringWCHAR& sName, VLStringWCHAR& sNameWithoutExtension,
                          VLStringWCHAR& sExtension, std::uint32_t& nPathSpecFlags);
VLResult SplitFSObjSpec(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, VLStringWCHAR& sParent,
                        VLStringWCHAR& sName, std::uint32_t& nPathSpecFlags);

VLResult GetFSObjNameEx(std::uint32_t& nPathSpecFlags, const VLFSContext& xFSContext,
                        const VLStringWCHAR& sSpec, VLStringWCHAR& sName);
VLStringWCHAR GetFSObjName(const VLStringWCHAR& sSpec, const VLFSContext& xFSContext);
VLStringWCHAR GetFSObjName(const VLStringWCHAR& sSpec);

VLResult GetFSObjNameWithoutExtensionEx(std::uint32_t& nPathSpecFlags, const VLFSContext& xFSContext,
                                        const VLStringWCHAR& sSpec, VLStringWCHAR& sName);
VLStringWCHAR GetFSObjNameWithoutExtension(const VLStringWCHAR& sSpec);
VLStringWCHAR GetFSObjNameWithoutExtension(const VLStringWCHAR& sSpec, const VLFSContext& xFSContext);

VLResult GetFSObjExtensionEx(const VLStringWCHAR& sSpec, std::uint32_t& nPathSpecFlags,
                             VLStringWCHAR& sExtension, const VLFSContext& xFSContext);
VLStringWCHAR GetFSObjExtension(const VLStringWCHAR& sSpec);
VLStringWCHAR GetFSObjExtension(const VLStringWCHAR& sSpec, const VLFSContext& xFSContext);

// Flags of a folder spec (parsed with separator and "*" appended).
VLResult GetFSDirSpecFlags(std::uint32_t& nPathSpecFlags, const VLFSContext& xFSContext,
                           const VLStringWCHAR& sFolderSpec);

// UNC helpers. The spec and flags of ParseUNCPath come from a conversion.
VLResult ParseUNCPath(const VLFSContext& xFSContext, const VLStringWCHAR& sSpec, std::uint32_t nPathSpecFlags,
                      VLStringWCHAR& sServer, VLStringWCHAR& sShare, VLStringWCHAR& sRemainder);
VLResult GetServerFromUNCPath(VLStringWCHAR& sServer, const VLStringWCHAR& sPath);
VLResult SplitUNCPath(VLStringWCHAR& sShare, VLStringWCHAR& sRemainder, VLStringWCHAR& sServer,
                      const VLStringWCHAR& sPath);
VLResult ParseServerVolumeFSObjSpec(VLStringWCHAR& sServer, VLStringWCHAR& sVolume,
                                    const VLFSContext& xFSContext, const VLStringWCHAR& sSpec,
                                    std::uint32_t nPathSpecFlags, VLStringWCHAR& sPath);
void ReplaceUNCBarSeparators(VLStringWCHAR& sSpec);

// Joins a folder spec and a name with exactly one separator. The name is
// trusted: it may hold separators and dot segments (internal callers build
// sub-paths with it).
VLResult CombineFSObjSpecEx(VLStringWCHAR& sOutput, const VLStringWCHAR& sFolder, const VLStringWCHAR& sName,
                            const VLFSContext& xFSContext);
VLStringWCHAR CombineFSObjSpec(const VLStringWCHAR& sFolder, const VLStringWCHAR& sName);
VLStringWCHAR CombineFSObjSpec(const VLStringWCHAR& sFolder, const VLStringWCHAR& sName,
                               const VLFSContext& xFSContext);

// Joins a folder and ONE name that came from outside (a request, a record, a
// peer): the name must not be empty, ".", "..", hold "/", "\", ":" (Windows
// syntax) or NUL, and the result must lie directly below the folder. 14 for
// empty input or an invalid context, 45 for a refused name; output empty then.
VLResult CombineFSObjSpecChecked(VLStringWCHAR& sOutput, const VLStringWCHAR& sFolder,
                                 const VLStringWCHAR& sName,
                                 const VLFSContext& xFSContext = DefaultFSContext());

}  // namespace vl::fs
