#pragma once

// What a command body answers: a JSON value on success; on failure a JSON string
// holding the message or the command error object. The dispatcher hands the answer
// over unchanged, never turning one failure into another text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/cloud_error.hpp"
#include "common/result.hpp"
#include "json/value.hpp"

namespace vorn::desktop {

// A reply already written as JSON text, for the replies whose members keep a fixed
// declared order (a JsonValue object is always written in name order).
struct JsonText {
  std::string text;
};

using CommandValue = std::variant<json::JsonValue, JsonText>;

struct CommandFailure {
  CommandValue value;  // a JSON string or the command error object
};

using CommandResult = Result<CommandValue, CommandFailure>;

// The failure answered as a JSON string holding the message.
[[nodiscard]] std::unexpected<CommandFailure> fail_text(std::string message);

// The command error: a dotted or plain code, the English message, the HTTP status it
// corresponds to (0 when none) and the details (null when none).
struct CommandError {
  std::string code;
  std::string message;
  std::uint16_t status = 0;
  json::JsonValue details;
};

// The one builder of the command error object: exactly the members code, details,
// message and status, written in name order.
[[nodiscard]] json::JsonValue command_error_to_json(const CommandError& error);

[[nodiscard]] std::unexpected<CommandFailure> fail_error(const CommandError& error);

// An account-service failure as the command error: every member unchanged, no
// details as null.
[[nodiscard]] CommandError command_error_from_cloud(cloud::CloudError error);
[[nodiscard]] std::unexpected<CommandFailure> fail_cloud(cloud::CloudError error);

inline constexpr std::string_view kUnavailableCode = "command.unavailable";

// The answer of a command whose owning part of the program is not in this build:
// the error object with code "command.unavailable", naming the command.
[[nodiscard]] std::unexpected<CommandFailure> fail_unavailable(std::string_view command);

// An answer as the page receives it.
struct EncodedAnswer {
  bool ok = false;
  std::string json;
};

[[nodiscard]] EncodedAnswer encode_answer(const CommandResult& result);

// Writes an object whose members keep the order they are added in.
class OrderedObjectWriter {
 public:
  OrderedObjectWriter& put(std::string_view name, const json::JsonValue& value);
  OrderedObjectWriter& put_text(std::string_view name, const JsonText& value);
  [[nodiscard]] JsonText finish();

 private:
  void name(std::string_view name);
  std::string out_ = "{";
};

}  // namespace vorn::desktop
