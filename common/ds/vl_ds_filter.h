// The one reader of LDAP filter text (RFC 4515) that every road to the
// directory passes: a policy's typed filter when it is saved or previewed,
// the stored filter before each search, and the filters a search composes.
// What it passes, libldap encodes; what it refuses gets a reason that says
// where, in words an administrator follows.
#pragma once

#include <cstddef>

#include "common/core/vl_string.h"

namespace vl::ds {

// The deepest nesting of parentheses an administrator's filter may have.
// libldap encodes a filter by recursion, about 150 bytes of stack a level:
// at this bound, with the terms searches wrap around it, the encoder needs
// under 64 KiB, a quarter of the smallest stack a search runs on (the web
// server's request threads, 256 KiB).
inline constexpr std::size_t kMaxLDAPFilterDepth = 256;

// The levels a search adds around a checked filter: a policy's user match
// or searched adds wrap it in "(&...)", the search's object category once
// more.
inline constexpr std::size_t kLDAPFilterWrapDepth = 4;

// True when sFilter is one whole filter in parentheses, nested at most
// nMaxDepth deep; else false with the reason in sWhy.
bool CheckLDAPFilter(const vl::VLStringWCHAR& sFilter, vl::VLStringWCHAR& sWhy,
                     std::size_t nMaxDepth = kMaxLDAPFilterDepth);

}  // namespace vl::ds
