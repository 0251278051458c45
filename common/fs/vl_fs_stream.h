// File streams: a thin layer over C-library streams (FILE) that checks the
// file-system context, opens with an explicit share kind, translates errno
// into result codes and reads and writes narrow text lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "common/fs/vl_fs_context.h"

namespace vl::fs {

// Share kinds of FileOpen. On Linux they become advisory flock(2) locks, taken
// without waiting when the file is opened (a conflict fails the open with 54,
// as a sharing violation does): kinds 2 and 4, and kind 1 for a writer, lock
// exclusively; kind 1 for a reader locks shared; kind 3 takes no lock.
using file_share_mode = std::uint32_t;
inline constexpr file_share_mode fs_share_deny_write = 1;
inline constexpr file_share_mode fs_share_deny_read = 2;
inline constexpr file_share_mode fs_share_deny_none = 3;
inline constexpr file_share_mode fs_share_deny_read_write = 4;

// Opens sFileSpec (converted in the default context) in a C-library mode
// ("r", "rb", "w", "a", "ab", "r+", ...) into an empty slot. A file opened for
// writing is truncated ("w") only after its lock was granted. A file the open
// creates gets nCreateMode less the umask.
VLResult FileOpen(const VLStringWCHAR& sFileSpec, std::FILE*& pStream, const VLFSContext& xFSContext,
                  const VLStringWCHAR& sMode, bool bBuffered, std::uint32_t nShareKind,
                  std::uint32_t nCreateMode = 0666);
// Closes the stream and empties the slot (also when the close reports an
// error: the stream is gone either way); an empty slot gives 0.
VLResult FileClose(const VLFSContext& xFSContext, std::FILE*& pStream);

// origin: 0 start, 1 current, 2 end.
VLResult FileSeek(std::FILE* pStream, std::int64_t nOffset, int nOrigin);
// The position receives the returned value, all ones on failure.
VLResult FileTell(std::FILE* pStream, std::uint64_t& nPosition);

// Reads nCount elements of nElementSize bytes; nRead receives the count read.
// The product must fit in memory (14 otherwise); the caller's buffer must
// hold it — prefer the span form, which checks that (13 when too small).
VLResult FileRead(void* pBuffer, std::size_t nElementSize, std::size_t nCount, std::FILE* pStream,
                  std::size_t& nRead);
VLResult FileRead(std::span<std::byte> buffer, std::size_t nElementSize, std::size_t nCount,
                  std::FILE* pStream, std::size_t& nRead);
// Reads up to the string's current length into it; the length then becomes the
// number of elements read.
VLResult FileRead(std::FILE* pStream, std::string& s);
VLResult FileRead(std::FILE* pStream, VLStringWCHAR& s);

VLResult FileWrite(const VLFSContext& xFSContext, const void* pData, std::size_t nElementSize,
                   std::size_t nCount, std::FILE* pStream);
// The same with the argument order of the logger's and foundation's calls:
// length elements of nElementSize bytes (callers pass bytes and size 1).
VLResult FileWrite(const VLFSContext& xFSContext, const void* pData, std::size_t nLength, std::FILE* pStream,
                   std::size_t nElementSize);
VLResult FileWrite(const VLFSContext& xFSContext, std::span<const std::byte> data, std::size_t nElementSize,
                   std::size_t nCount, std::FILE* pStream);
VLResult FileWriteString(const std::string& s, std::FILE* pStream, const VLFSContext& xFSContext);
VLResult FileWriteString(const std::string& s, std::FILE* pStream);

VLResult FileFlush(const VLFSContext& xFSContext, std::FILE* pStream);
VLResult FileEOF(const VLFSContext& xFSContext, std::FILE* pStream, bool& bEOF);

// Reads one line up to LF, removing the LF and one CR before it. 0 for a
// complete line; 252 at the end of the file and 163 for a read that stopped
// short otherwise, both with the bytes read so far and bHasData telling
// whether there were any.
VLResult FileReadLineEx(const VLFSContext& xFSContext, std::FILE* pStream, std::string& sLine,
                        bool& bHasData);
VLResult FileReadLine(const VLFSContext& xFSContext, std::FILE* pStream, std::string& sLine, bool& bHasData);
// Default context; bPartial is bHasData.
VLResult FileReadLine(bool& bPartial, std::string& sLine, std::FILE* pStream);

// Writes each entry without any CR LF it holds, followed by CR LF.
VLResult FileWriteLines(const VLFSContext& xFSContext, const std::vector<std::string>& lines,
                        std::FILE* pStream);
VLResult FileWriteLines(const std::vector<std::string>& lines, std::FILE* pStream);

}  // namespace vl::fs
