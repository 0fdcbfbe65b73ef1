// Makes the signed runtime payload of a desktop fixture tree, FOLDER/runtime/ with
// this build's version, holding stand-in programs and signed with a key of its own,
// and prints one JSON line: {"key": the public key, "version": the version}.
//
//   vorn_payload_tree FOLDER

#include <filesystem>
#include <iostream>
#include <string>

#include <vorn/version.hpp>

#include "minisign_tool.hpp"
#include "payload_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorn_payload_tree FOLDER\n";
    return 2;
  }
  const MinisignKey key;
  if (!key.ok()) {
    std::cerr << "minisign could not make a key\n";
    return 1;
  }
  const std::string version(vorn::kVersion);
  const PayloadFixture payload(key, PayloadPrograms{}, version, std::filesystem::path(argv[1]));
  std::cout << R"({"key":")" << key.public_key() << R"(","version":")" << version << "\"}\n";
  return 0;
}
