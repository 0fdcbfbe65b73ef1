#pragma once

// Answers a request of the program's own scheme from the asset store: path rules,
// the fall-back to the start page (so every route of the single-page application
// loads it), the content type, and the content-security policy on HTML pages with
// the page's script hashes. The framework's scheme handler calls `serve_asset`.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/app_config.hpp"
#include "context/asset_store.hpp"

namespace vorn::desktop::context {

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  std::string key;  // the key that was served; empty when nothing was
};

// The lookup key of a requested path: query and fragment dropped, percent-decoded,
// one trailing "/" removed; an empty path is "index.html". The key is "/" + path.
[[nodiscard]] std::string request_key(std::string_view path);

// The content type for a key by its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view key);

// The Content-Security-Policy header value: the configured directives, with `hashes`
// appended to script-src.
[[nodiscard]] std::string csp_header_value(std::span<const CspDirective> policy,
                                           std::span<const CspHashEntry> hashes);

// Serves `path` (the path of the request address, with or without query and
// fragment). Tries the key, key + ".html", key + "/index.html", then "/index.html";
// an entry whose stream does not decode counts as missing. 404 only when even the
// start page is missing.
[[nodiscard]] AssetResponse serve_asset(const AssetStore& store, std::span<const CspDirective> policy,
                                        std::string_view path);

}  // namespace vorn::desktop::context
