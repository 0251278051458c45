/*
 * Compresses and decompresses whole buffers in memory through a zlib loaded at run time.
 * Construction resolves the entry points and checks the version; unless both succeed, the two
 * operations return VLR_LIBRARY_NOT_FOUND. Each call sets up its own z_stream, runs it in a loop
 * until the stream ends or fails, and releases it before returning. Failures come back as result
 * codes with an empty output.
 */
#include "common/net/vl_zlib.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "common/net/vl_dl_binding.h"

namespace vl {

namespace {

// Not owned: a test keeps its binding alive until it installs another one or null.
std::atomic<VLZLibLibrary*> g_pTestInstance{nullptr};

// Size of one inflate step, not a limit on the output.
constexpr std::size_t kInflateWorkBuffer = 102400;

}  // namespace

// Entry points, typed after the declarations in zlib.h. All must be present;
// only some are called.
struct VLZLibLibrary::Api {
// decltype takes just the type from zlib.h, so calls are type-checked without linking to the
// library.
#define VL_Z_FN(name) decltype(&::name) name = nullptr
    VL_Z_FN(zlibVersion);
    VL_Z_FN(deflateInit_);
    VL_Z_FN(deflateInit2_);
    VL_Z_FN(deflate);
    VL_Z_FN(deflateEnd);
    VL_Z_FN(inflateInit_);
    VL_Z_FN(inflateInit2_);
    VL_Z_FN(inflate);
    VL_Z_FN(inflateEnd);
    VL_Z_FN(deflateBound);
    VL_Z_FN(deflateSetHeader);
    VL_Z_FN(inflateGetHeader);
#undef VL_Z_FN
};

VLZLibLibrary::VLZLibLibrary() : VLZLibLibrary(kLibraryName) {}

// The table must exist before Load, which writes the entry points into it.
VLZLibLibrary::VLZLibLibrary(const char* library) : m_pApi(std::make_unique<Api>()) {
    Load(library);
}

// Defined here because unique_ptr needs the complete Api to delete it.
VLZLibLibrary::~VLZLibLibrary() = default;  // the library handle is never released

void VLZLibLibrary::Load(const char* library) {
    Api& a = *m_pApi;
    // One missing name stops the chain, and m_bLoaded stays false.
    if (!LoadLibraryEntryPoints(library, m_hLibrary, m_lLastLoadError, [&](void* h) {
            return BindEntryPoint(h, "zlibVersion", a.zlibVersion) &&
                   BindEntryPoint(h, "deflateInit_", a.deflateInit_) &&
                   BindEntryPoint(h, "deflateInit2_", a.deflateInit2_) &&
                   BindEntryPoint(h, "deflate", a.deflate) && BindEntryPoint(h, "deflateEnd", a.deflateEnd) &&
                   BindEntryPoint(h, "inflateInit_", a.inflateInit_) &&
                   BindEntryPoint(h, "inflateInit2_", a.inflateInit2_) &&
                   BindEntryPoint(h, "inflate", a.inflate) && BindEntryPoint(h, "inflateEnd", a.inflateEnd) &&
                   BindEntryPoint(h, "deflateBound", a.deflateBound) &&
                   BindEntryPoint(h, "deflateSetHeader", a.deflateSetHeader) &&
                   BindEntryPoint(h, "inflateGetHeader", a.inflateGetHeader);
        }))
        return;
    try {
        m_bLoaded = true;
        m_lLastLoadError = 0;
        const char* version = a.zlibVersion();
        // Tests the first character only: "1.3" passes, "2.0" does not.
        if (version == nullptr || version[0] != '1') {
            m_bLoaded = false;
            m_lLastLoadError = VLR_LIBRARY_NOT_FOUND;
        }
    } catch (...) {
        m_bLoaded = false;
        m_lLastLoadError = VLR_EXCEPTION;
    }
}

VLZLibLibrary& VLZLibLibrary::Instance() {
    VLZLibLibrary* p = g_pTestInstance.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    static VLZLibLibrary s_xLibrary;
    return s_xLibrary;
}

void VLZLibLibrary::SetInstanceForTest(VLZLibLibrary* pLibrary) {
    g_pTestInstance.store(pLibrary, std::memory_order_release);
}

VLResult VLZLibLibrary::TranslateZStatus(int status) {
    switch (status) {
        case Z_OK:
        case Z_STREAM_END:
            return VLR_SUCCESS;
        case Z_VERSION_ERROR:
            return VLR_LIBRARY_NOT_FOUND;
        case Z_BUF_ERROR:
            return VLR_BUFFER_TOO_SMALL;
        case Z_MEM_ERROR:
            return VLR_OUT_OF_MEMORY;
        case Z_DATA_ERROR:
            return VLR_INVALID_PARAMETER;
        case Z_STREAM_ERROR:
            return VLR_NULL_POINTER;
        default:
            return VLR_UNSPECIFIED;
    }
}

VLResult VLZLibLibrary::Compress(std::size_t nLength, const char* pInput, int iWindowBits, std::string& out) {
    out.clear();
    if (!m_bLoaded) return VLR_LIBRARY_NOT_FOUND;
    if (pInput == nullptr && nLength != 0) return VLR_NULL_POINTER;
    // avail_in is an unsigned int, so the cast below would truncate a longer input.
    if (nLength > UINT_MAX) return VLR_INVALID_PARAMETER;
    const Api& a = *m_pApi;
    // Zeroed allocator fields make zlib use its default memory functions.
    z_stream s{};
    int rc = a.deflateInit2_(&s, 9, Z_DEFLATED, iWindowBits, 9, Z_DEFAULT_STRATEGY, kStreamVersion,
                             static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK) return TranslateZStatus(rc);
    VLResult result = VLR_SUCCESS;
    try {
        // deflateBound gives the worst case for this stream's parameters, so one pass normally
        // does.
        std::string buffer(a.deflateBound(&s, static_cast<uLong>(nLength)), '\0');
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pInput));
        s.avail_in = static_cast<uInt>(nLength);
        for (;;) {
            // Recomputed on each pass, since resize may move the buffer. If 100 bytes are full and
            // it grows to 200, writing goes on at offset 100 with 100 free.
            s.next_out = reinterpret_cast<Bytef*>(buffer.data() + s.total_out);
            s.avail_out = static_cast<uInt>(buffer.size() - s.total_out);
            rc = a.deflate(&s, Z_FINISH);
            if (rc == Z_STREAM_END) break;
            if (rc != Z_OK || s.avail_out != 0) {
                result = TranslateZStatus(rc == Z_OK ? Z_BUF_ERROR : rc);
                break;
            }
            // The bound was too small: grow and finish the stream.
            buffer.resize(buffer.size() * 2);
        }
        if (result == VLR_SUCCESS) {
            buffer.resize(s.total_out);
            out.swap(buffer);
        }
    } catch (const std::bad_alloc&) {
        result = VLR_OUT_OF_MEMORY;
    }
    // Reached after bad_alloc too, so zlib's internal state is freed.
    a.deflateEnd(&s);
    return result;
}

VLResult VLZLibLibrary::Decompress(const char* pInput, std::size_t nLength, int iWindowBits, std::string& out,
                                   std::size_t nMaxOutput) {
    out.clear();
    if (!m_bLoaded) return VLR_LIBRARY_NOT_FOUND;
    if (pInput == nullptr && nLength != 0) return VLR_NULL_POINTER;
    if (nLength > UINT_MAX) return VLR_INVALID_PARAMETER;
    const Api& a = *m_pApi;
    z_stream s{};
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pInput));
    s.avail_in = static_cast<uInt>(nLength);
    int rc = a.inflateInit2_(&s, iWindowBits, kStreamVersion, static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK) return TranslateZStatus(rc);
    VLResult result = VLR_SUCCESS;
    try {
        // A guess of three times the input, capped by the limit: 1000 bytes with a limit of 2000
        // reserve 2000.
        out.reserve(std::min(nLength * 3, nMaxOutput));
        std::vector<unsigned char> work(kInflateWorkBuffer);
        for (;;) {
            s.next_out = work.data();
            s.avail_out = static_cast<uInt>(work.size());
            rc = a.inflate(&s, Z_SYNC_FLUSH);
            std::size_t produced = work.size() - s.avail_out;
            // out never exceeds the limit, so the subtraction cannot wrap as a sum could. With a
            // limit of 150000, a full first step leaves 47600, and a second step of 60000 is
            // refused before it is appended.
            if (produced > nMaxOutput - out.size()) {
                result = VLR_OUT_OF_RANGE;  // the caller's limit: a compression bomb or a wrong limit
                break;
            }
            out.append(reinterpret_cast<const char*>(work.data()), produced);
            if (rc == Z_STREAM_END) break;
            // Z_OK can also mean that all input is used up; the next call then makes no progress
            // and returns Z_BUF_ERROR, which is how a cut stream is noticed.
            if (rc == Z_OK) continue;
            // No progress: an empty input (13), or input that ended before the
            // end of the stream (14).
            result = (rc == Z_BUF_ERROR && s.avail_in == 0 && s.total_in > 0) ? VLR_INVALID_PARAMETER
                                                                              : TranslateZStatus(rc);
            break;
        }
    } catch (const std::bad_alloc&) {
        result = VLR_OUT_OF_MEMORY;
    }
    a.inflateEnd(&s);
    // Drops the steps already appended, so a failed call hands out no partial text.
    if (result != VLR_SUCCESS) out.clear();
    return result;
}

}  // namespace vl
