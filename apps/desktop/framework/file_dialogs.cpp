/*
 * Turns the arguments of the dialog and text-file commands into checked options and paths, and
 * does the reading and writing behind them. A page's call is parsed first; the user's choice then
 * passes through answer_pick, which records a grant for that window, path and direction, and a
 * later read or write must take that grant before the file functions run. Failures come back as
 * text: those of invalid_args and answer_pick are already quoted as JSON, the others are plain.
 * The grants carry no lock of their own, while the file functions share no state and can run on a
 * worker thread.
 */
#include "framework/file_dialogs.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "common/percent.hpp"
#include "framework/js_text.hpp"
#include "framework/json_args.hpp"
#include "json/reader.hpp"
#include "platform/files.hpp"

namespace vorn::fw::detail {

namespace {

// Tested by range, so the locale plays no part and the bytes of a multi-byte UTF-8 character are
// left alone.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A member that must be a text when given.
Result<std::optional<std::string>, std::string> optional_text(const JsonArgs& args, const char* key) {
  if (!args.has(key)) return std::optional<std::string>();
  auto text = args.string(key);
  // A wrong type is an error rather than a missing value, so the page learns of its mistake.
  if (!text) return fail("`" + std::string(key) + "` must be a text");
  return text;
}

Result<bool, std::string> optional_flag(const JsonArgs& args, const char* key) {
  // A missing flag counts as false.
  if (!args.has(key)) return false;
  auto flag = args.boolean(key);
  if (!flag) return fail("`" + std::string(key) + "` must be true or false");
  return *flag;
}

// One bad entry refuses the whole list, so the user is not shown a chooser with some of its
// filters missing.
Result<std::vector<ChooserFilter>, std::string> filters_of(const JsonArgs& options) {
  std::vector<ChooserFilter> out;
  if (!options.has("filters")) return out;
  auto filters = options.objects("filters");
  if (!filters) return fail(std::string("`filters` must be a list of {name, extensions}"));
  for (const auto& filter : *filters) {
    auto name = filter.string("name");
    auto extensions = filter.strings("extensions");
    if (!name || !extensions) return fail(std::string("a filter must have a `name` text and an `extensions` list of texts"));
    ChooserFilter made{*name, {}};
    for (const auto& extension : *extensions) {
      // A file name cannot hold a slash, so such a pattern would match nothing.
      if (extension.empty() || extension.find('/') != std::string::npos) {
        return fail("the extension \"" + extension + "\" is no file extension");
      }
      made.patterns.push_back(extension_pattern(extension));
    }
    out.push_back(std::move(made));
  }
  return out;
}

std::optional<JsonArgs> options_of(const JsonArgs& args) { return args.object("options"); }

// What the options of open and save share.
Result<ChooserOptions, std::string> chooser_options(const std::optional<JsonArgs>& options) {
  // open_arguments and save_arguments dereference the options after this call; that is sound only
  // because they return first when it fails.
  if (!options) return fail(std::string("`options` must be an object"));
  ChooserOptions wanted;
  auto title = optional_text(*options, "title");
  if (!title) return fail(title.error());
  wanted.title = std::move(*title);
  auto filters = filters_of(*options);
  if (!filters) return fail(filters.error());
  wanted.filters = std::move(*filters);
  return wanted;
}

// Header names are compared without regard to ASCII case, and the first match wins. The pointer
// leads into `headers` and lives no longer than they do.
const std::string* header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return &value;
  }
  return nullptr;
}

// Keys of a text command's options that ask for nothing the host would have to do.
bool harmless_option(std::string_view key) { return key == "encoding"; }

// An unknown option is refused instead of ignored: a page asking to append, for example, would
// otherwise have its whole file replaced.
Result<void, std::string> check_options(const JsonArgs& options) {
  for (const auto& key : options.keys()) {
    if (!harmless_option(key)) return fail("the option `" + key + "` is not supported");
  }
  return {};
}

std::string os_text(int code) { return platform::OsError{code}.message(); }

// The process's umask, read without changing it (umask(2) would, for every thread).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "Umask:" followed by a tab and 0022. Six characters are skipped, strtoul
    // passes over the tab, and base 8 gives 022.
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  // Without such a line the common default applies, which leaves new files writable by their owner
  // only.
  return 022;
}

// The target a chain of symbolic links at path ends in.
Result<std::filesystem::path, std::string> resolve_links(std::filesystem::path path) {
  // The bound ends a circle of links: a pointing to b and b back to a gives up after 40 steps with
  // ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    // A path that does not exist is no link either and is returned as it is, so a write can create
    // the file a dangling link names.
    if (error || !std::filesystem::is_symlink(status)) return path;
    auto target = std::filesystem::read_symlink(path, error);
    if (error) return fail(error.message());
    // A relative target counts from the folder of the link, not from the working directory:
    // /home/a/link pointing to ../b/f becomes /home/a/../b/f.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return fail(os_text(ELOOP));
}

}  // namespace

// ---- filter patterns ----

std::string both_cases(std::string_view pattern) {
  // Glob matching minds the case, so each letter becomes a pair: "*.Txt" gives "*.[tT][xX][tT]".
  // What already stands in brackets is copied unchanged, since brackets do not nest.
  std::string out;
  bool in_bracket = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (in_bracket) {
      out += c;
      // A "]" first in the expression is one of its characters.
      if (c == ']' && pattern[i - 1] != '[') in_bracket = false;
      continue;
    }
    if (c == '[') {
      in_bracket = true;
      out += c;
    } else if (ascii_letter(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string extension_pattern(std::string_view extension) {
  // A lone star means all files; escaped like the others it would match only names ending in a
  // literal star.
  if (extension == "*") return "*";
  std::string literal = "*.";
  for (const char c : extension) {
    // Characters with a meaning in globs are put in brackets to stand for themselves: "c*" becomes
    // "*.[c][*]" in spirit, and after both_cases "*.[cC][*]".
    if (c == '*' || c == '?' || c == '[') {
      literal += '[';
      literal += c;
      literal += ']';
    } else {
      literal += c;
    }
  }
  return both_cases(literal);
}

// ---- arguments ----

Result<ChooserOptions, std::string> open_arguments(const JsonArgs& args) {
  const auto options = options_of(args);
  auto wanted = chooser_options(options);
  if (!wanted) return wanted;
  auto multiple = optional_flag(*options, "multiple");
  if (!multiple) return fail(multiple.error());
  // `multiple` may be given as false; true is refused because the answer is a single path.
  if (*multiple) return fail(std::string("`multiple` is not supported: one file or folder is chosen"));
  auto directory = optional_flag(*options, "directory");
  if (!directory) return fail(directory.error());
  wanted->action = *directory ? ChooserAction::select_folder : ChooserAction::open_file;
  return wanted;
}

Result<ChooserOptions, std::string> save_arguments(const JsonArgs& args) {
  const auto options = options_of(args);
  auto wanted = chooser_options(options);
  if (!wanted) return wanted;
  wanted->action = ChooserAction::save;
  auto default_path = optional_text(*options, "defaultPath");
  if (!default_path) return fail(default_path.error());
  if (*default_path) {
    // "/home/u/a.txt" splits at its last slash into the folder "/home/u" and the name "a.txt".
    // "a.txt" alone sets only the name, "/a.txt" starts in "/", and "/home/u/" sets no name.
    const std::string& given = **default_path;
    const auto slash = given.rfind('/');
    if (slash == std::string::npos) {
      wanted->name = given;
    } else {
      const std::string folder = slash == 0 ? "/" : given.substr(0, slash);
      std::error_code error;
      // A relative or missing folder is dropped without an error, and the name is still offered.
      // The error_code overload keeps a failed lookup from throwing.
      if (folder.starts_with('/') && std::filesystem::is_directory(folder, error)) wanted->folder = folder;
      if (slash + 1 < given.size()) wanted->name = given.substr(slash + 1);
    }
  }
  return wanted;
}

Result<MessageOptions, std::string> message_arguments(const JsonArgs& args) {
  MessageOptions wanted;
  auto message = args.string("message");
  if (!message) return fail(std::string("`message` must be a text"));
  wanted.message = std::move(*message);
  auto title = optional_text(args, "title");
  if (!title) return fail(title.error());
  wanted.title = std::move(*title);
  auto kind = optional_text(args, "kind");
  if (!kind) return fail(kind.error());
  // Two layers are tested here: the result was checked above, and an empty optional inside it
  // means that no kind was given, which counts as info.
  if (!*kind || **kind == "info") {
    wanted.kind = MessageKind::info;
  } else if (**kind == "warning") {
    wanted.kind = MessageKind::warning;
  } else if (**kind == "error") {
    wanted.kind = MessageKind::error;
  } else {
    return fail("`kind` must be \"info\", \"warning\" or \"error\", not \"" + **kind + "\"");
  }
  return wanted;
}

std::string invalid_args(std::string_view plugin, std::string_view command, std::string_view reason) {
  // Gives for example "invalid args for command plugin:fs|read_text_file: expected an object". It
  // is quoted already, so callers pass it to the reply as it is.
  return json_quote("invalid args for command plugin:" + std::string(plugin) + "|" + std::string(command) + ": " +
                    std::string(reason));
}

Result<std::string, std::string> percent_decode(std::string_view text) {
  auto decoded = vorn::percent_decode(text);
  if (!decoded) return fail(std::string("a malformed %-escape"));
  return std::move(*decoded);
}

Result<std::string, std::string> file_path_of(std::string_view text) {
  std::string path;
  if (text.starts_with("file://")) {
    auto rest = text.substr(7);
    const auto slash = rest.find('/');
    const auto host = rest.substr(0, slash);
    if (slash == std::string_view::npos || (!host.empty() && host != "localhost")) {
      return fail(std::string("a file address must name a local path"));
    }
    auto decoded = percent_decode(rest.substr(slash));
    if (!decoded) return fail("the file address has " + decoded.error());
    path = std::move(*decoded);
  } else if (text.starts_with('/')) {
    // A plain path is taken literally: a percent sign in it belongs to the file name.
    path = std::string(text);
  } else {
    return fail(std::string("`path` must be an absolute path or a file:// address"));
  }
  // Checked after decoding, since "%00" yields a NUL. The system calls would stop there and reach
  // another file than the one the grant was compared with.
  if (path.find('\0') != std::string::npos) return fail(std::string("`path` holds a NUL"));
  return path;
}

Result<std::string, std::string> read_arguments(const JsonArgs& args) {
  auto path = args.string("path");
  if (!path) return fail(std::string("`path` must be a text"));
  if (args.has("options")) {
    auto options = args.object("options");
    if (!options) return fail(std::string("`options` must be an object"));
    // Options are checked before the path, so an unsupported one is reported even when the path is
    // wrong as well.
    if (auto checked = check_options(*options); !checked) return fail(checked.error());
  }
  return file_path_of(*path);
}

Result<std::string, std::string> write_arguments(JSCContext* context, const Headers& headers,
                                                 const std::optional<std::string>& raw_body) {
  if (!raw_body) return fail(std::string("the text must come as the call's raw body"));
  const std::string* path = header(headers, "path");
  if (path == nullptr) return fail(std::string("the header `path` is missing"));
  if (const std::string* text = header(headers, "options")) {
    auto options = JsonArgs::parse(context, *text);
    if (!options) return fail(std::string("the header `options` must be a JSON object"));
    if (auto checked = check_options(*options); !checked) return fail(checked.error());
  }
  auto decoded = percent_decode(*path);
  if (!decoded) return fail("the header `path` has " + decoded.error());
  return file_path_of(*decoded);
}

// ---- the picked set ----

void PickedFiles::grant(std::string_view window, std::string path, Grant grant) {
  auto it = by_window_.find(window);
  // The first grant of a window creates its set; forget removes the set as a whole.
  if (it == by_window_.end()) it = by_window_.emplace(std::string(window), decltype(it->second)()).first;
  it->second.emplace(std::move(path), grant);
}

bool PickedFiles::take(std::string_view window, const std::string& path, Grant grant) {
  auto it = by_window_.find(window);
  if (it == by_window_.end()) return false;
  // Window, path and direction must all match, and the path is compared as text, so
  // "/tmp/../tmp/a" does not find a grant for "/tmp/a". Erasing is the check itself, so a grant
  // cannot be used twice.
  return it->second.erase({path, grant}) > 0;
}

void PickedFiles::forget(std::string_view window) {
  if (auto it = by_window_.find(window); it != by_window_.end()) by_window_.erase(it);
}

Result<std::string, std::string> answer_pick(PickedFiles& picked, std::string_view window, ChooserAction action,
                                             const ChooserOutcome& outcome) {
  // Cancelling is a normal answer for the page, not an error.
  if (outcome.kind != ChooserOutcome::Kind::chosen) return std::string("null");
  // JSON could not carry such a name unchanged, so the page could never name the file again. It is
  // refused before a grant is made.
  if (!g_utf8_validate(outcome.text.data(), static_cast<gssize>(outcome.text.size()), nullptr)) {
    return fail(json_quote("the chosen file name is not valid UTF-8"));
  }
  // Choosing a folder grants nothing: the page gets its path, but no right to the files in it.
  if (action == ChooserAction::open_file) picked.grant(window, outcome.text, Grant::read);
  if (action == ChooserAction::save) picked.grant(window, outcome.text, Grant::write);
  return json_quote(outcome.text);
}

// ---- reads and writes ----

Result<std::string, std::string> read_picked_file(const std::string& path) {
  // Non-blocking: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail("cannot read the file: " + os_text(errno));
  struct Closer {
    // Closes the descriptor on every return below, the failures included.
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asked of the open descriptor, not the path, so the checks and the read concern the same file
  // even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0) return fail("cannot read the file: " + os_text(errno));
  const std::string too_big = "file exceeds " + std::to_string(kReadLimit) + " bytes";
  // Directories, devices and the FIFOs that the non-blocking open let through end here, before a
  // read.
  if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kReadLimit) return fail(too_big);
  // Read to one byte past the limit: a file that grew since fstat is caught too.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t have = 0;
  while (true) {
    // For a file of 100 bytes the buffer has 101: the first read fills 100 and the next returns 0,
    // with no need to grow. If the file grew, the full buffer doubles to 202, but never beyond one
    // byte over the limit.
    if (have == bytes.size()) {
      if (bytes.size() > kReadLimit) return fail(too_big);
      bytes.resize(std::min(bytes.size() * 2, kReadLimit + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return fail("cannot read the file: " + os_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kReadLimit) return fail(too_big);
  // Cuts off the spare byte, and more if the file shrank after its size was taken.
  bytes.resize(have);
  return bytes;
}

Result<void, std::string> write_picked_file(const std::string& path, std::string_view bytes) {
  // The file is replaced by name, so writing to a link's own path would put a plain file in place
  // of the link. The target is replaced instead and the link stays.
  auto target = resolve_links(path);
  if (!target) return fail("cannot write the file: " + target.error());
  struct stat st {};
  // The mode of a new file: with the umask 022, 0666 becomes 0644. An existing file keeps its own
  // mode, as its replacement would otherwise lose it.
  mode_t mode = 0666 & ~current_umask();
  if (::stat(target->c_str(), &st) == 0) {
    // Replacing would turn a device or FIFO into a plain file, so anything but a regular file is
    // refused.
    if (!S_ISREG(st.st_mode)) return fail("cannot write the file: " + os_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return fail("cannot write the file: " + os_text(errno));
  }
  std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", random());
  // The temporary file lies in the target's folder because a rename works only within one file
  // system. For notes.txt the name looks like ".notes.txt.1a2b3c4d.tmp"; the random part keeps two
  // writes to one file apart.
  const auto temp = target->parent_path() / ("." + target->filename().string() + "." + suffix + ".tmp");
  auto replaced = platform::replace_file_atomically(*target, temp, bytes, static_cast<unsigned>(mode));
  if (!replaced) return fail("cannot write the file: " + replaced.error().message());
  return {};
}

// ---- scripted answers ----

#ifdef VORN_TEST_HOOKS
std::optional<Result<ScriptedAnswer, std::string>> next_scripted_answer() {
  const char* file = std::getenv("VORN_TEST_DIALOG_ANSWERS");
  if (file == nullptr || *file == '\0') return std::nullopt;
  // The lines are counted per file, and the file is read again each time, so a
  // test may add lines while the program runs.
  static std::mutex mutex;
  static std::map<std::string, std::size_t> taken;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex);
    // The first call for a file gets 0, its first line. The count moves on even if the call then
    // fails, so a failed call uses up its line. The lock covers only the counter, not the reading.
    index = taken[file]++;
  }
  std::ifstream in(file);
  std::string line;
  // Reads index + 1 lines and keeps the last, so index 2 ends on the third line.
  for (std::size_t i = 0; i <= index; ++i) {
    if (!std::getline(in, line)) return fail("the test script has no answer left");
  }
  // One line holds one JSON value: a text is the chosen path, null a cancellation, and
  // {"closed":true} a dialog that ended without a response.
  auto value = json::parse_json_value(line);
  if (value && value->is_text()) return ScriptedAnswer{ScriptedAnswer::Kind::text, *value->as_text()};
  if (value && value->is_null()) return ScriptedAnswer{ScriptedAnswer::Kind::none, {}};
  if (value && value->is_object()) {
    const json::JsonValue* closed = value->find("closed");
    // Only this exact object counts; with false or with a further member the line is reported as
    // an error, so that a typing mistake does not pass as an answer.
    if (closed != nullptr && closed->as_flag() != nullptr && *closed->as_flag() && value->as_object()->size() == 1) {
      return ScriptedAnswer{ScriptedAnswer::Kind::closed, {}};
    }
  }
  return fail("line " + std::to_string(index + 1) + " of the test script is no dialog answer");
}
#endif

}  // namespace vorn::fw::detail
