/*
 * Decides whether a failed read means the file is truly missing, by checking the path itself and
 * then climbing to the nearest parent that exists; any other error on the way counts as not
 * absent.
 */
#include "device/path_absent.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace vorn::desktop::device {

bool path_is_absent(const std::filesystem::path& path, const vorn::platform::OsError& read_error) {
  if (read_error.code != ENOENT) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  for (std::filesystem::path parent = path.parent_path(); !parent.empty(); parent = parent.parent_path()) {
    if (::lstat(parent.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    // The root is its own parent, so the climb would not end without this.
    if (parent == parent.root_path()) break;
  }
  return false;
}

}  // namespace vorn::desktop::device
