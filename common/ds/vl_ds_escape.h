// Escaping of values placed into LDAP filters (RFC 4515) and into DNs
// (RFC 4514). Every value that comes from outside goes through these before
// it becomes part of a filter or a DN; only a whole filter that an
// administrator typed on purpose is taken as a filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/core/vl_string.h"
#include "common/ds/vl_ds_dn.h"

namespace vl::ds {

// RFC 4515 assertion value: "*", "(", ")", "\" and NUL become \2a \28 \29 \5c
// \00; every other character (non-ASCII included) stays as it is, since the
// filter travels as UTF-8.
vl::VLStringWCHAR EscapeLDAPFilterValue(const vl::VLStringWCHAR& sValue);

// A wildcard mask as an assertion value: every character escaped as above
// but "*", and a run of "*" taken as one, since a filter takes no two in a
// row ("a**" gives "a*"). A mask narrows by name and adds no clause.
vl::VLStringWCHAR EscapeLDAPFilterMask(const vl::VLStringWCHAR& sMask);

// RFC 4515 assertion value for binary data (objectGUID, objectSid): every
// byte as a backslash and two hex digits.
vl::VLStringWCHAR EscapeLDAPFilterBytes(const void* pData, std::size_t nLength);
vl::VLStringWCHAR EscapeLDAPFilterBytes(const std::string& sBytes);

// RFC 4514 attribute value for a DN of the given kind, so that
// VLDistinguishedName::UnescapeValue gives the value back:
//  kind 1: , + " \ < > ; = escaped with a backslash, a leading space or "#"
//          and a trailing space escaped, NUL as \00;
//  kind 3: the same characters, NUL refused (no hex escapes in that form);
//  kind 2: . = + \ escaped.
// Returns false (and an empty text) for a kind outside 1 to 3 or a value this
// kind cannot carry.
bool EscapeDNValue(const vl::VLStringWCHAR& sValue, vl::VLStringWCHAR& sEscaped,
                   std::int32_t nKind = ds_type_active_directory);
// Kind 1 form; a NUL-free text always escapes.
vl::VLStringWCHAR EscapeDNValue(const vl::VLStringWCHAR& sValue);

}  // namespace vl::ds
