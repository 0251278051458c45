/*
 * Wraps POSIX file calls for log handling, converting UTF-16 paths to UTF-8 and errno values to
 * VLResult codes. The calls differ in how they treat symbolic links: DirExists and GetFileSize
 * follow them, while FileExists and the removal functions look at the link itself. ReplaceSymLink
 * builds on RemoveLink, and the functions share no state.
 */
#include "common/runtime/vl_log_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/core/vl_string.h"
#include "common/core/vl_wildcard.h"

namespace vl::logfiles {

namespace {

VLResult FromErrno(int err) { return TranslateOSStatus(OSStatusErrno, static_cast<std::uint32_t>(err)); }

}  // namespace

bool DirExists(const VLStringWCHAR& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(WStringToUTF8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const VLStringWCHAR& path) {
  if (path.empty()) return false;
  struct stat st {};
  // lstat makes a link count as a file even when its target is missing or is a directory.
  return ::lstat(WStringToUTF8(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

VLResult SimpleDirList(const VLStringWCHAR& dir, const VLStringWCHAR& mask, std::vector<VLStringWCHAR>& names) {
  if (dir.empty() || mask.empty()) return VLR_INVALID_PARAMETER;
  DIR* d = ::opendir(WStringToUTF8(dir).c_str());
  if (d == nullptr) return FromErrno(errno);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const VLStringWCHAR wide = UTF8ToWString(name);
    // names is added to, not cleared, and keeps the order of readdir, which is not sorted.
    // Subfolders are listed too.
    if (WildcardMatchWholeW(wide, mask, false)) names.push_back(wide);
  }
  ::closedir(d);
  return VLR_SUCCESS;
}

VLResult GetFileSize(const VLStringWCHAR& path, std::uint64_t& size) {
  size = 0;
  struct stat st {};
  // Any stat failure, a refused access included, is reported as file not found.
  if (::stat(WStringToUTF8(path).c_str(), &st) != 0) return VLR_FILE_NOT_FOUND;
  if (S_ISDIR(st.st_mode)) return VLR_FILE_NOT_FOUND;
  size = static_cast<std::uint64_t>(st.st_size);
  return VLR_SUCCESS;
}

VLResult RemoveFile(const VLStringWCHAR& path) {
  if (path.empty()) return VLR_INVALID_PARAMETER;
  const std::string narrow = WStringToUTF8(path);
  VLResult result = VLR_SUCCESS;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::unlink(narrow.c_str()) == 0 || errno == ENOENT) return VLR_SUCCESS;
    // errno has to be saved before lstat, which may overwrite it.
    result = FromErrno(errno);
    struct stat st {};
    if (::lstat(narrow.c_str(), &st) != 0) return VLR_SUCCESS;
    // The wait also follows the last attempt, so a file that cannot be removed blocks the caller
    // for about 10 * 500 ms = 5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return result;
}

VLResult RemoveLink(const VLStringWCHAR& path) {
  if (path.empty()) return VLR_INVALID_PARAMETER;
  const std::string narrow = WStringToUTF8(path);
  struct stat st {};
  if (::lstat(narrow.c_str(), &st) != 0) return VLR_SUCCESS;
  if (!S_ISLNK(st.st_mode)) return VLR_NOT_A_LINK;
  // ENOENT means that someone else removed the link after the lstat, which is the wanted outcome.
  if (::unlink(narrow.c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
  return VLR_SUCCESS;
}

VLResult ReplaceSymLink(const VLStringWCHAR& target, const VLStringWCHAR& linkPath) {
  if (linkPath.empty() || target.empty()) return VLR_INVALID_PARAMETER;
  // symlink fails on an existing name, so the old link has to go first. An ordinary file at
  // linkPath stops the call here and stays.
  const VLResult removed = RemoveLink(linkPath);
  if (removed != VLR_SUCCESS) return removed;
  if (::symlink(WStringToUTF8(target).c_str(), WStringToUTF8(linkPath).c_str()) != 0) return FromErrno(errno);
  return VLR_SUCCESS;
}

}  // namespace vl::logfiles
