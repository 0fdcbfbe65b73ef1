#include "records/engine.hpp"

#include "records/forms.hpp"
#include "records/names.hpp"

namespace vorn::records {

json::JsonValue BrowserWire::to_json_value() const {
  json::JsonObjectBuilder b;
  b.put("version", version);
  b.put("chromium", chromium);
  b.put("target", target);
  b.put("path", path);
  b.put("executable", executable);
  b.put("installed_at", installed_at);
  b.put("size_bytes", size_bytes);
  b.put("default", is_default);
  return std::move(b).finish();
}

std::optional<EngineSums> parse_engine_sums(std::string_view text) {
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  if (text.find('\r') != std::string_view::npos || text.back() != '\n') return std::nullopt;
  EngineSums sums;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);  // the text ends in a line feed, so one is found
    const auto line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const auto gap = line.find("  ");
    if (gap == std::string_view::npos) return std::nullopt;
    const auto digest = line.substr(0, gap);
    const auto name = line.substr(gap + 2);
    if (!is_sha256_text(digest) || !is_relative_name(name)) return std::nullopt;
    if (!sums.emplace(std::string(name), std::string(digest)).second) return std::nullopt;
  }
  return sums;
}

}  // namespace vorn::records
