// What the SMB client and its call program (qvsmbcall) say to each other over
// the program's standard input and output. Each number is 4 bytes, least
// significant first; each text or byte string is framed by its length.
//
// The request: the operation, the server, the user, the domain and the
// password, then the operation's own arguments. The answer: the status of
// the call and, when it is 0, the call's result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vl::fs::smb::wire {

// The program's file name; it sits beside the executable that runs it.
inline constexpr const char* kProgramName = "qvsmbcall";

enum Operation : std::uint32_t {
    kEnumShares = 1,     // level
    kGetShare = 2,       // share, level
    kGetShareFlags = 3,  // share
    kAddMember = 4,      // group, binary SID
};

// The status the program answers when libnetapi could not start.
inline constexpr std::uint32_t kNetapiInitFailed = 0xFFFFFFFF;

// The largest request the program reads, and the largest answer the client takes.
inline constexpr std::size_t kMaxRequest = 64 * 1024;
inline constexpr std::size_t kMaxAnswer = 1024 * 1024;

class Packer {
public:
    ~Packer() { Wipe(); }
    void Number(std::uint32_t n) {
        for (int i = 0; i < 4; ++i) m_s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    void Bytes(const char* p, std::size_t n) {
        Number(static_cast<std::uint32_t>(n));
        m_s.append(p, n);
    }
    void Text(const std::string& s) { Bytes(s.data(), s.size()); }
    void Text(const char* p) { p == nullptr ? Bytes("", 0) : Bytes(p, std::strlen(p)); }
    const std::string& Data() const { return m_s; }
    // The request carries a password: no copy of it outlives its use.
    void Wipe() {
        for (char& c : m_s) c = '\0';
        m_s.clear();
    }

private:
    std::string m_s;
};

class Unpacker {
public:
    explicit Unpacker(const std::string& s) : m_s(s) {}
    bool Number(std::uint32_t& n) {
        if (m_s.size() - m_nPos < 4) return false;
        n = 0;
        for (int i = 0; i < 4; ++i)
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(m_s[m_nPos + i])) << (8 * i);
        m_nPos += 4;
        return true;
    }
    bool Bytes(std::string& s) {
        std::uint32_t n = 0;
        if (!Number(n) || m_s.size() - m_nPos < n) return false;
        s.assign(m_s, m_nPos, n);
        m_nPos += n;
        return true;
    }
    bool AtEnd() const { return m_nPos == m_s.size(); }

private:
    const std::string& m_s;
    std::size_t m_nPos = 0;
};

}  // namespace vl::fs::smb::wire
