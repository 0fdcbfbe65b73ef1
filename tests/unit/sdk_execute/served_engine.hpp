#pragma once

// A runtime home of the test's own, registered to a signed payload whose vornd is
// the daemon test program, with a signed browser engine installed in it, and the
// daemon started on the desktop's command line with a scenario: it answers GET
// /v1/browsers with the engine's inventory unless the scenario's routes say
// otherwise, and records every request it reads.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon_homes.hpp"
#include "engine_fixture.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "loopback_http.hpp"
#include "scoped_env.hpp"

inline constexpr const char* kRequestNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// A valid request for `home` (a JSON string's bytes, escapes included).
inline std::string engine_request(const std::string& home_json) {
  return std::string(R"({"schema":"vorn-runtime-client/v1","nonce":")") + kRequestNonce +
         R"(","operation":"resolve-direct-engine","binding":{"mode":"v1","descriptor_path":null,"home":)" +
         home_json + R"(,"endpoint":null},"engine_version":null})";
}

// `text` as a JSON string.
inline std::string json_string(const std::string& text) {
  return vorn::json::to_compact_text(vorn::json::JsonValue(std::string_view(text)));
}

// The failure envelope of the request above.
inline std::string failure_bytes(const std::string& code, const std::string& message, const std::string& next,
                                 unsigned status) {
  return R"({"failure":{"details":{"next_action":")" + next + R"("},"error":")" + code + R"(","message":")" +
         message + R"("},"nonce":")" + kRequestNonce +
         R"(","ok":false,"operation":"resolve-direct-engine","schema":"vorn-runtime-client/v1","status":)" +
         std::to_string(status) + "}";
}

class ServedEngine {
 public:
  explicit ServedEngine(const std::string& artifact) : homes(artifact) {}

  // Set-up of the home, then the engine; `binary_only` makes a one-file engine.
  void install(bool binary_only = false) {
    auto setup = homes.start(payload, {"--runtime-setup", "--lifecycle", "desktop", "--home", home.string()});
    const auto status = setup->wait_exit(std::chrono::seconds(120));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    engine = std::make_unique<EngineFixture>(daemon_release_key(), home, binary_only);
  }

  // The daemon with `routes` (a JSON list) in its scenario; returns once it answers.
  void serve(const std::string& routes = "[]") {
    write_text(inventory_file, engine ? engine->body() : std::string("{\"items\":[]}"));
    write_text(scenario_file, R"({"browsers":")" + inventory_file.string() + R"(","record":")" +
                                  record_file.string() + R"(","routes":)" + routes + "}");
    port = free_loopback_port();
    daemon = homes.start(payload, {"--home", home.string(), "--port", std::to_string(port), "--host", "127.0.0.1",
                                   "--quiet"},
                         {"VORND_TEST_SCENARIO=" + scenario_file.string()});
    ASSERT_TRUE(wait_for_answer(port));
  }

  // The requests the daemon read, in order, as "METHOD PATH".
  [[nodiscard]] std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    std::istringstream lines(read_text(record_file));
    for (std::string line; std::getline(lines, line);) {
      const auto value = vorn::json::parse_json_value(line);
      const auto* method = value ? value->find("method") : nullptr;
      const auto* path = value ? value->find("path") : nullptr;
      if (method && path && method->as_text() && path->as_text()) {
        seen.push_back(*method->as_text() + " " + *path->as_text());
      }
    }
    return seen;
  }

  // The body of the first recorded request to `path`.
  [[nodiscard]] std::string request_body(const std::string& path) const {
    std::istringstream lines(read_text(record_file));
    for (std::string line; std::getline(lines, line);) {
      const auto value = vorn::json::parse_json_value(line);
      const auto* recorded = value ? value->find("path") : nullptr;
      const auto* body = value ? value->find("body") : nullptr;
      if (recorded && recorded->as_text() && *recorded->as_text() == path && body && body->as_text()) {
        return *body->as_text();
      }
    }
    return {};
  }

  [[nodiscard]] std::string request() const { return engine_request(json_string(home.string())); }

  ScopedEnv key{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  // The sanitized client re-checks the daemon slowly on a loaded machine.
  ScopedEnv window{"VORN_TEST_REQUEST_WINDOW_MS", "60000"};
  ScopedEnv peer_window{"VORN_TEST_PEER_WINDOW_MS", "60000"};
  DaemonHomes homes;
  ScopedEnv data{"XDG_DATA_HOME", homes.data.c_str()};
  PayloadFixture& payload = homes.payload("0.3.21");
  std::filesystem::path home = homes.temp.path() / "home";
  std::filesystem::path inventory_file = homes.temp.path() / "browsers.json";
  std::filesystem::path scenario_file = homes.temp.path() / "scenario.json";
  std::filesystem::path record_file = homes.temp.path() / "record.jsonl";
  std::unique_ptr<EngineFixture> engine;
  std::unique_ptr<ChildProcess> daemon;
  std::uint16_t port = 0;
};
