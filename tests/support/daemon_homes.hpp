#pragma once

// Runtime homes driven through a daemon stand-in (the daemon test program, or the
// runtime-host stand-in) run as "vornd" from signed payloads. Everything a run may touch lies below one test folder: HOME,
// XDG_DATA_HOME (and with it the default home, which holds the registry copy),
// XDG_CONFIG_HOME (the logon unit) and the folder standing for systemd's units.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "minisign_tool.hpp"
#include "payload_fixture.hpp"
#include "scoped_env.hpp"
#include "temp_folder.hpp"

inline const MinisignKey& daemon_release_key() {
  static const MinisignKey key;
  return key;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class DaemonHomes {
 public:
  explicit DaemonHomes(std::string artifact) : artifact_(std::move(artifact)) {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(units / "multi-user.target.wants");
    std::filesystem::create_directory(run_dir);
    std::filesystem::permissions(run_dir, std::filesystem::perms::owner_all);
  }

  // A signed payload of `version` below the test folder, its vornd the daemon test program.
  PayloadFixture& payload(const std::string& version) {
    return payload(version, PayloadPrograms{VORN_DAEMON_TEST_PROGRAM, {}, {}});
  }
  // A signed payload of `version` carrying `programs`.
  PayloadFixture& payload(const std::string& version, const PayloadPrograms& programs) {
    payloads_.push_back(std::make_unique<PayloadFixture>(daemon_release_key(), programs, version,
                                                         temp.path() / ("payload-" + version)));
    return *payloads_.back();
  }

  // The daemon of `payload` started with `args` in the test's environment, through
  // `runner` when one is set.
  [[nodiscard]] std::unique_ptr<ChildProcess> start(const PayloadFixture& payload,
                                                    const std::vector<std::string>& args,
                                                    const std::vector<std::string>& extra_env = {}) const {
    if (runner.empty()) return start_program(payload.path() / "vornd", args, extra_env);
    std::vector<std::string> all(runner.begin() + 1, runner.end());
    all.push_back((payload.path() / "vornd").string());
    all.insert(all.end(), args.begin(), args.end());
    return start_program(runner.front(), all, extra_env);
  }
  [[nodiscard]] std::unique_ptr<ChildProcess> start_program(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            std::vector<std::string> extra_env = {}) const {
    std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=0", "HOME=" + temp.path().string(),
                                 "XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + config.string(),
                                 "XDG_RUNTIME_DIR=" + run_dir.string(), "VORN_TEST_SYSTEMD_UNITS=" + units.string(),
                                 "VORN_TEST_RUNTIME_RELEASE_KEY=" + daemon_release_key().public_key()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<ChildProcess>(
        program.string(), args, env,
        std::filesystem::path(VORN_ARTIFACT_DIR) / (artifact_ + ".stderr.txt"), "/dev/null",
        ChildProcess::StderrMode::append, true);
  }

  // The one line of a daemon run of `operation` with `argument`.
  [[nodiscard]] std::string run(const PayloadFixture& payload, const std::string& operation,
                                const std::string& argument, const std::vector<std::string>& flags = {}) const {
    std::vector<std::string> args{operation, argument};
    args.insert(args.end(), flags.begin(), flags.end());
    auto child = start(payload, args);
    auto line = child->wait_for("").value_or("(no output)");
    child->wait_exit();
    return line;
  }

  // runtimeSetup of `home`, with the downgrade expectations when given.
  [[nodiscard]] std::string setup(const PayloadFixture& payload, const std::filesystem::path& home,
                                  const std::string& lifecycle = "desktop", const std::string& registered = {},
                                  const std::string& installed = {}) const {
    std::string argument = R"({"home":")" + home.string() + R"(","lifecycle":")" + lifecycle + R"(")";
    if (registered.empty()) {
      argument += R"(,"allow_downgrade":false})";
    } else {
      argument += R"(,"allow_downgrade":true,"expect_registered":")" + registered + R"(","expect_installed":")" +
                  installed + R"("})";
    }
    return run(payload, "runtimeSetup", argument);
  }

  // The home's system service unit that the set-up's service check reports ready.
  void configure_service(const PayloadFixture& payload, const std::string& id, const std::filesystem::path& home) const {
    const std::string name = "VornRuntime-" + id + ".service";
    write_text(units / name, "[Service]\nType=notify\nUser=vorn-runtime\nExecStart=" +
                                 (payload.path() / "vornd").string() + " --vorn-internal=service-start-v1 --home " +
                                 home.string() + "\n\n[Install]\nWantedBy=multi-user.target\n");
    write_text(units / "multi-user.target.wants" / name, "");
  }

  // A program and its arguments that run the daemons (setpriv, to run them as
  // another user); empty: the daemons are started directly.
  std::vector<std::string> runner;
  TempFolder temp;
  std::filesystem::path data = temp.path() / "data";
  std::filesystem::path default_home = data / "Vorn";
  std::filesystem::path config = temp.path() / "config";
  std::filesystem::path units = temp.path() / "units";
  std::filesystem::path run_dir = temp.path() / "run";

 private:
  std::string artifact_;
  std::vector<std::unique_ptr<PayloadFixture>> payloads_;
};
