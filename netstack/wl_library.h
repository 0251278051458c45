// The library state: OpenSSL's contexts and the initialised mark.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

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
    // A reference of its own to the client context of the open library
    // (verifies the server against the default trust store), or null; the
    // caller frees it with SSL_CTX_free, so it outlives CloseWirelane.
    static SSL_CTX* ShareClientContext();
    // This state's own context, for as long as the state lives.
    SSL_CTX* ClientContext() const { return m_clientContext; }

private:
    bool m_unusable = false;
    SSL_CTX* m_clientContext = nullptr;
};

// True from a successful InitWirelane until CloseWirelane begins.
bool Initialised();
void SetInitialised(bool value);

// Each InitWirelane after a close opens a new generation of the library. A
// handle keeps the generation it was made in and uses the network only while
// that generation lasts: after CloseWirelane its calls find the library
// closed (kWsaNotInitialised), also once InitWirelane has run again.
uint64_t CurrentGeneration();  // 0 while closed
bool GenerationOpen(uint64_t generation);

}  // namespace wirelane2
