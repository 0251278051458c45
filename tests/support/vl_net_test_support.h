// Shared helpers of the networking tests: a temporary folder with a test CA,
// server certificates made with the openssl command line, a queue that
// collects what a listener hands to its accept callback, and a thread held
// at its end past OpenSSL's clean-up.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/net/vl_socket.h"
#include "common/net/vl_socket_server.h"
#include "tests/support/wait_until.h"

namespace vl::comm::test {

// The tests' one wait (tests/support/wait_until.h) under the name these
// tests call it by.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return qvtest::WaitUntil(cond, limit);
}

// CA "good" signs server.pem (CN and SAN localhost / 127.0.0.1) and
// othername.pem (SAN only "other.example"); CA "rogue" signs rogue.pem for
// localhost. Each server PEM holds the certificate and its private key.
class TestPki {
public:
    static const TestPki& Get() {
        static TestPki s_pki;
        return s_pki;
    }
    bool ok = false;
    std::filesystem::path dir;
    std::string caFile, serverPem, otherNamePem, roguePem, certOnlyPem;

private:
    static bool Run(const std::string& cmd) {
        return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
    }

    bool MakeCA(const std::string& name) {
        return Run("cd '" + dir.string() +
                   "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   name + ".key -out " + name + ".crt -days 2 -subj '/CN=QV test " + name + "'");
    }
    bool MakeServer(const std::string& name, const std::string& ca, const std::string& san) {
        std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\n";
        return Run("cd '" + dir.string() +
                   "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   name + ".key -out " + name + ".csr -subj '/CN=" + name + "' && openssl x509 -req -in " +
                   name + ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAcreateserial -out " + name +
                   ".crt -days 2 -extfile " + name + ".ext && cat " + name + ".crt " + name + ".key > " +
                   name + ".pem");
    }

    TestPki() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvnet-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        ok = MakeCA("good") && MakeCA("rogue") &&
             MakeServer("server", "good", "DNS:localhost,IP:127.0.0.1") &&
             MakeServer("othername", "good", "DNS:other.example") &&
             MakeServer("rogueserver", "rogue", "DNS:localhost,IP:127.0.0.1");
        caFile = (dir / "good.crt").string();
        serverPem = (dir / "server.pem").string();
        otherNamePem = (dir / "othername.pem").string();
        roguePem = (dir / "rogueserver.pem").string();
        certOnlyPem = (dir / "server.crt").string();
    }
    ~TestPki() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Collects the connections an accept callback receives.
struct AcceptQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<VLSocket*> items;
    int calls = 0;

    static void Callback(VLSocketConnectionServer*, VLSocket* pConnection, void* pData) {
        auto* q = static_cast<AcceptQueue*>(pData);
        std::lock_guard<std::mutex> g(q->m);
        q->items.push_back(pConnection);
        ++q->calls;
        q->cv.notify_all();
    }
    // A generous default: the accepting thread may be slow to run on a loaded machine.
    VLSocket* Pop(std::chrono::milliseconds wait = std::chrono::milliseconds(60000)) {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, wait, [&] { return !items.empty(); })) return nullptr;
        VLSocket* p = items.front();
        items.pop_front();
        return p;
    }
    int Calls() {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
    ~AcceptQueue() {
        for (VLSocket* p : items) delete p;
    }
};

// Shows that a thread which used OpenSSL frees its state before it counts
// as finished: in a child process that ends with exit(), the thread is held
// at its very end (in a thread-specific destructor that runs before
// OpenSSL's) until the exit has run OpenSSL's clean-up, which drops the key
// whose destructor would free the state. State left on the thread then
// stays, and the leak check at exit reports it. Arm() in the child before
// OpenSSL is first used; HoldThisThread() on the thread.
class ThreadHeldAtExit {
public:
    static void Arm() {
        pthread_key_create(&s_key, &Hold);
        // Runs after OpenSSL's clean-up, registered later.
        std::atexit(&Release);
    }
    static void HoldThisThread() {
        s_tid = static_cast<pid_t>(::gettid());
        pthread_setspecific(s_key, &s_key);
    }

private:
    static void Hold(void*) {
        while (!s_bReleased.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static void Release() {
        s_bReleased = true;
        const std::string task = "/proc/self/task/" + std::to_string(s_tid.load());
        qvtest::WaitUntil([&] { return s_tid.load() == 0 || !std::filesystem::exists(task); },
                          std::chrono::seconds(30));
    }
    static inline pthread_key_t s_key;
    static inline std::atomic<bool> s_bReleased{false};
    static inline std::atomic<pid_t> s_tid{0};
};

}  // namespace vl::comm::test
