/*
 * Checks version texts by cutting them at fixed separators and requiring digits in between.
 * is_engine_version hands the part before the build marker to is_chromium_version and tests the
 * rest as one number.
 */
#include "records/engine_version.hpp"

#include <algorithm>

namespace vorn::records {
namespace {

constexpr std::string_view kBuildMarker = "-vorn.";

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_chromium_version(std::string_view text) {
  int groups = 0;
  for (;;) {
    const auto dot = text.find('.');
    // Without a dot, npos makes substr take the whole rest. An empty group, as in "1..2.3" or
    // after a trailing dot, fails here.
    if (!is_digits(text.substr(0, dot))) return false;
    ++groups;
    // Groups are counted only at the end, so "1.2.3" arrives with 3 and "1.2.3.4.5" with 5, and
    // both fail.
    if (dot == std::string_view::npos) return groups == 4;
    text.remove_prefix(dot + 1);
  }
}

bool is_engine_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (!std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return false;
  const auto marker = text.find(kBuildMarker);
  if (marker == std::string_view::npos) return false;
  return is_chromium_version(text.substr(0, marker)) && is_digits(text.substr(marker + kBuildMarker.size()));
}

}  // namespace vorn::records
