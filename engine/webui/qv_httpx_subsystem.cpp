/*
 * Ties the web server's life cycle to the shell: a stop is completed in IsStopped, or at the
 * latest in Start before it creates listeners.
 */
#include "engine/webui/qv_httpx_subsystem.h"

#include "engine/webui/qv_maintenance_ui.h"

namespace vl::qv::engine {

bool QVHTTPxSubsystem::IsStopped() {
    if (!m_xServer.IsStopped()) return false;
    m_xServer.Shutdown(false);
    return true;
}

bool QVHTTPxSubsystem::Start() {
    m_xServer.Shutdown(false);
    if (!m_xServer.Create()) return false;
    m_xServer.Resume();
    // Successful creation is not enough: a server that reads as stopped after Resume yields false.
    return !m_xServer.IsStopped();
}

std::unique_ptr<QVShellSubsystem> MakeHTTPxSubsystem() {
    return std::make_unique<QVHTTPxSubsystem>(std::make_unique<vl::qv::ui::MaintenanceUI>());
}

}  // namespace vl::qv::engine
