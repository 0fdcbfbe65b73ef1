/*
 * Finds the script code written directly into an HTML page and formats SHA-256 digests as
 * content-security policy sources. inline_scripts walks the page once from front to back, with
 * find_ci locating tag names, tag_end closing the opening tag and has_src_attribute dropping
 * external scripts. The views it returns point into the caller's HTML, which must outlive them.
 * They can go straight to csp_sha256_source, so the digest covers the page's own bytes, with no
 * trimming or decoding in between.
 */
#include "context/embed_assets/page_scripts.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>

namespace vorn::desktop::context::gen {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Position of `needle` (lower case) in `hay` from `from`, ignoring ASCII case.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  // The bound adds to i instead of subtracting from the size, so a start near or past the end just
  // skips the loop and gives npos.
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(hay[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the attributes of an opening tag (the text between "<script" and ">") and
// tells whether one of them is named src.
bool has_src_attribute(std::string_view attrs) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_space(attrs[i]) || attrs[i] == '/')) ++i;
    const std::size_t name_start = i;
    while (i < attrs.size() && !is_space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
    std::string name;
    for (char c : attrs.substr(name_start, i - name_start)) name.push_back(lower(c));
    // The whole name must match after lowering: SRC counts, data-src does not.
    if (name == "src") return true;
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && is_space(attrs[i])) ++i;
      // A quoted value is skipped as a unit, so the text src= inside another attribute's value is
      // not read as a name.
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        const char quote = attrs[i++];
        while (i < attrs.size() && attrs[i] != quote) ++i;
        ++i;
      } else {
        while (i < attrs.size() && !is_space(attrs[i])) ++i;
      }
    }
    if (i == name_start) ++i;
  }
  return false;
}

// End of an opening tag: the first ">" outside a quoted attribute value.
std::size_t tag_end(std::string_view html, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t comment = html.find("<!--", pos);
    const std::size_t open = find_ci(html, "<script", pos);
    if (open == std::string_view::npos) break;
    // A comment that opens before the next script tag is jumped over whole, hiding any script tag
    // in it. "<!--" within a script's own text has no such effect, because pos is already past
    // that script by the next search.
    if (comment != std::string_view::npos && comment < open) {
      const std::size_t end = html.find("-->", comment + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    const std::size_t after_name = open + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
        html[after_name] != '/') {
      pos = after_name;
      continue;
    }
    const std::size_t gt = tag_end(html, after_name);
    if (gt == std::string_view::npos) break;
    const std::size_t close = find_ci(html, "</script", gt + 1);
    // An element that is never closed ends the scan; scripts found before it are still returned.
    if (close == std::string_view::npos) break;
    // For "<script>a</script>", open is 0, gt is 7 and close is 9, so the text is the one
    // character at 8, and the scan resumes at 17, just after "</script".
    const std::string_view text = html.substr(gt + 1, close - gt - 1);
    if (!has_src_attribute(html.substr(after_name, gt - after_name)) && !text.empty()) {
      out.push_back(text);
    }
    pos = close + 8;
  }
  return out;
}

std::string csp_sha256_source(std::span<const unsigned char> bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  // Base64 turns each started group of 3 bytes into 4 characters: 32 digest bytes give 4 * 11 =
  // 44, plus one byte for the terminating NUL that EVP_EncodeBlock writes but leaves out of n.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
  std::string out = "'sha256-";
  out.append(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
  out += "'";
  return out;
}

std::string csp_sha256_source(std::string_view text) {
  return csp_sha256_source(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

}  // namespace vorn::desktop::context::gen
