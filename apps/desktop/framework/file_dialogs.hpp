#pragma once

// The platform-free part of the dialog and text-file plug-ins: the commands'
// arguments, the choosers' filter patterns, the picked set that grants the page
// its reads and writes, the reads and writes themselves, and the test builds'
// scripted answers. The GTK glue (dialog_gtk.hpp) shows what these describe.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "framework/app.hpp"

typedef struct _JSCContext JSCContext;

namespace vorn::fw::detail {

class JsonArgs;

// ---- filter patterns ----

// The glob pattern with every letter outside a bracket expression matched in both
// cases ("*.json" -> "*.[jJ][sS][oO][nN]"): GTK's patterns are case-sensitive.
[[nodiscard]] std::string both_cases(std::string_view pattern);
// The pattern of one extension of a page's filter: "*." and the extension, its
// glob characters taken literally, in both cases; "*" matches every file.
[[nodiscard]] std::string extension_pattern(std::string_view extension);

// ---- what a dialog shows ----

struct ChooserFilter {
  std::string name;
  std::vector<std::string> patterns;
};

enum class ChooserAction { open_file, select_folder, save };

struct ChooserOptions {
  ChooserAction action = ChooserAction::open_file;
  std::optional<std::string> title;
  std::vector<ChooserFilter> filters;
  std::optional<std::string> folder;  // the folder it starts in
  std::optional<std::string> name;    // save: the suggested name
  bool confirm_overwrite = true;      // save: ask before replacing a file
  bool local_only = true;
};

enum class MessageKind { info, warning, error };

struct MessageOptions {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::info;
};

// The arguments of plugin:dialog|open {options}, |save {options} and |message; an
// error is the reason for the "invalid args" refusal.
[[nodiscard]] Result<ChooserOptions, std::string> open_arguments(const JsonArgs& args);
[[nodiscard]] Result<ChooserOptions, std::string> save_arguments(const JsonArgs& args);
[[nodiscard]] Result<MessageOptions, std::string> message_arguments(const JsonArgs& args);

// The refusal of an argument fault, as JSON text:
// "invalid args for command plugin:<plugin>|<command>: <reason>".
[[nodiscard]] std::string invalid_args(std::string_view plugin, std::string_view command, std::string_view reason);

// ---- the text-file commands' arguments ----

// The path of an absolute path text, or of a "file://" address (percent-decoded).
[[nodiscard]] Result<std::string, std::string> file_path_of(std::string_view text);
// %XX sequences decoded once; a malformed one fails.
[[nodiscard]] Result<std::string, std::string> percent_decode(std::string_view text);
// plugin:fs|read_text_file {path, options}: the path.
[[nodiscard]] Result<std::string, std::string> read_arguments(const JsonArgs& args);
// plugin:fs|write_text_file: the raw body, the headers "path" (URI-encoded) and
// "options" (JSON); the path. The JSON is read in context (main thread).
[[nodiscard]] Result<std::string, std::string> write_arguments(JSCContext* context, const Headers& headers,
                                                               const std::optional<std::string>& raw_body);

// ---- the picked set ----

enum class Grant { read, write };

// Per window: the paths the dialog has just answered to that window's page, each
// good for one use of its kind. Main thread.
class PickedFiles {
 public:
  void grant(std::string_view window, std::string path, Grant grant);
  // Uses the grant up; false when there is none.
  bool take(std::string_view window, const std::string& path, Grant grant);
  void forget(std::string_view window);

 private:
  std::map<std::string, std::set<std::pair<std::string, Grant>>, std::less<>> by_window_;
};

// How a chooser ended: a choice (a path, or a URI for a non-local one), cancelled
// (closed or refused by the user), or ended without a response.
struct ChooserOutcome {
  enum class Kind { chosen, cancelled, ended };
  Kind kind = Kind::cancelled;
  std::string text;
};

// What the page receives for a chooser's outcome, the picked set updated: the
// JSON of the path or null, or the refusal's JSON.
[[nodiscard]] Result<std::string, std::string> answer_pick(PickedFiles& picked, std::string_view window,
                                                           ChooserAction action, const ChooserOutcome& outcome);

// ---- reads and writes ----

inline constexpr std::size_t kReadLimit = 16777216;

// A regular file of at most kReadLimit bytes, whole; never blocks on a FIFO.
[[nodiscard]] Result<std::string, std::string> read_picked_file(const std::string& path);
// Replaces the file (a symbolic link's target) through a temporary in its folder;
// an existing file keeps its mode, a new one gets 0666 less the umask.
[[nodiscard]] Result<void, std::string> write_picked_file(const std::string& path, std::string_view bytes);

// ---- the test builds' scripted answers ----

#ifdef VORN_TEST_HOOKS
struct ScriptedAnswer {
  enum class Kind { text, none, closed };
  Kind kind = Kind::none;
  std::string text;
};
// The next line of the file VORN_TEST_DIALOG_ANSWERS names; nullopt when no file
// is named. A line that is no answer, or none left, fails with a text.
[[nodiscard]] std::optional<Result<ScriptedAnswer, std::string>> next_scripted_answer();
#endif

}  // namespace vorn::fw::detail
