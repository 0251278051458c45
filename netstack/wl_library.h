// The library state: OpenSSL's contexts and the initialised mark.
#pragma once

#include <openssl/ssl.h>

namespace wirelane2 {

class NetworkLibrary {
public:
    // The state, made on first use; null when it cannot be made (no memory).
    static NetworkLibrary* Instance();
    static void Destroy();

    NetworkLibrary();
    ~NetworkLibrary();
    NetworkLibrary(const NetworkLibrary&) = delete;
    NetworkLibrary& operator=(const NetworkLibrary&) = delete;

    bool Unusable() const { return m_unusable; }
    // A new server context with the certificate and private key of one PEM
    // file (TLS 1.2 and later), or null; the caller frees it.
    SSL_CTX* CreateServerContext(const char* pem_path) const;
    // The shared client context (verifies the server against the default
    // trust store), or null.
    SSL_CTX* ClientContext() const { return m_clientContext; }

private:
    bool m_unusable = false;
    SSL_CTX* m_clientContext = nullptr;
};

// True from a successful InitWirelane until CloseWirelane begins.
bool Initialised();
void SetInitialised(bool value);

}  // namespace wirelane2
