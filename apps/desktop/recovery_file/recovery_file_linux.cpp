/*
 * Reads recovery files, and creates them without replacing an object already at the target.
 * write_recovery_file splits the path, opens the folder and works relative to that handle, then
 * either rereads what is there or builds a temporary file and hard-links it to the target name.
 * Both ways end in reread_at, so a successful answer comes from the file itself, not from the
 * caller's argument. The order write, flush, check, link, remove, reread matters: the target name
 * appears with complete contents, and the reread accepts a single link only.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/file_io.hpp"
#include "platform/no_follow.hpp"
#include "platform/private_files.hpp"
#include "platform/user_data_protection.hpp"
#include "protection/paths.hpp"
#include "records/forms.hpp"
#include "recovery_file/recovery_file.hpp"

namespace vorn::desktop::recovery_file {
namespace {

namespace sys = vorn::platform;

// The longest file accepted: the code and CR LF.
constexpr std::size_t kLongestFile = kRecoveryCodeLength + 2;

std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// The folder that holds the target and the target's name in it.
struct Target {
  std::filesystem::path folder;
  std::string name;
};

FileResult<Target> split_target(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const auto slash = text.rfind('/');
  if (!path.is_absolute() || slash == std::string::npos) return refuse("the selected recovery file path is unsafe");
  // "/home/u/code.txt" splits into "/home/u" and "code.txt". For "/code.txt" the slash is at 0 and
  // the cut would leave an empty folder, so "/" is set instead. A trailing slash leaves an empty
  // name for is_plain_name to judge.
  Target target{slash == 0 ? std::filesystem::path("/") : std::filesystem::path(text.substr(0, slash)),
                text.substr(slash + 1)};
  if (!protection::is_plain_name(target.name)) return refuse("the selected recovery file path is unsafe");
  return target;
}

// `name` in `folder` without following a link: a regular file reopened for the
// access asked, anything else left as its path handle.
FileResult<sys::ScopedFd> open_recovery_at(int folder, const std::string& name, bool write) {
  auto handle = sys::open_handle_at(folder, name, false);
  if (!handle) {
    if (handle.error().code == ENOENT) return refuse("the selected recovery file does not exist");
    return refuse("the selected recovery file cannot be opened safely");
  }
  const auto status = sys::object_status(handle->get());
  // A link, folder or device is handed back unopened, so opening it for data has no side effects
  // such as blocking on a FIFO; read_recovery_file then refuses it by type.
  if (!status || status->type != sys::ObjectType::regular) return std::move(*handle);
  const protection::ObjectHandle file(std::move(*handle), protection::ObjectKind::file);
  auto opened = protection::reopen(file, write ? O_RDWR : O_RDONLY);
  if (!opened) return refuse("the selected recovery file cannot be opened safely");
  return std::move(*opened);
}

// Reread in the folder that was checked, not in whatever its path names by now.
FileResult<SecretText> reread_at(int folder, const Target& target) {
  sys::ScopedFd file = VORN_TRY(open_recovery_at(folder, target.name, true));
  SecretText code = VORN_TRY(read_recovery_file(file.get()));
  // The file may come from another writer that has not flushed it yet, so contents and folder
  // entry are both flushed before its code is answered.
  if (!sys::flush_to_disk(file.get())) return refuse("the recovery file could not be synchronized");
  if (!platform::sync_private_directory(folder, target.folder)) {
    return refuse("the recovery file folder could not be synchronized");
  }
  return code;
}

bool same_code(const SecretText& held, std::string_view code) {
  // The sizes are compared first because CRYPTO_memcmp reads code.size() bytes from both sides;
  // its running time does not depend on where they differ.
  return held.size() == code.size() && CRYPTO_memcmp(held.view().data(), code.data(), code.size()) == 0;
}

// Steps after the target was found absent: a new private temporary file, the code
// written and flushed through it, the check, then a hard link to the target name,
// which never replaces anything.
FileResult<SecretText> create_at(int folder, const Target& target, std::string_view code) {
  // Asked on creation only: an existing file whose name is not valid UTF-8 never gets here and is
  // still read.
  if (!records::is_valid_utf8(target.name)) return refuse("the selected recovery file path is unsafe");
  const auto unique = sys::random_hex16();
  if (!unique) return refuse("the operating system could not create a recovery file");
  // For "code.txt" and process 4321 this gives ".code.txt.vorn-tmp-4321-" and the random part. It
  // lies in the target's own folder because a hard link cannot cross file systems.
  const std::string temporary = "." + target.name + ".vorn-tmp-" + std::to_string(::getpid()) + "-" + *unique;
  sys::ScopedFd file = VORN_TRY(create_private_file_at(folder, temporary, false));
  const auto discard = [&](std::string_view sentence) {
    (void)file.close();
    (void)sys::remove_file_at(folder, temporary);
    return refuse(sentence);
  };
  {
    SecretBytes text(code);
    // 64 characters and the line feed make 65 bytes, within kLongestFile (66).
    text.push_back('\n');
    const bool written = sys::write_all(file.get(), text.bytes()).has_value();
    // The copy of the code is given up before the result is looked at, so the failure path does
    // not keep it either.
    text.release();
    if (!written || !sys::flush_to_disk(file.get())) return discard("the recovery file could not be written durably");
  }
  // Checked again after the write and before the link, so a file whose access changed meanwhile
  // does not reach the target name.
  if (!check_regular_file_handle(file.get())) return discard("the recovery file permissions could not be verified");
  (void)file.close();
  // Linking raises the file's link count to 2, which is_owner_only refuses. The temporary name
  // must therefore be gone before reread_at runs, or the new file would fail its own check.
  const auto linked = sys::link_in_folder(folder, temporary, target.name);
  (void)sys::remove_file_at(folder, temporary);
  if (!linked) {
    // Another writer got there first: its file is the answer.
    if (linked.error().code == EEXIST) return reread_at(folder, target);
    return refuse("the recovery file could not be installed atomically");
  }
  // The flush above covered the contents; this reread also flushes the folder, which makes the new
  // name durable.
  SecretText held = VORN_TRY(reread_at(folder, target));
  if (!same_code(held, code)) return refuse("the recovery file changed while it was being created");
  return held;
}

}  // namespace

FileResult<sys::ScopedFd> open_recovery_file(const std::filesystem::path& path, bool write) {
  // The open below starts at AT_FDCWD, so a relative path would depend on the working directory.
  if (!path.is_absolute()) return refuse("the selected recovery file path is unsafe");
  return open_recovery_at(AT_FDCWD, path.native(), write);
}

FileResult<SecretText> read_recovery_file(int file) {
  VORN_TRY_VOID(check_regular_file_handle(file));
  SecretBytes read;
  read.reserve(kLongestFile);
  // Reading starts at the handle's current position, so pass a freshly opened one: after an
  // earlier read the text would be empty and refused. A limit of 67 makes an oversized file show
  // as 67 > 66.
  const auto got = read_to_end_limited(file, read, kLongestFile + 1);
  if (!got) return refuse("the selected recovery file cannot be read");
  std::string_view text = read.view();
  if (text.size() > kLongestFile || !records::is_valid_utf8(text)) {
    return refuse("the selected file does not contain a canonical Vorn recovery code");
  }
  // CR LF has to be tried first: removing just the LF from 66 bytes would leave 65 with the CR,
  // which parse_recovery_code refuses. One line ending is removed at most, so a code followed by
  // two LFs is refused too.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  VORN_TRY_VOID(parse_recovery_code(text));
  return SecretText(text);
}

FileResult<sys::ScopedFd> check_recovery_folder(const std::filesystem::path& folder) {
  auto handle = sys::open_handle_at(AT_FDCWD, folder.native(), false);
  if (!handle) return refuse("the selected recovery file folder is unavailable");
  const auto status = sys::object_status(handle->get());
  if (!status) return refuse("the selected recovery file folder is unavailable");
  if (status->type != sys::ObjectType::directory) return refuse("the selected recovery file folder is unsafe");
  return std::move(*handle);
}

FileResult<SecretText> reread_recovery_file(const std::filesystem::path& path) {
  const Target target = VORN_TRY(split_target(path));
  const sys::ScopedFd folder = VORN_TRY(check_recovery_folder(target.folder));
  return reread_at(folder.get(), target);
}

FileResult<SecretText> write_recovery_file(const std::filesystem::path& path, std::string_view code) {
  const Target target = VORN_TRY(split_target(path));
  const sys::ScopedFd folder = VORN_TRY(check_recovery_folder(target.folder));
  // Whatever is there already, a link or folder too, is never replaced: it is read.
  const auto existing = sys::object_status_at(folder.get(), target.name);
  if (existing) return reread_at(folder.get(), target);
  // Only ENOENT means absent. Another error may hide an existing file, so nothing is created then;
  // a file that appears after this test makes the link in create_at fail with EEXIST.
  if (existing.error().code != ENOENT) return refuse("the selected recovery file cannot be inspected safely");
  return create_at(folder.get(), target, code);
}

FileResult<void> save_recovery_code(const std::filesystem::path& path, std::string_view code) {
  const SecretText held = VORN_TRY(write_recovery_file(path, code));
  // write_recovery_file also succeeds when an existing file holds another code; here that becomes
  // a failure, and the file stays as it was.
  if (!same_code(held, code)) return refuse("the selected recovery file contains a different recovery code");
  return {};
}

}  // namespace vorn::desktop::recovery_file
