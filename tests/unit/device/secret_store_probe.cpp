// Reads one secret-store file as the user it runs as, with that user's protector,
// and prints the outcome on one line: "absent", "plain " + the text, or the kind and
// the message of the failure.

#include <cstdio>
#include <string>

#include "device/secret_store.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using vorn::desktop::device::SecretReadError;
  const auto read = vorn::desktop::device::read_secret_store_file(argv[1], argv[2], false);
  std::string line;
  if (!read) {
    line = (read.error().kind == SecretReadError::Kind::invalid ? "invalid " : "unreadable ") + read.error().message;
  } else {
    line = *read ? "plain " + std::string((*read)->view()) : "absent";
  }
  std::printf("%s\n", line.c_str());
  return 0;
}
