/*
 * Finds runtime operations by number or name in the one compile-time table and builds the failure
 * line from the name found.
 */
#include "runtime_error/operation_table.hpp"

namespace vorn::runtime {

std::string_view operation_name(std::uint32_t number) {
  if (number < 1 || number > kRuntimeOperationCount) return "unknown";
  // Numbers start at 1, so number 19 reads index 18, runtimeStatus; the name's size counts its
  // NUL, which is taken off below.
  const RuntimeOperation& op = kRuntimeOperations[number - 1];
  return {op.name, op.name_size - 1};
}

std::uint32_t operation_number(std::string_view name) {
  for (const RuntimeOperation& op : kRuntimeOperations) {
    if (name == std::string_view(op.name, op.name_size - 1)) return op.number;
  }
  return 0;
}

std::string runtime_failure_message(std::uint32_t number, std::string_view detail) {
  std::string message(kRuntimeFailureText);
  message.append(" [op=").append(operation_name(number)).append(" ").append(detail).append("]");
  if (message.find('\0') != std::string::npos) return std::string(kRuntimeFailureText);
  return message;
}

}  // namespace vorn::runtime
