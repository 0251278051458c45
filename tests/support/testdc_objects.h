// Directory objects for tests against the test domain controller, made in
// bulk over one LDAPS session.
//
// Shared objects: ctest runs each test of a binary in a process of its own,
// so objects that several tests only read are made once per DC, not once per
// test. The first process that asks for a set builds it under a lock file in
// the DC's folder; the others wait on the lock and find the set complete. A
// set lives below its own OU, "OU=<name>,<base DN>", whose description,
// written last, holds the hash of the set's definition: a set left half-made
// (a crashed build) or defined differently (a changed test) is removed and
// made anew. Shared sets stay until the DC stops. Tests must not change them;
// what a test changes it makes itself, under a name of its own.
#pragma once

#include <ldap.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testdc.h"

namespace qvtest {

struct LdapUnbind {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapPtr = std::unique_ptr<LDAP, LdapUnbind>;

// An LDAPS session (not yet bound) that demands a certificate chaining to
// ca_file and naming the host of the URI, TLS 1.2 at least, protocol version
// 3, referrals not chased; nullptr when the options cannot be set.
LdapPtr OpenLdaps(const std::string& uri, const std::string& ca_file);

// One object to add: its DN and its attributes (values as raw bytes, e.g.
// unicodePwd in UTF-16LE).
struct DirObject {
    std::string dn;
    std::map<std::string, std::vector<std::string>> attributes;
};

// Adds the objects as the administrator over one LDAPS session, many requests
// in flight. Parents and group members that are in the list must come before
// the objects that need them (the adds wait for those). Returns an empty
// string on success, otherwise what failed.
std::string AddObjects(const TestDc& dc, const std::vector<DirObject>& objects);

// Adds the OU ou_dn and below it a user or group (bGroup) "CN=<name>" per
// entry. Account names are unique in the domain, so each is "<name>-<suffix>":
// tests that run at once in one domain pass suffixes of their own. Returns an
// empty string on success, otherwise what failed.
std::string AddAccountsOU(const TestDc& dc, const std::string& ou_dn, const std::string& suffix,
                          const std::vector<std::pair<std::string, bool>>& accounts);

// Renames an object as the administrator, and moves it below new_parent
// unless that is empty. Returns an empty string on success, otherwise what
// failed.
std::string RenameObject(const TestDc& dc, const std::string& dn, const std::string& new_rdn,
                         const std::string& new_parent = {});

// Restores a deleted object (tombstone reanimation): under the show-deleted
// control, removes isDeleted and gives the object new_dn. guid is the
// object's GUID, braces optional. Returns an empty string on success,
// otherwise what failed.
std::string RestoreObject(const TestDc& dc, const std::string& guid, const std::string& new_dn);

// Makes sure the shared set `name` exists with exactly these objects below
// SharedRoot(dc, name) (the root OU itself is made here; list sub-OUs before
// their content). Cheap once the set is there: one read, and nothing at all
// for a set this process has seen complete. Returns an empty string on
// success, otherwise what failed.
std::string EnsureSharedObjects(const TestDc& dc, const std::string& name,
                                const std::vector<DirObject>& objects);

// "OU=<name>,<base DN>": where the shared set `name` lives.
std::string SharedRoot(const TestDc& dc, const std::string& name);

}  // namespace qvtest
