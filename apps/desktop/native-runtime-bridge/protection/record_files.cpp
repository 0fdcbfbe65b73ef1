/*
 * Reads the small record files of the runtime home through pinned handles, with a bound on how
 * much is taken in. A record is opened by name in a held folder, or by full path for the token,
 * inspected, reopened for reading through the same handle and read piece by piece. The token and
 * pid reads inspect the file again afterwards and refuse the bytes if its protection changed in
 * between. Size and format failures become `IoError` kinds that tell bad input from bad stored
 * data. `recheck_held_home` confirms that the home's path still leads to the folder held.
 */
#include "protection/record_files.hpp"

#include <fcntl.h>

#include <algorithm>

#include "platform/file_io.hpp"
#include "protection/inspect.hpp"
#include "protection/rules.hpp"
#include "records/forms.hpp"
#include "records/instance.hpp"

namespace vorn::protection {
namespace {

using runtime::ErrorKind;

constexpr std::size_t k16KiB = 16384;
constexpr std::size_t k1MiB = 1048576;
constexpr std::size_t kReadPiece = 4096;

// Rows are indexed by the numeric value of `RecordKind`, so their order must follow the enum. Each
// gives the file name, the folder below the home (none for the home itself) and the size limit in
// bytes.
constexpr std::array<RecordKindInfo, 7> kKinds = {{
    {"runtime.json", "local", k16KiB},
    {"runtime-instance.json", "local", k16KiB},
    {"auth-pending.json", "cloud", k1MiB},
    {"session.json", "cloud", k1MiB},
    {"keys.json", "device", k16KiB},
    {"vornd.token", std::nullopt, k16KiB},
    {"vornd.pid", std::nullopt, k16KiB},
}};

#ifdef VORN_TEST_HOOKS
RecordReadObserver g_read_observer = nullptr;
#endif

// The token and pid reads call this between reading and the second inspection, which lets an
// observer act on the file in that gap. Without the test hooks it does nothing.
void observe_read([[maybe_unused]] int fd) {
#ifdef VORN_TEST_HOOKS
  if (g_read_observer != nullptr) g_read_observer(fd);
#endif
}

// Up to limit + 1 bytes, so that a longer file shows as one byte too many.
IoResult<SecretBytes> read_bounded(int fd, std::size_t limit) {
  SecretBytes bytes;
  bytes.reserve(limit + 1);
  std::array<unsigned char, kReadPiece> piece{};
  IoResult<SecretBytes> result;
  while (bytes.size() < limit + 1) {
    // With a limit of 16384 the loop may take 16385 bytes: four full pieces of 4096, then a
    // request for 1. A short read only means another round.
    const std::size_t want = std::min(piece.size(), limit + 1 - bytes.size());
    auto n = platform::read_some(fd, std::span(piece.data(), want));
    if (!n) {
      // The error is stored and the loop left, not returned at once, so that the piece buffer is
      // wiped on this path too.
      result = std::unexpected(IoError(n.error()));
      break;
    }
    if (*n == 0) break;
    bytes.append(std::span<const unsigned char>(piece.data(), *n));
  }
  secure_zero(piece.data(), piece.size());
  if (!result) return result;
  return bytes;
}

// The row's folder is not compared with `folder.leaf`: the caller must hold the folder this kind
// belongs to, or the name is looked up in the wrong place.
IoResult<ObjectHandle> open_record_at(const HeldFolder& folder, RecordKind kind) {
  return open_child_no_follow(folder.handle, record_kind_info(kind).file_name);
}

IoResult<platform::ScopedFd> open_for_reading(const ObjectHandle& file) { return reopen(file, O_RDONLY); }

IoResult<void> refuse_unless(bool ok) {
  if (ok) return {};
  return std::unexpected(runtime::generic_refusal());
}

}  // namespace

const RecordKindInfo& record_kind_info(RecordKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

IoResult<SecretBytes> record_size_limit(RecordKind kind, SecretBytes bytes) {
  if (bytes.empty() || bytes.size() > record_kind_info(kind).limit) {
    // The bytes are released before the error is built, so a refused record does not stay in
    // memory with the caller.
    bytes.release();
    return std::unexpected(IoError(ErrorKind::InvalidInput, "protected record bounds"));
  }
  return bytes;
}

IoResult<SecretBytes> check_record_length(SecretBytes bytes) {
  if (auto checked = records::check_record_length(bytes.view()); !checked) {
    bytes.release();
    return std::unexpected(IoError(ErrorKind::InvalidInput, std::move(checked.error().message)));
  }
  return bytes;
}

// A plain false is an answer, not a failure; only an error from the parser becomes `InvalidData`.
IoResult<bool> read_runtime_instance_fields(std::string_view bytes, std::string_view generation) {
  auto same = records::read_runtime_instance_fields(bytes, generation);
  if (!same) return std::unexpected(IoError(ErrorKind::InvalidData, std::move(same.error().message)));
  return *same;
}

IoResult<SecretBytes> read_protected_record(const ObjectHandle& file, RecordKind kind) {
  const ProtectionSummary summary = VORN_TRY(inspect_protection(file));
  VORN_TRY_VOID(is_private(summary, false));
  // Reopening goes through the handle and not the name, so the bytes come from the object just
  // inspected even if the name now points elsewhere.
  const platform::ScopedFd fd = VORN_TRY(open_for_reading(file));
  SecretBytes bytes = VORN_TRY(read_bounded(fd.get(), record_kind_info(kind).limit));
  // Too long is ruled out first, so the only thing `record_size_limit` can still reject below is
  // an empty record, as its message there says.
  if (bytes.size() > record_kind_info(kind).limit) {
    return std::unexpected(IoError(ErrorKind::InvalidData, "runtime record exceeds 16 KiB"));
  }
  auto bounded = record_size_limit(kind, std::move(bytes));
  if (!bounded) return std::unexpected(IoError(ErrorKind::InvalidData, "runtime record is empty"));
  return std::move(*bounded);
}

IoResult<std::optional<SecretBytes>> read_record_file(const HeldFolder& folder, RecordKind kind) {
  auto file = open_record_at(folder, kind);
  if (!file) {
    // Only a missing name counts as no record. An empty file, or a failure after the open, is an
    // error.
    if (file.error().kind() == ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(std::move(file).error());
  }
  return VORN_TRY(read_protected_record(*file, kind));
}

IoResult<SecretBytes> read_token_record(std::string_view home) {
  const std::string path = VORN_TRY(check_canonical_path(home)) + "/" + std::string(record_kind_info(RecordKind::Token).file_name);
  const ObjectHandle file = VORN_TRY(open_no_follow(path));
  const ProtectionSummary before = VORN_TRY(inspect_protection(file));
  // The detailed finding of `check_shared_object` is dropped; the caller sees only the generic
  // refusal.
  VORN_TRY_VOID(refuse_unless(check_shared_object(before, false, path).has_value()));
  const platform::ScopedFd fd = VORN_TRY(open_for_reading(file));
  // The bound here is the text limit of the record forms, not the table's. A longer token arrives
  // one byte over and is left to `check_record_length`.
  SecretBytes bytes = VORN_TRY(read_bounded(fd.get(), records::kRecordTextLimit));
  observe_read(fd.get());
  // A grant added while the token was read could have let another account read it too.
  const ProtectionSummary after = VORN_TRY(inspect_protection(file));
  // Both conditions are needed: a change from one acceptable protection to another is refused as
  // well.
  VORN_TRY_VOID(refuse_unless(check_shared_object(after, false, path).has_value() && after == before));
  return check_record_length(std::move(bytes));
}

IoResult<SecretBytes> read_pid_record(const HeldFolder& home) {
  const ObjectHandle file = VORN_TRY(open_record_at(home, RecordKind::Pid));
  const ProtectionSummary before = VORN_TRY(inspect_protection(file));
  VORN_TRY_VOID(is_private(before, false));
  SecretBytes bytes = VORN_TRY(read_protected_record(file, RecordKind::Pid));
  observe_read(file.fd());
  const ProtectionSummary after = VORN_TRY(inspect_protection(file));
  // `before` predates the inspection inside `read_protected_record`, so the comparison spans the
  // whole read.
  if (after != before) {
    bytes.release();
    return std::unexpected(runtime::generic_refusal());
  }
  return bytes;
}

IoResult<void> recheck_held_home(const HeldFolder& held) {
  const HeldFolder fresh = VORN_TRY(open_protected(held.home, std::nullopt, false));
  // `back()` on an empty chain is undefined, so both chains are checked before their last element,
  // the home, is used.
  VORN_TRY_VOID(refuse_unless(!held.chain.empty() && !fresh.chain.empty()));
  const ProtectionSummary summary = VORN_TRY(inspect_protection(held.chain.back()));
  VORN_TRY_VOID(is_private(summary, true));
  // Both homes are still open here, so equal device and inode numbers mean one folder and not a
  // reused number. A home renamed away and replaced gives different numbers and is refused.
  const FileIdentity held_identity = VORN_TRY(file_identity(held.chain.back()));
  const FileIdentity fresh_identity = VORN_TRY(file_identity(fresh.chain.back()));
  return refuse_unless(held_identity == fresh_identity);
}

#ifdef VORN_TEST_HOOKS
void set_record_read_observer(RecordReadObserver observer) { g_read_observer = observer; }
#endif

}  // namespace vorn::protection
