// Fuzzes every text reader of the json module: the value reader, the release reader
// and the record readers (object, array, enumeration and tagged-union forms). Each
// input must end in a value or a failure with a position inside the text; a value
// written back must read again to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/enums.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/record_fields.hpp"
#include "json/writer.hpp"

namespace fuzz {

namespace json = vorn::json;

struct Start {
  struct Linux {
    std::string boot_id;
    std::string start_ticks;
    VORN_JSON_RECORD(Linux);
  };
  struct Windows {
    std::string creation_filetime;
    VORN_JSON_RECORD(Windows);
  };
  std::variant<Linux, Windows> value;
  VORN_JSON_RECORD(Start);
};

// An unsigned and a signed 64-bit number side by side: 18446744073709551615 fits only sequence,
// and -1 fits only clock.
struct Mark {
  std::uint64_t sequence = 0;
  std::int64_t clock = 0;
  VORN_JSON_RECORD(Mark);
};

struct Everything {
  std::string text;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  bool flag = false;
  json::Lifecycle lifecycle = json::Lifecycle::desktop;
  std::optional<Start> start;
  std::vector<std::string> list;
  std::map<std::string, Mark> marks;
  std::optional<std::uint16_t> mode;
  json::JsonValue extra;
  VORN_JSON_RECORD(Everything);
};

VORN_JSON_FIELDS(Start::Linux, "struct variant Start::Linux",
    json::field<&Start::Linux::boot_id>("boot_id"),
    json::field<&Start::Linux::start_ticks>("start_ticks"));
VORN_JSON_FIELDS(Start::Windows, "struct variant Start::Windows",
    json::field<&Start::Windows::creation_filetime>("creation_filetime"));
// The tag names stand in the order of the variant's alternatives, so "os":"linux" goes with Linux
// and "os":"windows" with Windows; a change to one order needs the same change to the other.
VORN_JSON_UNION(Start, "internally tagged enum Start", "os", &Start::value, "linux", "windows");
VORN_JSON_FIELDS(Mark, "struct Mark",
    json::field<&Mark::sequence>("sequence"),
    json::field<&Mark::clock>("clock"));
// Only text and port lack the defaulted flag, so {"text":"a","port":1} names every field that has
// to be there. Both start and mode are optional, but start alone also refuses null and is left out
// when empty, which puts two treatments of an absent value under test.
VORN_JSON_FIELDS(Everything, "struct Everything",
    json::field<&Everything::text>("text"),
    json::field<&Everything::port>("port"),
    json::field<&Everything::pid>("pid", json::defaulted),
    json::field<&Everything::flag>("flag", json::defaulted),
    json::field<&Everything::lifecycle>("lifecycle", json::defaulted),
    json::field<&Everything::start>("start", json::defaulted | json::null_refused | json::omit_when_empty),
    json::field<&Everything::list>("list", json::defaulted),
    json::field<&Everything::marks>("marks", json::defaulted),
    json::field<&Everything::mode>("mode", json::defaulted),
    json::field<&Everything::extra>("extra", json::defaulted));

void check_position(const json::RecordParseError& e, std::string_view text) {
  // Lines count from 1: a text without a newline has one line, and "a\nb" has two.
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (e.line < 1 || e.line > lines || e.column > text.size() || e.message.empty()) std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = vorn::json::parse_json_value(text)) {
    std::string written = vorn::json::to_compact_text(*v);
    auto again = vorn::json::parse_json_value(written);
    if (!again || !(*again == *v)) std::abort();
    // The indented form is compared with the first value, not with the compact text, so each
    // writer is checked on its own.
    auto indented = vorn::json::parse_json_value(vorn::json::to_indented_text(*v));
    if (!indented || !(*indented == *v)) std::abort();
    (void)fuzz::Everything::from_value(*v);
  } else {
    fuzz::check_position(v.error(), text);
  }

  // Only a failure is looked at here; a release that reads is dropped without a further check.
  if (auto r = vorn::json::parse_release_json(text); !r) fuzz::check_position(r.error(), text);

  if (auto e = fuzz::Everything::from_json(text)) {
    // The two writings are compared with each other and not with the input, which may differ from
    // them in spacing or member order.
    auto again = fuzz::Everything::from_json(e->to_json());
    if (!again || again->to_json() != e->to_json()) std::abort();
  } else {
    fuzz::check_position(e.error(), text);
  }
  return 0;
}
