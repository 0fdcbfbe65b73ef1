/*
 * Declares small records that cover the shapes the record layer handles: nested records, a tagged
 * union, enums, optionals, lists, maps and raw JSON values. Each struct only declares its JSON
 * functions here; the field names, their order and their flags are given separately, so a new
 * member needs an entry there too. The in-class initial values matter, because a defaulted field
 * that is absent from the text keeps them. Nearly all of them have a defaulted equality, so tests
 * can compare whole records.
 */
#pragma once

// Record types declared the way the system's records are, for the record-layer tests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/enums.hpp"
#include "json/record.hpp"

namespace vorn::json::testing {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  VORN_JSON_RECORD(Endpoint);
};

// Holds exactly one of the two forms, told apart in JSON by the `os` tag, which is not stored as a
// member: the variant's active alternative stands for it.
struct ProcessStart {
  struct Linux {
    std::string boot_id;
    std::string start_ticks;
    friend bool operator==(const Linux&, const Linux&) = default;
    VORN_JSON_RECORD(Linux);
  };
  struct Windows {
    std::string creation_filetime;
    friend bool operator==(const Windows&, const Windows&) = default;
    VORN_JSON_RECORD(Windows);
  };
  // A default-made value holds Linux with empty texts, the first alternative.
  std::variant<Linux, Windows> value;
  friend bool operator==(const ProcessStart&, const ProcessStart&) = default;
  VORN_JSON_RECORD(ProcessStart);
};

// Every field type once, all required but `mode` and `note`.
struct Sample {
  std::string schema;
  std::uint16_t port = 0;
  bool enabled = false;
  Lifecycle lifecycle = Lifecycle::desktop;
  Endpoint endpoint;
  friend bool operator==(const Sample&, const Sample&) = default;
  VORN_JSON_RECORD(Sample);
};

struct Instance {
  std::string generation;
  std::uint32_t pid = 0;
  std::uint64_t size = 0;
  ProcessStart process_start;
  std::vector<std::string> capabilities;
  std::optional<std::uint16_t> mode;
  // A test that does not set this writes "windows-x64".
  RuntimeTarget target = RuntimeTarget::windows_x64;
  friend bool operator==(const Instance&, const Instance&) = default;
  VORN_JSON_RECORD(Instance);
};

// Defaults at the end of the array form; an optional that refuses null.
struct SetupArgs {
  std::string home;
  Lifecycle lifecycle = Lifecycle::desktop;
  bool allow_downgrade = false;
  std::optional<std::string> expect_registered;
  friend bool operator==(const SetupArgs&, const SetupArgs&) = default;
  VORN_JSON_RECORD(SetupArgs);
};

struct Pid {
  std::uint32_t pid = 0;
  // Empty means that the member was absent, since a null is refused when read.
  std::optional<ProcessStart> process_start;
  friend bool operator==(const Pid&, const Pid&) = default;
  VORN_JSON_RECORD(Pid);
};

struct Ready {
  Endpoint endpoint;
  VORN_JSON_RECORD(Ready);
};

// The order here is the order in which the names are listed for JSON.
enum class Theme { dark, light, system };
VORN_JSON_ENUM_DECL(Theme);

struct Highwater {
  std::uint64_t sequence = 0;
  std::string signed_digest;
  // Signed, unlike `sequence`, so its range goes down to INT64_MIN and a value of 2^63 is too
  // large.
  std::int64_t clock_highwater_ms = 0;
  friend bool operator==(const Highwater&, const Highwater&) = default;
  VORN_JSON_RECORD(Highwater);
};

// Every member defaulted, as the settings file is read.
struct Prefs {
  Theme theme = Theme::system;
  std::optional<std::string> data_dir;
  // Starts as true, so settings text without this member leaves it on.
  bool check_updates = true;
  std::map<std::string, Highwater> update_security;
  friend bool operator==(const Prefs&, const Prefs&) = default;
  VORN_JSON_RECORD(Prefs);
};

// Takes a value of whatever kind unchanged, which lets tests nest lists inside a record as deep as
// the reader allows.
struct Holder {
  JsonValue data;
  VORN_JSON_RECORD(Holder);
};

}  // namespace vorn::json::testing
