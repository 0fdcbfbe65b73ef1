#include "lib/commands_open_path.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <system_error>

#include "lib/commands_text.hpp"
#include "settings/text.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
namespace urls = boost::urls;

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
    if (host.size() > name.size() + 1 && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool loopback_http_host(const urls::url& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return u.host_ipv6_address() == urls::ipv6_address::loopback();
    case urls::host_type::name:
      return ascii_lower(u.encoded_host()) == "localhost";
    default:
      return false;
  }
}

Result<OpenTarget, std::string> classify_web(std::string target) {
  auto parsed = urls::parse_uri_reference(target);
  if (!parsed || !parsed->has_scheme()) {
    std::string why = parsed ? std::string("relative URL without a base")
                             : parsed.error().message();
    return fail(refusing(target, why));
  }
  urls::url u(*parsed);
  const bool has_user = u.has_userinfo() && !u.encoded_user().empty();
  if (has_user || u.has_password()) return fail(refusing(target, "credentials in URL"));
  if (!u.has_authority() || u.encoded_host().empty()) return fail(refusing(target, "no host"));

  const std::string scheme = ascii_lower(u.scheme());
  // A host written with percent escapes is compared as written, so it can only be
  // refused, never matched against an allowed name it might decode to.
  const std::string host = ascii_lower(u.encoded_host());
  const bool allowed = (scheme == "http" && loopback_http_host(u)) ||
                       (scheme == "https" && u.host_type() == urls::host_type::name &&
                        allowed_https_host(host));
  if (!allowed) return fail(refusing(target, allowed_list_message()));

  u.normalize_scheme();
  u.normalize_authority();
  if (u.has_userinfo()) u.remove_userinfo();  // an empty "@" carries nothing
  return WebTarget{std::move(target), std::string(u.buffer())};
}

}  // namespace

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator
    while (i != inner.end() && i->empty()) ++i;
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

Result<OpenTarget, std::string> classify_open_target(std::string_view path) {
  std::string target(text::trim_white_space(path));
  if (target.empty()) return fail(std::string("nothing to open"));
  if (target.find("://") != std::string::npos) return classify_web(std::move(target));
  if (has_control_characters(target)) return fail(std::string("path contains invalid characters"));
  return FolderTarget{std::move(target)};
}

Result<fs::path, std::string> check_open_folder(const FolderTarget& folder,
                                                const FolderFacts& facts) {
  if (!facts.is_folder) return fail(folder.target + " is not a folder");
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
