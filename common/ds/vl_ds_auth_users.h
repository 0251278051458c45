// The users logged on to the web administration interface: session records
// shared between the list and the request threads, with idle expiry, a use
// count and the directory contexts each session's requests run under. A
// worker purges expired and logged-out sessions every minute, so that their
// directory contexts (and the credentials they hold) leave memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "common/core/vl_string.h"
#include "common/core/vl_sync.h"
#include "common/core/vl_thread.h"
#include "common/ds/vl_ds_context.h"

namespace vl::ds {

inline constexpr std::uint32_t AUTH_USER_NEVER_EXPIRES = 0xFFFFFFFFu;
inline constexpr std::uint32_t AUTH_USER_NO_USE_LIMIT = 0xFFFFFFFFu;

class VLAuthenticatedUserImpl {
public:
    VLAuthenticatedUserImpl();
    VLAuthenticatedUserImpl(const VLAuthenticatedUserImpl&) = delete;
    VLAuthenticatedUserImpl& operator=(const VLAuthenticatedUserImpl&) = delete;
    ~VLAuthenticatedUserImpl();

    bool Reset();  // under its lock

    VLStringWCHAR m_sTextKey;
    std::int32_t m_nNumericKey = -1;
    bool m_bHasTextKey = false;
    VLStringWCHAR m_sSecondIdentity;
    std::int64_t m_nCreated = 0;
    std::int64_t m_nLastAccess = 0;
    std::uint32_t m_nIdleTimeout = 0;
    std::uint32_t m_nInUse = 0;
    std::uint32_t m_nUseLimit = 0;
    bool m_bLoggedOut = false;
    std::map<VLStringWCHAR, VLStringWCHAR> m_xReserved;
    std::map<std::uint32_t, VLDSContext> m_xContexts;
    bool m_bInitialised = false;
    vl::CCritSec m_xLock;
    std::int32_t m_nRefCount = 1;
};

class VLAuthenticatedUser {
public:
    VLAuthenticatedUser();
    VLAuthenticatedUser(const VLAuthenticatedUser& xOther);
    VLAuthenticatedUser& operator=(const VLAuthenticatedUser& xOther);
    ~VLAuthenticatedUser();

    bool Initialize(const VLStringWCHAR& sTextKey, const VLStringWCHAR& sSecondIdentity,
                    std::uint32_t nIdleTimeout);
    bool SetTextKey(const VLStringWCHAR& sKey);
    bool SetSecondIdentity(const VLStringWCHAR& sText);
    bool SetIdleTimeout(std::uint32_t nSeconds);
    bool SetUnlimitedUse();
    bool Touch();
    bool HasTextKey();
    VLStringWCHAR GetTextKey();
    std::int32_t GetNumericKey();
    bool SetDSContext(std::uint32_t nSlot, const VLDSContext& xContext);
    bool GetDSContext(std::uint32_t nSlot, VLDSContext& xOut);
    bool RemoveDSContext();
    VLStringWCHAR GetAccountName();
    // Named texts an application keeps with the session (its form token).
    bool SetReservedValue(const VLStringWCHAR& sName, const VLStringWCHAR& sValue);
    bool GetReservedValue(const VLStringWCHAR& sName, VLStringWCHAR& sOut);
    bool IsExpired();
    bool IsInUse();
    bool IsLoggedOut();
    bool SetLoggedOut();
    bool IsValid();
    bool BeginUse();
    bool EndUse();
    bool IsComplete();
    bool Reset();
    bool CopyTo(VLAuthenticatedUser& xOther);
    bool HasImplementation();

private:
    // Runs fn under the handle's and the implementation's locks, on an
    // initialised implementation; false otherwise.
    template <class F>
    bool With(F&& fn);
    void Drop();  // under the handle's lock

    bool m_bValid = false;
    vl::CCritSec m_xLock;
    VLAuthenticatedUserImpl* m_pImpl = nullptr;
};

class VLAuthenticatedUserList : public virtual vl::VLThread {
public:
    VLAuthenticatedUserList();
    VLAuthenticatedUserList(const VLAuthenticatedUserList&) = delete;
    VLAuthenticatedUserList& operator=(const VLAuthenticatedUserList&) = delete;
    ~VLAuthenticatedUserList() override;

    bool IsListValid() const { return m_bValid; }
    bool Add(VLAuthenticatedUser& xUser);
    bool Contains(const VLStringWCHAR& sKey);
    bool ContainsNumericKey(std::int32_t nKey);
    bool Remove(const VLStringWCHAR& sKey);
    bool Get(VLAuthenticatedUser& xOut, const VLStringWCHAR& sKey);
    bool Acquire(VLAuthenticatedUser& xOut, const VLStringWCHAR& sKey);
    bool Release(const VLStringWCHAR& sKey);
    bool RemoveAll();
    bool PurgeExpired();
    std::size_t GetCount();

    // Starts the purge worker (the constructor does).
    bool StartWorker();
    void Stop();
    bool IsWorkerStopped();
    // Wakes the worker for a pass now (the period is otherwise 60000 ms).
    void Wake();
    std::int64_t GetLastPurge() const { return m_nLastPurge.load(); }

private:
    static VLResult WorkerProc(vl::VLThread* pThread, void* pData);

    bool m_bValid = false;
    vl::CCritSec m_xLock;
    vl::CSignal m_xSignal;
    std::int32_t m_nHolders = 0;
    std::atomic<bool> m_bStop{false};
    std::uint32_t m_nPeriod = 60000;
    std::atomic<std::int64_t> m_nLastPurge{0};
    std::map<VLStringWCHAR, VLAuthenticatedUser> m_xByText;
    std::map<std::uint32_t, VLAuthenticatedUser> m_xByNumber;
};

}  // namespace vl::ds
