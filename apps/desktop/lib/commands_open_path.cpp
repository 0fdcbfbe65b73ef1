/*
 * Decides whether a text from the page may be opened and hands what passes to the opener. The text
 * is trimmed and sorted into a web address or a folder; web addresses are judged on their parsed
 * form alone, while folders also need facts read from the file system. Those facts are gathered
 * apart from the rules that judge them, so the rules can run without touching the disk. On success
 * the opener gets the parser's serialisation or the canonical folder, while messages quote the
 * trimmed text.
 */
#include "lib/commands_open_path.hpp"

#include <array>
#include <cstdint>
#include <system_error>

#include "lib/commands_text.hpp"
#include "web_url/web_url.hpp"
#include "settings/text.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;

std::string refusing(std::string_view target, std::string_view why) {
  std::string out = "refusing to open ";
  out.append(target).append(": ").append(why);
  return out;
}

std::string allowed_list_message() {
  std::string out = "only ";
  for (std::size_t i = 0; i < kAllowedOpenHosts.size(); ++i) {
    if (i > 0) out += ", ";
    out.append("https://").append(kAllowedOpenHosts[i]);
  }
  out += " and the local daemon are allowed";
  return out;
}

bool allowed_https_host(std::string_view host) {
  for (std::string_view name : kAllowedOpenHosts) {
    if (host == name) return true;
    // The character before the matched ending must be a dot. "docs.github.com" has 15 characters
    // and the name 10, so index 4 is checked and is a dot; in "notgithub.com" index 2 is a "t", so
    // it fails.
    if (host.size() > name.size() + 1 && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool loopback_http_host(const WebHost& host) {
  switch (host.kind) {
    case WebHost::Kind::ipv4: return (host.ipv4 >> 24) == 127;
    case WebHost::Kind::ipv6: return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case WebHost::Kind::domain: return host.text == "localhost";
    default: return false;
  }
}

Result<OpenTarget, std::string> classify_web(std::string target) {
  auto url = parse_web_url(target);
  if (!url) return fail(refusing(target, url.error()));
  if (!url->username.empty() || !url->password.empty()) return fail(refusing(target, "credentials in URL"));
  if (!url->host || url->host->kind == WebHost::Kind::empty) return fail(refusing(target, "no host"));
  // The parser has lower-cased the scheme and every domain already.
  const bool allowed = (url->scheme == "http" && loopback_http_host(*url->host)) ||
                       (url->scheme == "https" && url->host->kind == WebHost::Kind::domain &&
                        allowed_https_host(url->host->text));
  if (!allowed) return fail(refusing(target, allowed_list_message()));
  return WebTarget{std::move(target), url->serialize()};
}

}  // namespace

// Compares names only and resolves nothing, so a ".." or a link would count as an ordinary
// component. Callers should pass canonical paths, as check_open_folder does.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator
    while (i != inner.end() && i->empty()) ++i;
    // If `inner` runs out first, `outer` is the deeper path. The end test must precede the
    // dereference.
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

Result<OpenTarget, std::string> classify_open_target(std::string_view path) {
  std::string target(text::trim_white_space(path));
  if (target.empty()) return fail(std::string("nothing to open"));
  // Only "://" makes a web address; "mailto:someone" is treated as a folder path and must pass the
  // folder rules.
  if (target.find("://") != std::string::npos) return classify_web(std::move(target));
  if (has_control_characters(target)) return fail(std::string("path contains invalid characters"));
  return FolderTarget{std::move(target)};
}

Result<fs::path, std::string> check_open_folder(const FolderTarget& folder,
                                                const FolderFacts& facts) {
  if (!facts.is_folder) return fail(folder.target + " is not a folder");
  // Without a data home there is no canonical home, so every folder is refused here.
  if (!facts.canonical_target || !facts.canonical_home) {
    return fail("cannot resolve " + folder.target);
  }
  if (!path_within(*facts.canonical_target, *facts.canonical_home)) {
    return fail(refusing(folder.target, "only folders inside the data folder can be opened"));
  }
  return *facts.canonical_target;
}

FolderFacts read_folder_facts(const FolderTarget& folder,
                              const std::optional<fs::path>& data_home) {
  FolderFacts facts;
  std::error_code ec;
  const fs::path target(folder.target);
  // The error-code overloads keep file system errors from throwing: a failed look-up reads as "not
  // a folder", and a failed resolution leaves its path unset.
  facts.is_folder = fs::is_directory(target, ec);
  if (!facts.is_folder) return facts;
  if (auto c = fs::canonical(target, ec); !ec) facts.canonical_target = c;
  if (data_home) {
    if (auto c = fs::canonical(*data_home, ec); !ec) facts.canonical_home = c;
  }
  return facts;
}

Result<void, std::string> open_path(std::string_view path,
                                    const std::optional<fs::path>& data_home,
                                    const ShellOpen& opener) {
  auto classified = classify_open_target(path);
  if (!classified) return fail(std::move(classified).error());
  std::string target;
  std::string argument;
  if (auto* web = std::get_if<WebTarget>(&*classified)) {
    target = web->target;
    argument = web->url;
  } else {
    auto& folder = std::get<FolderTarget>(*classified);
    auto checked = check_open_folder(folder, read_folder_facts(folder, data_home));
    if (!checked) return fail(std::move(checked).error());
    target = folder.target;
    argument = checked->string();
  }
  if (auto opened = opener(argument); !opened) {
    return fail("cannot open " + target + ": " + opened.error());
  }
  return {};
}

}  // namespace vorn::desktop
