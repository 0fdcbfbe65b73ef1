#pragma once

// The ownership acceptance's idempotency key as the system's shell tools compute it.

#include <cstdio>
#include <string>
#include <string_view>

namespace vorn::test {

// The key as the shell computes it: the label, a zero byte and the token through
// sha256sum, the first 16 bytes with the version and variant masks.
inline std::string shell_ownership_key(std::string_view token) {
  const std::string command =
      "printf 'vorn/cli/ownership-acceptance/idempotency/v1\\0%s' '" + std::string(token) + "' | sha256sum";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string hex(64, '\0');
  const std::size_t got = std::fread(hex.data(), 1, hex.size(), pipe);
  ::pclose(pipe);
  if (got != hex.size()) return "sha256sum failed";
  const auto masked = [&](std::size_t byte, unsigned keep, unsigned set) {
    const unsigned value = (std::stoul(hex.substr(byte * 2, 2), nullptr, 16) & keep) | set;
    constexpr std::string_view digits = "0123456789abcdef";
    hex[byte * 2] = digits[value >> 4];
    hex[byte * 2 + 1] = digits[value & 0x0F];
  };
  masked(6, 0x0F, 0x40);
  masked(8, 0x3F, 0x80);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace vorn::test
