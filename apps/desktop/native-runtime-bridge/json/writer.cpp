/*
 * Turns a JsonValue tree into text by recursion, appending everything to one string. Two walkers,
 * one without white space and one with line feeds and indentation, handle lists and objects
 * themselves and hand every other value to the same scalar writer, so both forms spell numbers,
 * texts and null alike.
 */
#include "json/writer.hpp"

#include "json/text.hpp"

namespace vorn::json {

namespace {

// Both walkers have ruled out lists and objects before calling this, so a value that matches no
// accessor here is written as null.
void append_scalar(std::string& out, const JsonValue& value) {
  if (const bool* f = value.as_flag()) {
    out += *f ? "true" : "false";
  } else if (const auto* u = value.as_unsigned()) {
    append_unsigned(out, *u);
  } else if (const auto* i = value.as_negative()) {
    append_signed(out, *i);
  } else if (const auto* d = value.as_floating()) {
    append_floating(out, *d);
  } else if (const std::string* t = value.as_text()) {
    append_quoted(out, *t);
  } else {
    out += "null";
  }
}

void append_indented(std::string& out, const JsonValue& value, std::size_t level) {
  if (const JsonList* list = value.as_list()) {
    if (list->empty()) {
      // Without this early return an empty list would be spread over several lines.
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& element : *list) {
      if (!first) out += ",\n";
      first = false;
      // The level is that of the container, so its elements sit one step further in: at level 1
      // they get 4 spaces and the closing bracket gets 2.
      out.append(2 * (level + 1), ' ');
      append_indented(out, element, level + 1);
    }
    out.push_back('\n');
    out.append(2 * level, ' ');
    out.push_back(']');
    return;
  }
  if (const JsonObject* object = value.as_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [name, member] : *object) {
      if (!first) out += ",\n";
      first = false;
      out.append(2 * (level + 1), ' ');
      append_quoted(out, name);
      out += ": ";
      append_indented(out, member, level + 1);
    }
    out.push_back('\n');
    out.append(2 * level, ' ');
    out.push_back('}');
    return;
  }
  append_scalar(out, value);
}

}  // namespace

void append_compact(std::string& out, const JsonValue& value) {
  if (const JsonList* list = value.as_list()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : *list) {
      if (!first) out.push_back(',');
      first = false;
      append_compact(out, element);
    }
    out.push_back(']');
    return;
  }
  if (const JsonObject* object = value.as_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, member] : *object) {
      if (!first) out.push_back(',');
      first = false;
      append_quoted(out, name);
      out.push_back(':');
      append_compact(out, member);
    }
    out.push_back('}');
    return;
  }
  append_scalar(out, value);
}

std::string to_compact_text(const JsonValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string to_indented_text(const JsonValue& value) {
  std::string out;
  append_indented(out, value, 0);
  // Added here and not in the recursion, where every nested value would get a line feed of its
  // own.
  out.push_back('\n');
  return out;
}

}  // namespace vorn::json
