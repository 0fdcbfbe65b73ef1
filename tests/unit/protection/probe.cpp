// Runs one protection call in a process of its own, so a test can run it as
// another user (under setpriv) or with other user ids, and prints the result as
// one "key=value ..." line.
//
//   probe inspect PATH        the Private finding and error of the object at PATH
//   probe inspect-at PATH     inspect_at's failure, or "ok"
//   probe default-owner MASK  set_process_default_owner from umask MASK (octal)
//   probe token-user          the current user
//   probe open-protected HOME the held home's result and the time it took

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protection/held_folder.hpp"
#include "protection/identities.hpp"
#include "protection/inspect.hpp"
#include "probe_report.hpp"
#include "runtime_error/diagnostics.hpp"

using namespace vorn;

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "inspect" && argc == 3) {
    auto handle = protection::open_no_follow(argv[2]);
    if (!handle) return report_error(handle.error());
    auto summary = protection::inspect_protection(*handle);
    if (!summary) return report_error(summary.error());
    const auto finding = protection::permission_finding(*summary, protection::ProtectionRule::Private, true);
    const auto error = protection::finding_error(*summary, protection::ProtectionRule::Private,
                                                 runtime::RuntimeCheckCode::HomeUnprotected, argv[2]);
    return report("finding=" + std::string(protection::finding_text(finding).view()) +
                  " error=" + runtime::format_diagnostics(error));
  }
  if (command == "inspect-at" && argc == 3) {
    auto handle = protection::open_no_follow(argv[2]);
    if (!handle) return report_error(handle.error());
    auto summary = protection::inspect_at(*handle, argv[2]);
    return summary ? report("ok") : report_error(summary.error());
  }
  if (command == "default-owner" && argc == 3) {
    ::umask(static_cast<mode_t>(std::strtoul(argv[2], nullptr, 8)));
    auto changed = protection::set_process_default_owner();
    if (!changed) return report_error(changed.error());
    const mode_t now = ::umask(0);
    char mask[8];
    std::snprintf(mask, sizeof mask, "%04o", static_cast<unsigned>(now));
    return report(std::string("changed=") + (*changed ? "true" : "false") + " umask=" + mask);
  }
  if (command == "token-user" && argc == 2) {
    auto user = protection::token_sid(protection::TokenClass::User);
    if (!user) return report_error(user.error());
    return report("sid=" + protection::sid_to_string(*user));
  }
  if (command == "open-protected" && argc == 3) {
    const auto start = std::chrono::steady_clock::now();
    auto held = protection::open_protected(argv[2], std::nullopt, false);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::string elapsed = " elapsed_ms=" + std::to_string(took.count());
    if (!held) return report("error=" + runtime::format_diagnostics(held.error()) + elapsed);
    return report("ok" + elapsed);
  }
  std::fprintf(stderr,
               "usage: probe inspect PATH | inspect-at PATH | default-owner MASK | token-user | open-protected HOME\n");
  return 2;
}
