// The client, SMTP and UDP exports.
#include "wirelane2.h"

#include "netstack/wl_client_interface.h"
#include "netstack/wl_library.h"
#include "netstack/wl_smtp.h"
#include "netstack/wl_timeout_queue.h"
#include "netstack/wl_udp.h"

#include <cstring>
#include <new>

using namespace wirelane2;

namespace {

// A handle is the address of the object itself, cast to an opaque type. A client or SMTP handle
// therefore must not be used once its shutdown call has deleted the object.
ClientNetworkInterface* Client(WLClientHandle* handle) {
    return reinterpret_cast<ClientNetworkInterface*>(handle);
}
SmtpInterface* Smtp(WLSmtpHandle* handle) {
    return reinterpret_cast<SmtpInterface*>(handle);
}
UDPInterface* Udp(WLUdpHandle* handle) {
    return reinterpret_cast<UDPInterface*>(handle);
}

// A client call on the network under its time-out; a close the time-out made
// is completed here, on the host's thread, once the call has left the connection.
template <class R, class Work>
R ClientCall(WLClientHandle* handle, int32_t timeout, R failure, Work&& work) noexcept {
    if (!handle) return failure;
    ClientNetworkInterface& client = *Client(handle);
    R result = failure;
    try {
        // A handle from a closed library leaves here, before any guard exists, and skips
        // FinishTimedClose.
        if (!client.LibraryOpen()) return failure;
        // The guard lives only inside this block. It is destroyed when work returns or throws, so
        // the time-out no longer covers the call when FinishTimedClose runs below.
        TimeoutGuard guard(timeout, TimeoutKind::kClient, &client);
        result = work(client);
    } catch (...) {
        result = failure;
    }
    // Reached after success and after an exception alike. It has its own try so that a failing
    // close neither crosses the C interface nor changes the result already obtained.
    try {
        client.FinishTimedClose();
    } catch (...) {
    }
    return result;
}

int32_t SmtpCall(WLSmtpHandle* handle, int32_t timeout, const SmtpInterface::Mail& mail,
                 const SmtpInterface::Attachment* attachment) noexcept {
    // The results differ on purpose: -1 says there was no handle to work with, while 0 says that a
    // valid handle delivered no mail.
    if (!handle) return -1;
    try {
        // A closed library makes the dialogue fail before it connects.
        if (!GenerationOpen(Smtp(handle)->Generation())) return 0;
        TimeoutGuard guard(timeout, TimeoutKind::kSmtp, Smtp(handle));
        return Smtp(handle)->Send(mail, attachment);
    } catch (...) {
        return -1;
    }
}

}  // namespace

namespace wirelane2 {

// The cast from void* is unchecked, so object must be the ClientNetworkInterface pointer that
// ClientCall gives its guard. TimedClose does only the part that may happen while the host's
// thread is still inside the call; ClientCall completes it.
void ExpireClient(void* object) {
    static_cast<ClientNetworkInterface*>(object)->TimedClose();
}
// Unlike a client, an SMTP object is closed in one step, and SmtpCall has nothing to complete
// afterwards.
void ExpireSmtp(void* object) {
    static_cast<SmtpInterface*>(object)->Close();
}
// Uses the same Close as UDPClose, so a send that runs out of time closes the endpoint and not
// just that one datagram.
void ExpireUdp(void* object) {
    static_cast<UDPInterface*>(object)->Close();
}

}  // namespace wirelane2

extern "C" {

// ---- Client ----------------------------------------------------------------------

WLClientHandle* NewClientNetworkInterface(const char* host, int32_t port, uint32_t receive_buffer_size,
                                          WLBOOL tls) noexcept {
    // A result other than NULL does not prove that construction succeeded: such a client can still
    // report the last error -1000, so callers should check it.
    if (!Initialised()) return nullptr;
    try {
        return reinterpret_cast<WLClientHandle*>(
            new ClientNetworkInterface(host, port, receive_buffer_size, tls != 0));
    } catch (...) {
        return nullptr;
    }
}

void CNIShutdown(WLClientHandle* client) noexcept {
    if (!client) return;
    try {
        // There is no library check, so handles can still be released after CloseWirelane.
        delete Client(client);
    } catch (...) {
    }
}

WLBOOL CNIOpen(WLClientHandle* client) noexcept {
    // The time-out of 0 means the guard sets no limit; the handshake limit promised by the header
    // is not imposed here.
    return ClientCall<WLBOOL>(client, 0, 0,
                              [](ClientNetworkInterface& c) { return WLBOOL(c.Open() ? 1 : 0); });
}

void CNIClose(WLClientHandle* client) noexcept {
    if (!client) return;
    try {
        // Goes to the object without ClientCall, so closing works without a guard and also after
        // the library was closed.
        Client(client)->Close();
    } catch (...) {
    }
}

WLBOOL CNISendPost(const void* body, uint32_t body_length, const char* content_type, const char* path,
                   WLBOOL keep_alive, int32_t timeout, WLClientHandle* client) noexcept {
    return ClientCall<WLBOOL>(client, timeout, 0, [&](ClientNetworkInterface& c) {
        return WLBOOL(c.SendPost(body, body_length, content_type, path, keep_alive != 0) ? 1 : 0);
    });
}

WLBOOL CNISendMultiPost(const void* data, uint32_t length, uint64_t content_length, const char* content_type,
                        const char* extra_headers, const char* path, uint32_t piece_kind, WLBOOL keep_alive,
                        int32_t timeout, WLClientHandle* client) noexcept {
    // Each piece is a call of its own with a fresh time-out: a body sent in three pieces with a
    // time-out of 10 may take up to 30 seconds in all.
    return ClientCall<WLBOOL>(client, timeout, 0, [&](ClientNetworkInterface& c) {
        return WLBOOL(c.SendMultiPost(data, length, content_length, content_type, extra_headers, path,
                                      piece_kind, keep_alive != 0)
                          ? 1
                          : 0);
    });
}

WLBOOL CNISendGet(const char* path, const char* extra_headers, WLBOOL keep_alive, int32_t timeout,
                  WLClientHandle* client) noexcept {
    return ClientCall<WLBOOL>(client, timeout, 0, [&](ClientNetworkInterface& c) {
        return WLBOOL(c.SendGet(path, extra_headers, keep_alive != 0) ? 1 : 0);
    });
}

void CNIGetResponse(char* buffer, uint32_t buffer_size, WLClientHandle* client) noexcept {
    if (client) Client(client)->GetResponse(buffer, buffer_size);
}

int32_t CNIGetResponseHeaderValue(const char* name, char* buffer, uint32_t buffer_size,
                                  WLClientHandle* client) noexcept {
    // A NULL handle answers 0 and leaves the buffer untouched, which differs from the -1 and empty
    // text for a header that was not found.
    return client ? Client(client)->GetResponseHeaderValue(name, buffer, buffer_size) : 0;
}

WLBOOL CNIReceiveBuff(uint32_t count, void* buffer, int32_t timeout, WLClientHandle* client) noexcept {
    return ClientCall<WLBOOL>(client, timeout, 0, [&](ClientNetworkInterface& c) {
        return WLBOOL(c.ReceiveBuff(count, buffer) ? 1 : 0);
    });
}

const void* CNIReceiveChunk(int32_t* length, int32_t timeout, WLClientHandle* client) noexcept {
    return ClientCall<const void*>(client, timeout, nullptr,
                                   [&](ClientNetworkInterface& c) { return c.ReceiveChunk(length); });
}

int32_t CNIGetLastNetError(WLClientHandle* client) noexcept {
    // Reads stored state without a library check, so the error of a failed call stays readable
    // after CloseWirelane.
    return client ? Client(client)->LastError() : -1;
}

// ---- SMTP ------------------------------------------------------------------------

WLSmtpHandle* NewSmtpInterface(const char* server, int32_t port, const char* helo_name) noexcept {
    // The null tests must come before SafeText reads the name. A line end in the HELO name is
    // refused because SMTP commands are lines, and the rest of the name would count as another
    // command.
    if (!Initialised() || !server || !helo_name || port < 1 || !SmtpInterface::SafeText(helo_name))
        return nullptr;
    try {
        return reinterpret_cast<WLSmtpHandle*>(new SmtpInterface(server, port, helo_name));
    } catch (...) {
        return nullptr;
    }
}

void SmtpShutdown(WLSmtpHandle* smtp) noexcept {
    if (!smtp) return;
    try {
        delete Smtp(smtp);
    } catch (...) {
    }
}

int32_t SmtpSendMail(const char* const* recipients, const char* sender, const char* to, const char* from,
                     const char* subject, const char* body, int32_t timeout, WLSmtpHandle* smtp) noexcept {
    // The Mail fields are filled by position, and the five after recipients are all plain text
    // pointers. Reordering them in Mail would still compile but would mix up sender, to, from,
    // subject and body.
    return SmtpCall(smtp, timeout, {recipients, sender, to, from, subject, body}, nullptr);
}

int32_t SmtpSendMailFileAttach(const char* const* recipients, const char* sender, const char* to,
                               const char* from, const char* subject, const char* body,
                               const char* content_type, const char* file_path, int32_t timeout,
                               WLSmtpHandle* smtp) noexcept {
    // Must precede the loop, which reads through the path. The results match SmtpCall: 0 with a
    // handle, -1 without.
    if (!file_path) return smtp ? 0 : -1;
    // The name in the mail: what follows the path's last "\" or "/".
    const char* name = file_path;
    // For "C:\tmp/a.txt" name moves to "tmp/a.txt" and then to "a.txt". A path without separators
    // is kept whole, and one that ends in a separator leaves an empty name.
    for (const char* p = file_path; *p; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    // Here the path is set and the data is null; SmtpSendMailBufAttach does the reverse. The name
    // points into file_path and is not a copy.
    SmtpInterface::Attachment attachment{content_type, name, file_path, nullptr, 0};
    return SmtpCall(smtp, timeout, {recipients, sender, to, from, subject, body}, &attachment);
}

int32_t SmtpSendMailBufAttach(const char* const* recipients, const char* sender, const char* to,
                              const char* from, const char* subject, const char* body,
                              const char* content_type, const char* name, const void* data, uint32_t length,
                              int32_t timeout, WLSmtpHandle* smtp) noexcept {
    // Null data forces the length to 0, so a call with NULL and 500 describes an empty attachment
    // rather than 500 unreadable bytes.
    SmtpInterface::Attachment attachment{content_type, name, nullptr, data, data ? length : 0};
    return SmtpCall(smtp, timeout, {recipients, sender, to, from, subject, body}, &attachment);
}

// ---- UDP -------------------------------------------------------------------------

WLUdpHandle* UDPOpen(const char* address, int32_t port) noexcept {
    if (!Initialised() || !address || port < 1) return nullptr;
    try {
        // The unique_ptr frees the object when Open fails or throws. After success, release gives
        // it to KeepUdpHandle, and no export here deletes it.
        auto endpoint = std::make_unique<UDPInterface>();
        if (!endpoint->Open(address, port)) return nullptr;
        return reinterpret_cast<WLUdpHandle*>(KeepUdpHandle(endpoint.release()));
    } catch (...) {
        return nullptr;
    }
}

void UDPClose(WLUdpHandle* udp) noexcept {
    // Closes without deleting, so later calls on the handle, even a second UDPClose, still reach a
    // live object.
    if (udp) Udp(udp)->Close();
}

WLBOOL UDPSendMsg(const void* data, int32_t length, const char* host, int32_t port, int32_t timeout,
                  WLUdpHandle* udp) noexcept {
    if (!udp) return 0;
    try {
        if (!Udp(udp)->LibraryOpen()) return 0;
        TimeoutGuard guard(timeout, TimeoutKind::kUdp, Udp(udp));
        return Udp(udp)->Send(data, length, host, port) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int32_t UDPMaxMsgSize(WLUdpHandle* udp) noexcept {
    if (!udp) return -1;
    try {
        // Both conditions are needed: CloseWirelane makes the answer 0 even for a handle that
        // UDPClose never closed.
        return Udp(udp)->LibraryOpen() && Udp(udp)->IsOpen() ? 512 : 0;
    } catch (...) {
        return -1;
    }
}

int32_t UDPLastError(WLUdpHandle* udp) noexcept {
    return udp ? Udp(udp)->LastError() : -1;
}

}  // extern "C"
