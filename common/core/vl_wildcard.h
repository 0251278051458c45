// Wildcard pattern matching.
//
// Pattern language: "|" separates alternatives (a backslash does not protect
// it; empty alternatives are skipped), "*" any run (also empty), "?" exactly one
// character, a backslash escapes the next character ("\a" 0x07, "\b" 0x08,
// "\f" 0x0C, "\n" 0x0A, "\r" 0x0D, "\t" 0x09, "\v" 0x0B; any other character
// stands for itself, so "\*", "\?", "\\"); an alternative ending in a lone
// backslash fails. Square brackets have no special meaning. An empty text or
// pattern never matches. With ignore case both sides are lower-cased per code
// unit first (so "\N" reads as "\n").
//
// WildcardMatch / WildcardMatchW are prefix matches: the text matches when it
// BEGINS with something the pattern matches ("ab" matches "abc", "*.log"
// matches "x.log.bak"). That suits classifying content types ("text/*").
// File-name masks must use the Whole variants, which require the pattern to
// cover the entire text ("*.log" does not match "x.log.bak").
#pragma once

#include <string>

#include "common/core/vl_string.h"

namespace vl {

// Narrow (bytes), always case-insensitive, prefix rule.
bool WildcardMatch(const std::string& text, const std::string& pattern);
// Wide (UTF-16 code units), prefix rule.
bool WildcardMatchW(const VLStringWCHAR& text, const VLStringWCHAR& pattern, bool bIgnoreCase);

// Whole-text variants for file names and other masks.
bool WildcardMatchWhole(const std::string& text, const std::string& pattern);
bool WildcardMatchWholeW(const VLStringWCHAR& text, const VLStringWCHAR& pattern, bool bIgnoreCase);

}  // namespace vl
