/*
 * Replaces a record by writing a private temporary beside it, flushing that, renaming it over the
 * record and flushing the folder, so a reader finds either the old record or the new one whole.
 * Both write functions share this path and differ in the size limit and in the rule the current
 * record must meet. A failure before the rename leaves the old record in place, and the
 * temporary's owner tries to remove it. Names are resolved against the held folder handle, and
 * identities show whether a name still means the same file.
 */
#include "home/record_writer.hpp"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "home/private_access.hpp"
#include "home/uuid.hpp"
#include "platform/file_io.hpp"
#include "platform/no_follow.hpp"
#include "protection/identities.hpp"
#include "protection/inspect.hpp"
#include "protection/rules.hpp"
#include "records/forms.hpp"

namespace vorn::home {
namespace {

using protection::FileIdentity;
using protection::ObjectKind;
using protection::ProtectionSummary;
using runtime::ErrorKind;
using runtime::IoError;

constexpr int kTemporaryNames = 16;

#ifdef VORN_TEST_HOOKS
// One value for the whole process, which stays set until set_record_write_fault changes it.
RecordWriteFault g_fault = RecordWriteFault::None;
#endif

// A step that fails on purpose in a test build.
IoResult<void> injected([[maybe_unused]] RecordWriteFault step) {
#ifdef VORN_TEST_HOOKS
  if (g_fault == step) return std::unexpected(IoError(platform::OsError{EIO}));
#endif
  return {};
}

IoResult<void> refuse_unless(bool ok) {
  if (ok) return {};
  return std::unexpected(runtime::generic_refusal());
}

// What the current record must be to be replaced: private, or owner-only for the
// token.
enum class CurrentRule : std::uint8_t { Private, OwnerOnly };

IoResult<void> check_current(const HeldFolder& folder, const std::string& name, CurrentRule rule) {
  // A missing record passes, which lets the first write through. Any other failure to open it
  // stops the replacement, as the record could not be checked.
  auto current = protection::open_child_no_follow(folder.handle, name);
  if (!current) {
    if (current.error().kind() == ErrorKind::NotFound) return {};
    return std::unexpected(std::move(current).error());
  }
  if (rule == CurrentRule::Private) return protection::check_private_file(*current);
  const ProtectionSummary summary = VORN_TRY(protection::inspect_protection(*current));
  return refuse_unless(protection::check_shared_object(summary, false, folder.folder_path() + "/" + name).has_value());
}

IoResult<FileIdentity> identity_at(const HeldFolder& folder, const std::string& name) {
  // Looks the name up afresh in the held folder, so the result can be compared with the identity
  // read from an open handle: equal device and inode mean the name shows that file.
  const auto status = VORN_TRY(runtime::from_os(platform::object_status_at(folder.handle.fd(), name)));
  return FileIdentity{status.device, status.inode};
}

// The temporary of one write, removed when it goes unless it was renamed over the
// record. It is removed by name only while the name still shows the temporary.
class RecordTemporary {
 public:
  RecordTemporary(const HeldFolder& folder, std::string name, protection::ObjectHandle file, FileIdentity identity)
      : folder_(folder), name_(std::move(name)), file_(std::move(file)), identity_(identity) {}
  ~RecordTemporary() {
    if (!renamed_) {
      // If the name cannot be looked up, or shows another file, nothing is removed.
      if (auto shown = identity_at(folder_, name_); shown && *shown == identity_) {
        (void)platform::remove_file_at(folder_.handle.fd(), name_);
      }
    }
  }
  RecordTemporary(const RecordTemporary&) = delete;
  RecordTemporary& operator=(const RecordTemporary&) = delete;

  [[nodiscard]] const protection::ObjectHandle& file() const { return file_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] FileIdentity identity() const { return identity_; }
  void mark_renamed() { renamed_ = true; }

 private:
  // A reference, not a copy: the folder must stay open until this object is gone, because the
  // destructor looks up and removes the name through it.
  const HeldFolder& folder_;
  std::string name_;
  protection::ObjectHandle file_;
  FileIdentity identity_;
  bool renamed_ = false;
};

IoResult<std::unique_ptr<RecordTemporary>> create_record_temporary(const HeldFolder& folder, RecordKind kind) {
  // Asked for first, so that a failure to learn the current user leaves no file behind.
  VORN_TRY(protection::token_sid(protection::TokenClass::User));
  const std::string_view file_name = protection::record_kind_info(kind).file_name;
  for (int attempt = 0; attempt < kTemporaryNames; ++attempt) {
    const std::string name = "." + std::string(file_name) + "." + VORN_TRY(new_uuid_text()) + ".tmp";
    auto created = create_private_file(folder.handle, name, O_RDWR);
    if (!created) {
      // Only a name already taken is retried, with a new UUID, for 16 attempts in all; other
      // errors end the write at once.
      if (created.error().kind() == ErrorKind::AlreadyExists) continue;
      return std::unexpected(std::move(created).error());
    }
    protection::ObjectHandle file(std::move(*created), ObjectKind::file);
    // Without its identity the name cannot be proven to show this file, so it is
    // left: a ".tmp" name is never read. From here the owner removes the file on
    // every failure.
    const FileIdentity identity = VORN_TRY(protection::file_identity(file));
    auto temporary = std::make_unique<RecordTemporary>(folder, name, std::move(file), identity);
    const ProtectionSummary summary = VORN_TRY(protection::inspect_protection(temporary->file()));
    VORN_TRY_VOID(protection::is_private(summary, false));
    return temporary;
  }
  return std::unexpected(IoError(ErrorKind::AlreadyExists, "could not allocate a unique runtime record temporary"));
}

IoResult<void> replace_record(const HeldFolder& folder, RecordKind kind, std::string_view bytes, CurrentRule rule) {
  const std::string name(protection::record_kind_info(kind).file_name);
  // This early check avoids creating a temporary for a record that may not be replaced. It is
  // repeated just before the rename, because the record can change while the new one is written
  // and flushed.
  VORN_TRY_VOID(check_current(folder, name, rule));
  {
    const auto temporary = VORN_TRY(create_record_temporary(folder, kind));
    const int fd = temporary->file().fd();
    VORN_TRY_VOID(injected(RecordWriteFault::Write));
    VORN_TRY_VOID(runtime::from_os(platform::write_all(
        fd, std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))));
    VORN_TRY_VOID(injected(RecordWriteFault::Flush));
    // The contents must reach the disk before the rename; otherwise a crash could leave the
    // record's name on a file with missing data.
    VORN_TRY_VOID(runtime::from_os(platform::flush_to_disk(fd)));

    const ProtectionSummary summary = VORN_TRY(protection::inspect_protection(temporary->file()));
    VORN_TRY_VOID(protection::is_private(summary, false));
    const FileIdentity now = VORN_TRY(protection::file_identity(temporary->file()));
    VORN_TRY_VOID(injected(RecordWriteFault::Identity));
    VORN_TRY_VOID(refuse_unless(now == temporary->identity()));

    VORN_TRY_VOID(check_current(folder, name, rule));
    VORN_TRY_VOID(injected(RecordWriteFault::Rename));
    VORN_TRY_VOID(runtime::from_os(platform::rename_in_folder(folder.handle.fd(), temporary->name(), name)));
    temporary->mark_renamed();
    // Linux renames by name: the record's name must now show the temporary written,
    // else something else took its place meanwhile. Either way the rename is done,
    // so this is reported like a failed flush, with nothing left to clean up.
    const FileIdentity shown = VORN_TRY(identity_at(folder, name));
    VORN_TRY_VOID(refuse_unless(shown == temporary->identity()));
  }
  // Makes the rename itself durable. The temporary is already gone by now, and an error here is
  // reported although the new record is in place.
  return runtime::from_os(platform::flush_to_disk(folder.handle.fd()));
}

}  // namespace

IoResult<void> write_record_file(const HeldFolder& folder, RecordKind kind, std::string_view bytes) {
  // The limit is inclusive, and a larger record is refused before the folder is touched.
  VORN_TRY_VOID(refuse_unless(bytes.size() <= protection::record_kind_info(kind).limit));
  return replace_record(folder, kind, bytes, CurrentRule::Private);
}

IoResult<bool> remove_record_file(const HeldFolder& folder, std::string_view generation) {
  const std::string name(protection::record_kind_info(RecordKind::RuntimeInstance).file_name);
  auto file = protection::open_child_no_follow(folder.handle, name);
  if (!file) {
    if (file.error().kind() == ErrorKind::NotFound) return false;
    return std::unexpected(std::move(file).error());
  }
  const SecretBytes bytes = VORN_TRY(protection::read_protected_record(*file, RecordKind::RuntimeInstance));
  // A record of another generation belongs to someone else, so it stays and the result is false,
  // the same as when there is no record. True means that it was removed and the folder flushed.
  const bool ours = VORN_TRY(protection::read_runtime_instance_fields(bytes.view(), generation));
  if (!ours) return false;
  // Removed by name: only while the name still shows the record just read.
  const FileIdentity read = VORN_TRY(protection::file_identity(*file));
  const FileIdentity shown = VORN_TRY(identity_at(folder, name));
  VORN_TRY_VOID(refuse_unless(shown == read));
  VORN_TRY_VOID(runtime::from_os(platform::remove_file_at(folder.handle.fd(), name)));
  VORN_TRY_VOID(runtime::from_os(platform::flush_to_disk(folder.handle.fd())));
  return true;
}

IoResult<void> write_token_record(std::string_view home, std::string_view bytes) {
  HeldFolder held = VORN_TRY(protection::open_protected(home, std::nullopt, false));
  // The lambda catches the early returns of the steps inside it, so the folder is closed after a
  // failure as well as after success. The temporary is destroyed within replace_record, before the
  // close, while its folder handle is still open.
  auto written = [&]() -> IoResult<void> {
    VORN_TRY_VOID(refuse_unless(bytes.size() <= records::kRecordTextLimit));
    return replace_record(held, RecordKind::Token, bytes, CurrentRule::OwnerOnly);
  }();
  protection::close_held_folder(held);
  return written;
}

#ifdef VORN_TEST_HOOKS
void set_record_write_fault(RecordWriteFault fault) { g_fault = fault; }
#endif

}  // namespace vorn::home
