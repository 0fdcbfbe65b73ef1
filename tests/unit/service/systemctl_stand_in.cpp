// A systemctl for the unit reader's test, first on its PATH: answers "show" as
// systemd does for an enabled unit without drop-ins, loaded from a file it writes
// beside itself. The file holds the descriptors this process was started with and
// the arguments it was given, so the reader's own answer shows both:
//   descriptors 0 1 2
//   arguments show --property=... -- NAME

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<int> open;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 1;
  for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(listing)) open.push_back(fd);
  }
  ::closedir(listing);
  std::sort(open.begin(), open.end());

  std::string text = "descriptors";
  for (const int fd : open) text += " " + std::to_string(fd);
  text += "\narguments";
  for (int i = 1; i < argc; ++i) text += std::string(" ") + argv[i];
  text += "\n";
  const auto file = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "unit.service";
  std::ofstream(file) << text;
  std::printf("LoadState=loaded\nFragmentPath=%s\nDropInPaths=\nUnitFileState=enabled\n", file.c_str());
  return 0;
}
