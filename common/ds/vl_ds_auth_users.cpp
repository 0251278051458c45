/*
 * Keeps authenticated sessions in memory, hands them out by key and drops them when they have been
 * idle too long or are logged out. A VLAuthenticatedUser is a light handle on a reference-counted
 * record, so copies share one state and a change through one handle is seen by the others. The
 * list stores such handles by text key or by number, and its worker thread purges them at
 * intervals. Locks are taken from the outside in: list, then handle, then record. Callers pair
 * Acquire with Release, which count the uses that keep a session from expiring.
 */
#include "common/ds/vl_ds_auth_users.h"

#include <chrono>
#include <new>
#include <vector>

namespace vl::ds {
namespace {

// Adds a reference under the implementation's lock.
bool AddRef(VLAuthenticatedUserImpl* p) {
    if (p == nullptr) return false;
    vl::CCritSecLock lock(p->m_xLock);
    if (!lock.Entered()) return false;
    ++p->m_nRefCount;
    return true;
}

// Gives up one reference and destroys the record with the last one. Other handles on the same
// record are not affected.
void ReleaseRef(VLAuthenticatedUserImpl* p) {
    if (p == nullptr) return;
    bool bDelete = false;
    {
        vl::CCritSecLock lock(p->m_xLock);
        if (!lock.Entered()) return;
        bDelete = --p->m_nRefCount <= 0;
    }
    // Done after the block above has left the lock, because the destructor deletes that very lock.
    if (bDelete) delete p;
}

}  // namespace

// --- VLAuthenticatedUserImpl -------------------------------------------------

VLAuthenticatedUserImpl::VLAuthenticatedUserImpl() {
    m_bInitialised = m_xLock.Init() && Reset();
}

VLAuthenticatedUserImpl::~VLAuthenticatedUserImpl() {
    // The directory contexts go here: their security contexts (and the
    // credentials of their tokens) with them, once nobody else shares them.
    m_xContexts.clear();
    m_xLock.Delete();
}

// Puts the record into a blank state that cannot be used yet: with a use limit of 0 no use can
// begin, and without key and timeout IsComplete is false. The lock and the reference count are
// left alone.
bool VLAuthenticatedUserImpl::Reset() {
    m_sTextKey.clear();
    m_nNumericKey = -1;
    m_bHasTextKey = false;
    m_sSecondIdentity.clear();
    m_nCreated = m_nLastAccess = DSNow();
    m_nIdleTimeout = 0;
    m_nInUse = 0;
    m_nUseLimit = 0;
    m_bLoggedOut = false;
    m_xReserved.clear();
    m_xContexts.clear();
    return true;
}

// --- VLAuthenticatedUser -----------------------------------------------------

VLAuthenticatedUser::VLAuthenticatedUser() {
    m_bValid = m_xLock.Init();
    if (m_bValid) {
        // An allocation that fails leaves m_pImpl null while m_bValid stays true. The handle is
        // then empty, its accessors return false, and Reset can try again.
        m_pImpl = new (std::nothrow) VLAuthenticatedUserImpl();
        if (m_pImpl != nullptr && !m_pImpl->m_bInitialised) {
            delete m_pImpl;
            m_pImpl = nullptr;
        }
    }
}

// The delegated constructor first creates a lock and a blank record, which the assignment then
// swaps for the shared one. If the copy fails, the blank record stays.
VLAuthenticatedUser::VLAuthenticatedUser(const VLAuthenticatedUser& xOther) : VLAuthenticatedUser() {
    *this = xOther;
}

VLAuthenticatedUser& VLAuthenticatedUser::operator=(const VLAuthenticatedUser& xOther) {
    // The cast is needed because CopyTo enters the source's lock. The result is dropped here, so
    // code that must know whether the copy worked calls CopyTo itself.
    if (this != &xOther) const_cast<VLAuthenticatedUser&>(xOther).CopyTo(*this);
    return *this;
}

VLAuthenticatedUser::~VLAuthenticatedUser() {
    {
        // The inner block makes sure the lock is left before it is deleted below.
        vl::CCritSecLock lock(m_xLock);
        Drop();
    }
    m_xLock.Delete();
}

// Detaches the handle from its record. Callers hold m_xLock of this handle.
void VLAuthenticatedUser::Drop() {
    ReleaseRef(m_pImpl);
    m_pImpl = nullptr;
}

bool VLAuthenticatedUser::HasImplementation() {
    vl::CCritSecLock lock(m_xLock);
    return lock.Entered() && m_pImpl != nullptr;
}

// Runs fn on the record with the handle's lock and the record's lock both held, so each accessor
// built on it is atomic. The false it returns can be the answer of fn or can mean that there was
// no usable record; IsExpired, for example, is also false for an empty handle.
template <class F>
bool VLAuthenticatedUser::With(F&& fn) {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered() || m_pImpl == nullptr) return false;
    vl::CCritSecLock implLock(m_pImpl->m_xLock);
    if (!implLock.Entered() || !m_pImpl->m_bInitialised) return false;
    return fn(*m_pImpl);
}

// Gives this handle a new blank record. Handles that share the old record keep it unchanged.
bool VLAuthenticatedUser::Reset() {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return false;
    Drop();
    m_pImpl = new (std::nothrow) VLAuthenticatedUserImpl();
    if (m_pImpl != nullptr && !m_pImpl->m_bInitialised) {
        delete m_pImpl;
        m_pImpl = nullptr;
    }
    return m_pImpl != nullptr;
}

// Shares the record and does not duplicate it. Both handles afterwards see the same use count,
// timeout and contexts.
bool VLAuthenticatedUser::CopyTo(VLAuthenticatedUser& xOther) {
    if (&xOther == this) return true;
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return false;
    if (m_pImpl == nullptr) return xOther.Reset();
    vl::CCritSecLock otherLock(xOther.m_xLock);
    if (!xOther.m_bValid || !otherLock.Entered()) return false;
    // The new reference is taken before the target drops its old record, so if this fails the
    // target still holds what it had.
    if (!AddRef(m_pImpl)) return false;
    xOther.Drop();
    xOther.m_pImpl = m_pImpl;
    return true;
}

bool VLAuthenticatedUser::Initialize(const VLStringWCHAR& sTextKey, const VLStringWCHAR& sSecondIdentity,
                                     std::uint32_t nIdleTimeout) {
    // The chain stops at the first step that fails, for example at a timeout of 0, and the handle
    // is then made blank again. Because Reset comes first, a record shared with other handles is
    // not overwritten.
    const bool bOk = Reset() && SetTextKey(sTextKey) && SetSecondIdentity(sSecondIdentity) &&
                     SetIdleTimeout(nIdleTimeout) && SetUnlimitedUse() && Touch();
    if (!bOk) Reset();
    return bOk;
}

bool VLAuthenticatedUser::SetTextKey(const VLStringWCHAR& sKey) {
    return With([&](VLAuthenticatedUserImpl& x) {
        x.m_sTextKey = sKey;
        // A record has one kind of key, so setting the text key withdraws the number. An empty
        // text is accepted here, but IsComplete and Add refuse it later.
        x.m_nNumericKey = -1;
        x.m_bHasTextKey = true;
        return true;
    });
}

bool VLAuthenticatedUser::SetSecondIdentity(const VLStringWCHAR& sText) {
    return With([&](VLAuthenticatedUserImpl& x) {
        x.m_sSecondIdentity = sText;
        return true;
    });
}

bool VLAuthenticatedUser::SetIdleTimeout(std::uint32_t nSeconds) {
    // 0 marks a timeout that was never set, so it is not accepted as a real one.
    if (nSeconds == 0) return false;
    return With([&](VLAuthenticatedUserImpl& x) {
        x.m_nIdleTimeout = nSeconds;
        return true;
    });
}

bool VLAuthenticatedUser::SetUnlimitedUse() {
    return With([](VLAuthenticatedUserImpl& x) {
        x.m_nUseLimit = AUTH_USER_NO_USE_LIMIT;
        return true;
    });
}

bool VLAuthenticatedUser::Touch() {
    return With([](VLAuthenticatedUserImpl& x) {
        x.m_nLastAccess = DSNow();
        return true;
    });
}

bool VLAuthenticatedUser::HasTextKey() {
    return With([](VLAuthenticatedUserImpl& x) { return x.m_bHasTextKey; });
}

VLStringWCHAR VLAuthenticatedUser::GetTextKey() {
    VLStringWCHAR s;
    With([&](VLAuthenticatedUserImpl& x) {
        if (x.m_bHasTextKey) s = x.m_sTextKey;
        return true;
    });
    return s;
}

std::int32_t VLAuthenticatedUser::GetNumericKey() {
    std::int32_t n = -1;
    With([&](VLAuthenticatedUserImpl& x) {
        n = x.m_bHasTextKey ? -1 : x.m_nNumericKey;
        return true;
    });
    return n;
}

bool VLAuthenticatedUser::SetDSContext(std::uint32_t nSlot, const VLDSContext& xContext) {
    // An occupied slot is not overwritten: emplace then changes nothing and the call returns
    // false.
    return With([&](VLAuthenticatedUserImpl& x) { return x.m_xContexts.emplace(nSlot, xContext).second; });
}

bool VLAuthenticatedUser::GetDSContext(std::uint32_t nSlot, VLDSContext& xOut) {
    return With([&](VLAuthenticatedUserImpl& x) {
        xOut.CreateSecurityContext();
        const auto it = x.m_xContexts.find(nSlot);
        if (it == x.m_xContexts.end()) return false;
        xOut = it->second;
        return true;
    });
}

bool VLAuthenticatedUser::RemoveDSContext() {
    // Clears slot 1 only. Contexts in other slots, such as slot 2 that GetAccountName reads, stay.
    return With([](VLAuthenticatedUserImpl& x) { return x.m_xContexts.erase(1) != 0; });
}

VLStringWCHAR VLAuthenticatedUser::GetAccountName() {
    VLStringWCHAR s;
    With([&](VLAuthenticatedUserImpl& x) {
        const auto it = x.m_xContexts.find(2);
        if (it != x.m_xContexts.end()) s = it->second.GetUserName();
        return true;
    });
    return s;
}

bool VLAuthenticatedUser::SetReservedValue(const VLStringWCHAR& sName, const VLStringWCHAR& sValue) {
    return With([&](VLAuthenticatedUserImpl& x) {
        x.m_xReserved[sName] = sValue;
        return true;
    });
}

bool VLAuthenticatedUser::GetReservedValue(const VLStringWCHAR& sName, VLStringWCHAR& sOut) {
    return With([&](VLAuthenticatedUserImpl& x) {
        const auto it = x.m_xReserved.find(sName);
        if (it == x.m_xReserved.end()) return false;
        sOut = it->second;
        return true;
    });
}

namespace {
// A session in use never expires, however old its last access is. With a timeout of 900 and a last
// access at 10000 it is still good at 10900 and expired at 10901. The sum is made in 64 bits so
// that a large timeout does not wrap.
bool Expired(const VLAuthenticatedUserImpl& x) {
    return x.m_nIdleTimeout != AUTH_USER_NEVER_EXPIRES && x.m_nInUse == 0 &&
           DSNow() > x.m_nLastAccess + static_cast<std::int64_t>(x.m_nIdleTimeout);
}
bool Usable(const VLAuthenticatedUserImpl& x) {
    // The use limit is exclusive: with a limit of 2, a third use is refused while two are running.
    return !x.m_bLoggedOut && !Expired(x) && x.m_nInUse < x.m_nUseLimit;
}
}  // namespace

bool VLAuthenticatedUser::IsExpired() {
    return With([](VLAuthenticatedUserImpl& x) { return Expired(x); });
}

bool VLAuthenticatedUser::IsInUse() {
    return With([](VLAuthenticatedUserImpl& x) { return x.m_nInUse > 0; });
}

bool VLAuthenticatedUser::IsLoggedOut() {
    return With([](VLAuthenticatedUserImpl& x) { return x.m_bLoggedOut; });
}

// Marks the shared record, so every handle on it refuses new uses from now on. Uses already
// running are not cut off and still end through EndUse.
bool VLAuthenticatedUser::SetLoggedOut() {
    return With([](VLAuthenticatedUserImpl& x) {
        x.m_bLoggedOut = true;
        return true;
    });
}

bool VLAuthenticatedUser::IsValid() {
    return With([](VLAuthenticatedUserImpl& x) { return Usable(x); });
}

bool VLAuthenticatedUser::BeginUse() {
    return With([](VLAuthenticatedUserImpl& x) {
        // The test and the count happen under the same lock, so two threads cannot both take the
        // last free use.
        if (!Usable(x)) return false;
        ++x.m_nInUse;
        x.m_nLastAccess = DSNow();
        return true;
    });
}

bool VLAuthenticatedUser::EndUse() {
    return With([](VLAuthenticatedUserImpl& x) {
        // Refuses to go below zero when it is called without a matching BeginUse. Ending a use
        // also restarts the idle time.
        if (x.m_nInUse == 0) return false;
        --x.m_nInUse;
        x.m_nLastAccess = DSNow();
        return true;
    });
}

// Initialize alone is not enough: the session also needs at least one directory context or
// reserved value before the list accepts it.
bool VLAuthenticatedUser::IsComplete() {
    return With([](VLAuthenticatedUserImpl& x) {
        const bool bKey = (x.m_bHasTextKey && !x.m_sTextKey.empty()) || x.m_nNumericKey != -1;
        return (!x.m_xContexts.empty() || !x.m_xReserved.empty()) && bKey && x.m_nIdleTimeout != 0 &&
               x.m_nUseLimit != 0;
    });
}

// --- VLAuthenticatedUserList -------------------------------------------------

VLAuthenticatedUserList::VLAuthenticatedUserList() {
    // The parts are set up from left to right, and the worker gets this object as its data, so it
    // may start only when all of them succeeded.
    m_bValid = vl::VLThread::IsValid() && m_xLock.Init() && m_xSignal.Create() && IsReady() &&
               SetThreadFunction(&WorkerProc) && SetThreadData(this);
    // Started here: without the worker, expired sessions (and the credentials
    // of their directory contexts) would stay in memory until log-off.
    if (m_bValid) StartWorker();
}

VLAuthenticatedUserList::~VLAuthenticatedUserList() {
    if (!IsWorkerStopped()) Stop();
    // Polls until no holder is left and the worker has ended. The maps, the signal and the lock
    // are used by the worker, so they can be torn down only after that.
    for (;;) {
        bool bFree = false;
        {
            vl::CCritSecLock lock(m_xLock);
            bFree = !lock.Entered() || m_nHolders == 0 || m_nHolders == -1;
        }
        if (bFree && IsWorkerStopped()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    RemoveAll();
    m_xSignal.Close();
    m_xLock.Delete();
}

bool VLAuthenticatedUserList::StartWorker() {
    if (!m_bValid) return false;
    // Cleared before the start, since the worker leaves its loop at once when it finds the flag
    // set.
    m_bStop = false;
    return Start();
}

void VLAuthenticatedUserList::Wake() {
    m_xSignal.Set();
}

std::size_t VLAuthenticatedUserList::GetCount() {
    vl::CCritSecLock lock(m_xLock);
    return lock.Entered() ? m_xByText.size() + m_xByNumber.size() : 0;
}

// The thread's loop: purge, then sleep until the period is over or the signal is set. A pause
// skips the purge but not the wait. The list lock is not held while waiting.
VLResult VLAuthenticatedUserList::WorkerProc(vl::VLThread* pThread, void* pData) {
    if (pData == nullptr) return VLR_NULL_POINTER;
    auto* pList = static_cast<VLAuthenticatedUserList*>(pData);
    try {
        while (!pList->m_bStop) {
            if (pThread->IsStopRequested()) break;
            if (!pThread->IsPaused()) {
                pList->PurgeExpired();
                pList->m_nLastPurge = DSNow();
            }
            if (pList->m_bStop) break;
            if (!pThread->IsStopRequested()) pList->m_xSignal.Wait(pList->m_nPeriod);
        }
    } catch (...) {
        pList->m_bStop = true;
    }
    pList->m_bStop = true;
    pList->m_nLastPurge = DSNow();
    vl::CCritSecLock lock(pList->m_xLock);
    if (lock.Entered() && pList->m_nHolders > 0) --pList->m_nHolders;
    return VLR_SUCCESS;
}

void VLAuthenticatedUserList::Stop() {
    // The exchange lets only one caller do the stopping. Another caller returns at once, without
    // waiting for the worker to end.
    if (m_bStop.exchange(true)) return;
    if (IsPaused()) Resume();
    m_xSignal.Set();
    while (!IsWorkerStopped()) {
        // Signals again because the worker may have begun to wait after the first signal was used
        // up; otherwise it would sleep out its whole period.
        if (m_xSignal.GetWaiterCount() > 0) m_xSignal.Set();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// More than a query: when the worker has finished after a stop, this rearms the thread object with
// its function and data and clears m_bStop, so that StartWorker can run it again.
bool VLAuthenticatedUserList::IsWorkerStopped() {
    if (!vl::VLThread::IsValid() || IsReady() || IsFinished()) {
        if (m_bStop && IsFinished() && Reset()) {
            SetThreadFunction(&WorkerProc);
            SetThreadData(this);
            m_bStop = false;
        }
        return true;
    }
    return false;
}

// Files the session under its own key and refuses a key that is already present, so a running
// session is never replaced. The map stores a handle that shares the record with xUser, so later
// changes by the caller also affect the listed session.
bool VLAuthenticatedUserList::Add(VLAuthenticatedUser& xUser) {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered() || !xUser.IsComplete()) return false;
    if (xUser.HasTextKey()) {
        const VLStringWCHAR sKey = xUser.GetTextKey();
        if (sKey.empty() || m_xByText.count(sKey) != 0) return false;
        return m_xByText.emplace(sKey, xUser).second;
    }
    const std::int32_t nKey = xUser.GetNumericKey();
    // -1 stands for "no number", so it can never be a key.
    if (nKey == -1 || m_xByNumber.count(static_cast<std::uint32_t>(nKey)) != 0) return false;
    return m_xByNumber.emplace(static_cast<std::uint32_t>(nKey), xUser).second;
}

bool VLAuthenticatedUserList::Contains(const VLStringWCHAR& sKey) {
    vl::CCritSecLock lock(m_xLock);
    return m_bValid && lock.Entered() && !sKey.empty() && m_xByText.count(sKey) != 0;
}

bool VLAuthenticatedUserList::ContainsNumericKey(std::int32_t nKey) {
    vl::CCritSecLock lock(m_xLock);
    return m_bValid && lock.Entered() && nKey != -1 &&
           m_xByNumber.count(static_cast<std::uint32_t>(nKey)) != 0;
}

bool VLAuthenticatedUserList::Remove(const VLStringWCHAR& sKey) {
    VLAuthenticatedUser xGone;  // destroyed after the list lock is left
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return false;
    const auto it = m_xByText.find(sKey);
    if (it == m_xByText.end()) return false;
    // The extra handle keeps the record alive through the erase. Unlike RemoveAll, this does not
    // mark the session as logged out, so others who hold a handle can go on using it.
    it->second.CopyTo(xGone);
    m_xByText.erase(it);
    return true;
}

bool VLAuthenticatedUserList::Get(VLAuthenticatedUser& xOut, const VLStringWCHAR& sKey) {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return false;
    // The caller's handle is emptied first, so an unknown key cannot leave an earlier session in
    // it. Whether the session is still usable is not checked here; Acquire does that.
    xOut.Reset();
    const auto it = m_xByText.find(sKey);
    return it != m_xByText.end() && it->second.CopyTo(xOut);
}

bool VLAuthenticatedUserList::Acquire(VLAuthenticatedUser& xOut, const VLStringWCHAR& sKey) {
    // Held over both steps so that a purge cannot remove the session between finding it and
    // counting the use. Get enters the same lock again, so the lock has to be re-entrant.
    vl::CCritSecLock lock(m_xLock);
    if (!Get(xOut, sKey)) return false;
    if (!xOut.BeginUse()) {
        // A session that is expired, logged out or at its limit must not stay in the caller's
        // hands.
        xOut.Reset();
        return false;
    }
    return true;
}

// Ends one use begun by Acquire. It finds the session by key, so after the entry has been removed
// it returns false and changes no count.
bool VLAuthenticatedUserList::Release(const VLStringWCHAR& sKey) {
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return false;
    const auto it = m_xByText.find(sKey);
    return it != m_xByText.end() && it->second.EndUse();
}

bool VLAuthenticatedUserList::RemoveAll() {
    // Declared before the lock, so the handles are destroyed after the lock is left and freeing
    // the records does not block the list.
    std::vector<VLAuthenticatedUser> xGone;
    vl::CCritSecLock lock(m_xLock);
    if (!m_bValid || !lock.Entered()) return false;
    for (auto& [k, u] : m_xByText) {
        // Handles held outside the list outlive the clearing; the mark stops them from beginning
        // new uses.
        u.SetLoggedOut();
        xGone.push_back(u);
    }
    for (auto& [k, u] : m_xByNumber) {
        u.SetLoggedOut();
        xGone.push_back(u);
    }
    m_xByText.clear();
    m_xByNumber.clear();
    return true;
}

bool VLAuthenticatedUserList::PurgeExpired() {
    std::vector<VLAuthenticatedUser> xGone;
    {
        vl::CCritSecLock lock(m_xLock);
        if (!m_bValid || !lock.Entered()) return false;
        // The loop header has no increment, because erase already returns the next position.
        for (auto it = m_xByText.begin(); it != m_xByText.end();) {
            VLAuthenticatedUser x;
            // An expired session has no running use, but a logged-out one may still have some. It
            // leaves the list all the same, and its record lives on until the last handle outside
            // is gone.
            if (it->second.CopyTo(x) && (x.IsExpired() || x.IsLoggedOut())) {
                xGone.push_back(x);
                it = m_xByText.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_xByNumber.begin(); it != m_xByNumber.end();) {
            VLAuthenticatedUser x;
            if (it->second.CopyTo(x) && (x.IsExpired() || x.IsLoggedOut())) {
                xGone.push_back(x);
                it = m_xByNumber.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The purged sessions' records (and their directory contexts) are freed
    // here, outside the list lock.
    return true;
}

}  // namespace vl::ds
