// Recovery codes, the recovery-file choosers' texts, starting folder, default name
// and answers (through the test builds' scripted answers), and the same-file test,
// over real folders, links and time zones of the test's own.

#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/core.hpp"
#include "native_sync/recovery_code.hpp"
#include "native_sync/recovery_dialogs.hpp"
#include "recovery_file/recovery_file.hpp"
#include "scoped_env.hpp"
#include "secret_releases.hpp"
#include "settings/store.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::native_sync::test {
namespace {

namespace fs = std::filesystem;

// Follows recovery codes from random bytes to text, then the open and save choosers and the path
// rules around them. The code tests use the encoder directly or a random source passed in; the
// chooser tests run the dialog coroutines on a small core, with answers read from a file named in
// an environment variable, and two log lines show what was asked. The other tests call the folder,
// name, path and same-file functions directly. Environment and working folder belong to the whole
// process, so they are changed through ScopedEnv or put back by hand.
std::string shown(const RecoveryDialogTexts& texts) {
  return texts.open_title + " | " + texts.save_title + " | " + texts.filter_name;
}

// ---- codes ----

TEST(NewRecoveryCode, every_draw_is_a_canonical_code_of_thirteen_groups) {
  for (int draw = 0; draw < 1000; ++draw) {
    auto code = new_recovery_code();
    ASSERT_TRUE(code) << code.error();
    const std::string_view text = code->view();
    // 32 bytes are 256 bits, which base32 spells with 52 characters: 13 groups of four, joined by
    // 12 hyphens, make 64.
    ASSERT_EQ(text.size(), 64U) << text;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A group and its hyphen take five places, so the hyphens stand at 4, 9, 14 and so on up to
      // 59.
      if (i % 5 == 4) {
        ASSERT_EQ(text[i], '-') << i << " in " << text;
      } else {
        ASSERT_TRUE((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '2' && text[i] <= '7')) << i << " in " << text;
      }
    }
    // 51 characters carry 255 bits, so the last one holds a single data bit followed by four zero
    // bits: 00000 is A and 10000, which is 16, is Q. Any other ending would not be canonical.
    ASSERT_TRUE(text.back() == 'A' || text.back() == 'Q') << text;
    ASSERT_TRUE(recovery_file::parse_recovery_code(text)) << text;
  }
}

TEST(NewRecoveryCode, encodes_most_significant_bit_first_and_wipes_its_bytes) {
  std::array<unsigned char, 32> zeros{};
  std::array<unsigned char, 32> ones{};
  ones.fill(0xFF);
  std::array<unsigned char, 32> counting{};
  // Distinct bytes show a wrong byte or bit order, which the uniform arrays would mostly hide.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(encode_recovery_code(zeros).view(),
            "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
  // 255 one bits give 51 sevens; the bit left over, padded with zeros, gives the Q.
  EXPECT_EQ(encode_recovery_code(ones).view(),
            "7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-777Q");
  // RFC 4648 base32 of bytes 0..31 (base32 of 00 01 02 03 04 is "AAAQEAYE").
  EXPECT_EQ(encode_recovery_code(counting).view(),
            "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPQ");

  // The drawn bytes go through the wiping release once encoded.
  static std::array<unsigned char, 32> drawn{};
  // drawn is static so that the lambda below can use it without a capture.
  drawn.fill(0x5A);
  // Has to exist before the code is drawn, so that it sees the bytes being released.
  vorn::test::ReleasedTexts released;
  const RandomFill fixed = [](std::span<unsigned char> into) {
    std::copy(drawn.begin(), drawn.end(), into.begin());
    return true;
  };
  auto code = new_recovery_code(fixed);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->view(), encode_recovery_code(drawn).view());
  // 32 bytes of 0x5A in a row can only be the raw draw: the encoded text of the same bytes begins
  // LJNF-UWS2.
  EXPECT_TRUE(released.wiped(std::string(32, '\x5A')));
}

TEST(NewRecoveryCode, a_failed_random_source_is_the_fixed_error) {
  // A source that returns false must yield the error and no code, not the encoding of a buffer
  // left unfilled.
  const auto code = new_recovery_code([](std::span<unsigned char>) { return false; });
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "the operating system could not generate a recovery code");
}

// ---- the choosers ----

// An application core without windows whose choosers answer from a script.
class Choosers : public ::testing::Test {
 protected:
  Choosers() {
    core_->runtime = std::make_unique<fw::Runtime>(1, 1);
    // The runtime's threads may log while the test thread reads, so both sides take the mutex.
    // Levels other than info are dropped, which lets a test count the chooser lines exactly.
    core_->config.log = [this](std::string_view, fw::LogLevel level, std::string_view message) {
      const std::scoped_lock lock(mutex_);
      if (level == fw::LogLevel::info) logged_.emplace_back(message);
    };
  }
  // The log callback uses mutex_ and logged_, which are destroyed before core_, so the runtime is
  // stopped here while both still exist.
  ~Choosers() override { core_->runtime->shutdown(); }

  // The settings store among the shared objects, its locale `locale`.
  void use_locale(const std::string& locale) {
    // The store is added once per test; later calls change the locale inside that same store.
    if (!app.state<settings::SettingsStore>()) {
      app.manage(std::make_shared<settings::SettingsStore>(home.path() / "settings.json", settings::AppSettings{},
                                                           std::nullopt));
    }
    const auto changed = app.state<settings::SettingsStore>()->change([&](const settings::AppSettings& now) {
      settings::AppSettings next = now;
      next.locale = locale;
      return std::optional<settings::AppSettings>(next);
    });
    // A failed ASSERT here leaves just this helper, and the calling test goes on.
    ASSERT_TRUE(changed);
  }
  // Each line is a JSON value that answers one chooser, in the order the choosers are run.
  void script(const std::string& lines) {
    write_text(home.path() / "answers", lines);
    answers_.emplace("VORN_TEST_DIALOG_ANSWERS", (home.path() / "answers").c_str());
  }
  // Runs the task on the core's runtime and blocks the test thread until it ends; get() rethrows
  // an exception that escaped the task.
  RecoveryDialogAnswer run(boost::asio::awaitable<RecoveryDialogAnswer> task) {
    return boost::asio::co_spawn(app.runtime(), std::move(task), boost::asio::use_future).get();
  }
  std::vector<std::string> logged() {
    const std::scoped_lock lock(mutex_);
    return logged_;
  }

  TempFolder home;

 private:
  std::shared_ptr<fw::detail::Core> core_ = std::make_shared<fw::detail::Core>();
  std::mutex mutex_;
  std::vector<std::string> logged_;
  std::optional<ScopedEnv> answers_;

 public:
  fw::AppHandle app{core_};
};

TEST_F(Choosers, texts_are_portuguese_only_for_exactly_pt_BR) {
  const RecoveryDialogTexts english{"Choose the current Vorn recovery file", "Save the Vorn recovery file",
                                    "Vorn recovery file"};
  // Must come before the loop, whose first use_locale adds a store that stays for the rest of the
  // test.
  EXPECT_EQ(shown(recovery_dialog_texts(app)), shown(english)) << "no settings store";
  struct Case {
    std::string locale;
    RecoveryDialogTexts want;
  };
  const std::vector<Case> cases = {
      {"pt-BR",
       {"Escolha o arquivo de recuperação atual do Vorn", "Salvar o arquivo de recuperação do Vorn",
        "Arquivo de recuperação do Vorn"}},
      {"pt-br", english},
      {"system", english},
      {"en", english},
  };
  for (const Case& c : cases) {
    use_locale(c.locale);
    EXPECT_EQ(shown(recovery_dialog_texts(app)), shown(c.want)) << c.locale;
  }
}

TEST_F(Choosers, scripted_answers_give_a_path_cancelled_or_the_closed_error) {
  // Five lines for the five runs below: a plain path, a file URI whose %20 becomes a space, a
  // cancelled chooser, one that closed, and a URI that is not local.
  script("\"/srv/u/codes.txt\"\n\"file:///srv/u/a%20b.txt\"\nnull\n{\"closed\":true}\n\"smb://host/codes.txt\"\n");
  auto path = run(recovery_open_dialog_task(app));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, std::optional<fs::path>("/srv/u/codes.txt"));
  auto uri = run(recovery_file_dialog_task(app));
  ASSERT_TRUE(uri) << uri.error();
  EXPECT_EQ(*uri, std::optional<fs::path>("/srv/u/a b.txt"));
  auto cancelled = run(recovery_open_dialog_task(app));
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Cancelling is a success that holds no path, so callers have to check the result first and the
  // optional inside it second.
  EXPECT_EQ(*cancelled, std::nullopt);
  auto closed = run(recovery_file_dialog_task(app));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "the native recovery-file dialog closed unexpectedly");
  auto remote = run(recovery_open_dialog_task(app));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "the selected recovery file is not a local file");
}

TEST_F(Choosers, choosers_carry_the_language_title_the_start_folder_and_the_default_name) {
  const fs::path documents = home.path() / "Documents";
  fs::create_directories(documents);
  fs::create_directories(home.path() / ".config");
  write_text(home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  const ScopedEnv home_env("HOME", home.path().c_str());
  const ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / ".config").c_str());
  // GLib caches the special folders for the process, so the reload has to follow both the written
  // file and the changed environment.
  g_reload_user_special_dirs_cache();
  use_locale("pt-BR");
  script("null\nnull\n");
  // The name holds today's date. Taking it before and after the chooser lets the test pass when
  // midnight falls in between.
  const std::string before = recovery_default_name(std::time(nullptr));
  ASSERT_TRUE(run(recovery_file_dialog_task(app)));
  const std::string after = recovery_default_name(std::time(nullptr));
  ASSERT_TRUE(run(recovery_open_dialog_task(app)));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 2U);
  // The path goes into the expected JSON unescaped, so it must not contain quotes, backslashes or
  // other characters that JSON escapes.
  const std::string folder = R"("folder":")" + documents.string() + "\"";
  const std::string save_prefix =
      R"(dialog save answered from the test script: {"mode":"save","title":"Salvar o arquivo de recuperação do Vorn",)" +
      folder + R"(,"suggestedName":")";
  EXPECT_TRUE(lines[0] == save_prefix + before + "\"}" || lines[0] == save_prefix + after + "\"}") << lines[0];
  // An open request carries no suggestedName, so the object ends after the folder.
  EXPECT_EQ(lines[1], R"(dialog open answered from the test script: {"mode":"open","title":"Escolha o arquivo de recuperação atual do Vorn",)" +
                          folder + "}");
}

// ---- starting folder, default name, answers ----

TEST(RecoveryStartFolder, documents_then_downloads_and_only_a_real_folder) {
  TempFolder home;
  const fs::path config = home.path() / ".config";
  fs::create_directories(config);
  fs::create_directories(home.path() / "Documents");
  fs::create_directories(home.path() / "Downloads");
  fs::create_directories(home.path() / "elsewhere");
  // The link leads to a real folder, so refusing it shows that the link itself is what counts.
  fs::create_directory_symlink(home.path() / "elsewhere", home.path() / "Linked");
  const ScopedEnv home_env("HOME", home.path().c_str());
  const ScopedEnv config_env("XDG_CONFIG_HOME", config.c_str());
  struct Case {
    std::string user_dirs;
    std::optional<fs::path> want;
  };
  // GLib reads the file once per process, and a reload keeps a folder the file no
  // longer names: the case without Documents comes first.
  const std::vector<Case> cases = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home.path() / "Downloads"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home.path() / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Linked\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Missing\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
  };
  // Downloads serves when no documents folder is named. The last two cases name one that is a link
  // or missing, and the answer is then no folder at all, although Downloads is there.
  for (const Case& c : cases) {
    write_text(config / "user-dirs.dirs", c.user_dirs);
    g_reload_user_special_dirs_cache();
    EXPECT_EQ(recovery_start_folder(), c.want) << c.user_dirs;
  }
}

TEST(RecoveryDefaultName, takes_the_local_date_of_the_time_zone) {
  const std::time_t noon_utc = 1767614400;  // 2026-01-05 12:00 UTC
  struct Case {
    const char* zone;
    std::string want;
  };
  // One instant gives two dates: at UTC+14 noon UTC is already 02:00 on the 6th, while at UTC-11
  // it is 01:00 on the 5th.
  for (const Case& c : {Case{"Pacific/Kiritimati", "vorn-recovery-2026-01-06.txt"},
                        Case{"UTC", "vorn-recovery-2026-01-05.txt"},
                        Case{"Pacific/Pago_Pago", "vorn-recovery-2026-01-05.txt"}}) {
    const ScopedEnv zone("TZ", c.zone);
    EXPECT_EQ(recovery_default_name(noon_utc), c.want) << c.zone;
  }
  const ScopedEnv zone("TZ", "UTC");
  // This time is exactly 00:00 UTC on 7 March, the first second of the day, and both month and day
  // need their leading zero.
  EXPECT_EQ(recovery_default_name(1772841600), "vorn-recovery-2026-03-07.txt") << "zero-padded";
}

TEST(RecoveryDialogPath, maps_paths_and_local_file_uris_and_refuses_the_rest) {
  struct Case {
    std::optional<std::string> chosen;
    RecoveryDialogAnswer want;
  };
  const auto path = [](const char* p) { return RecoveryDialogAnswer(std::optional<fs::path>(p)); };
  const RecoveryDialogAnswer not_local = fail(std::string("the selected recovery file is not a local file"));
  // The scheme is matched without regard to case, and a file URI that names a host is refused like
  // smb or sftp. No choice at all is a cancelled dialog, not an error.
  const std::vector<Case> cases = {
      {"/srv/u/codes.txt", path("/srv/u/codes.txt")},
      {"file:///srv/u/a%20b.txt", path("/srv/u/a b.txt")},
      {"FILE:///srv/u/c.txt", path("/srv/u/c.txt")},
      {"smb://host/share/codes.txt", not_local},
      {"file://host/codes.txt", not_local},
      {"sftp://host/codes.txt", not_local},
      {std::nullopt, RecoveryDialogAnswer(std::optional<fs::path>())},
  };
  for (const Case& c : cases) EXPECT_EQ(recovery_dialog_path(c.chosen), c.want) << c.chosen.value_or("none");
}

// ---- the same-file test ----

TEST(SameRecoveryPath, compares_names_then_canonical_forms_by_linux_rules) {
  TempFolder t;
  const fs::path folder = t.path() / "T";
  fs::create_directories(folder / "sub");
  write_text(folder / "a.txt", "code\n");
  fs::create_directory_symlink(folder, t.path() / "linked");
  struct Case {
    fs::path replacement;
    bool want;
  };
  // Dots, a parent step and a linked folder all lead back to a.txt and count as the same file.
  // A.txt differs because case matters, and replacements that do not exist yet simply compare as
  // different.
  const std::vector<Case> cases = {
      {folder / "a.txt", true},
      {folder / "." / "a.txt", true},
      {folder / "sub" / ".." / "a.txt", true},
      {t.path() / "linked" / "a.txt", true},
      {folder / "b.txt", false},
      {folder / "A.txt", false},
      {t.path() / "linked" / "b.txt", false},
      {t.path() / "missing" / "a.txt", false},
      {folder / "nosuch" / "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_recovery_path(folder / "a.txt", c.replacement), c.want) << c.replacement;
  // The two spellings would meet once the dot is removed, but the current file has to exist for a
  // match.
  EXPECT_FALSE(same_recovery_path(folder / "gone.txt", folder / "." / "gone.txt")) << "a current file that is gone";

  // The current file through a relative path, from another working folder.
  const fs::path before = fs::current_path();
  // The working folder is shared by the whole process. The checks below are EXPECTs, so a failing
  // one still reaches the line that puts it back.
  fs::current_path(folder / "sub");
  EXPECT_TRUE(same_recovery_path(folder / "a.txt", "../a.txt"));
  EXPECT_TRUE(same_recovery_path("../a.txt", folder / "a.txt"));
  // From T/sub the bare name means T/sub/a.txt, which is not the current file.
  EXPECT_FALSE(same_recovery_path(folder / "a.txt", "a.txt"));
  // Goes back before the temporary folder is removed, so later tests do not start inside a folder
  // that is gone.
  fs::current_path(before);
}

}  // namespace
}  // namespace vorn::desktop::native_sync::test
