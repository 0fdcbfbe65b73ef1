#pragma once

// Build-time reading of the front end's files for the content-security policy: the
// inline scripts of an HTML page and the policy source text of a SHA-256 digest.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::desktop::context::gen {

// The text of every non-empty inline script element of `html`, exactly as served:
// from after the opening tag to before the closing tag. Elements with a src
// attribute and anything inside comments are not inline scripts.
[[nodiscard]] std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-" + padded standard base64 of SHA-256(bytes) + "'" (53 characters).
[[nodiscard]] std::string csp_sha256_source(std::span<const unsigned char> bytes);
[[nodiscard]] std::string csp_sha256_source(std::string_view text);

}  // namespace vorn::desktop::context::gen
