/*
 * Turns a requested address into a complete answer. The path becomes a lookup key, the key becomes
 * a short list of candidates, and the first candidate the store can deliver sets the body, the
 * content type and, for a page, the policy header. Those headers follow the candidate that was
 * served, not the path that was asked for. Nothing here keeps state between calls.
 */
#include "context/asset_serving.hpp"

#include <array>
#include <optional>

#include "common/percent.hpp"

namespace vorn::desktop::context {

namespace {

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the input: for "%41" the size is 3 and i + 2 is 2, while a
    // cut-off "%4" is copied as it stands. Decoded output is not scanned again, so "%2541" gives
    // "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(s[i + 1]);
      const int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// No extension here is a suffix of another, the dot included, so the order of the rows does not
// matter. The comparison is case-sensitive.
constexpr std::array kContentTypes{
    ContentType{".html", "text/html; charset=utf-8"},
    ContentType{".js", "text/javascript; charset=utf-8"},
    ContentType{".mjs", "text/javascript; charset=utf-8"},
    ContentType{".css", "text/css; charset=utf-8"},
    ContentType{".svg", "image/svg+xml"},
    ContentType{".woff2", "font/woff2"},
    ContentType{".woff", "font/woff"},
    ContentType{".ttf", "font/ttf"},
    ContentType{".json", "application/json"},
    ContentType{".png", "image/png"},
    ContentType{".ico", "image/x-icon"},
    ContentType{".txt", "text/plain; charset=utf-8"},
};

}  // namespace

std::string request_key(std::string_view path) {
  // Cut before decoding, so an escaped "%3F" stays part of the name instead of starting a query.
  path = path.substr(0, path.find_first_of("?#"));
  std::string decoded = percent_decode(path);
  std::string_view p = decoded;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) p = "index.html";
  std::string key = "/";
  key += p;
  return key;
}

std::string_view content_type_for(std::string_view key) {
  for (const auto& ct : kContentTypes) {
    if (ends_with(key, ct.extension)) return ct.type;
  }
  return "application/octet-stream";
}

std::string csp_header_value(std::span<const CspDirective> policy, std::span<const CspHashEntry> hashes) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    out += d.sources;
    if (d.name == "script-src") {
      for (const auto& h : hashes) {
        if (h.kind != CspHashKind::script) continue;
        out += ' ';
        out += h.text;
      }
    }
  }
  return out;
}

AssetResponse serve_asset(const AssetStore& store, std::span<const CspDirective> policy,
                          std::string_view path) {
  const std::string key = request_key(path);
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    std::optional<std::vector<std::uint8_t>> bytes = store.get(candidate);
    if (!bytes) continue;
    AssetResponse r;
    // An unknown route that falls through to "/index.html" keeps status 200; this key tells which
    // file was really sent.
    r.key = candidate;
    r.body = std::move(*bytes);
    r.headers.emplace_back("Content-Type", std::string(content_type_for(candidate)));
    if (ends_with(candidate, ".html")) {
      // Page hashes are stored under the page's own key, so the lookup needs the candidate, not
      // the requested key.
      const std::vector<CspHashEntry> hashes = store.script_hashes_for(candidate);
      r.headers.emplace_back("Content-Security-Policy", csp_header_value(policy, hashes));
    }
    return r;
  }
  AssetResponse missing;
  missing.status = 404;
  missing.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return missing;
}

}  // namespace vorn::desktop::context
