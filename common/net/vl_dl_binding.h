// Shared libraries bound at run time: the library is opened with dlopen and
// its entry points are looked up by symbol name, so that a machine without it
// still runs everything else.
#pragma once

#include <dlfcn.h>

#include <cstdint>

#include "common/core/vl_result.h"

namespace vl {

// Fills one entry point; false when the library lacks the symbol.
template <typename F>
bool BindEntryPoint(void* hLibrary, const char* pszName, F& pfn) {
    pfn = reinterpret_cast<F>(dlsym(hLibrary, pszName));
    return pfn != nullptr;
}

// Opens a library (symbols resolved now, kept local) into hLibrary and lets
// bindAll(hLibrary) bind its entry points (true when all were found). False
// with lLoadError set when the library cannot be opened (ERROR_MOD_NOT_FOUND)
// or an entry point is missing (ERROR_PROC_NOT_FOUND). The handle is never
// closed: the bound entry points stay valid for the life of the process.
template <typename BindAll>
bool LoadLibraryEntryPoints(const char* pszLibrary, void*& hLibrary, std::int32_t& lLoadError,
                            BindAll&& bindAll) {
    hLibrary = dlopen(pszLibrary, RTLD_NOW | RTLD_LOCAL);
    if (hLibrary == nullptr) {
        lLoadError = static_cast<std::int32_t>(win32::ERROR_MOD_NOT_FOUND);
        return false;
    }
    if (!bindAll(hLibrary)) {
        lLoadError = static_cast<std::int32_t>(win32::ERROR_PROC_NOT_FOUND);
        return false;
    }
    return true;
}

}  // namespace vl
