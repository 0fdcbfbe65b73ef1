/*
 * Frames a plaintext as magic, mode byte and protected payload, and reads such a record back. Both
 * writers make sure of the folder, put the record in a temporary there and publish it under the
 * final name, one by a replacing move, the other by a hard link that fails on a taken name; a
 * folder sync comes last. Overloads without a protector fetch the process's own. Reads check the
 * header first, then let the mode byte decide whether the payload is returned as is or
 * unprotected.
 */
#include "device/secret_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <functional>

#include "device/regular_file.hpp"
#include "platform/files.hpp"

namespace vorn::desktop::device {

using platform::create_private_directory;
namespace {

constexpr std::string_view kMagic = "VORNSEC1";
// The 8 magic bytes plus the mode byte: the mode sits at offset 8 and the payload starts at 9. It
// must change along with the length of kMagic.
constexpr std::size_t kHeaderSize = 9;
constexpr unsigned char kPlain = 0;
constexpr unsigned char kProtected = 1;

SecretReadError invalid(std::string message) { return {SecretReadError::Kind::invalid, std::move(message)}; }

// The whole regular file at `path`; nothing when it does not exist.
Result<std::optional<SecretBytes>, vorn::platform::OsError> read_whole(const std::filesystem::path& path) {
  // Links are followed here, so a store file may be a symbolic link; one that points nowhere gives
  // ENOENT and counts as absent.
  auto fd = open_regular_file(path, true);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::optional<SecretBytes>();
    return std::unexpected(fd.error());
  }
  // An empty file comes back as a present value of 0 bytes, not as nothing, and read_with then
  // refuses it for its size.
  return read_to_end(*fd);
}

}  // namespace

SecretStore make_secret_store(std::filesystem::path folder) {
  return SecretStore{std::move(folder), std::make_shared<SystemPrivateFileOps>()};
}

Result<std::vector<unsigned char>, std::string> dpapi_protect(std::span<const unsigned char> plaintext,
                                                              const platform::UserDataProtector& protector) {
  auto blob = protector.protect(plaintext);
  if (!blob) return std::unexpected(blob.error());
  // A protected blob of 100 bytes gives a record of 109: 8 of magic, 1 of mode, then the blob.
  std::vector<unsigned char> record(kMagic.begin(), kMagic.end());
  record.push_back(kProtected);
  record.insert(record.end(), blob->begin(), blob->end());
  return record;
}

Result<std::vector<unsigned char>, std::string> dpapi_protect(std::span<const unsigned char> plaintext) {
  const auto protector = platform::UserDataProtector::current();
  if (!protector) return std::unexpected("CryptProtectData failed: " + protector.error());
  return dpapi_protect(plaintext, *protector);
}

namespace {

// A private temporary beside `name` holding the protected record of `plaintext`,
// removed when its owner lets it go uncommitted.
class StoreTemporary {
 public:
  // The temporary lies in the store's folder because a hard link cannot cross file systems. The
  // process id and the random part keep writers of the same name apart, in one process or in
  // several.
  StoreTemporary(const SecretStore& store, std::string_view name)
      : path_(store.folder / ("." + std::string(name) + ".tmp-" + std::to_string(::getpid()) + "-" +
                              platform::random_hex16_or_abort())) {}
  // A copy's destructor would unlink the file while the other object still needs it.
  StoreTemporary(const StoreTemporary&) = delete;
  StoreTemporary& operator=(const StoreTemporary&) = delete;
  // Also runs after a successful move or an explicit remove(); the unique name is gone by then and
  // the unlink does nothing.
  ~StoreTemporary() { remove(); }

  // A failed removal leaves only an unused temporary.
  void remove() const { ::unlink(path_.c_str()); }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Result<void, std::string> write_temporary(const SecretStore& store, const StoreTemporary& temporary,
                                          std::span<const unsigned char> plaintext,
                                          const platform::UserDataProtector& protector) {
  // Protection comes before the file is created, so the plaintext never reaches the disk and a
  // failed protect leaves nothing to remove.
  const auto record = VORN_TRY(dpapi_protect(plaintext, protector));
  return store.ops->write_new(temporary.path(), record);
}

}  // namespace

Result<void, std::string> write_secret_store_file(const SecretStore& store, std::string_view name,
                                                  std::span<const unsigned char> plaintext,
                                                  const platform::UserDataProtector& protector) {
  VORN_TRY_VOID(create_private_directory(store.folder));
  const StoreTemporary temporary(store, name);
  VORN_TRY_VOID(write_temporary(store, temporary, plaintext, protector));
  VORN_TRY_VOID(store.ops->replace(temporary.path(), store.folder / name));
  // An error from this step does not mean the old file is still there: the move has already
  // happened.
  return store.ops->sync_folder(store.folder);
}

Result<bool, std::string> write_file_atomically(const SecretStore& store, std::string_view name,
                                                std::span<const unsigned char> plaintext,
                                                const platform::UserDataProtector& protector) {
  VORN_TRY_VOID(create_private_directory(store.folder));
  const StoreTemporary temporary(store, name);
  VORN_TRY_VOID(write_temporary(store, temporary, plaintext, protector));
  const std::filesystem::path target = store.folder / name;
  // A hard link never replaces what is there, so of two writers racing for the
  // name exactly one creates it and the other sees the winner's file.
  if (::linkat(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
    // The caller's plaintext is dropped in this case, and the destructor removes the temporary.
    if (errno == EEXIST) return false;
    return std::unexpected("cannot create " + target.string() + ": " + std::generic_category().message(errno));
  }
  // Unlinking before the sync lets that one sync cover both the new name and the removed one. If
  // the sync fails the target still exists, so a second call returns false.
  temporary.remove();
  VORN_TRY_VOID(store.ops->sync_folder(store.folder));
  return true;
}

namespace {

// Runs `write` with the process's protector. Without one the folder is still made
// sure of first, as the writer would.
template <typename Write>
auto with_process_protector(const SecretStore& store, Write write) -> decltype(write(
    std::declval<const platform::UserDataProtector&>())) {
  const auto protector = platform::UserDataProtector::current();
  if (!protector) {
    // A folder that cannot be made is therefore reported ahead of the missing protector.
    VORN_TRY_VOID(create_private_directory(store.folder));
    return std::unexpected("CryptProtectData failed: " + protector.error());
  }
  return write(*protector);
}

}  // namespace

Result<bool, std::string> write_file_atomically(const SecretStore& store, std::string_view name,
                                                std::span<const unsigned char> plaintext) {
  // The fourth argument picks the overload that does the work, so this does not call itself.
  return with_process_protector(store, [&](const platform::UserDataProtector& protector) {
    return write_file_atomically(store, name, plaintext, protector);
  });
}

Result<void, std::string> write_secret_store_file(const SecretStore& store, std::string_view name,
                                                  std::span<const unsigned char> plaintext) {
  return with_process_protector(store, [&](const platform::UserDataProtector& protector) {
    return write_secret_store_file(store, name, plaintext, protector);
  });
}

namespace {

using Unprotect = std::function<Result<SecretBytes, std::string>(std::span<const unsigned char>)>;

// Shared by both public readers, which differ only in the `unprotect` they pass; it is called for
// mode 1 alone.
SecretRead read_with(const std::filesystem::path& folder, std::string_view name, bool demand_protection,
                     const Unprotect& unprotect) {
  const std::filesystem::path path = folder / name;
  auto read = read_whole(path);
  if (!read) {
    return std::unexpected(
        SecretReadError{SecretReadError::Kind::unreadable, "cannot read " + path.string() + ": " + read.error().message()});
  }
  // The outer result carries a read error, the inner optional tells whether the file exists;
  // absence is no error, even with `demand_protection`.
  if (!*read) return std::optional<SecretBytes>();
  const SecretBytes& file = **read;
  // The size test must come first, since the mode byte is read at offset 8 below. A file of the
  // bare magic, 8 bytes, is refused; one of 9 passes with an empty payload.
  if (file.size() < kHeaderSize || file.view().substr(0, kMagic.size()) != kMagic) {
    return std::unexpected(invalid("not an Vorn secret store file"));
  }
  const unsigned char mode = file.data()[kMagic.size()];
  // Unknown modes are caught here as well: mode 7 gives this message when protection is demanded,
  // and "unknown protection scheme 7" otherwise.
  if (demand_protection && mode != kProtected) {
    return std::unexpected(invalid("sync vault is not protected with Windows DPAPI"));
  }
  const auto payload = file.bytes().subspan(kHeaderSize);
  if (mode == kPlain) return std::optional<SecretBytes>(SecretBytes(payload));
  if (mode == kProtected) {
    auto plain = unprotect(payload);
    // A failed unprotect counts as invalid, leaving `unreadable` for files whose bytes could not
    // be read at all.
    if (!plain) return std::unexpected(invalid(plain.error()));
    return std::optional<SecretBytes>(std::move(*plain));
  }
  return std::unexpected(invalid("unknown protection scheme " + std::to_string(mode)));
}

}  // namespace

SecretRead read_secret_store_file(const std::filesystem::path& folder, std::string_view name, bool demand_protection,
                                  const platform::UserDataProtector& protector) {
  return read_with(folder, name, demand_protection,
                   [&](std::span<const unsigned char> blob) { return protector.unprotect(blob); });
}

SecretRead read_secret_store_file(const std::filesystem::path& folder, std::string_view name, bool demand_protection) {
  // A missing protector is not an error yet: it surfaces in the lambda, so an absent file or one
  // of mode 0 still reads without it.
  const auto protector = platform::UserDataProtector::current();
  return read_with(folder, name, demand_protection,
                   [&](std::span<const unsigned char> blob) -> Result<SecretBytes, std::string> {
                     if (!protector) return std::unexpected("CryptUnprotectData failed: " + protector.error());
                     return protector->unprotect(blob);
                   });
}

}  // namespace vorn::desktop::device
