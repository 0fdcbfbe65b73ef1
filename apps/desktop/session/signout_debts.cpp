/*
 * Keeps the daemon logout baseline as decimal text in a secret store file and remembers the last
 * command-line logout that was logged. Reads pass through one parser that turns each failure into
 * "no baseline", and writes share one helper that removes the file when there is nothing to store
 * or the write fails. Callers therefore never receive an error, only a number or none. The note
 * lives in the session manager and is used under its own lock.
 */
#include "session/signout_debts.hpp"

#include <unistd.h>

#include <charconv>
#include <string>

#include "log/log.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::session {
namespace {

// "42" and "+42" both give 42. "++42", "+", " 7" and "-1" give none, and so does
// 18446744073709551616, which is one too large for 64 bits.
std::optional<std::uint64_t> parse_baseline(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  // from_chars takes no sign of its own and no white space: digits only.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit and still reports success, so "12x" is caught only by
  // comparing the end.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> baseline_of(const device::SecretRead& plaintext) {
  if (!plaintext) {
    log::warn(kLogTarget, "cannot read the daemon logout baseline: {}; treating it as unset",
              plaintext.error().message);
    return std::nullopt;
  }
  // A missing file is an ordinary state and gives none without a warning.
  if (!*plaintext) return std::nullopt;
  const std::optional<std::uint64_t> value = parse_baseline((*plaintext)->view());
  if (!value) log::warn(kLogTarget, "the daemon logout baseline is damaged; treating it as unset");
  return value;
}

void remove_baseline(const device::SecretStore& store) {
  ::unlink((store.folder / kDaemonLogoutBaselineFileName).c_str());  // a failed removal is ignored
}

template <class Write>
void write_with(const device::SecretStore& store, std::optional<std::uint64_t> baseline, Write&& write) {
  if (!baseline) {
    remove_baseline(store);
    return;
  }
  const std::string digits = std::to_string(*baseline);
  const Result<void, std::string> written = write(std::string_view(digits));
  if (written) return;
  log::warn(kLogTarget, "cannot persist the daemon logout baseline: {}", written.error());
  // Suppose 5 is stored and writing 9 fails: a leftover 5 would make a daemon at 9 look newly
  // signed out.
  remove_baseline(store);
}

// A view, not a copy: the text must outlive the span.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::uint64_t> read_daemon_logout_baseline(const std::filesystem::path& folder,
                                                         const platform::UserDataProtector& protector) {
  return baseline_of(device::read_secret_store_file(folder, kDaemonLogoutBaselineFileName, false, protector));
}

std::optional<std::uint64_t> read_daemon_logout_baseline(const std::filesystem::path& folder) {
  return baseline_of(device::read_secret_store_file(folder, kDaemonLogoutBaselineFileName, false));
}

void write_daemon_logout_baseline(const device::SecretStore& store, std::optional<std::uint64_t> baseline,
                                  const platform::UserDataProtector& protector) {
  write_with(store, baseline, [&](std::string_view digits) {
    return device::write_secret_store_file(store, kDaemonLogoutBaselineFileName, bytes_of(digits), protector);
  });
}

void write_daemon_logout_baseline(const device::SecretStore& store, std::optional<std::uint64_t> baseline) {
  write_with(store, baseline, [&](std::string_view digits) {
    return device::write_secret_store_file(store, kDaemonLogoutBaselineFileName, bytes_of(digits));
  });
}

void note_cli_logout(SessionManager& manager, std::uint64_t sequence) {
  // The guard is held to the end, so two calls with the same number log once. The test is for
  // equality, so a lower number counts as new as well.
  auto note = manager.lock_cli_logout_note();
  if (*note == sequence) return;
  *note = sequence;
  log::info(kLogTarget,
            "the service was signed out from the command line; signing the app out (the service is left as it is)");
}

}  // namespace vorn::desktop::session
