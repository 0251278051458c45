// A reference count for objects that are not owned by their references: an
// object embedded in another (or on the stack) counts who uses it, and its
// owner waits for the count to drop before it destroys the object.
#pragma once

#include <cstdint>

#include "common/core/vl_sync.h"

namespace vl {

// Both counters under a lock of their own; Release never deletes.
//   class EventGlobals : public vl::CRefCountHeapAndStack<vl::CRefCountZeroBasedImpl> { ... };
template <class T>
class CRefCountHeapAndStack : public T {
public:
    CRefCountHeapAndStack() { m_xRefLock.Init(); }
    CRefCountHeapAndStack(const CRefCountHeapAndStack&) = delete;
    CRefCountHeapAndStack& operator=(const CRefCountHeapAndStack&) = delete;
    ~CRefCountHeapAndStack() override = default;

    // Increments the counter unless it is at -1; false for another type or
    // when the lock cannot be taken.
    bool AddRef(std::int32_t lType) override {
        CCritSecLock xLock(m_xRefLock);
        if (!xLock.Entered()) return false;
        std::int32_t* p = Counter(lType);
        if (p == nullptr || *p == -1) return false;
        ++*p;
        return true;
    }

    // Decrements a counter above 0; a zero counter or another type is false.
    bool Release(std::int32_t lType) override {
        CCritSecLock xLock(m_xRefLock);
        if (!xLock.Entered()) return false;
        std::int32_t* p = Counter(lType);
        if (p == nullptr || *p == 0) return false;
        --*p;
        return true;
    }

    // Counter 1 or 2; -1 for another type or when the lock cannot be taken.
    std::int32_t GetRefCount(std::int32_t lType) override {
        CCritSecLock xLock(m_xRefLock);
        if (!xLock.Entered()) return -1;
        const std::int32_t* p = Counter(lType);
        return p != nullptr ? *p : -1;
    }

private:
    std::int32_t* Counter(std::int32_t lType) noexcept {
        if (lType == VL_REFCOUNT_TYPE_1) return &this->m_lRefCount1;
        if (lType == VL_REFCOUNT_TYPE_2) return &this->m_lRefCount2;
        return nullptr;
    }

    CCritSec m_xRefLock;
};

}  // namespace vl
