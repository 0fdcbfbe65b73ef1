// Makes what the node tests' GUI peer cases share, below one folder, with a key of
// its own, and prints it as one JSON line:
//   {"key": the public key, "payload": the payload folder, "client": the peer
//    client's copy, "hello": its greeting file}
// The payload's vornd is a copy of the given node and its vorn_runtime_bridge.node
// a copy of the given module; the client is a copy of the given GUI peer client in
// a folder of its own, and its greeting carries a desktop release naming that
// copy's digest, signed for the payload.
//
//   vorn_gui_peer_fixture FOLDER NODE MODULE CLIENT

#include <filesystem>
#include <iostream>
#include <string>

#include "desktop_release_fixture.hpp"
#include "minisign_tool.hpp"
#include "payload_fixture.hpp"
#include "records/device.hpp"
#include "records/tags.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vorn_gui_peer_fixture FOLDER NODE MODULE CLIENT\n";
    return 2;
  }
  const std::filesystem::path top = argv[1];
  const MinisignKey key;
  if (!key.ok()) {
    std::cerr << "minisign could not make a key\n";
    return 1;
  }
  PayloadFixture payload(key, PayloadPrograms{argv[2], {}, argv[3]}, "1.2.3", top / "payload");
  const std::filesystem::path clients = top / "clients";
  std::filesystem::create_directories(clients);
  const std::filesystem::path client = clients / "vorn";
  std::filesystem::copy_file(argv[4], client);
  const auto release = make_desktop_release(key, payload.manifest(), file_sha256_hex(client));
  const vorn::records::Hello hello{std::string(vorn::records::kGuiPeerSchema), client.string(), release.release,
                                   release.sums, release.signature};
  const std::filesystem::path hello_file = top / "hello.json";
  write_text(hello_file, hello.to_json());
  std::cout << R"({"key":")" << key.public_key() << R"(","payload":")" << payload.path().string()
            << R"(","client":")" << client.string() << R"(","hello":")" << hello_file.string() << "\"}\n";
  return 0;
}
