// Starts a program from a test process, which may have threads. A fork()ed
// child has only the thread that forked: a lock another thread held at that
// moment stays held, and a child that then allocates (a std::string, a path,
// setenv, freopen) can wait on it forever; the sanitizers' allocator is one
// such lock. So everything the child needs (the argument and environment
// arrays, the files and descriptors to put in place) is made here first, and
// posix_spawn only opens, duplicates and executes in the child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

class Spawn {
public:
    // sProgram is executed and is the child's argv[0].
    explicit Spawn(std::string sProgram) { m_xArgs.push_back(std::move(sProgram)); }

    Spawn& Arg(std::string s) {
        m_xArgs.push_back(std::move(s));
        return *this;
    }
    Spawn& Args(const std::vector<std::string>& xArgs) {
        m_xArgs.insert(m_xArgs.end(), xArgs.begin(), xArgs.end());
        return *this;
    }
    // The child's environment is this process's with NAME=value set ...
    Spawn& Env(const std::string& sName, const std::string& sValue) {
        m_xEnv.emplace_back(sName, sName + "=" + sValue);
        return *this;
    }
    // ... or NAME removed.
    Spawn& Unset(const std::string& sName) {
        m_xEnv.emplace_back(sName, std::string());
        return *this;
    }
    // The child's descriptor nChild is the file opened so (after what was
    // set before, in order) ...
    Spawn& Open(int nChild, const std::string& sPath, int nFlags, mode_t nMode = 0600) {
        m_xFiles.push_back({nChild, -1, sPath, nFlags, nMode});
        return *this;
    }
    // ... or a copy of nFrom: a descriptor of this process (also one opened
    // with O_CLOEXEC), or one of the child's set before.
    Spawn& Dup(int nChild, int nFrom) {
        m_xFiles.push_back({nChild, nFrom, std::string(), 0, 0});
        return *this;
    }

    // The child's pid, or -1 with errno set when it could not be started or
    // its program could not be executed.
    pid_t Start() const {
        std::vector<char*> argv;
        for (const std::string& s : m_xArgs) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> xEnvironment;
        for (char** p = environ; *p != nullptr; ++p) {
            const char* pszEqual = std::strchr(*p, '=');
            const std::size_t nName = pszEqual != nullptr ? static_cast<std::size_t>(pszEqual - *p) : 0;
            bool bReplaced = false;
            for (const auto& [sName, sEntry] : m_xEnv)
                bReplaced = bReplaced || (sName.size() == nName && sName.compare(0, nName, *p, nName) == 0);
            if (!bReplaced) xEnvironment.emplace_back(*p);
        }
        // The last word on a name holds.
        for (std::size_t i = 0; i < m_xEnv.size(); ++i) {
            bool bLater = false;
            for (std::size_t j = i + 1; j < m_xEnv.size(); ++j)
                bLater = bLater || m_xEnv[j].first == m_xEnv[i].first;
            if (!bLater && !m_xEnv[i].second.empty()) xEnvironment.push_back(m_xEnv[i].second);
        }
        std::vector<char*> envp;
        for (std::string& s : xEnvironment) envp.push_back(s.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t xActions;
        posix_spawnattr_t xAttributes;
        ::posix_spawn_file_actions_init(&xActions);
        ::posix_spawnattr_init(&xAttributes);
        int nError = 0;
        for (const File& f : m_xFiles) {
            if (nError != 0) break;
            nError = f.nFrom >= 0 ? ::posix_spawn_file_actions_adddup2(&xActions, f.nFrom, f.nChild)
                                  : ::posix_spawn_file_actions_addopen(&xActions, f.nChild, f.sPath.c_str(),
                                                                       f.nFlags, f.nMode);
        }
        // The child starts with no signal blocked, whatever this thread blocks.
        sigset_t xNone;
        sigemptyset(&xNone);
        if (nError == 0) nError = ::posix_spawnattr_setsigmask(&xAttributes, &xNone);
        if (nError == 0) nError = ::posix_spawnattr_setflags(&xAttributes, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        if (nError == 0)
            nError = ::posix_spawn(&pid, argv[0], &xActions, &xAttributes, argv.data(), envp.data());
        ::posix_spawnattr_destroy(&xAttributes);
        ::posix_spawn_file_actions_destroy(&xActions);
        if (nError == 0) return pid;
        errno = nError;
        return -1;
    }

private:
    struct File {
        int nChild;
        int nFrom;
        std::string sPath;
        int nFlags;
        mode_t nMode;
    };
    std::vector<std::string> m_xArgs;
    std::vector<std::pair<std::string, std::string>> m_xEnv;  // name, "NAME=value" or "" to remove
    std::vector<File> m_xFiles;
};

}  // namespace qvtest
