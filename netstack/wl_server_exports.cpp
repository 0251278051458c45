// The server exports: thin calls on the handle and the pinned connection.
#include "wirelane2.h"

#include "netstack/wl_errors.h"
#include "netstack/wl_http_text.h"
#include "netstack/wl_library.h"
#include "netstack/wl_server_interface.h"
#include "netstack/wl_timeout_queue.h"

#include <cstring>
#include <new>

using namespace wirelane2;

namespace {

// Gives a C host its way into the HTTP server: creating and stopping it, reading requests, sending
// answers and keeping per-connection data. The handle is the server object's address under another
// type. Calls that carry a connection id mostly go through OnConnection, which finds the entry and
// holds it for the call; sends add TimedSend, which checks that the library is open and sets the
// time-out. The server's worker threads call the host's request callback, and the host answers
// through these functions with the id it was given. Exceptions stop here and become a failure
// value.
ServerNetworkInterface* Server(WLServerHandle* handle) {
    return reinterpret_cast<ServerNetworkInterface*>(handle);
}

// Runs work on the connection pinned for the call; failure for a null handle,
// an unknown id or an exception.
template <class R, class Work>
R OnConnection(WLServerHandle* handle, uint64_t id, R failure, Work&& work) noexcept {
    // The caller picks the failure value, so each export can report a missing connection in its
    // own terms: 0, -1 or null.
    if (!handle) return failure;
    try {
        // The pin shares ownership of the entry. If the worker removes the connection meanwhile,
        // its socket is closed and the work fails, but the entry's memory stays until this call
        // returns.
        EntryPin entry = Server(handle)->FindConnection(id);
        if (!entry) return failure;
        return work(*Server(handle), *entry);
    } catch (...) {
        return failure;
    }
}

// False, with kWsaNotInitialised kept for the connection, once the library
// the server was made in is closed.
bool LibraryOpen(ServerNetworkInterface& server, ConnectionEntry& entry) {
    if (server.LibraryOpen()) return true;
    entry.lastError = kWsaNotInitialised;
    return false;
}

// A send on the connection under its time-out; a failure keeps the connection's error.
template <class Send>
WLBOOL TimedSend(WLServerHandle* handle, uint64_t id, int32_t timeout, Send&& send) noexcept {
    return OnConnection<WLBOOL>(handle, id, 0, [&](ServerNetworkInterface& server, ConnectionEntry& entry) {
        if (!LibraryOpen(server, entry)) return static_cast<WLBOOL>(0);
        // The guard lives until the lambda returns, so one time-out spans everything the send
        // does, head and body together.
        TimeoutGuard guard(timeout, TimeoutKind::kServer, &server, id);
        bool ok = send(entry.connection);
        // Copied on failure only: a later successful send leaves the earlier error readable
        // through SNIGetLastNetError.
        if (!ok) entry.lastError = entry.connection.LastError();
        return static_cast<WLBOOL>(ok ? 1 : 0);
    });
}

}  // namespace

extern "C" {

WLServerHandle* NewServerNetworkInterfaceEx(const char* bind_address, int32_t tls_port, int32_t http_port,
                                            uint32_t request_buffer_size, const char* pem_file,
                                            WLBOOL start_suspended, SNIRequestCallback on_request,
                                            SNIConnectionClosedCallback on_closed) noexcept {
    if (!Initialised()) return nullptr;
    try {
        // Port 0 becomes -1, which means no listener of that kind: with tls_port 0 and http_port
        // 8080 only the plain one is started. A port that can't be opened, or a null on_request,
        // does not throw, so the host still gets a handle and finds the reason in
        // SNIGetLastServerNetError.
        auto* server = new ServerNetworkInterface(bind_address, tls_port == 0 ? -1 : tls_port,
                                                  http_port == 0 ? -1 : http_port, request_buffer_size,
                                                  pem_file, start_suspended != 0, on_request, on_closed);
        return server->Handle();
    } catch (...) {
        return nullptr;
    }
}

WLServerHandle* NewServerNetworkInterface(const char* bind_address, int32_t tls_port, int32_t http_port,
                                          uint32_t request_buffer_size, const char* pem_file,
                                          SNIRequestCallback on_request,
                                          SNIConnectionClosedCallback on_closed) noexcept {
    return NewServerNetworkInterfaceEx(bind_address, tls_port, http_port, request_buffer_size, pem_file, 0,
                                       on_request, on_closed);
}

uint64_t SNICurrentConnections(WLServerHandle* server) noexcept {
    return server ? Server(server)->CurrentConnections() : 0;
}

WLBOOL SNISetConnectionLimits(uint32_t per_address, uint32_t total, WLServerHandle* server) noexcept {
    if (!server) return 0;
    // A zero restores the default for that cap. The caps are read when a connection is admitted,
    // so lowering them closes nothing at once, and the total may be held lower still by the
    // process's descriptor limit.
    Server(server)->SetConnectionLimits(per_address, total);
    return 1;
}

void SNISuspend(WLBOOL suspend, WLServerHandle* server) noexcept {
    if (!server) return;
    try {
        // Closes or reopens the listening sockets; connections already accepted go on being
        // served. Once the library is closed this has no effect.
        Server(server)->Suspend(suspend != 0);
    } catch (...) {
    }
}

void SNIShutdown(WLServerHandle* server) noexcept {
    if (!server) return;
    try {
        // The destructor joins the listeners and waits until the count of open connections is
        // zero. A worker inside a host callback still counts, so this must not be called from a
        // callback: it would wait for itself. The handle is invalid afterwards.
        delete Server(server);
    } catch (...) {
    }
}

const char* SNIGetRequest(uint64_t connection_id, WLServerHandle* server) noexcept {
    // The pointer leads into the connection's own buffer, which the worker fills again with the
    // next request head. A host that needs the text after its request callback returns must copy
    // it.
    return OnConnection<const char*>(
        server, connection_id, nullptr,
        [](ServerNetworkInterface&, ConnectionEntry& entry) -> const char* { return entry.request.get(); });
}

int32_t SNIGetHeaderValue(const char* name, char* buffer, uint32_t buffer_size, uint64_t connection_id,
                          WLServerHandle* server) noexcept {
    return OnConnection<int32_t>(server, connection_id, -1,
                                 [&](ServerNetworkInterface&, ConnectionEntry& entry) {
                                     return LookUpHeader(entry.request.get(), name, buffer, buffer_size);
                                 });
}

WLBOOL SNIGetClientAddress(char* address, int32_t* port, WLBOOL* secure, uint64_t connection_id,
                           WLServerHandle* server) noexcept {
    return OnConnection<WLBOOL>(server, connection_id, 0,
                                [&](ServerNetworkInterface&, ConnectionEntry& entry) {
                                    // Copies the whole field, not just the text up to its
                                    // terminator, so the caller's buffer must be at least as large
                                    // as the field even for a short address.
                                    if (address)
                                        std::memcpy(address, entry.clientAddress, sizeof entry.clientAddress);
                                    if (port) *port = entry.clientPort;
                                    if (secure) *secure = entry.secure ? 1 : 0;
                                    return static_cast<WLBOOL>(1);
                                });
}

WLBOOL SNISendMultiBufResponse(const void* data, uint32_t length, uint64_t content_length,
                               const char* content_type, const char* extra_headers, int32_t piece_kind,
                               WLBOOL keep_alive, int32_t timeout, uint64_t connection_id,
                               WLServerHandle* server) noexcept {
    // Kind 0 sends the head and the first piece; kinds 1 and 2 are treated alike and send body
    // bytes only. A body of 1000 bytes can go as kind 0 with content_length 1000 and length 400,
    // then kind 1 or 2 with length 600.
    if (piece_kind < 0 || piece_kind > 2) return 0;
    if (piece_kind == 0 && content_length == 0) {
        // Nothing to announce: the request gets "400 Bad Request" and the call fails.
        TimedSend(server, connection_id, timeout, [](HttpServerConnection& c) { return c.SendBadRequest(); });
        return 0;
    }
    return TimedSend(server, connection_id, timeout, [&](HttpServerConnection& connection) {
        if (piece_kind == 0) {
            return connection.SendOkHeadAndBody(content_length, content_type, extra_headers, keep_alive != 0,
                                                data, length);
        }
        return connection.SendBody(data, length);
    });
}

WLBOOL SNISendChunkResponse(const void* data, uint32_t length, const char* content_type, WLBOOL keep_alive,
                            int32_t timeout, uint64_t connection_id, WLServerHandle* server) noexcept {
    return TimedSend(server, connection_id, timeout, [&](HttpServerConnection& connection) {
        // A content type marks the first call of a response, the one that sends the head. Later
        // calls pass null and send just a chunk.
        if (content_type) {
            if (!connection.SendOkHead(0, content_type, nullptr, true, keep_alive != 0)) return false;
            // A call for the head alone must stop here, because a chunk of size zero ends a
            // chunked body. To end the body, the host calls again with a null content type and
            // length 0.
            if (length == 0) return true;
        }
        return connection.SendChunk(data, length);
    });
}

WLBOOL SNISendDocResponse(const char* file_path, const char* content_type, WLBOOL keep_alive, int32_t timeout,
                          uint64_t connection_id, WLServerHandle* server) noexcept {
    return TimedSend(server, connection_id, timeout, [&](HttpServerConnection& connection) {
        return connection.SendFile(file_path, content_type, keep_alive != 0);
    });
}

WLBOOL SNISendErrorResponse(int32_t status, int32_t timeout, uint64_t connection_id,
                            WLServerHandle* server) noexcept {
    static const char* const kStatus[] = {
        "400 Bad Request",    "401 Unauthorized", "404 Not Found",       "405 Method Not Allowed",
        "406 Not Acceptable", "410 Gone",         "411 Length Required", "500 Internal Server Error"};
    const char* text = kStatus[0];
    for (const char* candidate : kStatus) {
        // atoi stops at the space, so "404 Not Found" compares as 404. A status outside the table,
        // such as 403, keeps the first entry and goes out as 400; SNISendErrorResponseEx passes on
        // the host's own status and reason.
        if (std::atoi(candidate) == status) {
            text = candidate;
            break;
        }
    }
    return TimedSend(server, connection_id, timeout,
                     [&](HttpServerConnection& connection) { return connection.SendStatus(text); });
}

WLBOOL SNISendErrorResponseEx(int32_t status, const char* reason, const void* body, uint32_t body_length,
                              const char* content_type, const char* extra_headers, int32_t timeout,
                              uint64_t connection_id, WLServerHandle* server) noexcept {
    return TimedSend(server, connection_id, timeout, [&](HttpServerConnection& connection) {
        return connection.SendErrorResponse(status, reason, body, body_length, content_type, extra_headers);
    });
}

int32_t SNIReceiveBuff(int32_t count, void* buffer, int32_t timeout, uint64_t connection_id,
                       WLServerHandle* server) noexcept {
    return OnConnection<int32_t>(server, connection_id, -1,
                                 [&](ServerNetworkInterface& s, ConnectionEntry& entry) {
                                     if (count < 0 || (count > 0 && !buffer)) return -1;
                                     if (!LibraryOpen(s, entry)) return -1;
                                     // Asking for nothing succeeds without touching the socket,
                                     // but only after the library check above.
                                     if (count == 0) return 0;
                                     TimeoutGuard guard(timeout, TimeoutKind::kServer, &s, connection_id);
                                     // Marks the connection as waiting on its body, so that a long
                                     // wait without bytes lets it give way to a newcomer when the
                                     // caps are reached.
                                     BodyRead reading(entry);
                                     if (!entry.connection.ReceiveBody(buffer, count)) {
                                         entry.lastError = entry.connection.LastError();
                                         return -1;
                                     }
                                     // The worker compares this sum with the declared length after
                                     // the callback. With 100 declared, reads of 60 and 40 allow
                                     // another request on the connection; 60 alone makes the
                                     // worker close it.
                                     entry.consumed += static_cast<uint64_t>(count);
                                     return count;
                                 });
}

const void* SNIReceiveChunk(int32_t* length, int32_t timeout, uint64_t connection_id,
                            WLServerHandle* server) noexcept {
    if (!server) return nullptr;
    int32_t out = -1;
    const void* chunk = OnConnection<const void*>(
        server, connection_id, nullptr, [&](ServerNetworkInterface& s, ConnectionEntry& entry) {
            if (!LibraryOpen(s, entry)) return static_cast<const void*>(nullptr);
            TimeoutGuard guard(timeout, TimeoutKind::kServer, &s, connection_id);
            BodyRead reading(entry);
            // Held for the whole receive, so setting or getting interface data on this connection
            // waits until the chunk is in. The returned chunk belongs to the entry and is freed by
            // the next call.
            std::lock_guard lock(entry.dataLock);
            return s.ReceiveChunk(entry, out);
        });
    // A null result needs the length to be understood: 0 is the end of the body, -1 a failure or
    // unknown id. When memory for the chunk runs out, the caller's value is left as it was.
    if (length && out != ServerNetworkInterface::kChunkLengthUnset) *length = out;
    return chunk;
}

int32_t SNIGetLastNetError(uint64_t connection_id, WLServerHandle* server) noexcept {
    // Still works inside the closed callback, since the worker removes the id from the table after
    // that callback returns. Later the answer is -1.
    return OnConnection<int32_t>(
        server, connection_id, -1,
        [](ServerNetworkInterface&, ConnectionEntry& entry) { return entry.lastError.load(); });
}

int32_t SNIGetLastServerNetError(WLServerHandle* server) noexcept {
    return server ? Server(server)->lastServerError.load() : -1;
}

int32_t SNIGetListenerStatus(WLServerHandle* server, int32_t* plain_status, int64_t* plain_stop_time,
                             int32_t* tls_status, int64_t* tls_stop_time) noexcept {
    if (!server) return -1;
    // A listener that is down reports -2004 and its stop time; a running one, or one with no port
    // configured, reports 0 for both. Null outputs are skipped.
    return Server(server)->GetListenerStatus(plain_status, plain_stop_time, tls_status, tls_stop_time);
}

void SNICloseClientConnection(uint64_t connection_id, WLServerHandle* server) noexcept {
    if (!server) return;
    try {
        // Closes the connection but leaves the entry listed. Its worker then finds the read
        // failing, runs the closed callback and removes it.
        Server(server)->CloseConnection(connection_id);
    } catch (...) {
    }
}

WLBOOL SNISetInterfaceData(const void* data, uint32_t length, uint64_t connection_id,
                           WLServerHandle* server) noexcept {
    return OnConnection<WLBOOL>(
        server, connection_id, 0, [&](ServerNetworkInterface&, ConnectionEntry& entry) {
            std::lock_guard lock(entry.dataLock);
            // The old block goes first, so a failed allocation leaves no data at all, and any
            // pointer from an earlier SNIGetInterfaceData is dead from here.
            entry.interfaceData.reset();
            // Length 0 still gets one byte, so the getter returns a non-null pointer after a
            // successful set.
            entry.interfaceData.reset(new (std::nothrow) char[length > 0 ? length : 1]);
            if (!entry.interfaceData) return static_cast<WLBOOL>(0);
            if (data && length > 0) std::memcpy(entry.interfaceData.get(), data, length);
            return static_cast<WLBOOL>(1);
        });
}

void* SNIGetInterfaceData(uint64_t connection_id, WLServerHandle* server) noexcept {
    return OnConnection<void*>(server, connection_id, nullptr,
                               [](ServerNetworkInterface&, ConnectionEntry& entry) {
                                   // The lock covers fetching the pointer, not its use afterwards;
                                   // the host must keep its own order between using the block and
                                   // replacing it.
                                   std::lock_guard lock(entry.dataLock);
                                   return static_cast<void*>(entry.interfaceData.get());
                               });
}

WLBOOL SNISetInstanceData(intptr_t value, int32_t slot, WLServerHandle* server) noexcept {
    // Slot 0 is the only one there is.
    if (!server || slot != 0) return 0;
    Server(server)->instanceData = value;
    return 1;
}

intptr_t SNIGetInstanceData(int32_t slot, WLServerHandle* server) noexcept {
    // A 0 can also be the stored value, so it does not by itself tell a failure.
    if (!server || slot != 0) return 0;
    return Server(server)->instanceData.load();
}

}  // extern "C"
