/*
 * Runs the settings commands against a real store in a temporary folder, with fakes in place of
 * the window and the crash report switch. A patch goes from JSON text through `settings_set` to
 * the store, and the fakes record what is applied afterwards. The tests compare three things: the
 * reply, the file on disk and the recorded calls. Together they show that a refused patch reaches
 * neither the file nor the fakes, while a failing window does not undo a save.
 */
#include <gtest/gtest.h>

#include "capture_log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "settings/commands.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::settings {
namespace {

namespace fs = std::filesystem;

// Records the theme before it reports a failure, so a refused attempt still counts as a call.
// Setting `failure` makes later calls fail with that text.
struct FakeWindow final : WindowThemeApplier {
  std::vector<Theme> applied;
  std::optional<std::string> failure;
  Result<void, std::string> apply_theme(Theme theme) override {
    applied.push_back(theme);
    if (failure) return fail(*failure);
    return {};
  }
};

struct FakeReports final : CrashReportSwitch {
  std::vector<bool> calls;
  void set_crash_reports(bool enabled) override { calls.push_back(enabled); }
};

class SettingsCommands : public testing::Test {
 protected:
  TempFolder dir;
  fs::path file = dir.path() / "settings.json";
  std::unique_ptr<SettingsStore> store = SettingsStore::load(file);
  FakeWindow window;
  FakeReports reports;

  // The parse result is dereferenced unchecked, so `patch` must be valid JSON; it need not be an
  // object.
  Result<json::JsonValue, std::string> set(std::string_view patch) {
    return settings_set(*store, *json::parse_json_value(patch), window, reports);
  }
};

TEST_F(SettingsCommands, get_answers_the_public_form_of_the_defaults) {
  EXPECT_EQ(json::to_compact_text(settings_get(*store)),
            R"({"check_updates":true,"crash_reports":true,"data_dir":null,"first_run_completed":false,)"
            R"("locale":"system","onboarding_dismissed":false,"theme":"system"})");
}

TEST_F(SettingsCommands, set_with_an_empty_patch_rewrites_the_file_and_applies_nothing) {
  auto reply = set("{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, settings_get(*store));
  EXPECT_EQ(read_text(file), settings_file_text(AppSettings{}));
  EXPECT_TRUE(window.applied.empty());
  EXPECT_TRUE(reports.calls.empty());
}

TEST_F(SettingsCommands, set_applies_theme_and_reports_whenever_named_even_unchanged) {
  ASSERT_TRUE(set(R"({"theme":"dark"})"));
  auto reply = set(R"({"theme":"dark","crash_reports":true})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, settings_get(*store));
  EXPECT_EQ(store->snapshot().theme, Theme::Dark);
  // Two entries for the same theme: naming a member is enough to apply it, changed or not. The
  // reports hold one entry because the first patch did not name `crash_reports`.
  EXPECT_EQ(window.applied, (std::vector<Theme>{Theme::Dark, Theme::Dark}));
  EXPECT_EQ(reports.calls, std::vector<bool>{true});
}

TEST_F(SettingsCommands, set_succeeds_when_the_theme_cannot_be_applied) {
  window.failure = "no native window";
  CapturedLog log;
  auto reply = set(R"({"theme":"light"})");
  ASSERT_TRUE(reply);
  // The record keeps the new theme although the window refused it, so the failure shows as one
  // warning and not as the reply's error.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "WARN  vorn_desktop_lib: could not apply saved window theme: no native window");
  EXPECT_EQ(store->snapshot().theme, Theme::Light);
}

TEST_F(SettingsCommands, set_refuses_data_dir_before_any_other_rule_and_writes_nothing) {
  // The third patch also has a wrong type and an unknown member, yet the `data_dir` message wins.
  for (std::string_view patch : {R"({"data_dir":null})", R"({"data_dir":"/x"})", R"({"data_dir":1,"zzz":2})"}) {
    auto reply = set(patch);
    ASSERT_FALSE(reply) << patch;
    EXPECT_EQ(reply.error(), "use change_data_dir to change the data folder");
  }
  EXPECT_FALSE(fs::exists(file));
  auto not_object = set(R"(["theme"])");
  EXPECT_EQ(not_object.error(), "settings patch must be a JSON object");
  // `crash_reports` is valid here, but one bad member refuses the patch as a whole, so the switch
  // is not called.
  auto bad = set(R"({"theme":null,"crash_reports":false})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid setting value: invalid type: null")) << bad.error();
  EXPECT_TRUE(window.applied.empty());
  EXPECT_TRUE(reports.calls.empty());
}

}  // namespace
}  // namespace vorn::desktop::settings
