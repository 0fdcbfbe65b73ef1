/*
 * Creates the native peer socket in temporary and per-user folders and checks its path, its modes
 * and the errors for a taken name or an overlong path. Clients are plain sockets that connect and
 * close; the listener's descriptor is then polled for them. Assigning an error over the result
 * destroys the listener, which is how the tests watch it clean up its socket file.
 */
#include "home/peer_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "runtime_error/runtime_error.hpp"
#include "scoped_env.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

// Reports on a symlink itself. If lstat fails the struct stays zeroed, and the mode checks then
// fail.
struct stat status_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// 0 means the error carries no system code.
int os_code(const vorn::runtime::IoError& error) { return error.os_error() ? error.os_error()->code : 0; }

// Succeeds as soon as the kernel queues the connection, before any accept, and closes its end at
// once. The queued connection is still there for accept_now. The path must leave room in sun_path
// for the NUL that the zeroed addr provides.
bool connects(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Takes one pending connection without waiting: -1 with EAGAIN when none is there.
int accept_now(const vorn::home::PeerPipeListener& pipe) {
  const int fd = ::accept4(pipe.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  // Gives 0 for a connection taken, otherwise the errno value itself, such as EAGAIN.
  return fd >= 0 ? 0 : errno;
}

}  // namespace

TEST(PeerPipe, OwnerOnlySocketInOwnerOnlyFolderAndOneFirstInstance) {
  TempFolder runtime_dir;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime_dir.path().c_str());
  auto pipe = vorn::home::create_peer_pipe("gen-1");
  ASSERT_TRUE(pipe);
  const auto folder = runtime_dir.path() / "vorn";
  EXPECT_EQ(pipe->path(), (folder / "vorn-native-gen-1").string());
  EXPECT_EQ(status_of(folder).st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(status_of(pipe->path()).st_mode));
  EXPECT_EQ(status_of(pipe->path()).st_mode & 07777, 0600u);

  EXPECT_EQ(accept_now(*pipe), EAGAIN);  // no client: accept never blocks

  auto second = vorn::home::create_peer_pipe("gen-1");
  ASSERT_FALSE(second);
  EXPECT_EQ(os_code(second.error()), EADDRINUSE);
  ASSERT_TRUE(connects(pipe->path()));  // the first still accepts, its file untouched
  EXPECT_EQ(accept_now(*pipe), 0);

  // Copied first, because the next line destroys the listener that holds it.
  const auto path = pipe->path();
  pipe = std::unexpected(vorn::runtime::generic_refusal());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(PeerPipe, SocketFileNotBoundHereIsNeverRemoved) {
  TempFolder runtime_dir;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime_dir.path().c_str());
  auto pipe = vorn::home::create_peer_pipe("gen-2");
  ASSERT_TRUE(pipe);
  const auto path = pipe->path();
  // Swaps the socket for an ordinary file at the same path, so a cleanup that went by name alone
  // would delete it.
  fs::remove(path);
  write_text(path, "someone else's");
  pipe = std::unexpected(vorn::runtime::generic_refusal());
  EXPECT_EQ(read_text(path), "someone else's");
}

TEST(PeerPipe, PathOf108BytesIsTooLong) {
  TempFolder base;
  // <dir>/vorn/vorn-native-<id>: grow <dir> until the whole path is 108 bytes.
  const std::string id = "x";
  auto dir = base.path().string() + "/";
  // "/vorn/vorn-native-x" is 19 bytes. If dir with its slash had 21, the padding would be 108 - 21
  // - 19 = 68, and the whole path 21 + 68 + 19 = 108, one too many once the NUL is counted.
  dir += std::string(108 - dir.size() - std::string("/vorn/vorn-native-x").size(), 'd');
  ScopedEnv env("XDG_RUNTIME_DIR", dir.c_str());
  const auto pipe = vorn::home::create_peer_pipe(id);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(os_code(pipe.error()), ENAMETOOLONG);
  // dir was never created, so its absence shows that the length is refused before any folder is
  // made.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(PeerPipe, TmpFolderOfTheUserIsMadeOwnerOnlyAndRefusedOtherwise) {
  ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  // With no XDG_RUNTIME_DIR the socket goes into this per-user folder. The path is fixed, so
  // leftovers are removed before and after.
  const fs::path folder = "/tmp/vorn-" + std::to_string(::geteuid());
  fs::remove_all(folder);
  {
    auto pipe = vorn::home::create_peer_pipe("tmp-1");
    ASSERT_TRUE(pipe);
    EXPECT_EQ(pipe->path(), (folder / "vorn-native-tmp-1").string());
    EXPECT_EQ(status_of(folder).st_mode & 07777, 0700u);
  }
  TempFolder elsewhere;
  struct Case {
    const char* name;
    void (*make)(const fs::path& folder, const fs::path& elsewhere);
  };
  // A folder that already exists must be a real one, owned by the user and closed to others; each
  // case breaks one of these.
  const Case cases[] = {
      {"symlink", [](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(e, f); }},
      {"another user's",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         ::chown(f.c_str(), 12345, 12345);
       }},
      {"0755",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0755);
       }},
  };
  for (const auto& c : cases) {
    // For the symlink case this removes the link and not the folder it points to.
    fs::remove_all(folder);
    c.make(folder, elsewhere.path());
    const auto pipe = vorn::home::create_peer_pipe("tmp-2");
    ASSERT_FALSE(pipe) << c.name;
    EXPECT_TRUE(vorn::runtime::is_generic_refusal(pipe.error())) << c.name;
    // Nothing may be created through the symlink before the refusal.
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << c.name;
  }
  fs::remove_all(folder);
}
