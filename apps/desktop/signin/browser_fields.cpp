/*
 * Prepares what a browser sign-in shows and sends. The page address is fixed at build time; the
 * status carries it bare with the user code beside it, while the address to open has the code
 * attached. A poll request joins ids from the sign-in file with the device id of the loaded
 * identity. The machine's name comes from the system, with an environment variable as the
 * fallback.
 */
#include "signin/browser_fields.hpp"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <utility>

#include "cloud/wire_text.hpp"
#include "device_identity/identity_check.hpp"
#include "json/text.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::signin {
namespace {

#ifndef VORN_WEB_HOST
#error "VORN_WEB_HOST must name the account service's web origin"
#endif

// The macro must expand to a string literal, since the two parts are joined at compile time.
constexpr std::string_view kAuthorizePage = VORN_WEB_HOST "/account/authorize";

#ifdef VORN_TEST_HOOKS
std::atomic<bool> host_name_missing{false};
#endif

std::optional<std::string> host_name() {
#ifdef VORN_TEST_HOOKS
  if (host_name_missing.load()) return std::nullopt;
#endif
  // Zero-filled and one byte longer than the size passed on, so the name ends in a null even if
  // gethostname cuts it short without one.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  std::string text(name);
  if (text.empty() || !json::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string_view authorize_page() { return kAuthorizePage; }

std::string authorize_address(std::string_view user_code) {
  // Browsers do not send the fragment in the HTTP request, so the code stays out of the requested
  // address.
  return std::string(kAuthorizePage) + "#code=" + std::string(user_code);
}

SigninStatus awaiting_browser_status(const Transaction& transaction) {
  SigninStatus status;
  status.status = SigninStatusKind::AwaitingBrowser;
  status.user_code = std::string(transaction.user_code.view());
  status.verification_uri = std::string(kAuthorizePage);
  status.expires_at = transaction.expires_at;
  return status;
}

Result<cloud::NativePollRequest, SigninProblem> build_poll_request(session::SessionManager& manager,
                                                                  const SigninFile& file) {
  // Each text is a secret buffer, so whatever was copied is wiped when a failure
  // drops `request`.
  cloud::NativePollRequest request;
  // Tested before the transaction is dereferenced, and before an identity is loaded for a file
  // that has nothing to poll.
  if (!file.transaction) return fail(SigninProblem::Unavailable);
  request.transaction_id = file.transaction->transaction_id;
  request.install_id = file.install_id;
  const auto identity = device::ensure_device_identity(manager);
  if (!identity) return fail(SigninProblem::Unavailable);
  auto device_id = cloud::validate_base32_id(identity->get().device_id);
  if (!device_id) return fail(SigninProblem::Unavailable);
  request.device_id = std::move(*device_id);
  request.transaction_code = file.transaction->transaction_code;
  return request;
}

// For "aéb" and n = 2 the loop counts "a" and "é", passes the second byte of "é" and stops at "b",
// returning three bytes. With n = 0 it stops at once; a shorter text is returned whole.
std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size(); ++end) {
    // A byte that does not continue a sequence starts the next character.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && count++ == n) break;
  }
  return std::string(text.substr(0, end));
}

std::optional<std::string> machine_display_name() {
  if (auto name = host_name()) return name;
  const char* computer = std::getenv("COMPUTERNAME");
  if (computer == nullptr || !json::is_valid_utf8(computer)) return std::nullopt;
  return std::string(computer);
}

#ifdef VORN_TEST_HOOKS
void set_host_name_missing_for_tests(bool missing) { host_name_missing.store(missing); }
#endif

}  // namespace vorn::desktop::signin
