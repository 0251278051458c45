/*
 * Exercises the OpenSSL binding without opening a socket. The process-wide binding must load,
 * bindings built from other library names must fail with a code that tells why, and contexts and
 * sessions must come only from usable certificate files. The failing bindings are local objects,
 * so the process-wide one stays loaded for the other cases.
 */
#include "common/net/vl_openssl.h"

#include <gtest/gtest.h>

#include "tests/support/vl_net_test_support.h"

namespace vl::comm {
namespace {

TEST(OpenSSLBinding, LoadsTheSystemLibraries) {
    VLOpenSSLLibrary& ssl = VLOpenSSLLibrary::Instance();
    EXPECT_TRUE(ssl.IsLoaded());
    EXPECT_EQ(ssl.GetLastLoadError(), 0);
    // The old locking callback finds no locks and does nothing.
    VLOpenSSLLibrary::LockingCallback(1, 0, __FILE__, __LINE__);
    VLOpenSSLLibrary::LockingCallback(0, 0, __FILE__, __LINE__);
}

TEST(OpenSSLBinding, MissingLibraryLeavesTLSOff) {
    // libcrypto present, libssl missing: the module-not-found error.
    VLOpenSSLLibrary missing(VLOpenSSLLibrary::kCryptoLibraryName, "libssl-missing.so.3");
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_EQ(missing.GetLastLoadError(), 126);
    EXPECT_EQ(missing.GetErrorCode(), 2304u);
    EXPECT_EQ(missing.NewClientSession(VL_TLS_CLIENT_KIND_TLS, "", "localhost"), nullptr);
    EXPECT_EQ(missing.NewServerContext("/nonexistent.pem"), nullptr);
    // The count of 1 matches the single byte of c, so the buffer and its size agree even though
    // the call has to fail.
    int32_t n = 1;
    char c;
    EXPECT_FALSE(missing.Read(&c, n, nullptr));
    // A library that lacks the entry points.
    VLOpenSSLLibrary wrong(VLOpenSSLLibrary::kCryptoLibraryName, "libz.so.1");
    EXPECT_FALSE(wrong.IsLoaded());
    // This code rests on libz.so.1 being installed: were the file absent, the load would end in
    // 126 as above and this case would fail.
    EXPECT_EQ(wrong.GetLastLoadError(), 127);
}

TEST(OpenSSLBinding, ServerContextNeedsCertificateAndKey) {
    const auto& pki = test::TestPki::Get();
    // Stops the case here, because each path used below comes from these generated certificates.
    ASSERT_TRUE(pki.ok) << "the openssl command line could not make the test certificates";
    VLOpenSSLLibrary& ssl = VLOpenSSLLibrary::Instance();
    VLSSLContext* ctx = ssl.NewServerContext(pki.serverPem);
    ASSERT_NE(ctx, nullptr);
    VLSSLSession* s = ssl.NewServerSession(ctx);
    ASSERT_NE(s, nullptr);
    ssl.FreeSession(s);
    ssl.FreeServerContext(ctx);
    EXPECT_EQ(ssl.NewServerContext(pki.certOnlyPem), nullptr);  // no private key
    EXPECT_EQ(ssl.NewServerContext((pki.dir / "nothing.pem").string()), nullptr);
    // Only kinds 1 and 2 make client sessions; a missing CA file makes none.
    EXPECT_EQ(ssl.NewClientSession(3, pki.caFile, "localhost"), nullptr);
    EXPECT_EQ(ssl.NewClientSession(VL_TLS_CLIENT_KIND_TLS, (pki.dir / "nothing.crt").string(), "localhost"),
              nullptr);
    VLSSLSession* c = ssl.NewClientSession(VL_TLS_CLIENT_KIND_TLS, pki.caFile, "localhost");
    ASSERT_NE(c, nullptr);
    ssl.FreeSession(c);
}

}  // namespace
}  // namespace vl::comm
