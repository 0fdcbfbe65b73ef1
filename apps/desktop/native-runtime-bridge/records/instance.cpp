/*
 * Binds the instance records to their JSON members and answers whether a stored instance text
 * carries an expected generation. The probe does not build a RuntimeInstance: it walks the
 * top-level object once, holds two strings and skips the rest, so a member of an unexpected kind
 * does not stop it. Each helper returns false after leaving its error in the shared TextReader,
 * and read_runtime_instance_fields takes that error out at the end.
 */
#include "records/instance.hpp"

#include <optional>

#include "json/record_fields.hpp"
#include "json/text_reader.hpp"

namespace vorn::records {

VORN_JSON_FIELDS(Endpoint, "struct Endpoint",
                 json::field<&Endpoint::host>("host"),
                 json::field<&Endpoint::port>("port"));

VORN_JSON_FIELDS(ProcessStart::Linux, "struct variant ProcessStart::Linux",
                 json::field<&ProcessStart::Linux::boot_id>("boot_id"),
                 json::field<&ProcessStart::Linux::start_ticks>("start_ticks"));

VORN_JSON_FIELDS(ProcessStart::Windows, "struct variant ProcessStart::Windows",
                 json::field<&ProcessStart::Windows::creation_filetime>("creation_filetime"));

// The tag words stand in the order of the variant's alternatives, Linux then Windows, and must
// stay so.
VORN_JSON_UNION(ProcessStart, "internally tagged enum ProcessStart", "os", &ProcessStart::value, "linux", "windows");

VORN_JSON_FIELDS(RuntimeInstance, "struct RuntimeInstance",
                 json::field<&RuntimeInstance::schema>("schema"),
                 json::field<&RuntimeInstance::install_id>("install_id"),
                 json::field<&RuntimeInstance::generation>("generation"),
                 json::field<&RuntimeInstance::pid>("pid"),
                 json::field<&RuntimeInstance::started_at>("started_at"),
                 json::field<&RuntimeInstance::process_start>("process_start"),
                 json::field<&RuntimeInstance::endpoint>("endpoint"),
                 json::field<&RuntimeInstance::daemon_sha256>("daemon_sha256"));

// These members are in camel case, unlike the snake case of the records above.
VORN_JSON_FIELDS(PreparedRuntime, "struct PreparedRuntime",
                 json::field<&PreparedRuntime::install_id>("installId"),
                 json::field<&PreparedRuntime::canonical_home>("canonicalHome"),
                 json::field<&PreparedRuntime::generation>("generation"));

namespace {

using json::detail::TextReader;

// An empty slot means the member has not been seen, which serves both the duplicate and the
// missing check.
struct ProbedFields {
  std::optional<std::string> schema;
  std::optional<std::string> generation;
};

// The slot is filled before the string body is parsed, so even an empty string counts as seen and
// a second member of that name is refused.
bool read_held_string(TextReader& r, std::string_view name, std::optional<std::string>& slot) {
  if (slot) return r.unplaced("duplicate field `" + std::string(name) + "`");
  const int ch = r.ws();
  if (ch < 0) return r.peek_error("EOF while parsing a value");
  if (ch != '"') return r.peek_invalid_type("a string");
  r.eat();
  return r.parse_string_body(slot.emplace());
}

bool probe_members(TextReader& r, ProbedFields& out) {
  bool first = true;
  std::string key;
  while (true) {
    // A negative result is an error, 0 is the end of the object, and otherwise a key follows.
    const int k = r.next_key(first);
    if (k < 0) return false;
    if (k == 0) break;
    r.eat();
    if (!r.parse_string_body(key) || !r.object_colon()) return false;
    if (key == "schema") {
      if (!read_held_string(r, "schema", out.schema)) return false;
    } else if (key == "generation") {
      if (!read_held_string(r, "generation", out.generation)) return false;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  if (!out.schema) return r.unplaced("missing field `schema`");
  if (!out.generation) return r.unplaced("missing field `generation`");
  return true;
}

bool probe_object(TextReader& r, ProbedFields& out) {
  const int ch = r.ws();
  if (ch < 0) return r.peek_error("EOF while parsing a value");
  if (ch != '{') return r.peek_invalid_type("a runtime-instance JSON object");
  if (!r.enter()) return false;
  r.eat();
  // end_map receives the outcome of the members, so it and leave run after a failed member too,
  // keeping enter and leave paired.
  const bool ok = r.end_map(probe_members(r, out));
  r.leave();
  if (!ok) r.fix_position();
  return ok;
}

}  // namespace

Result<bool, json::RecordParseError> read_runtime_instance_fields(std::string_view text, std::string_view expected) {
  TextReader r(text, TextReader::Mode::record);
  ProbedFields fields;
  if (!probe_object(r, fields)) {
    r.fix_position();
    return fail(r.take_error());
  }
  if (!r.end()) return fail(r.take_error());
  // The schema is judged only after the whole text has parsed, so a syntax error further on is
  // reported before a wrong schema. Both slots are filled here, since probe_members fails
  // otherwise.
  if (*fields.schema != kInstanceSchema) {
    r.error("unexpected runtime-instance schema");
    return fail(r.take_error());
  }
  // Another generation is a successful answer of false, not an error.
  return *fields.generation == expected;
}

}  // namespace vorn::records
