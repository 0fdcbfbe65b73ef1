// Makes the signed payloads that the node tests' CLI lease cases share, below one
// folder, with a key of its own, and prints them as one JSON line:
//   {"key": the public key, "lease", "changed", "named", "empty", "cased": payload folders}
// Each payload's vorn and vornd are copies of the given node and its
// vorn_runtime_bridge.node a copy of the given module. "lease", "changed" and "named"
// list a non-empty vorn_cli_bridge.node ("named" also holds an unlisted copy of vorn
// named Vorn); "empty" lists that module with size 0; "cased" only as
// Vorn_cli_bridge.node.
//
//   vorn_node_payloads FOLDER NODE MODULE

#include <filesystem>
#include <iostream>
#include <string>

#include "minisign_tool.hpp"
#include "payload_fixture.hpp"

namespace {

void list_module(PayloadFixture& payload, const std::string& name, const std::string& content) {
  payload.put(name, content);
  payload.manifest().resources.push_back(payload.entry(name, 0644));
  payload.sign();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vorn_node_payloads FOLDER NODE MODULE\n";
    return 2;
  }
  const std::filesystem::path top = argv[1];
  const PayloadPrograms programs{argv[2], argv[2], argv[3]};
  const MinisignKey key;
  if (!key.ok()) {
    std::cerr << "minisign could not make a key\n";
    return 1;
  }
  std::string out = R"({"key":")" + key.public_key() + '"';
  const struct {
    const char* label;
    const char* module;
    const char* content;
  } payloads[] = {
      {"lease", "vorn_cli_bridge.node", "cli module"},
      {"changed", "vorn_cli_bridge.node", "cli module"},
      {"named", "vorn_cli_bridge.node", "cli module"},
      {"empty", "vorn_cli_bridge.node", ""},
      {"cased", "Vorn_cli_bridge.node", "cli module"},
  };
  for (const auto& p : payloads) {
    PayloadFixture payload(key, programs, "1.2.3", top / p.label);
    list_module(payload, p.module, p.content);
    if (std::string(p.label) == "named") std::filesystem::copy_file(payload.path() / "vorn", payload.path() / "Vorn");
    out += R"(,")" + std::string(p.label) + R"(":")" + payload.path().string() + '"';
  }
  std::cout << out << "}\n";
  return 0;
}
