/*
 * Turns the record of a running sign-in into JSON and back, and passes it through the secret store
 * under one file name. A read keeps three results apart: no file, a record, and unreadable. A
 * write serializes into a wiping buffer first and then hands the bytes to the store. The key
 * table, the field reader and the serializer have to agree on names and order. The overloads with
 * a protector differ from the others only in passing it on to the store.
 */
#include "signin/signin_file.hpp"

#include <array>
#include <string>
#include <utility>

#include "cloud/record_io.hpp"
#include "cloud/session_file.hpp"
#include "cloud/wire_fields.hpp"
#include "json/pull_object.hpp"
#include "log/log.hpp"

namespace vorn::desktop::signin {
namespace {

using cloud::detail::nested;

constexpr std::string_view kWhat = "struct SigninFile";
// A key's position here is its case number in read_field and its bit in kOptional, so a key that
// moves has to move in all three.
constexpr std::array<std::string_view, 10> kKeys = {"v",           "request_id", "redemption_id", "install_id",
                                                    "step",        "started_ms", "deadline_ms",   "transaction",
                                                    "approved_ms", "redeem_attempts"};
// Bits 7 and 8 are transaction and approved_ms, the two fields that may be empty.
constexpr std::uint32_t kOptional = 1u << 7 | 1u << 8;
constexpr std::size_t kFirstCapacity = 128;

bool read_field(json::PullReader& r, SigninFile& f, std::size_t i) {
  switch (i) {
    case 0: return r.read_u8(f.v);
    case 1: return nested(r, cloud::deserialize_checked_wire_string, f.request_id);
    case 2: return nested(r, cloud::deserialize_checked_wire_string, f.redemption_id);
    case 3: return nested(r, cloud::deserialize_checked_wire_string, f.install_id);
    case 4: return nested(r, deserialize_signin_step, f.step);
    case 5: return r.read_signed(f.started_ms);
    case 6: return r.read_signed(f.deadline_ms);
    case 7: return nested(r, Transaction::deserialize, f.transaction);
    // A false from null() can mean another value or a fault in the text; failed() tells them apart
    // before a number is read.
    case 8: return r.null() || (!r.failed() && r.read_signed(f.approved_ms.emplace()));
    default: return r.read_u32(f.redeem_attempts);
  }
}

// The record of `text`, with only white space after it; none for any fault.
std::optional<SigninFile> parse(std::string_view text) {
  json::PullReader r(text);
  SigninFile f;
  const bool ok = json::read_object_or_tuple(
      r, kWhat, kKeys, kOptional, kKeys.size(),
      [](std::string_view key) { return cloud::detail::match_key(kKeys, key); },
      [&](std::size_t i) { return read_field(r, f, i); });
  if (!ok || !r.end()) return std::nullopt;  // `f` goes with its texts wiped
  return f;
}

// A store failure and a missing file are tested in this order because the inner optional exists
// only when the read succeeded. A missing file is a success without a record, so a caller can tell
// it from a damaged one.
SigninFileRead signin_file_of(device::SecretRead plaintext) {
  if (!plaintext) return fail(SigninFileUnreadable{});
  if (!*plaintext) return std::optional<SigninFile>();
  std::optional<SigninFile> file = parse((*plaintext)->view());
  // The field reader accepts any 8-bit version, so a well-formed record with v 2 is turned away
  // only here.
  if (!file || file->v != 1) return fail(SigninFileUnreadable{});
  return file;
}

template <class Write>
bool write_with(const SigninFile& file, Write&& write) {
  const SecretBytes text = serialize_signin_file(file);
  // `write` returns true for success and this function true for failure, the sense
  // check_signin_file_write expects. The span points into `text`, which is gone after the return,
  // so `write` must not keep it.
  return !write(text.bytes());
}

}  // namespace

SecretBytes serialize_signin_file(const SigninFile& file) {
  SecretBytes out;
  out.reserve(kFirstCapacity);
  {
    // Nothing here closes the object explicitly; the inner scope makes the writer's destructor run
    // before `out` is returned.
    cloud::detail::ObjectWriter w(out);
    cloud::serialize_version_field(w.member(), file.v);
    w.text("request_id", file.request_id);
    w.text("redemption_id", file.redemption_id);
    w.text("install_id", file.install_id);
    w.text("step", signin_step_text(file.step));
    w.raw("started_ms", std::to_string(file.started_ms));
    w.raw("deadline_ms", std::to_string(file.deadline_ms));
    cloud::detail::write_optional_field(w.member(), "transaction", file.transaction);
    w.raw("approved_ms", file.approved_ms ? std::to_string(*file.approved_ms) : "null");
    w.raw("redeem_attempts", std::to_string(file.redeem_attempts));
  }
  return out;
}

SigninFileRead read_signin_file(const std::filesystem::path& folder, const platform::UserDataProtector& protector) {
  return signin_file_of(device::read_secret_store_file(folder, kSigninFileName, false, protector));
}

SigninFileRead read_signin_file(const std::filesystem::path& folder) {
  return signin_file_of(device::read_secret_store_file(folder, kSigninFileName, false));
}

bool write_signin_file(const device::SecretStore& store, const SigninFile& file,
                       const platform::UserDataProtector& protector) {
  return write_with(file, [&](std::span<const unsigned char> text) {
    return device::write_secret_store_file(store, kSigninFileName, text, protector).has_value();
  });
}

bool write_signin_file(const device::SecretStore& store, const SigninFile& file) {
  return write_with(file, [&](std::span<const unsigned char> text) {
    return device::write_secret_store_file(store, kSigninFileName, text).has_value();
  });
}

Result<void, SigninFailure> check_signin_file_write(bool write_failed) {
  if (!write_failed) return {};
  log::warn(kLogTarget, "step=signin_file result=write_failed");
  return fail(SigninFailure{SigninProblem::Unavailable, false, false});
}

}  // namespace vorn::desktop::signin
