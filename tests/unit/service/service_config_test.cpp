/*
 * Compares the unit registered for a runtime service with the one its ServiceSpec calls for. The
 * fixture derives the spec and the matching unit text from the same temporary payload, and
 * status() reduces the answer for that spec to one word. Tests register the unit, exact or
 * altered, through SystemdStandIn and then read the status, or they call the validation, naming
 * and instruction functions directly. Each test starts with nothing registered, so a unit must be
 * put in place before its status means anything.
 */
#include "service/service_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "install_id.hpp"
#include "run_tool.hpp"
#include "units_fixture.hpp"

namespace vorn::service {
namespace {

namespace fs = std::filesystem;

// Equals the service_name in spec() with the .service suffix added; the two must change together.
const std::string kUnitName = std::string("VornRuntime-") + kId + ".service";

class ServiceUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(payload);
    // A real executable at the daemon path is what lets the unit pass systemd-analyze verify.
    fs::copy_file("/bin/true", payload / "vornd");
  }
  [[nodiscard]] ServiceSpec spec() const {
    return ServiceSpec{kId, "/srv/vorn home/50%", (payload / "vornd").string(), std::string("VornRuntime-") + kId};
  }
  // Written out by hand instead of being taken from the code under test. The home /srv/vorn
  // home/50% appears quoted, with its percent sign doubled.
  [[nodiscard]] std::string exact_unit(const std::string& account = "vorn-runtime") const {
    return "[Service]\nType=notify\nUser=" + account + "\nExecStart=" + (payload / "vornd").string() +
           " --vorn-internal=service-start-v1 --home \"/srv/vorn home/50%%\"\n\n[Install]\n"
           "WantedBy=multi-user.target\n";
  }
  [[nodiscard]] std::string status() const {
    return std::string(server_status_text(runtime_service_status(spec()).second));
  }

  SystemdStandIn systemd;
  TempFolder temp;
  // Built from temp, so it has to stay declared after it.
  fs::path payload = temp.path() / "runtime" / "1.2.3";
};

// Changes the first occurrence only. The searched text must be present: otherwise find gives npos
// and replace throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

TEST_F(ServiceUnits, the_unit_is_compared_with_the_one_it_must_be) {
  EXPECT_EQ(status(), "not_configured");
  systemd.put(kUnitName, exact_unit());
  EXPECT_EQ(status(), "ready");
  EXPECT_EQ(runtime_service_status(spec()).first, "linux-dedicated-unit");

  const std::string exact = exact_unit();
  struct Case {
    const char* name;
    std::string text;
    bool enabled = true;
  };
  // Each entry departs from the accepted unit in one point. Root is refused by name and as a
  // number, where 000 counts the same as 0, and a missing or empty User= is refused too.
  const Case conflicts[] = {
      {"ExecStart in another letter case", replaced(exact, "/runtime/", "/Runtime/")},
      {"setting name in another letter case", replaced(exact, "ExecStart=", "execstart=")},
      {"Type=simple", replaced(exact, "Type=notify", "Type=simple")},
      {"not enabled", exact, false},
      {"an added Wants=", replaced(exact, "[Install]", "Wants=network.target\n\n[Install]")},
      {"a second ExecStart=", replaced(exact, "\n\n[Install]", "\nExecStart=/bin/true\n\n[Install]")},
      {"User=root", exact_unit("root")},
      {"User=0", exact_unit("0")},
      {"User=000", exact_unit("000")},
      {"no User=", replaced(exact, "User=vorn-runtime\n", "")},
      {"an empty User=", exact_unit("")},
      {"a control character in User=", exact_unit("vorn\x7fruntime")},
      {"DynamicUser=yes", replaced(exact, "Type=notify\n", "Type=notify\nDynamicUser=yes\n")},
      {"a continued line", replaced(exact, "Type=notify", "Type=notify \\")},
      {"another WantedBy=", replaced(exact, "multi-user.target", "graphical.target")},
      {"the home unquoted", replaced(exact, "\"/srv/vorn home/50%%\"", "/srv/vorn home/50%")},
  };
  for (const Case& c : conflicts) {
    SCOPED_TRACE(c.name);
    // Clears the enablement link of the previous case, or "not enabled" would inherit it. Removing
    // a link that is not there is no error.
    fs::remove(systemd.units() / "multi-user.target.wants" / kUnitName);
    systemd.put(kUnitName, c.text, c.enabled);
    EXPECT_EQ(status(), "conflict");
  }

  // Comments, blank lines and white space around settings are no settings.
  systemd.put(kUnitName, "# made by the administrator\n" + replaced(exact, "Type=notify", " Type = notify ") + "\n; end\n");
  EXPECT_EQ(status(), "ready");

  // The drop-in folder is empty and the unit itself is still the one just found ready, yet the
  // folder's presence is enough for a conflict.
  fs::create_directory(systemd.units() / (kUnitName + ".d"));
  EXPECT_EQ(status(), "conflict");
}

TEST_F(ServiceUnits, a_stand_in_that_cannot_answer_is_unavailable) {
  // A units folder that does not exist must read as unavailable, not as a service that has not
  // been configured.
  const ScopedEnv missing("VORN_TEST_SYSTEMD_UNITS", (temp.path() / "no such folder").c_str());
  EXPECT_EQ(status(), "unavailable");
  const auto check = validate_runtime_service(spec());
  ASSERT_FALSE(check);
  EXPECT_EQ(*check.error().message(), "Windows runtime service unavailable");
}

TEST_F(ServiceUnits, a_malformed_name_is_invalid_and_reported_as_conflict) {
  ServiceSpec bad = spec();
  // The prefix is right but the rest is not the id of the spec. Validation reports this as invalid
  // data, while the status call has no error to return and answers conflict.
  bad.service_name = "VornRuntime-other";
  const auto check = validate_runtime_service(bad);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind(), runtime::ErrorKind::InvalidData);
  EXPECT_EQ(*check.error().message(), "invalid Windows runtime service");
  EXPECT_EQ(runtime_service_status(bad).second, ServerStatus::conflict);
  EXPECT_EQ(service_name_for(spec()).value_or(""), kUnitName);
}

TEST_F(ServiceUnits, the_expected_unit_passes_systemd_verify) {
  const fs::path unit = temp.path() / kUnitName;
  write_text(unit, exact_unit());
  EXPECT_TRUE(run_tool({"systemd-analyze", "verify", unit.string()}));
  // The command line is also available by itself and must equal the ExecStart= value in
  // exact_unit().
  EXPECT_EQ(expected_service_exec_start(spec()),
            (payload / "vornd").string() + " --vorn-internal=service-start-v1 --home \"/srv/vorn home/50%%\"");
}

TEST_F(ServiceUnits, instructions_give_the_administrator_steps) {
  const ServiceInstructions instructions = runtime_service_instructions(spec());
  EXPECT_EQ(instructions.mode, "linux-dedicated-unit");
  // Nothing has been registered in this test, so the steps come with the status not_configured.
  EXPECT_EQ(instructions.status, ServerStatus::not_configured);
  const std::vector<std::string_view> steps = {
      "Create a dedicated non-administrator Windows account with a private Vorn runtime home.",
      "An administrator must create the registered Vorn runtime service to run under that account using the "
      "verified installed runtime action.",
      "Supply service-account credentials only through Windows service-management tooling, never Vorn CLI arguments "
      "or configuration.",
      "Use runtime status to confirm an attested daemon; service configuration alone is not a running daemon.",
  };
  EXPECT_EQ(instructions.steps, steps);
}

}  // namespace
}  // namespace vorn::service
