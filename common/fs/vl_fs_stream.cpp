/*
 * Wraps C stdio streams for a file-system context and turns errno values and bad arguments into
 * VLResult codes. FileOpen joins a descriptor, an flock and a FILE; the caller holds the FILE
 * until FileClose ends it and the lock together. The functions keep no state of their own:
 * position, end-of-file and error flags live in the FILE. Reads, seeks and tells check the default
 * context, while the others take a context or pass the default one on. Overloads for spans,
 * strings and single lines forward to one core read, one core write and FileReadLineEx.
 */
#include "common/fs/vl_fs_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "common/core/vl_string.h"
#include "common/fs/vl_fs_internal.h"
#include "common/fs/vl_fs_log.h"
#include "common/fs/vl_fs_path.h"

namespace vl::fs {

using internal::ErrnoResult;

namespace {

// Streams exist for type 1 only.
VLResult CheckType(const VLFSContext& x) {
    // A known type without streams and an unknown type give different results, and FileRead relies
    // on the difference: it holds back VLR_NOT_SUPPORTED but returns VLR_INVALID_PARAMETER at
    // once.
    switch (x.GetType()) {
        case fs_context_type_windows:
            return 0;
        case fs_context_type_unix:
        case fs_context_type_netware:
            return VLR_NOT_SUPPORTED;
        default:
            return VLR_INVALID_PARAMETER;
    }
}

// Checks of the operations that run in the default context.
VLResult CheckDefault(std::FILE* pStream) {
    // The null check comes before the type check, so a null stream is VLR_NULL_POINTER even where
    // the default context has no streams.
    const VLFSContext& x = DefaultFSContext();
    if (!x.IsValid()) return VLR_INVALID_PARAMETER;
    if (!pStream) return VLR_NULL_POINTER;
    return CheckType(x);
}

// nElementSize * nCount without overflow.
bool ByteCount(std::size_t nElementSize, std::size_t nCount, std::size_t& nBytes) {
    // Dividing the limit avoids a product that wraps, and a count of 0 skips the division. With
    // 64-bit sizes and a count of 2^62 the quotient is 1, so an element size of 2 is refused and 1
    // passes.
    if (nCount != 0 &&
        nElementSize > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / nCount)
        return false;
    nBytes = nElementSize * nCount;
    return true;
}

// What ParseMode hands to FileOpen. Truncation is a flag of its own, not O_TRUNC in nFlags,
// because it has to wait for the lock. pszFdMode must agree with the access in nFlags or fdopen
// may refuse it; it points at a literal, so nobody frees it.
struct OpenMode {
    int nFlags = 0;
    bool bWrite = false;
    bool bTruncate = false;
    const char* pszFdMode = nullptr;
};

// Parses a C-library mode text; false for anything we cannot honour.
bool ParseMode(const VLStringWCHAR& sMode, OpenMode& m) {
    if (sMode.empty()) return false;
    bool bPlus = false, bExcl = false;
    // The first character is the base mode and is judged below; the rest may come in either order,
    // so "r+b" and "rb+" give the same flags.
    for (std::size_t i = 1; i < sMode.size(); ++i) {
        switch (sMode[i]) {
            case u'+':
                bPlus = true;
                break;
            case u'x':
                bExcl = true;
                break;
            case u'b':
            case u't':
            case u'N':
            case u'c':
            case u'n':
            case u'S':
            case u'R':
            case u'T':
            case u'D':
                break;  // binary/text and runtime hints: nothing to do here
            default:
                return false;  // also ",ccs=": no encoding layer on our streams
        }
    }
    switch (sMode[0]) {
        case u'r':
            m.nFlags = bPlus ? O_RDWR : O_RDONLY;
            m.bWrite = bPlus;
            m.pszFdMode = bPlus ? "r+" : "r";
            break;
        case u'w':
            m.nFlags = (bPlus ? O_RDWR : O_WRONLY) | O_CREAT | (bExcl ? O_EXCL : 0);
            m.bWrite = true;
            m.bTruncate = true;
            m.pszFdMode = bPlus ? "w+" : "w";
            break;
        case u'a':
            m.nFlags = (bPlus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            m.bWrite = true;
            m.pszFdMode = bPlus ? "a+" : "a";
            break;
        default:
            return false;
    }
    // Exclusive creation goes with 'w' alone: "wx" passes, "rx" and "ax" are refused. By now m is
    // already filled in, so a caller must not use it after false.
    if (bExcl && sMode[0] != u'w') return false;
    // Keeps a program started through exec from inheriting the descriptor, which would also hold
    // the flock after our own close.
    m.nFlags |= O_CLOEXEC;
    return true;
}

}  // namespace

VLResult FileOpen(const VLStringWCHAR& sFileSpec, std::FILE*& pStream, const VLFSContext& xFSContext,
                  const VLStringWCHAR& sMode, bool bBuffered, std::uint32_t nShareKind,
                  std::uint32_t nCreateMode) {
    // pStream must be null on entry, so that an open stream is not overwritten and lost. FileClose
    // sets it back to null, which lets the same variable be used again.
    if (sFileSpec.empty() || !xFSContext.IsValid() || pStream) return VLR_INVALID_PARAMETER;
    VLResult r = CheckType(xFSContext);
    if (r) return r;
    if (nShareKind < fs_share_deny_write || nShareKind > fs_share_deny_read_write)
        return VLR_INVALID_PARAMETER;
    OpenMode m;
    if (!ParseMode(sMode, m)) return ErrnoResult(EINVAL);
    std::string sNative;
    r = internal::NativePath(xFSContext, sFileSpec, sNative);
    if (r) return r;

    // The mask keeps the permission and set-id bits, so 0100644 becomes 0644; the process umask
    // then applies as usual. The mode matters only when O_CREAT makes a new file.
    int fd = ::open(sNative.c_str(), m.nFlags, static_cast<mode_t>(nCreateMode & 07777));
    if (fd < 0) return ErrnoResult(errno);
    // Serves the failures between open and a successful fdopen, while the bare descriptor is still
    // ours. errno arrives by value, so close cannot change the code that is reported.
    auto fail = [&](int nErrno) {
        ::close(fd);
        return ErrnoResult(nErrno);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    // A folder is not a file stream (the Windows runtime refuses it too).
    if (S_ISDIR(st.st_mode)) return fail(EACCES);
    int nLock = 0;
    // Deny-write readers take a shared lock and coexist with one another, while a deny-write
    // writer needs the file to itself. The remaining kind takes no lock and so is not held back by
    // others' locks. flock is advisory: it binds openers that also call flock, including a second
    // FileOpen in this process.
    switch (nShareKind) {
        case fs_share_deny_write:
            nLock = m.bWrite ? LOCK_EX : LOCK_SH;
            break;
        case fs_share_deny_read:
        case fs_share_deny_read_write:
            nLock = LOCK_EX;
            break;
        default:
            break;
    }
    if (nLock) {
        int rc;
        // LOCK_NB makes a conflict fail at once instead of waiting for the holder; only an
        // interrupting signal causes another try.
        do {
            rc = ::flock(fd, nLock | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        // Another opener's share kind excludes us: a sharing violation.
        if (rc != 0) return fail(errno == EWOULDBLOCK ? EACCES : errno);
    }
    // Done after the lock is won, so an opener refused for sharing leaves the existing contents
    // alone. Devices and pipes are skipped because ftruncate fails on them.
    if (m.bTruncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) return fail(errno);
    std::FILE* p = ::fdopen(fd, m.pszFdMode);
    if (!p) return fail(errno);
    // setvbuf has to come before other operations on the stream. From fdopen on the FILE owns the
    // descriptor, so this path uses fclose and not fail, which would leak the FILE.
    if (!bBuffered && std::setvbuf(p, nullptr, _IONBF, 0) != 0) {
        int e = errno;
        std::fclose(p);
        return ErrnoResult(e ? e : EINVAL);
    }
    pStream = p;
    return 0;
}

VLResult FileClose(const VLFSContext& xFSContext, std::FILE*& pStream) {
    if (!xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    // Closing a null stream succeeds, so a second FileClose on the same variable does no harm.
    if (!pStream) return 0;
    VLResult r = CheckType(xFSContext);
    if (r) return r;
    // fclose writes out buffered data, so a full disk may first show here. errno is cleared
    // beforehand so that a stale value is not taken for the cause; EIO stands in when none is set.
    errno = 0;
    int rc = std::fclose(pStream);
    int e = errno;
    // After fclose the stream is gone even when it failed; keeping the pointer
    // would invite a second close.
    pStream = nullptr;
    return rc == 0 ? 0 : ErrnoResult(e ? e : EIO);
}

VLResult FileSeek(std::FILE* pStream, std::int64_t nOffset, int nOrigin) {
    VLResult r = CheckDefault(pStream);
    if (r) return r;
    // The 64-bit offset would lose its upper half in a 32-bit off_t.
    static_assert(sizeof(off_t) == 8, "64-bit file offsets needed");
    if (::fseeko(pStream, static_cast<off_t>(nOffset), nOrigin) != 0) return ErrnoResult(errno);
    return 0;
}

VLResult FileTell(std::FILE* pStream, std::uint64_t& nPosition) {
    VLResult r = CheckDefault(pStream);
    if (r) return r;
    off_t n = ::ftello(pStream);
    // On failure ftello gives -1, which leaves nPosition with all bits set; the result must be
    // checked before the position is used.
    nPosition = static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
    return n == -1 ? ErrnoResult(errno) : 0;
}

VLResult FileRead(void* pBuffer, std::size_t nElementSize, std::size_t nCount, std::FILE* pStream,
                  std::size_t& nRead) {
    nRead = 0;
    VLResult r = CheckDefault(pStream);
    // An unsupported context type is held back until the buffer and sizes are checked, so bad
    // arguments are reported first.
    if (r && r != VLR_NOT_SUPPORTED) return r;
    if (!pBuffer) return VLR_NULL_POINTER;
    std::size_t nBytes = 0;
    if (nElementSize == 0 || nCount == 0 || !ByteCount(nElementSize, nCount, nBytes))
        return VLR_INVALID_PARAMETER;
    if (r) return r;
    errno = 0;
    nRead = std::fread(pBuffer, nElementSize, nCount, pStream);
    // A short read is no error: the result is 0 and nRead tells how many whole elements came. The
    // error flag may date from an earlier call, with errno still 0, hence the EIO fallback.
    if (std::ferror(pStream)) {
        int e = errno;
        r = ErrnoResult(e ? e : EIO);
        LogFSTools(3, u"FileRead() - Called fread(..., %llu, %llu, ...), errno = %d, Result = %d.",
                   static_cast<unsigned long long>(nElementSize), static_cast<unsigned long long>(nCount), e,
                   r);
        return r;
    }
    return 0;
}

VLResult FileRead(std::span<std::byte> buffer, std::size_t nElementSize, std::size_t nCount,
                  std::FILE* pStream, std::size_t& nRead) {
    nRead = 0;
    std::size_t nBytes = 0;
    // 10 elements of 4 bytes need 40, so a 32-byte buffer is refused. A product that overflows
    // falls through to the core FileRead, which rejects it.
    if (ByteCount(nElementSize, nCount, nBytes) && nBytes > buffer.size()) return VLR_BUFFER_TOO_SMALL;
    return FileRead(buffer.data(), nElementSize, nCount, pStream, nRead);
}

VLResult FileRead(std::FILE* pStream, std::string& s) {
    std::size_t n = 0;
    // The string's size on entry is the number of bytes asked for, so an empty string gives
    // VLR_INVALID_PARAMETER. Success cuts it to what arrived; failure leaves the size as it was.
    VLResult r = FileRead(s.data(), 1, s.size(), pStream, n);
    if (VLSucceeded(r) && n != s.size()) s.resize(n);
    return r;
}

VLResult FileRead(std::FILE* pStream, VLStringWCHAR& s) {
    std::size_t n = 0;
    // Counts whole 16-bit units: with 7 bytes left, n is 3 and the odd byte is not part of the
    // text.
    VLResult r = FileRead(s.data(), sizeof(char16_t), s.size(), pStream, n);
    if (VLSucceeded(r) && n != s.size()) s.resize(n);
    return r;
}

VLResult FileWrite(const VLFSContext& xFSContext, const void* pData, std::size_t nElementSize,
                   std::size_t nCount, std::FILE* pStream) {
    if (!xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    if (!pStream) return VLR_NULL_POINTER;
    if (nElementSize == 0) return VLR_INVALID_PARAMETER;
    // Writing nothing succeeds before pData and the context type are looked at, so an empty string
    // or span may come with a null pointer.
    if (nCount == 0) return 0;
    if (!pData) return VLR_NULL_POINTER;
    std::size_t nBytes = 0;
    if (!ByteCount(nElementSize, nCount, nBytes)) return VLR_INVALID_PARAMETER;
    VLResult r = CheckType(xFSContext);
    if (r) return r;
    errno = 0;
    std::size_t n = std::fwrite(pData, nElementSize, nCount, pStream);
    if (std::ferror(pStream)) {
        int e = errno;
        r = ErrnoResult(e ? e : EIO);
        LogFSTools(3, u"FileWrite() - Called fwrite(..., %llu, %llu, ...), errno = %d, Result = %d.",
                   static_cast<unsigned long long>(nElementSize), static_cast<unsigned long long>(nCount), e,
                   r);
        return r;
    }
    return n == nCount ? 0 : VLR_IO_ERROR;
}

VLResult FileWrite(const VLFSContext& xFSContext, const void* pData, std::size_t nLength, std::FILE* pStream,
                   std::size_t nElementSize) {
    return FileWrite(xFSContext, pData, nElementSize, nLength, pStream);
}

VLResult FileWrite(const VLFSContext& xFSContext, std::span<const std::byte> data, std::size_t nElementSize,
                   std::size_t nCount, std::FILE* pStream) {
    std::size_t nBytes = 0;
    if (ByteCount(nElementSize, nCount, nBytes) && nBytes > data.size()) return VLR_BUFFER_TOO_SMALL;
    return FileWrite(xFSContext, data.data(), nElementSize, nCount, pStream);
}

VLResult FileWriteString(const std::string& s, std::FILE* pStream, const VLFSContext& xFSContext) {
    return FileWrite(xFSContext, s.data(), 1, s.size(), pStream);
}

VLResult FileWriteString(const std::string& s, std::FILE* pStream) {
    return FileWriteString(s, pStream, DefaultFSContext());
}

VLResult FileFlush(const VLFSContext& xFSContext, std::FILE* pStream) {
    if (!xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    if (!pStream) return VLR_NULL_POINTER;
    VLResult r = CheckType(xFSContext);
    if (r) return r;
    errno = 0;
    int rc = std::fflush(pStream);
    if (rc == EOF) return errno ? ErrnoResult(errno) : VLR_IO_ERROR;
    return rc == 0 ? 0 : VLR_IO_ERROR;
}

VLResult FileEOF(const VLFSContext& xFSContext, std::FILE* pStream, bool& bEOF) {
    bEOF = false;
    if (!xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    if (!pStream) return VLR_NULL_POINTER;
    VLResult r = CheckType(xFSContext);
    if (r) return r;
    // feof turns true only after a read has run into the end; standing at the last position is not
    // enough.
    bEOF = std::feof(pStream) != 0;
    return 0;
}

VLResult FileReadLineEx(const VLFSContext& xFSContext, std::FILE* pStream, std::string& sLine,
                        bool& bHasData) {
    sLine.clear();
    bHasData = false;
    std::string sEnd, sAlt;
    VLResult r = xFSContext.GetNarrowLineEnds(4, sEnd, sAlt);
    if (VLFailed(r)) return r;
    if (!xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    if (!pStream) return VLR_NULL_POINTER;
    if (sEnd.empty()) return VLR_INVALID_PARAMETER;
    r = CheckType(xFSContext);
    if (r) return r;
    sLine.reserve(1024);
    std::size_t iMatch = 0;
    for (;;) {
        errno = 0;
        int c = std::fgetc(pStream);
        if (std::ferror(pStream)) return ErrnoResult(errno ? errno : EIO);
        // Tested on the int, before narrowing, so that a 0xFF byte is not taken for EOF. Text
        // without a closing line end comes back as VLR_END_OF_FILE with bHasData true: for
        // "ab\ncd" and line end "\n", the first call gives 0 and "ab", the second gives end of
        // file and "cd". A complete line leaves bHasData false.
        if (c == EOF) {
            bool bEOF = false;
            r = FileEOF(xFSContext, pStream, bEOF);
            if (VLFailed(r)) return r;
            bHasData = !sLine.empty();
            return bEOF ? VLR_END_OF_FILE : VLR_ILLOGICAL;
        }
        const char b = static_cast<char>(c);
        sLine.push_back(b);
        if (b == sEnd[iMatch]) {
            if (++iMatch == sEnd.size()) break;
        } else {
            iMatch = 0;
        }
    }
    // The line end was collected along with the text and is cut here. The alternative end is then
    // removed once if the rest ends in it: with "\n" and an alternative of "\r", "ab\r\n" becomes
    // "ab".
    sLine.resize(sLine.size() - sEnd.size());
    if (!sAlt.empty() && sLine.size() >= sAlt.size() &&
        CompareUTF8StringNoCase(sLine.substr(sLine.size() - sAlt.size()), sAlt) == 0)
        sLine.resize(sLine.size() - sAlt.size());
    return 0;
}

VLResult FileReadLine(const VLFSContext& xFSContext, std::FILE* pStream, std::string& sLine, bool& bHasData) {
    return FileReadLineEx(xFSContext, pStream, sLine, bHasData);
}

VLResult FileReadLine(bool& bPartial, std::string& sLine, std::FILE* pStream) {
    return FileReadLineEx(DefaultFSContext(), pStream, sLine, bPartial);
}

VLResult FileWriteLines(const VLFSContext& xFSContext, const std::vector<std::string>& lines,
                        std::FILE* pStream) {
    std::string sEnd, sAlt;
    VLResult r = xFSContext.GetNarrowLineEnds(2, sEnd, sAlt);
    if (VLFailed(r)) return r;
    if (!xFSContext.IsValid()) return VLR_INVALID_PARAMETER;
    if (!pStream) return VLR_NULL_POINTER;
    if (sEnd.empty()) return VLR_INVALID_PARAMETER;
    if (lines.empty()) return 0;
    r = CheckType(xFSContext);
    if (r) return r;
    auto put = [&](const std::string& s) -> VLResult {
        errno = 0;
        std::size_t n = std::fwrite(s.data(), 1, s.size(), pStream);
        if (std::ferror(pStream)) return ErrnoResult(errno ? errno : EIO);
        return n == s.size() ? 0 : VLR_IO_ERROR;
    };
    for (const auto& sEntry : lines) {
        if (!sEntry.empty()) {
            // An entry that contains the line end goes through RemoveSubstring first, so that one
            // entry does not turn into several lines. An empty entry still gets its line end
            // below.
            const std::string sText =
                sEntry.find(sEnd) == std::string::npos ? sEntry : RemoveSubstring(sEntry, sEnd);
            if (!sText.empty() && (r = put(sText)) != 0) return r;
        }
        // The first failure stops the loop; lines already handed to the stream are not taken back.
        if ((r = put(sEnd)) != 0) return r;
    }
    return 0;
}

VLResult FileWriteLines(const std::vector<std::string>& lines, std::FILE* pStream) {
    return FileWriteLines(DefaultFSContext(), lines, pStream);
}

}  // namespace vl::fs
