// Proves the test domain controller harness with OpenLDAP's libldap: LDAPS
// with the DC's certificate checked against the CA file, simple binds, the
// rootDSE, and the host's computer account from the domain join file.
#include <ldap.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testdc.h"
#include "tests/support/testdc_objects.h"

namespace {

using qvtest::LdapPtr;
using qvtest::OpenLdaps;

// unique_ptr skips its deleter for a null pointer, so a search that delivered no message needs no
// special case.
struct MsgFree {
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MsgPtr = std::unique_ptr<LDAPMessage, MsgFree>;

// The password goes out by pointer and length, so its size comes from the string and not from a
// terminator. The const_cast is there because berval holds a non-const pointer.
int SimpleBind(LDAP* ld, const std::string& who, const std::string& password) {
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    return ldap_sasl_bind_s(ld, who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// Connects and binds in one step (the TLS handshake happens at the bind).
int ConnectAndBind(const std::string& uri, const std::string& ca_file, const std::string& who,
                   const std::string& password, LdapPtr* kept = nullptr) {
    LdapPtr ld = OpenLdaps(uri, ca_file);
    // This code is not one that ConnectFailed accepts, so a handle that could not be set up does
    // not pass for a refused certificate.
    if (!ld) return LDAP_LOCAL_ERROR;
    const int rc = SimpleBind(ld.get(), who, password);
    // The handle is handed over even when the bind failed, so a caller must check the return code
    // before using it. Without `kept` the connection ends when this function returns.
    if (kept != nullptr) *kept = std::move(ld);
    return rc;
}

// The values of one attribute of the base object `dn`.
std::vector<std::string> ReadAttribute(LDAP* ld, const std::string& dn, const char* attribute) {
    char* attrs[] = {const_cast<char*>(attribute), nullptr};
    LDAPMessage* raw = nullptr;
    timeval timeout{15, 0};
    const int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr,
                                     nullptr, &timeout, 0, &raw);
    // Take ownership before looking at rc: libldap can deliver a message along with an error, and
    // it has to be freed then too.
    MsgPtr result(raw);
    std::vector<std::string> values;
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // here and the caller gets an empty list.
    EXPECT_EQ(rc, LDAP_SUCCESS) << "search of '" << dn << "': " << ldap_err2string(rc);
    if (rc != LDAP_SUCCESS) return values;
    // The entry points into `result` and is not freed separately.
    LDAPMessage* entry = ldap_first_entry(ld, result.get());
    if (entry == nullptr) return values;
    // Null when the entry lacks the attribute, which ends the loop at once and gives an empty
    // list. Copying by bv_len keeps values that contain zero bytes whole.
    berval** vals = ldap_get_values_len(ld, entry, attribute);
    for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i) {
        values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
    }
    ldap_value_free_len(vals);
    return values;
}

// True only for codes that libldap sets itself when no usable connection came about. An answer
// from the server, such as invalid credentials, gives false, so a bind that got through TLS is not
// counted as a refused connection.
bool ConnectFailed(int rc) {
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR;
}

class LdapsHarness : public qvtest::TestDcTest {};

TEST_F(LdapsHarness, VerifiesDcCertificateAgainstCaFile) {
    const auto& dc = Dc();
    // Two CAs that must not be trusted: a foreign one, and an impostor with the
    // very subject name of the DC's CA (only its signature tells them apart).
    char tmpl[] = "/tmp/qv-ldaps-harness-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string tmp = tmpl;
    // Used as a scope guard: the pointer does not own the string, its deleter removes the folder.
    // This also covers the early returns of the assertions below.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> cleanup(
        &tmp, [](const std::string* dir) { std::filesystem::remove_all(*dir); });
    {
        // The enclosing block closes the stream, so the script is completely written before the
        // shell reads it.
        std::ofstream script(tmp + "/make-cas.sh");
        // The compat name format gives the subject in the slash form that -subj takes, for example
        // /CN=Name, once sed has cut off the "subject=" label.
        script << "set -e\ncd '" << tmp << "'\n"
               << "subject=$(openssl x509 -in '" << dc.ca_file
               << "' -noout -subject -nameopt compat | sed 's/^subject=//')\n"
               << "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout impostor.key"
                  " -out impostor.pem -subj \"$subject\" -addext basicConstraints=critical,CA:TRUE\n"
               << "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout foreign.key"
                  " -out foreign.pem -subj '/CN=Foreign test CA' -addext basicConstraints=critical,CA:TRUE\n";
    }
    ASSERT_EQ(std::system(("sh '" + tmp + "/make-cas.sh' >/dev/null 2>&1").c_str()), 0)
        << "openssl could not make the test CAs";

    const std::string dc_uri = dc.ldaps_uri;
    // "localhost" reaches the same DC but is not a name in its certificate
    // (libldap checks the local host name for it).
    const std::string other_name_uri = "ldaps://localhost:" + std::to_string(dc.ldaps_port);
    // The first row is the control: it shows that the DC is up and the credentials work. Each
    // other row changes one thing against it, the CA file or the host name, so its failure can be
    // put down to that.
    struct Case {
        const char* what;
        std::string uri;
        std::string ca_file;
        bool trusted;
    } cases[] = {
        {"the DC's CA", dc_uri, dc.ca_file, true},
        {"a foreign CA", dc_uri, tmp + "/foreign.pem", false},
        {"an impostor CA with the same name", dc_uri, tmp + "/impostor.pem", false},
        {"the DC's CA, but a host name not in the certificate", other_name_uri, dc.ca_file, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int rc = ConnectAndBind(c.uri, c.ca_file, dc.admin_dn, dc.admin_password);
        if (c.trusted) {
            EXPECT_EQ(rc, LDAP_SUCCESS) << ldap_err2string(rc);
        } else {
            EXPECT_TRUE(ConnectFailed(rc)) << "bind gave " << rc << " (" << ldap_err2string(rc) << ")";
        }
    }
}

TEST_F(LdapsHarness, AdministratorReadsRootDse) {
    const auto& dc = Dc();
    for (const std::string& who : {dc.admin_dn, dc.admin_upn}) {
        SCOPED_TRACE(who);
        LdapPtr ld;
        ASSERT_EQ(ConnectAndBind(dc.ldaps_uri, dc.ca_file, who, dc.admin_password, &ld), LDAP_SUCCESS);
        // An empty DN with base scope addresses the rootDSE. Comparing with a one-element list
        // also fails on a missing or additional value.
        EXPECT_EQ(ReadAttribute(ld.get(), "", "defaultNamingContext"), std::vector<std::string>{dc.base_dn});
        EXPECT_EQ(ReadAttribute(ld.get(), "", "dnsHostName"), std::vector<std::string>{dc.dc_dns_name});
        // The bound identity really is the administrator: it reads its own entry.
        EXPECT_EQ(ReadAttribute(ld.get(), dc.admin_dn, "sAMAccountName"),
                  std::vector<std::string>{dc.admin_name});
    }
}

TEST_F(LdapsHarness, WrongPasswordIsInvalidCredentials) {
    const auto& dc = Dc();
    std::map<std::string, std::string> join;
    std::string error;
    ASSERT_TRUE(qvtest::ReadKeyValueFile(dc.join_file, join, error)) << error;
    for (const std::string& who : {dc.admin_dn, dc.admin_upn, join["computer_dn"]}) {
        SCOPED_TRACE(who);
        // The exact code matters: it is the server's answer, so the connection and the certificate
        // check must have succeeded first.
        EXPECT_EQ(ConnectAndBind(dc.ldaps_uri, dc.ca_file, who, dc.admin_password + "x"),
                  LDAP_INVALID_CREDENTIALS);
    }
    // This password is valid, but for the administrator, so the DC must check it against the
    // account named in the bind.
    EXPECT_EQ(ConnectAndBind(dc.ldaps_uri, dc.ca_file, join["computer_dn"], dc.admin_password),
              LDAP_INVALID_CREDENTIALS);
}

class LdapsJoinFile : public qvtest::TestDcTest {
protected:
    void SetUp() override {
        qvtest::TestDcTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function. Without this
        // check the code would go on to use Dc() regardless.
        if (IsSkipped() || HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(qvtest::ReadKeyValueFile(Dc().join_file, join_, error)) << error;
    }
    // A missing key records a non-fatal failure and yields an empty string, so the test runs on.
    // That string is static because the function returns a reference.
    const std::string& Join(const std::string& key) {
        const auto it = join_.find(key);
        if (it == join_.end()) {
            ADD_FAILURE() << "domain join file has no " << key;
            static const std::string none;
            return none;
        }
        return it->second;
    }
    std::map<std::string, std::string> join_;
};

TEST_F(LdapsJoinFile, DescribesTheDomainAndIsRootOnly) {
    const auto& dc = Dc();
    struct stat st {};
    ASSERT_EQ(::stat(dc.join_file.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: a regular file's
    // 0100600 becomes 0600, while 0640 or 04600 would fail.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Join("domain_dns"), dc.domain_dns);
    EXPECT_EQ(Join("domain_netbios"), dc.netbios_domain);
    EXPECT_EQ(Join("site"), dc.Fact("SITE"));
    EXPECT_EQ(Join("dc_hosts"), dc.dc_host);
    EXPECT_EQ(Join("ldaps_port"), std::to_string(dc.ldaps_port));
    EXPECT_EQ(Join("ca_file"), dc.ca_file);
    const std::string& account = Join("computer_account");
    // Fatal, because back() on an empty string is undefined. Two characters are the least for a
    // name followed by the dollar sign.
    ASSERT_GE(account.size(), 2u);
    EXPECT_EQ(account.back(), '$');
    EXPECT_FALSE(Join("computer_password").empty());
}

// Address, port, CA file and credentials all come from the join file and none from Dc(), which
// shows that the file alone is enough to connect.
TEST_F(LdapsJoinFile, ComputerAccountBinds) {
    const std::string dn = Join("computer_dn");
    const std::string account = Join("computer_account");
    const std::string password = Join("computer_password");
    const std::string dc_hosts = Join("dc_hosts");
    // Takes the text before the first comma: "dc1,dc2" gives "dc1". With no comma, find returns
    // npos and substr keeps the whole value.
    const std::string first_dc = dc_hosts.substr(0, dc_hosts.find(','));
    // By DN, and by the account's implicit UPN (sAMAccountName@domain).
    for (const std::string& who : {dn, account + "@" + Join("domain_dns")}) {
        SCOPED_TRACE(who);
        LdapPtr ld;
        ASSERT_EQ(ConnectAndBind("ldaps://" + first_dc + ":" + Join("ldaps_port"), Join("ca_file"), who,
                                 password, &ld),
                  LDAP_SUCCESS);
        EXPECT_EQ(ReadAttribute(ld.get(), dn, "sAMAccountName"), std::vector<std::string>{account});
    }
}

}  // namespace
