/*
 * Runs a numbered bridge operation with its argument wrapped as SecretBytes, and prints the error
 * line, the returned text, or null for a success without a value.
 */
#include "bridge_operations.hpp"

#include "common/secret.hpp"
#include "serve.hpp"

namespace vornd_test {

BridgeResult run_bridge_operation(std::uint32_t number, std::string_view argument) {
  return vorn::napi::run_operation(number, vorn::SecretBytes(argument));
}

void print_result(const BridgeResult& result) {
  if (!result) {
    print_line(error_line(result.error()));
  } else {
    print_line(*result ? (*result)->view() : std::string_view("null"));
  }
}

}  // namespace vornd_test
