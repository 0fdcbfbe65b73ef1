/*
 * Reads the daemon's pid file, checks it and removes it once it is out of date. The file is read
 * through the protected home folder, and parse_pid_file accepts it only with a usable pid, a
 * usable port and a loopback host. The process query then decides its fate: a record whose process
 * may still run is kept, and a stale one is deleted. read_live_pid_file does this for a caller
 * looking for a running daemon, clean_pid_file_after_exit for the monitor of a child that has just
 * ended.
 */
#include "daemon/paths/pid_file.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>

#include "json/reader.hpp"
#include "log/log.hpp"
#include "platform/process.hpp"
#include "protection/held_folder.hpp"
#include "protection/record_files.hpp"
#include "settings/text.hpp"

namespace vorn::desktop::daemon::paths {
namespace fs = std::filesystem;

namespace {

std::string pid_file_text(const fs::path& home) { return text::lossy_utf8((home / kPidFileName).native()); }

bool is_loopback_ipv4(const in_addr& address) {
  return (reinterpret_cast<const unsigned char*>(&address.s_addr))[0] == 127;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view text = text::trim_white_space(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  constexpr std::string_view kLocalhost = "localhost";
  // Only ASCII letters are folded, independent of the locale. No other name is accepted, because
  // nothing is resolved here: what is not "localhost" must be an address literal.
  if (text.size() == kLocalhost.size()) {
    bool same = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      same = same && (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kLocalhost[i];
    }
    if (same) return true;
  }
  // inet_pton takes dotted quads only for IPv4 (no octal, hex or short forms) and
  // the RFC 4291 text forms for IPv6, with no zone.
  const std::string owned(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, owned.c_str(), &v4) == 1) return is_loopback_ipv4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, owned.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // One leading plus sign is allowed, and leading zeros are too: "+0080" gives 80. "0" gives port
  // 0, which a caller that needs a real port must refuse itself.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next step and 655359 after
    // it, and long input cannot overflow the 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<PidFile> parse_pid_file(std::string_view bytes) {
  auto parsed = json::parse_json_value(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* pid = parsed->find("pid");
  const auto* port = parsed->find("port");
  if (pid == nullptr || port == nullptr) return std::nullopt;
  const auto* pid_value = pid->as_unsigned();
  const auto* port_value = port->as_unsigned();
  // The ranges are checked on the wide values, before the casts below would cut them down.
  if (pid_value == nullptr || *pid_value > UINT32_MAX) return std::nullopt;
  if (port_value == nullptr || *port_value > UINT16_MAX || *port_value == 0) return std::nullopt;

  PidFile record;
  record.pid = static_cast<std::uint32_t>(*pid_value);
  record.port = static_cast<std::uint16_t>(*port_value);
  // Stands if the host is absent or blank; a host that is not text voids the whole record instead.
  record.host = kDefaultHost;
  if (const auto* host = parsed->find("host")) {
    const auto* host_text = host->as_text();
    if (host_text == nullptr) return std::nullopt;
    const auto trimmed = text::trim_white_space(*host_text);
    if (!trimmed.empty()) record.host = trimmed;
  }
  if (const auto* version = parsed->find("version"); version != nullptr && !version->is_null()) {
    const auto* version_text = version->as_text();
    if (version_text == nullptr) return std::nullopt;
    record.version = *version_text;
  }
  // Comes last, so that it tests the host the record will really carry, the default included.
  if (!is_loopback_host(record.host)) return std::nullopt;
  return record;
}

std::optional<PidFile> read_pid_file(const fs::path& home) {
  auto held = protection::open_protected(home.native(), std::nullopt, true);
  if (!held) return std::nullopt;
  // Failures are not told apart for the caller: a folder that cannot be opened, a record that
  // cannot be read and one that does not parse all give nothing.
  auto bytes = protection::read_pid_record(*held);
  protection::close_held_folder(*held);
  if (!bytes) return std::nullopt;
  return parse_pid_file(bytes->view());
}

void remove_pid_file(const fs::path& home) {
  auto removed = platform::remove_file(home / kPidFileName);
  // A file that is already gone is the wanted result, so ENOENT is not logged.
  if (!removed && removed.error().code != ENOENT) {
    log::warn(kLogTarget, "remove {}: {}", pid_file_text(home), removed.error().message());
  }
}

ProcessQuery query_process(std::uint32_t pid) {
  // pid_t is signed: a larger number would turn negative in the cast, and negative pids do not
  // name a single process.
  if (pid > static_cast<std::uint32_t>(INT_MAX)) return fail(platform::OsError{EINVAL});
  auto handle = platform::open_process_handle(static_cast<pid_t>(pid));
  if (!handle) return fail(handle.error());
  return platform::process_handle_running(handle->get());
}

bool may_still_run(const ProcessQuery& query) {
  if (query) return *query;
  // A refused query means that the process exists but may not be examined, so it counts as
  // running. Other errors, EINVAL for an oversized pid among them, count as not running.
  return query.error().code == EACCES || query.error().code == EPERM;
}

void clean_pid_file_after_exit(const fs::path& home, std::uint32_t child_pid) {
  const auto record = read_pid_file(home);
  if (!record) return;
  // A record of the ended child, say 500, is removed without a query. A record of 600 is kept
  // while 600 may still run, since another daemon may have written it, and removed otherwise.
  if (record->pid != child_pid && may_still_run(query_process(record->pid))) return;
  remove_pid_file(home);
}

std::optional<PidFile> read_live_pid_file(const fs::path& home) {
  auto record = read_pid_file(home);
  if (!record) return std::nullopt;
  // Without proof that the process is gone the record is returned, so a doubtful query never
  // deletes the file.
  if (may_still_run(query_process(record->pid))) return record;
  log::info(kLogTarget, "removing stale {} (pid {} is not running)", pid_file_text(home), record->pid);
  remove_pid_file(home);
  return std::nullopt;
}

}  // namespace vorn::desktop::daemon::paths
