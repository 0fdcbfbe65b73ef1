#pragma once

// The argument records of the Node-API operations of the runtime host. Each is read
// from the one JSON text argument of its operation and lives for that call only;
// paths are taken exactly as written and checked by the operations.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/record.hpp"
#include "records/enums.hpp"
#include "records/forms.hpp"
#include "records/instance.hpp"

namespace vorn::records {

struct Setup {
  std::string home;
  Lifecycle lifecycle = Lifecycle::desktop;
  bool allow_downgrade = false;
  std::optional<std::string> expect_registered;
  std::optional<std::string> expect_installed;

  // allow_downgrade may be absent (false) but not null; an expectation may be absent
  // or null. The array form may end after its second, third or fourth element.
  VORN_JSON_RECORD(Setup);

  friend bool operator==(const Setup&, const Setup&) = default;
};

struct Prepare {
  std::string home;
  VORN_JSON_RECORD(Prepare);
  friend bool operator==(const Prepare&, const Prepare&) = default;
};

struct Ready {
  Endpoint endpoint;
  VORN_JSON_RECORD(Ready);
  friend bool operator==(const Ready&, const Ready&) = default;
};

struct BodyProof {
  std::string handle;
  std::string sha;
  VORN_JSON_RECORD(BodyProof);
  friend bool operator==(const BodyProof&, const BodyProof&) = default;
};

struct AutostartInput {
  std::string home;
  std::string provider;
  std::string action;
  VORN_JSON_RECORD(AutostartInput);
  friend bool operator==(const AutostartInput&, const AutostartInput&) = default;
};

// The argument of a runtime operation: at most 1048576 bytes, then the record's reader.
// Either failure is "runtime unavailable"; the reader's words never reach the host.
template <class T>
[[nodiscard]] Result<T> read_host_argument(std::string_view text) {
  if (!within_argument_limit(text)) return fail_msg("runtime unavailable");
  auto record = T::from_json(text);
  if (!record) return fail_msg("runtime unavailable");
  return std::move(*record);
}

// The downgrade expectation pair handed to the set-up: registered, then installed.
struct SetupExpectations {
  std::string registered;
  std::string installed;
  friend bool operator==(const SetupExpectations&, const SetupExpectations&) = default;
};

// allow_downgrade true needs both expectations, false needs neither; anything else
// fails with "runtime unavailable" before the home is touched. Gives the pair, or
// nothing when no downgrade is allowed.
[[nodiscard]] Result<std::optional<SetupExpectations>> check_setup_expectations(const Setup& setup);

// provider exactly "windows-task" or "systemd-user", action exactly "enable" or
// "disable"; gives whether the autostart is to be enabled, else "runtime unavailable".
[[nodiscard]] Result<bool> check_autostart_input(const AutostartInput& input);

}  // namespace vorn::records
