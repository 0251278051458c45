// Test stand-ins for the task tests: a keyed-MD5 task signer (the shape of the
// process's XML message signature), a controllable task clock and a small
// task manager whose work is a test function.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/core/vl_md5.h"
#include "common/runtime/vl_task_mgr.h"
#include "tests/support/wait_until.h"

namespace vl::testing_support {

class TestSigner : public IVLTaskSignature {
public:
    TestSigner(std::string sKeyA, std::string sKeyB) : m_sKeyA(std::move(sKeyA)), m_sKeyB(std::move(sKeyB)) {}
    bool IsSet() const override { return !m_sKeyA.empty() && !m_sKeyB.empty(); }
    bool GenerateSignature(const std::string& sText, std::string& sSignature) const override {
        sSignature.clear();
        if (!IsSet()) return false;
        return MD5ToHexString(m_sKeyA + sText + m_sKeyB, sSignature);
    }
    bool VerifySignature(const std::string& sText, const std::string& sSignature) const override {
        std::string s;
        return GenerateSignature(sText, s) && s == sSignature;
    }

private:
    std::string m_sKeyA;
    std::string m_sKeyB;
};

inline VLTaskSignaturePtr MakeTestSigner() {
    return std::make_shared<TestSigner>("ab", "cdefgh");
}

// A task clock the test moves by hand; installed for the lifetime of the object.
class ScopedTestClock {
public:
    explicit ScopedTestClock(std::int64_t nStart = 1'700'000'000) {
        Now().store(nStart);
        SetTaskClock(&ScopedTestClock::Read);
    }
    ~ScopedTestClock() { SetTaskClock(nullptr); }
    void Advance(std::int64_t nSeconds) { Now().fetch_add(nSeconds); }
    std::int64_t Seconds() const { return Read(); }

private:
    static std::atomic<std::int64_t>& Now() {
        static std::atomic<std::int64_t> s_nNow{0};
        return s_nNow;
    }
    static std::int64_t Read() { return Now().load(); }
};

using qvtest::WaitUntil;

class TestTaskMgr : public VLTaskMgr {
public:
    using Work = std::function<VLResult(TestTaskMgr&, const std::string&)>;

    explicit TestTaskMgr(Work fnWork = nullptr) : m_fnWork(std::move(fnWork)) {}
    ~TestTaskMgr() override { Shutdown(false); }

    VLResult ProcessTask(const std::string& sTaskID) override {
        ++m_nProcessed;
        return m_fnWork ? m_fnWork(*this, sTaskID) : 0;
    }
    bool IsCacheEnabled() override { return m_bCache; }
    std::uint32_t GetPollInterval() override { return 20; }

    using VLTaskMgr::SetCacheDirectory;
    using VLTaskMgr::SetUnsignedMode;

    // Runs f on the locked task; false when the task is not listed.
    bool WithTask(const std::string& sTaskID, const std::function<void(VLTaskItem&)>& f) {
        VLTaskItem* p = nullptr;
        if (LockTask(sTaskID, p) != 0) return false;
        f(*p);
        UnlockTask(p);
        return true;
    }
    // The task has ended and its worker has returned.
    bool IsTaskDone(const std::string& sTaskID) {
        bool bDone = false;
        WithTask(sTaskID, [&](VLTaskItem& t) { bDone = t.IsFinished() && !t.IsRunning(); });
        return bDone;
    }

    Work m_fnWork;
    bool m_bCache = false;
    std::atomic<int> m_nProcessed{0};
};

}  // namespace vl::testing_support
