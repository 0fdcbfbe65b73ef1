#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string_view>

// The bytes of a text, and the permission bits of what a path names (a link itself).
inline std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
