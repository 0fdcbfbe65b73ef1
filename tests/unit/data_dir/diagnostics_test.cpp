/*
 * Checks the text of the runtime diagnostics report, from the order of its lines to the hiding of
 * personal paths. report_text turns the inputs into lines, mask_user_profile replaces the profile
 * folder in a text, and format_runtime_diagnostics applies the masking and a redactor passed by
 * the caller. sample() gives the report tests a fresh value to alter.
 */
#include "lib/diagnostics.hpp"

#include <gtest/gtest.h>

namespace vorn::desktop {
namespace {

DiagnosticsInputs sample() {
  DiagnosticsInputs in;
  in.version = "0.3.21";
  in.install_folder = "/opt/vorn";
  in.data_folder = "/home/ana/.local/share/Vorn";
  in.daemon = {"Failed", "daemon.exited"};
  // The three checks give three line shapes: passed with the name alone, failed with a code before
  // the colon, and failed without a code, where the colon follows the name.
  in.checks = {{"install_root", true, std::nullopt, std::nullopt},
               {"data_home", false, "runtime.home_unprotected", "first run: setup will protect it"},
               {"install_ancestors", false, std::nullopt, "not checked: the payload did not verify"}};
  return in;
}

TEST(RuntimeDiagnostics, writes_the_report_lines_in_order) {
  EXPECT_EQ(report_text(sample()),
            "Vorn runtime diagnostics\n"
            "app: 0.3.21 (production)\n"
            "platform: linux x86_64\n"
            "install folder: /opt/vorn\n"
            "data folder: /home/ana/.local/share/Vorn\n"
            "daemon: Failed [daemon.exited]\n"
            "[ok] install_root\n"
            "[FAIL] data_home runtime.home_unprotected: first run: setup will protect it\n"
            "[FAIL] install_ancestors: not checked: the payload did not verify\n");
  auto in = sample();
  // A missing code drops the brackets after the state, and a log problem adds its line between the
  // data folder and the daemon.
  in.daemon = {"Running", std::nullopt};
  in.log_problem = "Permission denied (os error 13)";
  in.checks.clear();
  EXPECT_EQ(report_text(in),
            "Vorn runtime diagnostics\n"
            "app: 0.3.21 (production)\n"
            "platform: linux x86_64\n"
            "install folder: /opt/vorn\n"
            "data folder: /home/ana/.local/share/Vorn\n"
            "log file: none (Permission denied (os error 13))\n"
            "daemon: Running\n");
}

TEST(RuntimeDiagnostics, masks_the_profile_folder_in_either_slash_form_and_any_case) {
  struct Case {
    ProfileVariables profile;
    std::string text;
    std::string masked;
  };
  // The first variable wins over the second, and a trailing separator is dropped before matching.
  // A bare root is left unmasked, since it begins so many paths. The match needs no folder
  // boundary: /home/aa found in /home/aaaa leaves aa behind the mask.
  const std::vector<Case> cases = {
      {{std::nullopt, "/home/ana/"}, "data: /home/ana/x and /HOME/Ana/y\n", "data: %USERPROFILE%/x and %USERPROFILE%/y\n"},
      {{"C:\\Users\\Ana\\", "/ignored"}, "a C:\\Users\\Ana\\d b c:/users/ana/e", "a %USERPROFILE%\\d b %USERPROFILE%/e"},
      {{"C:\\", std::nullopt}, "C:\\Vorn", "C:\\Vorn"},
      {{"C:", std::nullopt}, "C:\\Vorn", "C:\\Vorn"},
      {{std::nullopt, "/"}, "/opt", "/opt"},
      {{std::nullopt, std::nullopt}, "/home/ana", "/home/ana"},
      {{std::nullopt, "/home/aa"}, "/home/aaaa", "%USERPROFILE%aa"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_user_profile(c.text, c.profile), c.masked) << c.text;
}

TEST(RuntimeDiagnostics, masks_before_the_redactor_runs) {
  const Redactor redactor = [](std::string_view text) {
    std::string out(text);
    // The loop ends because the replacement does not contain the sought text, whose length is the
    // 11.
    for (auto at = out.find("vorn_secret"); at != std::string::npos; at = out.find("vorn_secret")) {
      out.replace(at, 11, "[redacted]");
    }
    return out;
  };
  auto in = sample();
  in.install_folder = "/home/ana/vorn_secret";
  const std::string report = format_runtime_diagnostics(in, {std::nullopt, "/home/ana"}, redactor);
  EXPECT_NE(report.find("install folder: %USERPROFILE%/[redacted]\n"), std::string::npos) << report;
  EXPECT_NE(report.find("data folder: %USERPROFILE%/.local/share/Vorn\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn::desktop
