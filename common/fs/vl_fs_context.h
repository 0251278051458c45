// File-system context: which path grammar an operation works in and the
// constant texts (separators, prefixes, line ends) of that grammar.
//
// Type 1 comes in two syntaxes. The native one (the default, and the process
// default context) is how the product names its own files on Linux: "/" is the
// separator, a leading "/" makes a path absolute and no long-path prefix is ever
// added; every operation allowed on type 1 works on it. The Windows syntax
// ("\" separator, drive letters, "\\?\" prefixes) parses stored and remote
// Windows paths exactly; build it with VLFSContext::WindowsSyntax().
#pragma once

#include <cstdint>
#include <string>

#include "common/core/vl_format.h"
#include "common/core/vl_result.h"

namespace vl::fs {

using fs_context_type = std::uint32_t;
inline constexpr fs_context_type fs_context_type_windows = 1;
inline constexpr fs_context_type fs_context_type_unix = 2;
inline constexpr fs_context_type fs_context_type_netware = 3;

class VLFSContext {
public:
    // A type-1 context in the native syntax.
    VLFSContext();
    // Any value is accepted; other values than 1, 2, 3 give an invalid context.
    explicit VLFSContext(std::uint32_t nType);
    VLFSContext(const VLFSContext& other);
    VLFSContext& operator=(const VLFSContext& other);

    // A type-1 context with the Windows separator and prefixes.
    static VLFSContext WindowsSyntax();

    // Sets the type (keeping the syntax choice) and derives the texts; returns
    // the validity flag.
    bool SetType(std::uint32_t nType);
    std::uint32_t GetType() const { return m_nType; }
    bool IsValid() const { return m_bValid; }
    // Type 1 in the native ("/") syntax.
    bool IsNative() const { return m_bValid && m_nType == fs_context_type_windows && !m_bWindowsSyntax; }
    bool IsWindowsSyntax() const { return m_bWindowsSyntax; }

    VLStringWCHAR GetPathSeparator() const { return m_sPathSeparator; }
    char16_t GetPathSeparatorChar() const { return m_sPathSeparator.empty() ? u'\0' : m_sPathSeparator[0]; }
    const VLStringWCHAR& GetWindowsSeparator() const { return m_sWindowsSeparator; }
    const VLStringWCHAR& GetUNCPrefix() const { return m_sUNCPrefix; }
    const VLStringWCHAR& GetLongPathPrefix() const { return m_sLongPathPrefix; }
    const VLStringWCHAR& GetLongUNCPrefix() const { return m_sLongUNCPrefix; }

    // Kinds 1 and 2: "\r\n" and ""; 3: "\n" and ""; 4: "\n" and "\r"; other
    // kinds give 14 and leave both outputs untouched.
    VLResult GetNarrowLineEnds(std::uint32_t nKind, std::string& sLineEnd, std::string& sAlternate) const;
    VLResult GetWideLineEnds(std::uint32_t nKind, VLStringWCHAR& sLineEnd, VLStringWCHAR& sAlternate) const;

private:
    bool m_bValid = false;
    std::uint32_t m_nType = 0;
    bool m_bWindowsSyntax = false;
    VLStringWCHAR m_sUNCPrefix;
    VLStringWCHAR m_sLongPathPrefix;
    VLStringWCHAR m_sLongUNCPrefix;
    VLStringWCHAR m_sPathSeparator;
    VLStringWCHAR m_sWindowsSeparator;
    VLStringWCHAR m_asWideLineEnds[4];
    std::string m_asNarrowLineEnds[4];
};

// The process-wide default context (type 1, native syntax).
const VLFSContext& DefaultFSContext();
// The same object as DefaultFSContext(). It is bound during static
// initialisation: static initialisers in other files must call
// DefaultFSContext() instead.
extern const VLFSContext& g_xDefaultFSContext;

// The narrow line-end sequences of a line-end kind, from a Windows context.
VLResult GetLineEndSequences(std::uint32_t nKind, std::string& sFirst, std::string& sSecond);

}  // namespace vl::fs
