/*
 * Turns each line of standard input into one call of the CLI lease operations in this process and
 * one printed result line; a failed call becomes an error line and the loop goes on.
 */
#include "cli_session.hpp"

#include <iostream>
#include <string>

#include "cli/cli_lease.hpp"
#include "runtime_error/diagnostics.hpp"
#include "serve.hpp"

namespace vornd_test {
namespace {

using namespace vorn;

std::string error_line(const runtime::IoError& error) {
  return "error: " + runtime::display_text(error) + " [" + runtime::format_diagnostics(error) + "]";
}

std::string run_cli_line(const std::string& line) {
  const auto space = line.find(' ');
  const std::string name = line.substr(0, space);
  // Without a space the handle must be empty: npos + 1 wraps to 0, and substr(0) would give the
  // whole line back as the handle.
  const std::string handle = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (name == "runtimeCliPrepare") {
    const auto prepared = cli::runtime_cli_prepare();
    return prepared ? *prepared : error_line(prepared.error());
  }
  if (name != "runtimeCliAssert" && name != "runtimeCliRelease") return "error: unknown operation";
  const auto done = name == "runtimeCliAssert" ? cli::runtime_cli_assert(handle) : cli::runtime_cli_release(handle);
  return done ? "null" : error_line(done.error());
}

}  // namespace

int cli_session() {
  for (std::string line; std::getline(std::cin, line);) print_line(run_cli_line(line));
  return 0;
}

}  // namespace vornd_test
