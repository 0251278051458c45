/*
 * Checks how VLADsPath splits an ADSI path into provider, server, port and DN, and how it composes
 * the normal form again. A table drives most of the checks: each row is parsed, its parts are
 * compared, and a valid result is parsed a second time to show that the composed path is stable.
 * The second test covers the other ways in, from text and from separate parts with a DN object,
 * and the DN form meant for the LDAP wire.
 */
#include "common/ds/vl_ds_adspath.h"

#include <gtest/gtest.h>

namespace {

using vl::ds_ad::VLADsPath;

// One row: the input and every part expected from it. A row with bValid false expects empty
// strings and cleared flags, so a failed parse must leave nothing behind.
struct PathCase {
    const char16_t* pszInput;
    bool bValid;
    const char16_t* pszPath;
    const char16_t* pszProvider;
    const char16_t* pszServer;
    const char16_t* pszPort;
    const char16_t* pszDN;
    bool bDNObject;
    bool bRootDSE;
};

TEST(VLADsPath, ParsesThePathTable) {
    const PathCase cases[] = {
        {u"LDAP://dc1:389/CN=Users,DC=example,DC=com", true, u"LDAP://dc1:389/CN=Users,DC=example,DC=com",
         u"LDAP", u"dc1", u"389", u"CN=Users,DC=example,DC=com", true, false},
        {u"gc://DC=example,DC=com", true, u"GC://DC=example,DC=com", u"GC", u"", u"", u"DC=example,DC=com",
         true, false},
        {u"rootDSE", true, u"LDAP://rootDSE", u"LDAP", u"", u"", u"rootDSE", false, true},
        {u"LDAP://ROOTDSE", true, u"LDAP://rootDSE", u"LDAP", u"", u"", u"rootDSE", false, true},
        {u"LDAP://dc1/rootDSE", true, u"LDAP://dc1/rootDSE", u"LDAP", u"dc1", u"", u"rootDSE", false, true},
        {u"CN=a/b,DC=example,DC=com", true, u"LDAP://CN=a\\/b,DC=example,DC=com", u"LDAP", u"", u"",
         u"CN=a/b,DC=example,DC=com", true, false},
        {u"LDAP:", true, u"LDAP:", u"LDAP", u"", u"", u"", false, false},
        {u"GC:", true, u"GC:", u"GC", u"", u"", u"", false, false},
        {u"CN=a:b,DC=x", true, u"LDAP://CN=a:b,DC=x", u"LDAP", u"", u"", u"CN=a:b,DC=x", true, false},
        {u"LDAP://dc1", true, u"LDAP://dc1", u"LDAP", u"", u"", u"dc1", false, false},
        {u"LDAP://dc1/", true, u"LDAP://dc1/", u"LDAP", u"dc1", u"", u"", false, false},
        {u"LDAP://:389/x", false, u"", u"", u"", u"", u"", false, false},
        {u"LDAP:///CN=x,DC=y", true, u"LDAP://CN=x,DC=y", u"LDAP", u"", u"", u"CN=x,DC=y", true, false},
        // A "/" after "=" or "," belongs to the DN: no server.
        {u"LDAP://CN=a/b,DC=x", true, u"LDAP://CN=a\\/b,DC=x", u"LDAP", u"", u"", u"CN=a/b,DC=x", true,
         false},
        {u"LDAP://<WKGUID=18e2ea80684f11d2b9aa00c04f79f805,DC=x>", true,
         u"LDAP://<WKGUID=18e2ea80684f11d2b9aa00c04f79f805,DC=x>", u"LDAP", u"", u"",
         u"<WKGUID=18e2ea80684f11d2b9aa00c04f79f805,DC=x>", true, false},
        {u"", false, u"", u"", u"", u"", u"", false, false},
    };
    for (const auto& c : cases) {
        // EXPECT failures do not end the loop, so the trace names the input that a failure belongs
        // to.
        SCOPED_TRACE(vl::WStringToUTF8(c.pszInput));
        VLADsPath x;
        EXPECT_EQ(x.Parse(c.pszInput), c.bValid);
        EXPECT_EQ(x.m_bValid, c.bValid);
        EXPECT_EQ(x.GetPath(), c.pszPath);
        EXPECT_EQ(x.GetProvider(), c.pszProvider);
        EXPECT_EQ(x.GetServer(), c.pszServer);
        EXPECT_EQ(x.m_sPort, c.pszPort);
        EXPECT_EQ(x.GetDN(), c.pszDN);
        EXPECT_EQ(x.HasDNObject(), c.bDNObject);
        EXPECT_EQ(x.m_bIsRootDSE, c.bRootDSE);
        if (c.bValid) {
            // Exactly one provider flag; a port only with a server.
            EXPECT_EQ(int(x.m_bIsLDAP) + int(x.m_bIsGC) + int(x.m_bIsOtherProvider), 1);
            EXPECT_TRUE(!x.m_bHasPort || x.m_bHasServer);
            // The composed path parses to the same parts.
            VLADsPath y(x.GetPath());
            EXPECT_EQ(y.GetPath(), x.GetPath());
        }
    }
}

TEST(VLADsPath, FlagsAndLDAPDN) {
    VLADsPath x(u"LDAP://<WKGUID=18e2ea80684f11d2b9aa00c04f79f805,DC=x>");
    EXPECT_TRUE(x.m_bIsWKGUID);
    EXPECT_TRUE(VLADsPath(u"foo://srv/CN=x,DC=y").m_bIsOtherProvider);
    // The provider is reported in upper case, also when it is neither LDAP nor GC.
    EXPECT_EQ(VLADsPath(u"foo://srv/CN=x,DC=y").GetProvider(), u"FOO");
    // ADSI's "\/" is a plain "/" on the wire.
    VLADsPath y(u"LDAP://dc1/CN=a\\/b,DC=x");
    EXPECT_EQ(y.GetServer(), u"dc1");
    EXPECT_EQ(y.GetLDAPDN(), u"CN=a/b,DC=x");
    EXPECT_EQ(VLADsPath(u"CN=a/b,DC=x").GetLDAPDN(), u"CN=a/b,DC=x");
    EXPECT_EQ(VLADsPath(u"LDAP://rootDSE").GetLDAPDN(), u"");
    // Parse from parts and from a DN object.
    VLADsPath z;
    // An empty provider falls back to LDAP, and the slash inside the DN is escaped in the composed
    // path.
    EXPECT_TRUE(z.Parse(u"", u"dc1", u"636", vl::ds::VLDistinguishedName(u"CN=a/b,DC=x")));
    EXPECT_EQ(z.GetPath(), u"LDAP://dc1:636/CN=a\\/b,DC=x");
    // The object still holds the good path from above, so this also proves that a failed parse
    // clears the old result.
    EXPECT_FALSE(z.Parse(u"LDAP", u"dc1", u"", vl::ds::VLDistinguishedName()));
    EXPECT_FALSE(z.m_bValid);
    EXPECT_EQ(z.GetPath(), u"");
}

}  // namespace
