/*
 * Builds the answers that command bodies return and turns them into the text the page receives.
 * The failure helpers all end in a CommandFailure holding a JSON value: either a bare message or
 * the error object, which an account-service error reaches by becoming a CommandError first.
 * encode_answer then flattens success or failure to text, passing on text that is already JSON as
 * it stands.
 */
#include "lib/commands_answer.hpp"

#include <utility>

#include "json/text.hpp"
#include "json/writer.hpp"

namespace vorn::desktop {

std::unexpected<CommandFailure> fail_text(std::string message) {
  return std::unexpected(CommandFailure{json::JsonValue(std::move(message))});
}

json::JsonValue command_error_to_json(const CommandError& error) {
  return json::JsonObjectBuilder()
      .put("code", error.code)
      .put("details", error.details)
      .put("message", error.message)
      .put("status", static_cast<unsigned>(error.status))
      .finish();
}

std::unexpected<CommandFailure> fail_error(const CommandError& error) {
  return std::unexpected(CommandFailure{command_error_to_json(error)});
}

CommandError command_error_from_cloud(cloud::CloudError error) {
  // Absent details become a JSON null, so the error object has its details member in every case.
  return CommandError{std::move(error.code), std::move(error.message), error.status,
                      error.details ? std::move(*error.details) : json::JsonValue(nullptr)};
}

std::unexpected<CommandFailure> fail_cloud(cloud::CloudError error) {
  return fail_error(command_error_from_cloud(std::move(error)));
}

std::unexpected<CommandFailure> fail_unavailable(std::string_view command) {
  std::string message(command);
  message += " is not available in this build: the part of the program that owns it is not built yet";
  return fail_error(CommandError{std::string(kUnavailableCode), std::move(message), 0, nullptr});
}

namespace {

std::string to_text(const CommandValue& value) {
  if (const auto* text = std::get_if<JsonText>(&value)) return text->text;
  return json::to_compact_text(std::get<json::JsonValue>(value));
}

}  // namespace

EncodedAnswer encode_answer(const CommandResult& result) {
  if (result) return {true, to_text(*result)};
  return {false, to_text(result.error().value)};
}

void OrderedObjectWriter::name(std::string_view name) {
  // A length above 1 means a member already follows the opening brace, so the first member gets no
  // comma.
  if (out_.size() > 1) out_ += ',';
  json::append_quoted(out_, name);
  out_ += ':';
}

OrderedObjectWriter& OrderedObjectWriter::put(std::string_view member, const json::JsonValue& value) {
  name(member);
  json::append_compact(out_, value);
  return *this;
}

OrderedObjectWriter& OrderedObjectWriter::put_text(std::string_view member, const JsonText& value) {
  name(member);
  out_ += value.text;
  return *this;
}

// Moves the text out, so the writer must not be used again after this call.
JsonText OrderedObjectWriter::finish() {
  out_ += '}';
  return JsonText{std::move(out_)};
}

}  // namespace vorn::desktop
