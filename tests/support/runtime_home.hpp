#pragma once

// A runtime home made for a test: a private home folder with private "local" and
// owner-only "cloud" and "device" below it, in a fresh temporary folder.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "temp_folder.hpp"

class RuntimeHome {
 public:
  RuntimeHome() {
    ::chmod(temp_.path().c_str(), 0755);  // an unprivileged child walks through it
    ::mkdir(home_.c_str(), 0700);
    for (const char* leaf : {"local", "cloud", "device"}) ::mkdir((home_ / leaf).c_str(), 0700);
  }

  [[nodiscard]] const std::filesystem::path& temp() const { return temp_.path(); }
  [[nodiscard]] const std::filesystem::path& path() const { return home_; }
  [[nodiscard]] std::string text() const { return home_.string(); }
  [[nodiscard]] std::filesystem::path local() const { return home_ / "local"; }

 private:
  TempFolder temp_;
  std::filesystem::path home_ = temp_.path() / "home";
};

// Makes `file` hold `bytes` with `mode` (the umask does not apply).
inline void write_file(const std::filesystem::path& file, const std::string& bytes, mode_t mode = 0600) {
  write_text(file, bytes);
  ::chmod(file.c_str(), mode);
}
