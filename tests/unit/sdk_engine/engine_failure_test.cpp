/*
 * Pins what a user is told when an engine check fails: the fixed sentence for a failure kind, the
 * form in which a file name may appear in it, and the kind that a low-level error becomes. A name
 * is cleaned on its way into the sentence, so engine_failure_text can be given the raw name from
 * the disk.
 */
#include "sdk_engine/engine_failure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::sdk_engine {
namespace {

using Kind = EngineCheckFailure::Kind;

TEST(EngineFailure, texts_are_fixed) {
  // The second member is the file name, filled in just for unexpected_file, the one kind here
  // whose sentence shows it.
  const std::pair<EngineCheckFailure, std::string> cases[] = {
      {{Kind::invalid_inventory, {}}, "Runtime returned an invalid browser inventory."},
      {{Kind::no_default_engine, {}}, "No default Vorn Browser engine is installed."},
      {{Kind::multiple_default_engines, {}}, "Runtime returned more than one default engine."},
      {{Kind::release_mismatch, {}}, "The default engine does not match the requested release."},
      {{Kind::proof_unverified, {}}, "The installed engine proof could not be verified."},
      {{Kind::file_mismatch, {}}, "An installed engine file does not match its signed proof."},
      {{Kind::unexpected_file, "extra.txt"},
       "The engine folder has an unexpected file (extra.txt); repair or reinstall the engine."},
      {{Kind::unexpected_file, "a\xe2\x80\x8f" "b"},
       "The engine folder has an unexpected file (a?b); repair or reinstall the engine."},
      {{Kind::timed_out, {}}, "Native engine verification timed out."},
  };
  for (const auto& [failure, text] : cases) EXPECT_EQ(engine_failure_text(failure), text);
}

TEST(EngineFailure, shown_names_replace_what_cannot_be_shown_and_are_cut) {
  const std::string e_acute = "\xc3\xa9";
  const std::string grin = "\xf0\x9f\x98\x80";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Two limits apply before "..." is added: 64 characters and 96 bytes. Fifty two-byte letters are
  // few enough but take 100 bytes, so 48 remain; 40 plain letters and 15 four-byte ones also take
  // 100, so 14 of the latter remain (40 + 56 = 96). The cut falls between characters. Literals are
  // split after an escape where the next letter would be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"extra.txt", "extra.txt"},
      {"\xe6\x97\xa5\xe6\x9c\xac.pak", "\xe6\x97\xa5\xe6\x9c\xac.pak"},
      {"a\xe2\x80\x8f" "b.txt", "a?b.txt"},     // right-to-left mark (Cf)
      {"a\xe2\x80\x8b" "b", "a?b"},             // zero width space (Cf)
      {"a\x01" "b\x7f", "a?b?"},                // C0 and DEL
      {"a\xc2\x85" "b", "a?b"},                 // a C1 control
      {"a\xef\xbf\xbd" "b", "a?b"},             // U+FFFD itself
      {"bad\xff.txt", "bad?.txt"},
      {"\xe2\x82" "A", "?A"},                    // a cut sequence is one replacement
      {"\xf0\x80\x80\x80", "????"},              // an overlong form: each byte its own
      {"\xed\xa0\x80", "???"},                   // an encoded surrogate
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(100, 'x'), std::string(64, 'x') + "..."},
      {times(e_acute, 48), times(e_acute, 48)},  // 96 bytes
      {times(e_acute, 50), times(e_acute, 48) + "..."},
      {times(grin, 30), times(grin, 24) + "..."},
      {std::string(40, 'x') + times(grin, 15), std::string(40, 'x') + times(grin, 14) + "..."},
      {"", ""},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(shown_entry_name(name), shown) << name;
}

TEST(EngineFailure, low_level_errors_map_by_kind) {
  using runtime::ErrorKind;
  using runtime::IoError;
  // The message says nothing of time, so the mapping has to go by the kind.
  const IoError timed_out(ErrorKind::TimedOut, "native operation unavailable");
  const IoError not_found(ErrorKind::NotFound);
  const IoError denied = runtime::generic_refusal();
  // Through engine_failure_from_io a missing file is a mismatch; through engine_failure_from_error
  // the same error leaves the proof unverified. A timeout keeps its own kind either way.
  EXPECT_EQ(engine_failure_from_io(not_found).kind, Kind::file_mismatch);
  EXPECT_EQ(engine_failure_from_io(timed_out).kind, Kind::timed_out);
  EXPECT_EQ(engine_failure_from_io(denied).kind, Kind::proof_unverified);
  EXPECT_EQ(engine_failure_from_error(not_found).kind, Kind::proof_unverified);
  EXPECT_EQ(engine_failure_from_error(timed_out).kind, Kind::timed_out);
}

}  // namespace
}  // namespace vorn::sdk_engine
