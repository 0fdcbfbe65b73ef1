// Serves a runtime home for the node tests of `execute`: a signed payload whose vornd
// is the daemon test program, registered to a home below a folder of its own and
// started on the desktop's command line, answering GET /v1/browsers after DELAY_MS
// with a 404 "browser.not_installed". Prints {"key": the trusted public key, "home"}
// once the daemon answers, and stops it when standard input closes.
//
//   vorn_node_daemon DELAY_MS

#include <sys/wait.h>

#include <iostream>
#include <string>

#include "daemon_homes.hpp"
#include "loopback_http.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorn_node_daemon DELAY_MS\n";
    return 2;
  }
  DaemonHomes homes("vornd-node-execute");
  PayloadFixture& payload = homes.payload("0.3.21");
  const std::filesystem::path home = homes.temp.path() / "home";
  auto setup = homes.start(payload, {"--runtime-setup", "--lifecycle", "desktop", "--home", home.string()});
  const auto status = setup->wait_exit(std::chrono::seconds(120));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::cerr << "set-up failed\n";
    return 1;
  }
  const auto scenario = homes.temp.path() / "scenario.json";
  write_text(scenario, std::string(R"({"routes":[{"method":"GET","path":"/v1/browsers","status":404,"delay_ms":)") +
                           argv[1] + R"(,"body":"{\"error\":\"browser.not_installed\",\"message\":\"None.\"}"}]})");
  const std::uint16_t port = free_loopback_port();
  auto daemon = homes.start(payload, {"--home", home.string(), "--port", std::to_string(port), "--host", "127.0.0.1",
                                      "--quiet"},
                            {"VORND_TEST_SCENARIO=" + scenario.string()});
  if (!wait_for_answer(port)) {
    std::cerr << "the daemon did not answer\n";
    return 1;
  }
  std::cout << R"({"key":")" << daemon_release_key().public_key() << R"(","home":")" << home.string() << "\"}"
            << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
