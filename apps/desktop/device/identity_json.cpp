#include "device/identity_json.hpp"

#include <string>

#include "json/text.hpp"

namespace vorn::desktop::device::detail {

void PrettyWriter::open() {
  out_.push_back('{');
  ++depth_;
  first_ = true;
}

void PrettyWriter::close() {
  --depth_;
  out_.push_back('\n');
  out_.append(std::string(2 * depth_, ' '));
  out_.push_back('}');
  first_ = false;
}

void PrettyWriter::open(std::string_view name) {
  key(name);
  open();
}

void PrettyWriter::text(std::string_view name, std::string_view value) {
  key(name);
  quote(value);
}

void PrettyWriter::number(std::string_view name, unsigned value) {
  key(name);
  out_.append(std::to_string(value));
}

void PrettyWriter::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  out_.push_back('\n');
  out_.append(std::string(2 * depth_, ' '));
  quote(name);
  out_.append(": ");
}

// The quoted form is built in a scratch text with room for the longest escaping
// (six bytes a character), so it never reallocates and is wiped over its whole
// capacity when it goes: the quoted text may be a private key.
void PrettyWriter::quote(std::string_view text) {
  WipedText scratch;
  scratch.text.reserve(6 * text.size() + 2);
  json::append_quoted(scratch.text, text);
  out_.append(scratch.text);
}

}  // namespace vorn::desktop::device::detail
