/*
 * Keeps one shared NetworkLibrary, which owns the client TLS context, and apart from it the mark
 * and number that tell whether the library is open. g_stateLock guards the shared object;
 * g_generationLock orders changes to the mark and number, which readers load as atomics without a
 * lock.
 */
#include "netstack/wl_library.h"

#include <openssl/err.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace wirelane2 {

namespace {
std::mutex g_stateLock;
std::unique_ptr<NetworkLibrary> g_state;
std::mutex g_generationLock;
std::atomic<bool> g_initialised{false};
uint64_t g_lastGeneration = 0;
std::atomic<uint64_t> g_generation{0};
}  // namespace

bool Initialised() {
    return g_initialised.load();
}
void SetInitialised(bool value) {
    std::lock_guard lock(g_generationLock);
    // Numbers are not reused: the first opening gives 1, a close sets 0, the next opening gives 2.
    // Setting true twice keeps the current number.
    if (value && !g_initialised.load()) g_generation = ++g_lastGeneration;
    if (!value) g_generation = 0;
    g_initialised.store(value);
}

uint64_t CurrentGeneration() {
    return g_generation.load();
}
bool GenerationOpen(uint64_t generation) {
    // While closed the current number is 0, so without the first test a handle holding 0 would
    // count as open.
    return generation != 0 && generation == g_generation.load();
}

SSL_CTX* NetworkLibrary::ShareClientContext() {
    // The reference is taken under the lock, so Destroy cannot free the context between reading
    // the pointer and raising its count.
    std::lock_guard lock(g_stateLock);
    SSL_CTX* context = g_state ? g_state->m_clientContext : nullptr;
    if (context && SSL_CTX_up_ref(context) != 1) return nullptr;
    return context;
}

NetworkLibrary* NetworkLibrary::Instance() {
    std::lock_guard lock(g_stateLock);
    if (!g_state) g_state = std::make_unique<NetworkLibrary>();
    return g_state.get();
}

void NetworkLibrary::Destroy() {
    // Declared before the lock guard, so it is destroyed after the lock is released and the
    // library's destructor runs outside it. Pointers from Instance dangle from then on.
    std::unique_ptr<NetworkLibrary> gone;
    std::lock_guard lock(g_stateLock);
    gone = std::move(g_state);
}

NetworkLibrary::NetworkLibrary() {
    // OpenSSL 3 initialises itself and locks on its own.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        m_unusable = true;
        return;
    }
    m_clientContext = SSL_CTX_new(TLS_client_method());
    if (m_clientContext) {
        SSL_CTX_set_min_proto_version(m_clientContext, TLS1_2_VERSION);
        SSL_CTX_set_verify(m_clientContext, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(m_clientContext);
    }
}

NetworkLibrary::~NetworkLibrary() {
    if (m_clientContext) SSL_CTX_free(m_clientContext);
}

SSL_CTX* NetworkLibrary::CreateServerContext(const char* pem_path) const {
    if (m_unusable || !pem_path) return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_file(ctx, pem_path, SSL_FILETYPE_PEM) <= 0 ||
        SSL_CTX_use_PrivateKey_file(ctx, pem_path, SSL_FILETYPE_PEM) <= 0 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        // The failed calls leave entries in this thread's OpenSSL error queue, which could mislead
        // a later SSL_get_error on another connection.
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

}  // namespace wirelane2
