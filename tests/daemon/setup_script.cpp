/*
 * Turns a scenario's "setup" member into a SetupScript and plays it; the reader settles form and
 * range, so the runner only appends, waits or exits.
 */
#include "setup_script.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace vornd_test {

bool read_setup_script(const vorn::json::JsonValue& scenario, std::optional<SetupScript>& out) {
  const vorn::json::JsonValue* setup = scenario.find("setup");
  if (!setup) return true;
  if (!setup->as_object()) return false;
  SetupScript script;
  const vorn::json::JsonValue* exit = setup->find("exit");
  if (!exit) return false;
  if (const std::uint64_t* code = exit->as_unsigned(); code && *code <= 255) {
    script.exit_code = static_cast<int>(*code);
  } else if (!exit->as_text() || *exit->as_text() != "never") {
    return false;
  }
  if (const vorn::json::JsonValue* change = setup->find("change")) {
    if (!change->as_text()) return false;
    script.change = *change->as_text();
  }
  // Assigned only after the last check, so a refused script leaves out as it was, just as an
  // absent "setup" does.
  out = std::move(script);
  return true;
}

void run_setup_script(const SetupScript& script) {
  if (script.change) {
    const int fd = ::open(script.change->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] const auto written = ::write(fd, "x", 1);
      ::close(fd);
    }
  }
  if (!script.exit_code) {
    // pause returns once a signal handler has run, hence the loop.
    for (;;) ::pause();
  }
  ::_exit(*script.exit_code);
}

}  // namespace vornd_test
