/*
 * Finds the engine's global state by trying an atomic override pointer first and the process shell
 * second, and supplies the text, path and account-name helpers declared beside it.
 */
#include "engine/core/qv_global_access.h"

#include <atomic>

#include "common/ds/vl_ds_names.h"
#include "common/fs/vl_fs_path.h"
#include "common/runtime/vl_app_shell.h"
#include "engine/core/qv_config.h"

namespace vl {

bool WStringEquals(const VLStringWCHAR& s, const char16_t* psz) {
    if (psz == nullptr) return s.empty();
    return s == psz;
}

}  // namespace vl

namespace vl::qv::engine {

namespace {
std::atomic<QVGlobalState*> g_pGlobalState{nullptr};
}

VLStringWCHAR QVGlobalState::GetTransLogPath() {
    const VLStringWCHAR sData = GetConfig().GetDataPath();
    return sData.empty() ? VLStringWCHAR() : vl::fs::CombineFSObjSpec(sData, u"translog");
}

VLResult QVWebGlobalState::ProxyAccountFDN(const VLStringWCHAR& sAccount, VLStringWCHAR& sFDN) {
    VLResult r = vl::ds_ad::TranslateNameUsingGC(vl::ds::ds_name_format_nt4_account,
                                                 vl::ds::ds_name_format_fdn, sAccount, sFDN);
    // VLR_NO_OPERATION goes back to the caller as it is; any other failure is retried against the
    // account's own domain, whose result then replaces the first.
    if (VLFailed(r) && r != VLR_NO_OPERATION)
        r = vl::ds_ad::ConvertDomainAndSAMNameFormatUsingDomain(sAccount, vl::ds::ds_name_format_fdn, sFDN);
    return r;
}

QVGlobalState* GetGlobalState() {
    // The acquire load pairs with the exchange in SetGlobalState, so a thread that sees the
    // pointer also sees the object's earlier initialization.
    if (QVGlobalState* pOverride = g_pGlobalState.load(std::memory_order_acquire)) return pOverride;
    // The cast gives null for a missing shell or one that isn't a QVGlobalStateOwner.
    auto* pOwner = dynamic_cast<QVGlobalStateOwner*>(VLAppShell::GetProcessShell());
    return pOwner != nullptr ? pOwner->GetOwnedGlobalState() : nullptr;
}

QVGlobalState* SetGlobalState(QVGlobalState* pGlobals) {
    return g_pGlobalState.exchange(pGlobals, std::memory_order_acq_rel);
}

}  // namespace vl::qv::engine
