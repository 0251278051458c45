// zlib bound at run time by library and entry-point name, for HTTP content
// coding: one compression and one decompression operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/core/vl_result.h"

namespace vl {

// Window bits the callers pass: the gzip wrapper, or raw deflate.
inline constexpr int VL_ZLIB_WINDOW_GZIP = 31;
inline constexpr int VL_ZLIB_WINDOW_RAW = -15;

// zlib is not loaded (or is of another major version).
inline constexpr VLResult VLR_LIBRARY_NOT_FOUND = 227;

class VLZLibLibrary {
public:
    static constexpr const char* kLibraryName = "libz.so.1";
    // The version text the programs pass when they initialise a stream.
    static constexpr const char* kStreamVersion = "1.2.5";

    VLZLibLibrary();
    // Binds the given file instead of the system one (tests make the library
    // "missing" with a name that does not exist).
    explicit VLZLibLibrary(const char* library);
    ~VLZLibLibrary();
    VLZLibLibrary(const VLZLibLibrary&) = delete;
    VLZLibLibrary& operator=(const VLZLibLibrary&) = delete;

    // The process-wide binding (or the one a test installed).
    static VLZLibLibrary& Instance();
    // Test-only: makes Instance() return the given binding; null restores the
    // process-wide one.
    static void SetInstanceForTest(VLZLibLibrary* pLibrary);

    bool IsLoaded() const noexcept { return m_bLoaded; }
    // 0; 126 / 127 for a missing library / entry point; 227 when the library's
    // version does not start with "1"; -3 when the initialisation threw.
    std::int32_t GetLastLoadError() const noexcept { return m_lLastLoadError; }

    // Deflate at level 9 with the given window bits (31 gzip, -15 raw).
    VLResult Compress(std::size_t nLength, const char* pInput, int iWindowBits, std::string& out);
    // Inflate a whole stream. The output may not exceed nMaxOutput bytes (301
    // beyond it) and the input must hold the end of the stream (14 for a stream
    // that is cut off; 13 for an empty input, where zlib can make no progress).
    VLResult Decompress(const char* pInput, std::size_t nLength, int iWindowBits, std::string& out,
                        std::size_t nMaxOutput);

    // zlib status -> result code.
    static VLResult TranslateZStatus(int status);

private:
    struct Api;
    void Load(const char* library);

    void* m_hLibrary = nullptr;
    bool m_bLoaded = false;
    std::int32_t m_lLastLoadError = 0;
    std::unique_ptr<Api> m_pApi;
};

}  // namespace vl
