// Makes the signed runtime payload of a desktop fixture tree, FOLDER/runtime/ with
// this build's version, holding stand-in programs and signed with a key of its own,
// and prints one JSON line: {"key": the public key, "version": the version}. With
// DAEMON, that program is the payload's vornd.
//
//   vorn_payload_tree FOLDER [DAEMON]

#include <filesystem>
#include <iostream>
#include <string>

#include <vorn/version.hpp>

#include "minisign_tool.hpp"
#include "payload_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: vorn_payload_tree FOLDER [DAEMON]\n";
    return 2;
  }
  const MinisignKey key;
  if (!key.ok()) {
    std::cerr << "minisign could not make a key\n";
    return 1;
  }
  const std::string version(vorn::kVersion);
  const PayloadPrograms programs{argc == 3 ? std::string(argv[2]) : std::string(), {}, {}};
  const PayloadFixture payload(key, programs, version, std::filesystem::path(argv[1]));
  std::cout << R"({"key":")" << key.public_key() << R"(","version":")" << version << "\"}\n";
  return 0;
}
