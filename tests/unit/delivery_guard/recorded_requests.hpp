#pragma once

// The requests the daemon test program recorded, read back from its record file.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "temp_folder.hpp"

struct RecordedCall {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;
  std::string body;
};

// Every line of the record file that reads as JSON, in order.
inline std::vector<vorn::json::JsonValue> recorded_lines(const std::filesystem::path& record_file) {
  std::vector<vorn::json::JsonValue> lines;
  const std::string text = std::filesystem::exists(record_file) ? read_text(record_file) : std::string();
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    auto line = vorn::json::parse_json_value(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
    if (line) lines.push_back(std::move(*line));
  }
  return lines;
}

// Every request of `path` in the record file, in order.
inline std::vector<RecordedCall> recorded_calls(const std::filesystem::path& record_file, std::string_view path) {
  std::vector<RecordedCall> calls;
  for (const vorn::json::JsonValue& line : recorded_lines(record_file)) {
    const auto* recorded_path = line.find("path");
    if (!recorded_path || !recorded_path->as_text() || *recorded_path->as_text() != path) continue;
    RecordedCall call{*line.find("method")->as_text(), *line.find("target")->as_text(), {},
                      *line.find("body")->as_text()};
    for (const auto& pair : *line.find("headers")->as_list()) {
      call.headers.emplace(*(*pair.as_list())[0].as_text(), *(*pair.as_list())[1].as_text());
    }
    calls.push_back(std::move(call));
  }
  return calls;
}
