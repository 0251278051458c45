/*
 * Runs ParseReference over a table of referral URLs and checks the return value together with the
 * host, port, DN and scope it leaves behind. The first row shows the defaults: with no port in the
 * text an ldaps URL yields 636, and with no scope part the scope is -1.
 */
#include <gtest/gtest.h>

#include "common/ds/adsi/vl_adsi.h"

namespace {

TEST(AdsiReference, ParsesHostNamingContextAndScope) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* dn;
        int scope;
    } cases[] = {
        // Samba's reference for the configuration partition below a domain.
        {"ldaps://qvtest.lan/CN=Configuration,DC=qvtest,DC=lan", true, "qvtest.lan", 636,
         "CN=Configuration,DC=qvtest,DC=lan", -1},
        // One-level searches continue with a base search there.
        {"ldaps://qvtest.lan/CN=Configuration,DC=qvtest,DC=lan??base", true, "qvtest.lan", 636,
         "CN=Configuration,DC=qvtest,DC=lan", 0},
        {"ldap://child.example.com:3268/DC=child,DC=example,DC=com??sub", true, "child.example.com", 3268,
         "DC=child,DC=example,DC=com", 2},
        {"ldap:///DC=example,DC=com", false, "", 0, "", -1},  // no server to go to
        {"not a url", false, "", 0, "", -1},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh Reference, because the failing rows also expect empty strings,
        // port 0 and scope -1.
        vl::adsi::Reference x;
        EXPECT_EQ(vl::adsi::ParseReference(c.url, x), c.ok) << c.url;
        EXPECT_EQ(x.sHost, c.host) << c.url;
        EXPECT_EQ(x.nPort, c.port) << c.url;
        EXPECT_EQ(x.sDN, c.dn) << c.url;
        EXPECT_EQ(x.nScope, c.scope) << c.url;
    }
}

}  // namespace
