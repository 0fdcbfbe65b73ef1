// The dialog and text-file plug-ins as the page calls them, with the choosers
// answered from a test script, and the host-side chooser on the calling thread.

#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core.hpp"
#include "framework/file_chooser.hpp"
#include "framework/file_dialogs.hpp"
#include "framework/js_text.hpp"
#include "framework/json_args.hpp"
#include "framework/plugins.hpp"
#include "scoped_env.hpp"
#include "temp_folder.hpp"

// JavaScriptCore keeps its VM's data until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its name, so it needs C linkage and must stay outside the
  // anonymous namespace below.
  return "leak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n";
}

namespace vorn::fw {
namespace {

namespace fs = std::filesystem;

// What a command replied. The text is JSON for a success or an error, and the unquoted content for
// a bytes reply.
struct Answer {
  Reply::Kind kind = Reply::Kind::error;
  std::string text;
};

// One answer per call, which may come from the blocking pool.
class Answers {
 public:
  // The callback keeps a bare `this`, so this object must outlive the replies it hands out. The
  // lock is needed because a reply may arrive on another thread while the test waits.
  Reply make() {
    return Reply([this](Reply::Kind kind, std::string text) {
      std::lock_guard lock(mutex_);
      got_.push_back({kind, std::move(text)});
      changed_.notify_all();
    });
  }
  // Blocks until more than `index` replies have come, so a command that never replies hangs the
  // test here. The answer is returned as a copy, since a later push_back may move the vector's
  // elements.
  Answer wait(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return got_.size() > index; });
    return got_[index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> got_;
};

// One JavaScript context for the whole run, as the program has: tearing a VM down
// runs JavaScriptCore's own shutdown, which is no part of these tests.
JSCContext* json_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

// The framework's state without windows: the JSON reader, the blocking pool and a log.
class Plugins : public ::testing::Test {
 protected:
  // `app_` is built from `core_`, which works because `core_` is declared before it.
  Plugins() : core_(std::make_shared<detail::Core>()), app_(core_) {
    core_->json_context = json_context();
    core_->runtime = std::make_unique<Runtime>(1, 2);
    // Keeps the info lines, which is where a scripted chooser reports the request it answered. The
    // mutex guards against lines logged from pool threads.
    core_->config.log = [this](std::string_view, LogLevel level, std::string_view message) {
      std::lock_guard lock(log_mutex_);
      if (level == LogLevel::info) info_.emplace_back(message);
    };
  }
  ~Plugins() override {
    // The runtime goes first, while everything its tasks may touch still exists. `answers_`,
    // `log_mutex_` and `info_` are declared after `core_`, so they would otherwise be destroyed
    // before it. The JSON context is merely unhooked, since later tests use the same one.
    core_->runtime.reset();
    core_->json_context = nullptr;
  }

  // Sets the choosers' answers, one JSON value a line.
  void script(const std::string& lines) {
    // The answers are on disk before the variable names them. A second call overwrites the file
    // and replaces the earlier ScopedEnv.
    write_text(script_, lines);
    env_.emplace("VORN_TEST_DIALOG_ANSWERS", script_.c_str());
  }

  // Sends one command the way the page would and waits for its reply. The invocation carries the
  // full name, such as `plugin:dialog|open`, while the handler also gets the bare `open`. `calls_`
  // pairs the calls with the replies by position: the first call waits for reply 0, the second for
  // reply 1. A command that replied twice would therefore shift the answers of all later calls.
  Answer call(const Plugin& plugin, std::string command, std::string args,
              std::optional<std::string> raw = std::nullopt, Headers headers = {}) {
    Invocation invocation;
    invocation.command = "plugin:" + plugin.name + "|" + command;
    invocation.args_json = std::move(args);
    invocation.raw_body = std::move(raw);
    invocation.headers = std::move(headers);
    invocation.window_label = "main";
    invocation.reply = answers_.make();
    plugin.handle(app_, command, invocation);
    return answers_.wait(calls_++);
  }
  Answer open(const std::string& options) { return call(dialog_, "open", "{\"options\":" + options + "}"); }
  Answer save(const std::string& options) { return call(dialog_, "save", "{\"options\":" + options + "}"); }
  Answer read(const std::string& path) {
    return call(files_, "read_text_file", "{\"path\":" + json_quote(path) + ",\"options\":{}}");
  }
  // The text travels as the raw body, and the path and options as headers, so the JSON arguments
  // stay empty. The caller must percent-encode `header_path` first, as the tests do with
  // `hex_escaped`.
  Answer write(const std::string& header_path, const std::string& bytes, std::string options = "{}") {
    return call(files_, "write_text_file", "{}", bytes, {{"path", header_path}, {"options", options}});
  }

  std::vector<std::string> info_lines() {
    std::lock_guard lock(log_mutex_);
    return info_;
  }

  TempFolder folder_;
  // Relies on `folder_` being declared, and so built, before it.
  fs::path script_ = folder_.path() / "answers.jsonl";
  std::optional<ScopedEnv> env_;
  std::shared_ptr<detail::Core> core_;
  AppHandle app_;
  Plugin dialog_ = plugins::dialog();
  Plugin files_ = plugins::file_system();

 private:
  Answers answers_;
  // Index of the next reply to wait for. The test's own thread alone uses it, so it needs no lock.
  std::size_t calls_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> info_;
};

Answer ok(std::string json) { return {Reply::Kind::success, std::move(json)}; }
// An error reaches the page as a JSON string, hence the quoting here, while `ok` expects text that
// is JSON already.
Answer refused(std::string text) { return {Reply::Kind::error, json_quote(text)}; }
Answer bytes(std::string raw) { return {Reply::Kind::bytes, std::move(raw)}; }

void expect_answer(const Answer& got, const Answer& want, const std::string& what) {
  EXPECT_EQ(got.kind, want.kind) << what << ": " << got.text;
  EXPECT_EQ(got.text, want.text) << what;
}

// Escapes all bytes, plain letters too: `/a` becomes `%2F%61` and `é` becomes `%C3%A9`. The loop
// reads unsigned chars because a negative char would widen to a negative int and print more than
// two digits.
std::string hex_escaped(std::string_view text) {
  std::string out;
  // Room for the percent sign, two digits and the closing NUL.
  char buffer[4];
  for (unsigned char c : text) {
    std::snprintf(buffer, sizeof buffer, "%%%02X", c);
    out += buffer;
  }
  return out;
}

// ---- filter patterns ----

TEST(FilterPatterns, letters_match_in_both_cases) {
  // A letter becomes a set of its two cases, whichever case was given, so `json` and `JSON` make
  // one pattern. The lone `*` gives a bare `*` without the dot, which also matches names that have
  // no extension.
  const std::vector<std::pair<std::string, std::string>> extensions = {
      {"json", "*.[jJ][sS][oO][nN]"},
      {"JSON", "*.[jJ][sS][oO][nN]"},
      {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
      {"*", "*"},
      {"a*[", "*.[aA][*][[]"},  // glob characters of an extension are literal
  };
  for (const auto& [extension, pattern] : extensions) {
    EXPECT_EQ(detail::extension_pattern(extension), pattern) << extension;
  }
  // The host's own patterns keep their glob syntax.
  EXPECT_EQ(detail::both_cases("*.vorn[kK]ey?"), "*.[vV][oO][rR][nN][kK][eE][yY]?");
  // A `]` right after the opening bracket belongs to the set, so the set here is `[]a]`. It is
  // copied unchanged, and just the `b` after it is doubled.
  EXPECT_EQ(detail::both_cases("[]a]b"), "[]a][bB]");
}

// ---- arguments ----

TEST_F(Plugins, refused_arguments_name_the_command_and_the_fault) {
  struct Case {
    std::string command, args, reason;
  };
  const std::vector<Case> cases = {
      {"open", "[1]", "expected an object"},
      {"open", "{}", "`options` must be an object"},
      {"open", R"({"options":[]})", "`options` must be an object"},
      {"open", R"({"options":{"multiple":true}})", "`multiple` is not supported: one file or folder is chosen"},
      {"open", R"({"options":{"multiple":1}})", "`multiple` must be true or false"},
      {"open", R"({"options":{"directory":"yes"}})", "`directory` must be true or false"},
      {"open", R"({"options":{"title":5}})", "`title` must be a text"},
      {"open", R"({"options":{"filters":{"name":"JSON"}}})", "`filters` must be a list of {name, extensions}"},
      {"open", R"({"options":{"filters":[{"name":"JSON","extensions":["json",3]}]}})",
       "a filter must have a `name` text and an `extensions` list of texts"},
      {"open", R"({"options":{"filters":[{"extensions":["json"]}]}})",
       "a filter must have a `name` text and an `extensions` list of texts"},
      {"open", R"({"options":{"filters":[{"name":"x","extensions":["a/b"]}]}})",
       "the extension \"a/b\" is no file extension"},
      {"save", R"({"options":{"defaultPath":7}})", "`defaultPath` must be a text"},
      {"save", R"({"options":{"filters":[{"name":"x","extensions":[""]}]}})", "the extension \"\" is no file extension"},
      {"message", "{}", "`message` must be a text"},
      {"message", R"({"message":"hi","title":false})", "`title` must be a text"},
      {"message", R"({"message":"hi","kind":"question"})",
       "`kind` must be \"info\", \"warning\" or \"error\", not \"question\""},
  };
  for (const auto& c : cases) {
    // No script is set in this test, so a refusal has to come from reading the arguments, before
    // an answer is looked for.
    expect_answer(call(dialog_, c.command, c.args),
                  refused("invalid args for command plugin:dialog|" + c.command + ": " + c.reason), c.args);
  }
}

TEST(ChooserArguments, accepted_options_describe_the_chooser) {
  JSCContext* context = json_context();
  TempFolder folder;
  // Dereferences the result unchecked, so it must be given well-formed JSON.
  const auto parse = [&](const std::string& text) { return *detail::JsonArgs::parse(context, text); };

  // `multiple` may be present as long as it is false; the test above shows true being refused.
  auto open = detail::open_arguments(parse(
      R"({"options":{"multiple":false,"directory":false,"title":"Pick","filters":[{"name":"Data","extensions":["json","CSV"]}]}})"));
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->action, detail::ChooserAction::open_file);
  EXPECT_EQ(open->title, "Pick");
  ASSERT_EQ(open->filters.size(), 1u);
  EXPECT_EQ(open->filters[0].name, "Data");
  EXPECT_EQ(open->filters[0].patterns, (std::vector<std::string>{"*.[jJ][sS][oO][nN]", "*.[cC][sS][vV]"}));

  auto folder_pick = detail::open_arguments(parse(R"({"options":{"directory":true}})"));
  ASSERT_TRUE(folder_pick);
  EXPECT_EQ(folder_pick->action, detail::ChooserAction::select_folder);
  EXPECT_FALSE(folder_pick->title);

  // A suggested name with a folder sets the folder only when it exists.
  struct SaveCase {
    std::string default_path;
    std::optional<std::string> folder, name;
  };
  const std::string there = folder.path().string();
  // The four cases are a bare name, an existing folder, a missing folder and the root. With a
  // missing folder the name is still kept, and for `/cookies.json` the folder is `/`, not an empty
  // text.
  const std::vector<SaveCase> saves = {
      {"cookies.json", std::nullopt, "cookies.json"},
      {there + "/cookies.json", there, "cookies.json"},
      {there + "/missing/cookies.json", std::nullopt, "cookies.json"},
      {"/cookies.json", "/", "cookies.json"},
  };
  for (const auto& s : saves) {
    auto save = detail::save_arguments(parse(R"({"options":{"defaultPath":)" + json_quote(s.default_path) + "}}"));
    ASSERT_TRUE(save) << save.error();
    EXPECT_EQ(save->action, detail::ChooserAction::save);
    EXPECT_TRUE(save->confirm_overwrite);
    EXPECT_EQ(save->folder, s.folder) << s.default_path;
    EXPECT_EQ(save->name, s.name) << s.default_path;
  }

  auto message = detail::message_arguments(parse(R"({"message":"Done","title":"Import","kind":"warning"})"));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message, "Done");
  EXPECT_EQ(message->title, "Import");
  EXPECT_EQ(message->kind, detail::MessageKind::warning);
  // Without a `kind` the message is an info message.
  EXPECT_EQ(detail::message_arguments(parse(R"({"message":"x"})"))->kind, detail::MessageKind::info);
}

TEST(TextFileArguments, paths_are_absolute_or_file_addresses) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"/tmp/a.json", "/tmp/a.json"},
      {"file:///tmp/a%20b%C3%A9.json", "/tmp/a bé.json"},
      {"file://localhost/tmp/x", "/tmp/x"},
  };
  // Percent-escapes are decoded in a file address, where `%C3%A9` is the two UTF-8 bytes of `é`.
  // The host part may be empty or `localhost`.
  for (const auto& [text, path] : accepted) {
    auto got = detail::file_path_of(text);
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, path);
  }
  // A tilde is not expanded, and another host's file is not a local path. An escaped `%00` must be
  // refused because the decoded NUL would end the path early in the system calls.
  for (const std::string text : {"", "relative/a.json", "~/a.json", "file://host/tmp/x", "file:///a%zz",
                                 "file:///a%00b", "http://localhost/a", "file://"}) {
    EXPECT_FALSE(detail::file_path_of(text)) << text;
  }
}

TEST_F(Plugins, refused_text_file_arguments) {
  struct Case {
    std::string command, args;
    std::optional<std::string> raw;
    Headers headers;
    std::string reason;
  };
  // An unset `raw` means that the call had no body at all, which differs from an empty body. For
  // the write cases the faults lie in the body or the headers, as the JSON arguments are `{}`
  // throughout.
  const std::vector<Case> cases = {
      {"read_text_file", R"({"options":{}})", {}, {}, "`path` must be a text"},
      {"read_text_file", R"({"path":"a.json","options":{}})", {}, {},
       "`path` must be an absolute path or a file:// address"},
      {"read_text_file", R"({"path":"/a","options":3})", {}, {}, "`options` must be an object"},
      {"read_text_file", R"({"path":"/a","options":{"baseDir":1}})", {}, {}, "the option `baseDir` is not supported"},
      {"write_text_file", "{}", std::nullopt, {{"path", "%2Fa"}}, "the text must come as the call's raw body"},
      {"write_text_file", "{}", "x", {{"options", "{}"}}, "the header `path` is missing"},
      {"write_text_file", "{}", "x", {{"path", "%2Fa"}, {"options", "{\"append\":true}"}},
       "the option `append` is not supported"},
      {"write_text_file", "{}", "x", {{"path", "%2Fa"}, {"options", "{\"mode\":420}"}},
       "the option `mode` is not supported"},
      {"write_text_file", "{}", "x", {{"path", "%2Fa"}, {"options", "[]"}},
       "the header `options` must be a JSON object"},
      {"write_text_file", "{}", "x", {{"path", "%2"}}, "the header `path` has a malformed %-escape"},
  };
  for (const auto& c : cases) {
    // `/a` was never picked, yet the reason names the argument: the arguments are checked before
    // the permission is.
    expect_answer(call(files_, c.command, c.args, c.raw, c.headers),
                  refused("invalid args for command plugin:fs|" + c.command + ": " + c.reason), c.reason);
  }
}

// ---- the picked set ----

TEST_F(Plugins, each_pick_grants_one_use_of_its_kind) {
  const fs::path opened = folder_.path() / "opened.json";
  const fs::path saved = folder_.path() / "saved.json";
  const fs::path other = folder_.path() / "other.json";
  write_text(opened, "{\"a\":1}");
  write_text(other, "secret");
  // One line for each of the five dialogs below, used in order: the opened file, the saved file,
  // the folder, a cancel and a closed chooser. Reads and writes take no line.
  script(json_quote(opened.string()) + "\n" + json_quote(saved.string()) + "\n" +
         json_quote(folder_.path().string()) + "\nnull\n{\"closed\":true}\n");

  expect_answer(open("{}"), ok(json_quote(opened.string())), "open");
  // The refused write must not use up the read grant, or the read on the next line would fail.
  expect_answer(write(hex_escaped(opened.string()), "x"), refused("path not permitted"), "an open-pick is not writable");
  expect_answer(read(opened.string()), bytes("{\"a\":1}"), "the open-pick read");
  expect_answer(read(opened.string()), refused("path not permitted"), "the open-pick read again");

  expect_answer(save(R"({"defaultPath":"saved.json"})"), ok(json_quote(saved.string())), "save");
  // The same holds the other way round: a refused read leaves the write grant for the next line.
  expect_answer(read(saved.string()), refused("path not permitted"), "a save-pick is not readable");
  expect_answer(write(hex_escaped(saved.string()), "new"), ok("null"), "the save-pick write");
  EXPECT_EQ(read_text(saved), "new");
  expect_answer(write(hex_escaped(saved.string()), "again"), refused("path not permitted"), "written again");

  expect_answer(open(R"({"directory":true})"), ok(json_quote(folder_.path().string())), "folder");
  // The page learns the folder's path but gets neither grant for it.
  expect_answer(read(folder_.path().string()), refused("path not permitted"), "a folder pick is not readable");
  expect_answer(write(hex_escaped(folder_.path().string()), "x"), refused("path not permitted"), "nor writable");

  // A cancelled and a closed chooser look alike to the page, which gets null for both. The
  // host-side chooser tells them apart, as a later test shows.
  expect_answer(open("{}"), ok("null"), "cancelled");
  expect_answer(open("{}"), ok("null"), "closed");
  // The file exists and can be read, so the refusal is due to the missing grant.
  expect_answer(read(other.string()), refused("path not permitted"), "a path never answered");

  const auto lines = info_lines();
  // Five dialogs ran, so five lines were logged; the refused reads and writes add none at the info
  // level.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "dialog open answered from the test script: {\"options\":{}}");
  EXPECT_EQ(lines[1], "dialog save answered from the test script: {\"options\":{\"defaultPath\":\"saved.json\"}}");
}

TEST_F(Plugins, a_script_without_an_answer_left_refuses) {
  script("\"/tmp/one\"\n");
  expect_answer(open("{}"), ok("\"/tmp/one\""), "the one answer");
  // Running out of answers is an error and not null, so a script that is too short cannot pass for
  // a cancelled dialog.
  expect_answer(open("{}"), refused("the test script has no answer left"), "none left");
}

TEST(PickedSet, grants_are_per_window_and_forgotten_with_the_document) {
  detail::PickedFiles picked;
  picked.grant("main", "/a", detail::Grant::read);
  picked.grant("main", "/b", detail::Grant::write);
  // A grant is looked up by window, path and kind together, so another window cannot use the one
  // given to `main`.
  EXPECT_FALSE(picked.take("other", "/a", detail::Grant::read));
  picked.forget("main");
  EXPECT_FALSE(picked.take("main", "/a", detail::Grant::read));
  EXPECT_FALSE(picked.take("main", "/b", detail::Grant::write));

  // A chosen name that is not UTF-8 reaches the page neither as an answer nor as a grant.
  const std::string bad = "/tmp/\xff.json";
  // The byte 0xff never occurs in UTF-8, so this name cannot be put into the JSON answer. The
  // grant is tried below with the same bytes, to show that a failed answer leaves nothing behind.
  auto answered = detail::answer_pick(picked, "main", detail::ChooserAction::open_file,
                                      detail::ChooserOutcome{detail::ChooserOutcome::Kind::chosen, bad});
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), json_quote("the chosen file name is not valid UTF-8"));
  EXPECT_FALSE(picked.take("main", bad, detail::Grant::read));
}

// ---- reads ----

TEST(Reads, regular_files_up_to_the_limit) {
  TempFolder folder;
  const fs::path limit = folder.path() / "limit.bin";
  const fs::path over = folder.path() / "over.bin";
  // Exactly at the limit, which must still be accepted; the other file is one byte longer and must
  // not be.
  std::string content(detail::kReadLimit, '\0');
  // `i * 7` alone repeats every 256 bytes, which would make all 4096-byte blocks equal. Adding `i
  // / 4096` shifts the next block by one (byte 0 is 0, byte 4096 is 1), so a block read twice or
  // out of place shows up.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  write_text(limit, content);
  write_text(over, content + "!");

  auto read = detail::read_picked_file(limit.string());
  ASSERT_TRUE(read) << read.error();
  // Compared as a bool, so a mismatch does not print both 16 MiB texts.
  EXPECT_TRUE(*read == content);
  EXPECT_EQ(detail::read_picked_file(over.string()).error(), "file exceeds 16777216 bytes");
  EXPECT_EQ(detail::read_picked_file(folder.path().string()).error(), "not a regular file");
  EXPECT_EQ(detail::read_picked_file((folder.path() / "missing").string()).error(),
            "cannot read the file: No such file or directory (os error 2)");
}

TEST(Reads, a_fifo_is_refused_at_once) {
  TempFolder folder;
  const fs::path fifo = folder.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer a blocking open would never return: this call would hang.
  EXPECT_EQ(detail::read_picked_file(fifo.string()).error(), "not a regular file");
}

// ---- writes ----

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Writes, replace_the_file_and_keep_its_mode) {
  TempFolder folder;
  const fs::path existing = folder.path() / "existing.json";
  // Longer than the new text, so a write that did not drop the old content would leave a tail
  // behind.
  write_text(existing, "old content, longer than the new");
  // Set explicitly, because the mode of a newly created file depends on the umask of the test run.
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  ASSERT_TRUE(detail::write_picked_file(existing.string(), "new"));
  EXPECT_EQ(read_text(existing), "new");
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The full listing also shows that the write left no helper file next to the target.
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"existing.json"});

  // A new file gets 0666 less the umask.
  const mode_t old_mask = ::umask(027);
  const fs::path fresh = folder.path() / "fresh.json";
  // The result is checked after the old umask is back: a failing ASSERT returns at once and would
  // leave the changed mask to the tests that follow.
  const auto made = detail::write_picked_file(fresh.string(), "fresh");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // 0666 without the bits of 027 is 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A link is followed to its target, and stays a link.
  const fs::path link = folder.path() / "link.json";
  // The target is relative, so it has to be resolved from the link's own folder and not from the
  // working directory.
  fs::create_symlink("existing.json", link);
  ASSERT_TRUE(detail::write_picked_file(link.string(), "through the link"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(existing), "through the link");
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"existing.json", "fresh.json", "link.json"}));

  EXPECT_EQ(detail::write_picked_file((folder.path() / "missing" / "x").string(), "x").error(),
            "cannot write the file: No such file or directory (os error 2)");
  EXPECT_EQ(detail::write_picked_file(folder.path().string(), "x").error(),
            "cannot write the file: Is a directory (os error 21)");
}

TEST_F(Plugins, a_write_takes_its_path_from_the_encoded_header) {
  // The spaces and the non-ASCII letter cannot survive unless the header is decoded back to the
  // exact bytes.
  const fs::path target = folder_.path() / "a b é.json";
  const fs::path second = folder_.path() / "second.json";
  script(json_quote(target.string()) + "\n" + json_quote(second.string()) + "\n");
  expect_answer(save("{}"), ok(json_quote(target.string())), "save");
  expect_answer(write(hex_escaped(target.string()), "[1,2]", R"({"encoding":"utf-8"})"), ok("null"), "write");
  EXPECT_EQ(read_text(target), "[1,2]");

  // A file address, itself URI-encoded into the header, names the same path.
  expect_answer(save("{}"), ok(json_quote(second.string())), "save");
  expect_answer(write(hex_escaped("file://" + second.string()), "x"), ok("null"), "file address");
  EXPECT_EQ(read_text(second), "x");
}

// ---- the host-side chooser ----

TEST_F(Plugins, host_chooser_answers_from_the_script_on_the_calling_thread) {
  // The second answer is not a local file; the host gets such an address unchanged.
  script("\"/home/u/recovery.vornkey\"\n\"sftp://host/recovery.vornkey\"\nnull\n{\"closed\":true}\n");
  struct Case {
    // Two levels of optional keep two outcomes apart: an empty inner value means called without a
    // choice (cancelled), an empty outer one means that the chooser was closed and the callback
    // never ran.
    std::optional<std::optional<std::string>> want;  // outer nullopt: never called
  };
  const std::vector<Case> cases = {{std::optional<std::string>("/home/u/recovery.vornkey")},
                                   {std::optional<std::string>("sftp://host/recovery.vornkey")},
                                   {std::optional<std::string>()},
                                   {std::nullopt}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto held = std::make_shared<int>(0);
    // A marker owned by the callback. Once it has moved into the lambda, `watch` expires when the
    // last copy of the callback is destroyed, which shows its release even where it is never
    // called.
    std::weak_ptr<int> watch = held;
    std::vector<std::optional<std::string>> got;
    std::thread::id ran_on;
    FileChooserRequest request;
    request.mode = FileChooserRequest::Mode::save;
    request.title = "Save the recovery file";
    request.suggested_name = "recovery.vornkey";
    // The lambda refers to locals of this loop, so it must not run after the iteration ends. The
    // checks right after the call expect it to have run, or been dropped, by then.
    show_file_chooser(app_, std::move(request), [&, held = std::move(held)](std::optional<std::string> chosen) {
      got.push_back(std::move(chosen));
      ran_on = std::this_thread::get_id();
    });
    if (cases[i].want) {
      // Exactly one entry: a callback run twice would fail here as well.
      ASSERT_EQ(got.size(), 1u) << i;
      EXPECT_EQ(got[0], *cases[i].want) << i;
      EXPECT_EQ(ran_on, std::this_thread::get_id());
    } else {
      EXPECT_TRUE(got.empty()) << i;
    }
    EXPECT_TRUE(watch.expired()) << "the callback is released: " << i;
  }
  const auto lines = info_lines();
  // The closed chooser is logged too, although its callback never runs.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "dialog save answered from the test script: "
            "{\"mode\":\"save\",\"title\":\"Save the recovery file\",\"suggestedName\":\"recovery.vornkey\"}");
}

}  // namespace
}  // namespace vorn::fw
