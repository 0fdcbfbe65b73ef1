#pragma once

// What the browser sign-in shows and sends: the account service's authorize page
// with the "awaiting_browser" status that shows it, the four fields of a poll
// request, and the machine's name that becomes the created transaction's device
// name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/native_transactions.hpp"
#include "common/result.hpp"
#include "signin/problem.hpp"
#include "signin/signin_file.hpp"
#include "signin/signin_state.hpp"
#include "signin/wire_records.hpp"

namespace vorn::desktop::session {
class SessionManager;
}

namespace vorn::desktop::signin {

// The web host of the build, then "/account/authorize": the address shown to the user.
[[nodiscard]] std::string_view authorize_page();
// The page with the user code in its fragment: the address opened in the browser.
// The transaction code never goes into it.
[[nodiscard]] std::string authorize_address(std::string_view user_code);

// "awaiting_browser" with the transaction's user code and expiry and the page; no
// problem, no attempt id (the sign-in state gives it the current attempt's).
[[nodiscard]] SigninStatus awaiting_browser_status(const Transaction& transaction);

// transaction_id, install_id, device_id, transaction_code, in that order: the
// stored transaction's, the file's install id and the loaded identity's device id.
// No transaction, no identity or an id that is not base32: "unavailable", every
// text copied so far wiped.
[[nodiscard]] Result<cloud::NativePollRequest, SigninProblem> build_poll_request(session::SessionManager& manager,
                                                                               const SigninFile& file);

// At most `n` characters (Unicode scalar values) of the valid UTF-8 `text`.
[[nodiscard]] std::string take_chars(std::string_view text, std::size_t n);

// The host name, else COMPUTERNAME when it is set and valid UTF-8, else none. An
// empty host name or one that is not valid UTF-8 counts as missing.
[[nodiscard]] std::optional<std::string> machine_display_name();

#ifdef VORN_TEST_HOOKS
// The host name counts as missing while set.
void set_host_name_missing_for_tests(bool missing);
#endif

}  // namespace vorn::desktop::signin
