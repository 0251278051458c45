/*
 * Creates, renames, restores and bulk-adds directory objects on the test DC over LDAPS, as its
 * administrator. The public functions that change the directory open a session of their own
 * through OpenAdmin, which binds a handle prepared by OpenLdaps, and report failure as text, with
 * an empty string for success. Bulk adds run through AddAll, which sends requests without waiting
 * for each answer and holds back only those that depend on an unanswered one. EnsureSharedObjects
 * puts a process-wide mutex, a lock file and a digest marker around that, so one process builds a
 * set and others reuse it. The marker must be written after the last add, since its presence is
 * what declares a set complete.
 */
#include "tests/support/testdc_objects.h"

#include <fcntl.h>
#include <ldap.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

namespace qvtest {
namespace {

// Requests in flight on the session at most.
constexpr std::size_t kWindow = 32;
// Seconds one answer may take; the whole build is bounded by ctest's timeout.
constexpr int kAnswerSeconds = 600;

// Used to compare DNs without regard to case. The lambda takes unsigned char because std::tolower
// is undefined for negative values, which bytes of UTF-8 names can be where char is signed.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The parent of a DN: what follows its first unescaped comma.
std::string ParentOf(const std::string& dn) {
    // For "CN=a\,b,OU=x" the backslash makes the loop skip the first comma, so the result is
    // "OU=x".
    for (std::size_t i = 0; i < dn.size(); ++i) {
        if (dn[i] == '\\') {
            ++i;
        } else if (dn[i] == ',') {
            return dn.substr(i + 1);
        }
    }
    // No unescaped comma means the DN has a single component and so no parent.
    return {};
}

// Call it right after the failing operation, while the session is still open: the diagnostic text
// is kept in the handle and a later operation replaces it. The library allocates that text, so it
// is freed here.
std::string LdapError(LDAP* ld, const std::string& what, int rc) {
    char* detail = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &detail);
    std::string s = what + ": " + ldap_err2string(rc) + " (" + std::to_string(rc) + ")";
    if (detail != nullptr && *detail != '\0') s += ": " + std::string(detail);
    ldap_memfree(detail);
    return s;
}

// The administrator's LDAPS session.
LdapPtr OpenAdmin(const TestDc& dc, std::string& error) {
    LdapPtr ld = OpenLdaps(dc.ldaps_uri, dc.ca_file);
    // Building a set (or removing a big one) takes long on a busy DC.
    timeval timeout{kAnswerSeconds, 0};
    // Replaces the 15 seconds OpenLdaps set for answers. The network timeout stays at 15, so an
    // unreachable DC is still noticed early.
    if (!ld || ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS) {
        error = "cannot set up an LDAPS session for " + dc.ldaps_uri;
        return nullptr;
    }
    // The const_cast is needed because berval has a non-const pointer; the bind only reads the
    // password.
    berval password{static_cast<ber_len_t>(dc.admin_password.size()),
                    const_cast<char*>(dc.admin_password.data())};
    // A simple bind sends the password itself, so it depends on the TLS layer of the session to
    // keep it private.
    const int rc = ldap_sasl_bind_s(ld.get(), dc.admin_upn.c_str(), LDAP_SASL_SIMPLE, &password, nullptr,
                                    nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        // The text is taken from the handle before the return closes it.
        error = LdapError(ld.get(), "bind as " + dc.admin_upn, rc);
        return nullptr;
    }
    return ld;
}

// Sends the adds with up to kWindow answers outstanding; an add whose parent
// or member is still in flight waits for everything before it.
std::string AddAll(LDAP* ld, const std::vector<DirObject>& objects) {
    // Both containers describe the same requests and must change together: one finds the DN for an
    // answer's id, the other tells whether a DN is still unanswered.
    std::map<int, std::string> in_flight;  // message id -> DN
    std::set<std::string> pending;         // lower-case DNs in flight
    std::string failure;

    // Takes in one answer. False means that no answer came; a refused add returns true with
    // failure set, so callers have to look at both.
    auto receive_one = [&]() -> bool {
        LDAPMessage* result = nullptr;
        timeval timeout{kAnswerSeconds, 0};
        // Returns 0 on timeout and -1 on error, otherwise the type of the message received.
        const int type = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ONE, &timeout, &result);
        if (type <= 0) {
            ldap_msgfree(result);
            failure = type == 0 ? "no answer within " + std::to_string(kAnswerSeconds) + " s"
                                : LdapError(ld, "waiting for the adds", type);
            return false;
        }
        // Read before the parse below, whose last argument of 1 frees the message.
        const int id = ldap_msgid(result);
        int code = LDAP_OTHER;
        char* message = nullptr;
        // rc tells whether the answer could be parsed, code is the server's verdict on the add;
        // both must be success.
        const int rc = ldap_parse_result(ld, result, &code, nullptr, &message, nullptr, nullptr, 1);
        const auto it = in_flight.find(id);
        const std::string dn = it == in_flight.end() ? "?" : it->second;
        // Answers may arrive in another order than the requests, hence the lookup by id.
        if (it != in_flight.end()) {
            pending.erase(Lower(dn));
            in_flight.erase(it);
        }
        if (rc != LDAP_SUCCESS || code != LDAP_SUCCESS) {
            // The first refusal is kept, as later ones may only follow from it.
            if (failure.empty()) {
                failure = "adding " + dn + ": " + ldap_err2string(rc != LDAP_SUCCESS ? rc : code);
                if (message != nullptr && *message != '\0') failure += ": " + std::string(message);
            }
        }
        ldap_memfree(message);
        return true;
    };
    // Collects answers until none is outstanding, even after a refusal. True only if everything
    // was answered and nothing has failed.
    auto drain = [&]() {
        while (!in_flight.empty() && receive_one()) {
        }
        return failure.empty() && in_flight.empty();
    };

    for (const auto& object : objects) {
        // An example: with "OU=A,DC=x" unanswered, "CN=u,OU=A,DC=x" has to wait, because the
        // server refuses an object whose parent does not exist yet.
        bool waits = pending.count(Lower(ParentOf(object.dn))) != 0;
        if (const auto it = object.attributes.find("member"); it != object.attributes.end()) {
            // A group naming a member that does not exist yet would be refused as well.
            for (const auto& member : it->second) waits = waits || pending.count(Lower(member)) != 0;
        }
        // A dependent add waits for all answers. An independent one takes in a single answer, and
        // only when 32 are outstanding, which frees one place in the window.
        if ((waits || in_flight.size() >= kWindow) && !(waits ? drain() : receive_one())) break;
        // Catches a refusal that receive_one reported with true.
        if (!failure.empty()) break;

        // The request is encoded by ldap_add_ext, so these need only live until it returns.
        std::vector<std::vector<berval>> values;
        std::vector<std::vector<berval*>> value_pointers;
        std::vector<LDAPMod> mods;
        values.reserve(object.attributes.size());
        value_pointers.reserve(object.attributes.size());
        mods.reserve(object.attributes.size());
        for (const auto& [name, list] : object.attributes) {
            // The structures point into each other: a mod to its pointer array, that to the
            // bervals, those to the strings of object. None may grow or go away once its address
            // is taken.
            auto& v = values.emplace_back();
            for (const auto& s : list)
                v.push_back({static_cast<ber_len_t>(s.size()), const_cast<char*>(s.data())});
            auto& p = value_pointers.emplace_back();
            for (auto& b : v) p.push_back(&b);
            // The library finds the end of the value array by this null, as it does for the array
            // of mods below.
            p.push_back(nullptr);
            LDAPMod mod{};
            // The BVALUES flag selects mod_bvalues, where each value carries its length, so values
            // may contain zero bytes, as UTF-16LE text does.
            mod.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
            mod.mod_type = const_cast<char*>(name.c_str());
            mod.mod_bvalues = p.data();
            mods.push_back(mod);
        }
        std::vector<LDAPMod*> mod_pointers;
        // Collected once mods is complete, so growth cannot move the elements pointed to.
        for (auto& m : mods) mod_pointers.push_back(&m);
        mod_pointers.push_back(nullptr);
        int id = 0;
        const int rc = ldap_add_ext(ld, object.dn.c_str(), mod_pointers.data(), nullptr, nullptr, &id);
        if (rc != LDAP_SUCCESS) {
            failure = LdapError(ld, "sending the add of " + object.dn, rc);
            break;
        }
        // Recorded only after a successful send, as only then is there an id to wait for.
        in_flight.emplace(id, object.dn);
        pending.insert(Lower(object.dn));
    }
    // After a failure the outstanding answers are not awaited; both callers return at once and
    // close the session.
    if (failure.empty()) drain();
    return failure;
}

// The description of `dn`; empty when it has none or does not exist.
std::string ReadDescription(LDAP* ld, const std::string& dn, int& rc) {
    char description[] = "description";
    char* attributes[] = {description, nullptr};
    LDAPMessage* result = nullptr;
    timeval timeout{kAnswerSeconds, 0};
    // Base scope reads just this object. The caller uses rc to tell an object without description
    // (LDAP_SUCCESS) from a missing one (LDAP_NO_SUCH_OBJECT), as both give an empty string.
    rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                           nullptr, &timeout, 0, &result);
    std::string value;
    if (rc == LDAP_SUCCESS) {
        if (LDAPMessage* entry = ldap_first_entry(ld, result)) {
            berval** values = ldap_get_values_len(ld, entry, description);
            if (values != nullptr && values[0] != nullptr) value.assign(values[0]->bv_val, values[0]->bv_len);
            ldap_value_free_len(values);
        }
    }
    // Done on failure too, since the search can return a result message along with an error.
    ldap_msgfree(result);
    return value;
}

// A stable digest of the set's definition (FNV-1a, 64 bits).
std::string DigestOf(const std::string& name, const std::vector<DirObject>& objects) {
    std::uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const std::string& s) {
        // The separator added to each string keeps the boundaries in the hash: "ab", "c" and "a",
        // "bc" would otherwise give the same digest. The multiplication wraps modulo 2^64, as
        // unsigned arithmetic does.
        for (const unsigned char c : s + '\x1f') h = (h ^ c) * 1099511628211ull;
    };
    mix(name);
    // The order of the objects counts, so reordering a list makes a new digest and a rebuild.
    // Attributes come sorted by name from the map, so their order in the source does not matter.
    for (const auto& object : objects) {
        mix(object.dn);
        for (const auto& [attribute, values] : object.attributes) {
            mix(attribute);
            for (const auto& value : values) mix(value);
        }
    }
    // 16 zero-padded hex digits and the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// Holds an exclusive lock on a file for its lifetime.
class FileLock {
public:
    explicit FileLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // Blocks until the current holder releases the lock. The kernel also drops it when the
        // holding process ends, so a crashed build does not block the others.
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            // Makes Held() report the failure and keeps the destructor from closing the descriptor
            // a second time.
            fd_ = -1;
        }
    }
    ~FileLock() {
        // Closing the descriptor releases the lock; the file itself stays for the next user.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice and could release the lock early.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

LdapPtr OpenLdaps(const std::string& uri, const std::string& ca_file) {
    LDAP* raw = nullptr;
    // This only prepares the handle; the connection is made by the first operation. An unreachable
    // DC therefore shows up at the bind, not here.
    if (ldap_initialize(&raw, uri.c_str()) != LDAP_SUCCESS) return nullptr;
    // Owned from here on, so the early return below frees the handle.
    LdapPtr ld(raw);
    const int version = LDAP_VERSION3;
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    const int tls_min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    const int client_ctx = 0;
    timeval timeout{15, 0};
    if (ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld.get(), LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls_min) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str()) != LDAP_OPT_SUCCESS ||
        // Last: builds the handle's TLS context from the options above.
        ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &client_ctx) != LDAP_OPT_SUCCESS) {
        return nullptr;
    }
    return ld;
}

std::string AddAccountsOU(const TestDc& dc, const std::string& ou_dn, const std::string& suffix,
                          const std::vector<std::pair<std::string, bool>>& accounts) {
    // The OU comes first in the list, so AddAll sends it first and holds the accounts back until
    // it is answered.
    std::vector<DirObject> objects = {{ou_dn, {{"objectClass", {"organizationalUnit"}}}}};
    // Name "alice" with suffix "t1" becomes "CN=alice,<ou_dn>" with account name "alice-t1". Names
    // go into the DN unescaped, so they must not contain characters special there, such as a
    // comma.
    for (const auto& [name, bGroup] : accounts)
        objects.push_back(
            {"CN=" + name + "," + ou_dn,
             {{"objectClass", {bGroup ? "group" : "user"}}, {"sAMAccountName", {name + "-" + suffix}}}});
    return AddObjects(dc, objects);
}

std::string SharedRoot(const TestDc& dc, const std::string& name) {
    return "OU=" + name + "," + dc.base_dn;
}

std::string AddObjects(const TestDc& dc, const std::vector<DirObject>& objects) {
    std::string error;
    const LdapPtr ld = OpenAdmin(dc, error);
    return ld ? AddAll(ld.get(), objects) : error;
}

std::string RenameObject(const TestDc& dc, const std::string& dn, const std::string& new_rdn,
                         const std::string& new_parent) {
    std::string error;
    const LdapPtr ld = OpenAdmin(dc, error);
    if (!ld) return error;
    // A null parent leaves the object where it is. The 1 has the server drop the old RDN value
    // instead of keeping it as an extra attribute value.
    const int rc = ldap_rename_s(ld.get(), dn.c_str(), new_rdn.c_str(),
                                 new_parent.empty() ? nullptr : new_parent.c_str(), 1, nullptr, nullptr);
    return rc == LDAP_SUCCESS ? std::string() : LdapError(ld.get(), "renaming " + dn, rc);
}

std::string RestoreObject(const TestDc& dc, const std::string& guid, const std::string& new_dn) {
    std::string error;
    const LdapPtr ld = OpenAdmin(dc, error);
    if (!ld) return error;
    std::string bare = guid;
    // The <GUID=...> form of a DN is built from the bare GUID.
    std::erase_if(bare, [](char c) { return c == '{' || c == '}'; });
    char show_deleted_oid[] = "1.2.840.113556.1.4.417";
    // The final 1 marks the control critical: a server that does not support it must refuse the
    // request instead of ignoring the control.
    LDAPControl show_deleted{show_deleted_oid, {0, nullptr}, 1};
    LDAPControl* controls[] = {&show_deleted, nullptr};
    // The reanimation wants the tombstone's own DN, not the GUID form.
    const std::string guid_dn = "<GUID=" + bare + ">";
    // Asks for no attributes, as only the entry's DN is needed.
    char no_attributes[] = "1.1";
    char* attributes[] = {no_attributes, nullptr};
    LDAPMessage* found = nullptr;
    int rc = ldap_search_ext_s(ld.get(), guid_dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0,
                               controls, nullptr, nullptr, 0, &found);
    // Owns the search result on every return path; entry points into it.
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> found_guard(found, ldap_msgfree);
    LDAPMessage* entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld.get(), found) : nullptr;
    if (entry == nullptr) return LdapError(ld.get(), "finding the deleted " + guid_dn, rc);
    char* raw_dn = ldap_get_dn(ld.get(), entry);
    const std::string dn = raw_dn != nullptr ? raw_dn : "";
    ldap_memfree(raw_dn);
    char is_deleted[] = "isDeleted", distinguished_name[] = "distinguishedName";
    // A modifiable copy, since LDAPMod takes non-const strings. It has to live until the modify
    // call returns.
    std::string value = new_dn;
    char* values[] = {value.data(), nullptr};
    LDAPMod remove{}, replace{};
    // A delete without values removes the whole attribute. It travels with the new DN in one
    // modify, because the directory accepts a reanimation only as a single operation.
    remove.mod_op = LDAP_MOD_DELETE;
    remove.mod_type = is_deleted;
    replace.mod_op = LDAP_MOD_REPLACE;
    replace.mod_type = distinguished_name;
    replace.mod_values = values;
    LDAPMod* mods[] = {&remove, &replace, nullptr};
    // The control is needed again, as the target is still a deleted object when the request
    // arrives.
    rc = ldap_modify_ext_s(ld.get(), dn.c_str(), mods, controls, nullptr);
    return rc == LDAP_SUCCESS ? std::string() : LdapError(ld.get(), "restoring " + dn + " as " + new_dn, rc);
}

std::string EnsureSharedObjects(const TestDc& dc, const std::string& name,
                                const std::vector<DirObject>& objects) {
    // Serves the threads of this process, while the lock file below serves other processes.
    static std::mutex s_mutex;
    static std::set<std::string> s_complete;  // "<DC folder>|<name>|<digest>" seen complete
    const std::string root = SharedRoot(dc, name);
    const std::string marker = "qvtest shared objects " + DigestOf(name, objects);
    // Includes the instance folder, so a set seen on one DC does not count as present on another.
    const std::string key = dc.dir + "|" + name + "|" + marker;
    // Held through the whole build: a second thread asking for the same set waits here and then
    // finds the key.
    std::lock_guard<std::mutex> guard(s_mutex);
    if (s_complete.count(key) != 0) return {};

    // Taken before the marker is read, so a process that had to wait sees the finished set of the
    // one before it.
    const FileLock lock(dc.dir + "/shared-" + name + ".lock");
    if (!lock.Held()) return "cannot lock " + dc.dir + "/shared-" + name + ".lock";
    std::string error;
    const LdapPtr ld = OpenAdmin(dc, error);
    if (!ld) return error;
    int rc = LDAP_SUCCESS;
    const std::string found = ReadDescription(ld.get(), root, rc);
    if (rc == LDAP_SUCCESS && found == marker) {
        s_complete.insert(key);
        return {};
    }
    // A missing root is the normal first use; other errors end here, before anything is removed or
    // added.
    if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) return LdapError(ld.get(), "reading " + root, rc);
    if (rc == LDAP_SUCCESS) {
        // Half-made or defined differently: away with it, whole subtree in one request.
        char tree_delete_oid[] = "1.2.840.113556.1.4.805";
        // Critical, like the control in RestoreObject: without tree deletion the server would
        // refuse to delete an OU that has children.
        LDAPControl tree_delete{tree_delete_oid, {0, nullptr}, 1};
        LDAPControl* controls[] = {&tree_delete, nullptr};
        rc = ldap_delete_ext_s(ld.get(), root.c_str(), controls, nullptr);
        if (rc != LDAP_SUCCESS) return LdapError(ld.get(), "removing the old " + root, rc);
    }
    std::vector<DirObject> all;
    all.reserve(objects.size() + 1);
    all.push_back({root, {{"objectClass", {"organizationalUnit"}}}});
    for (const auto& object : objects) {
        // The leading comma makes the match begin at a component boundary, and the size test
        // excludes the root itself: below "ou=s,dc=x", "cn=a,ou=s,dc=x" passes and "ou=s,dc=x"
        // does not.
        const std::string dn = Lower(object.dn), suffix = "," + Lower(root);
        if (dn.size() <= suffix.size() || dn.compare(dn.size() - suffix.size(), suffix.size(), suffix) != 0)
            return object.dn + " is not below " + root;
        all.push_back(object);
    }
    // On failure the root may exist without its marker, so the next call removes it and starts
    // again.
    if (error = AddAll(ld.get(), all); !error.empty()) return error;
    // Last: the marker that says the set is complete.
    char description[] = "description";
    berval value{static_cast<ber_len_t>(marker.size()), const_cast<char*>(marker.data())};
    berval* values[] = {&value, nullptr};
    LDAPMod mod{};
    // Replace sets the description whether or not there is one already.
    mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    mod.mod_type = description;
    mod.mod_bvalues = values;
    LDAPMod* mods[] = {&mod, nullptr};
    rc = ldap_modify_ext_s(ld.get(), root.c_str(), mods, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return LdapError(ld.get(), "marking " + root + " complete", rc);
    // Remembered only after the server confirmed the marker, so a failed build is tried again by
    // the next call.
    s_complete.insert(key);
    return {};
}

}  // namespace qvtest
