#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "temp_folder.hpp"

extern char** environ;

// A fresh, unencrypted minisign key pair made by the minisign tool in its own folder,
// and signatures made with it by the same tool. Nothing here signs by itself, so the
// verifier is always checked against the tool's own output.
class MinisignKey {
 public:
  MinisignKey() {
    ok_ = run({"-G", "-W", "-p", (folder_.path() / "key.pub").string(), "-s", (folder_.path() / "key.sec").string()});
    const auto pub = read_text(folder_.path() / "key.pub");
    const auto start = pub.find('\n') + 1;
    public_key_ = pub.substr(start, pub.find('\n', start) - start);
  }

  // False when the tool failed; the tests then have no key to work with.
  [[nodiscard]] bool ok() const { return ok_; }
  // The 56-character base64 text, line 2 of the public key file.
  [[nodiscard]] const std::string& public_key() const { return public_key_; }

  // The .minisig file of `message` with `trusted_comment`; prehashed unless `legacy`.
  // Empty when the tool failed.
  [[nodiscard]] std::string sign(std::string_view message, const std::string& trusted_comment,
                                 bool legacy = false) const {
    const auto file = folder_.path() / ("message-" + std::to_string(++count_));
    write_text(file, std::string(message));
    std::vector<std::string> args = {"-S", "-s", (folder_.path() / "key.sec").string(), "-m", file.string(),
                                     "-x", file.string() + ".minisig", "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    if (!run(args)) return {};
    return read_text(file.string() + ".minisig");
  }

 private:
  static bool run(std::vector<std::string> args) {
    args.insert(args.begin(), "minisign");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempFolder folder_;
  bool ok_ = false;
  std::string public_key_;
  mutable int count_ = 0;
};

// The signature file with its untrusted comment (line 1, which no signature covers)
// lengthened so that the whole file is `size` bytes.
inline std::string with_file_size(std::string signature, std::size_t size) {
  const auto end = signature.find('\n');
  if (signature.size() < size) signature.insert(end, size - signature.size(), 'x');
  return signature;
}

// The line of a signature file (0-based), as a position range.
inline std::pair<std::size_t, std::size_t> line_range(const std::string& file, int line) {
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) start = file.find('\n', start) + 1;
  return {start, file.find('\n', start)};
}

// Replaces the base64 character at `offset` into `line` by another base64 character.
inline std::string flip_base64(std::string file, int line, std::size_t offset) {
  char& c = file[line_range(file, line).first + offset];
  c = c == 'A' ? 'B' : 'A';
  return file;
}

// Sets a low bit of the last data character of `line` ("..xy==" ends a 64-byte
// line; the low four bits of y carry no data), which leaves the decoded bytes alone.
inline std::string with_stray_bit(std::string file, int line) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char& c = file[line_range(file, line).second - 3];
  c = kAlphabet[kAlphabet.find(c) ^ 1];
  return file;
}


// Every line feed preceded by a carriage return.
inline std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}
