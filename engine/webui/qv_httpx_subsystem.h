// The engine's HTTPx server as a subsystem of the application shell, which
// initializes, starts, watches, pauses and stops it.
#pragma once

#include <memory>

#include "engine/core/qv_global_access.h"
#include "engine/webui/qv_httpx_server.h"

namespace vl::qv::engine {

class QVHTTPxSubsystem : public QVShellSubsystem {
public:
    explicit QVHTTPxSubsystem(std::unique_ptr<QVWebUI> pWebUI = nullptr) : m_xServer(std::move(pWebUI)) {}

    bool Initialize(QVWebGlobalState& xGlobals) override { return m_xServer.Initialize(&xGlobals); }
    // Once stopped, the listeners are closed and the request threads waited
    // for here, on the shell's thread: the shell waits for this before the
    // program ends, and a restart needs it.
    bool IsStopped() override;
    // Creates the configured listeners and lets them accept.
    bool Start() override;
    void Shutdown() override { m_xServer.Shutdown(true); }
    bool IsPaused() override { return m_xServer.IsPaused(); }
    void Pause() override { m_xServer.Pause(); }
    void Resume() override { m_xServer.Resume(); }

    QVHTTPxServer& Server() { return m_xServer; }

private:
    QVHTTPxServer m_xServer;
};

// The shell's factory of the HTTPx server.
std::unique_ptr<QVShellSubsystem> MakeHTTPxSubsystem();

}  // namespace vl::qv::engine
