#pragma once

// Small helpers for the record tables: the reader's message of a text (empty when it
// reads) and the same for a record read from a parsed release document.

#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace vorn::records::testing {

template <class T>
std::string text_failure(std::string_view text) {
  auto r = T::from_json(text);
  return r ? std::string() : r.error().message;
}

template <class T>
std::string value_failure(std::string_view document) {
  auto v = json::parse_release_json(document);
  if (!v) return "unparsed: " + v.error().message;
  auto r = T::from_value(*v);
  return r ? std::string() : r.error().message;
}

struct FailureCase {
  const char* what;
  std::string text;
  std::string message;  // empty: the text reads
};

}  // namespace vorn::records::testing
