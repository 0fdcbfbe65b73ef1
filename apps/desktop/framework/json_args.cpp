/*
 * Wraps one parsed JSON object and hands out its members as C++ values. parse takes the object's
 * reference into a JsonArgs, and the getters fetch a member through member(), test its kind, copy
 * the value out and release the reference. Nested objects become JsonArgs that own their own
 * reference, so they may outlive the parent. A getter answers nullopt both for an absent member
 * and for one of the wrong kind; has() tells whether a value was given at all.
 */
#include "framework/json_args.hpp"

#include <jsc/jsc.h>

#include <string>

namespace vorn::fw::detail {

std::optional<JsonArgs> JsonArgs::parse(JSCContext* context, std::string_view text) {
  // The parser takes a NUL-terminated string, which a view does not promise.
  const std::string copy(text);
  JSCValue* value = jsc_value_new_from_json(context, copy.c_str());
  if (JSCException* exception = jsc_context_get_exception(context)) {
    (void)exception;
    // A syntax error leaves its exception on the shared context; it is cleared here so that later
    // users of the context do not find it.
    jsc_context_clear_exception(context);
  }
  if (value == nullptr) return std::nullopt;
  // An array counts as an object to the engine, so it is ruled out separately.
  if (!jsc_value_is_object(value) || jsc_value_is_array(value)) {
    g_object_unref(value);
    return std::nullopt;
  }
  return JsonArgs(value);
}

JsonArgs::~JsonArgs() {
  // Null after a move: the reference then belongs to the new owner.
  if (value_ != nullptr) g_object_unref(value_);
}

JSCValue* JsonArgs::member(const char* key) const {
  if (!jsc_value_object_has_property(value_, key)) return nullptr;
  return jsc_value_object_get_property(value_, key);
}

std::optional<std::string> JsonArgs::string(const char* key) const {
  JSCValue* v = member(key);
  if (v == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // The kind is tested first because the conversion would turn other values into text, the number
  // 5 into "5".
  if (jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    out = text;
    g_free(text);
  }
  g_object_unref(v);
  return out;
}

std::optional<double> JsonArgs::number(const char* key) const {
  JSCValue* v = member(key);
  if (v == nullptr) return std::nullopt;
  std::optional<double> out;
  if (jsc_value_is_number(v)) out = jsc_value_to_double(v);
  g_object_unref(v);
  return out;
}

std::optional<JsonArgs> JsonArgs::object(const char* key) const {
  JSCValue* v = member(key);
  if (v == nullptr) return std::nullopt;
  if (!jsc_value_is_object(v) || jsc_value_is_array(v)) {
    g_object_unref(v);
    return std::nullopt;
  }
  // The reference from member() passes to the result, so it is not released here.
  return JsonArgs(v);
}

std::optional<bool> JsonArgs::boolean(const char* key) const {
  JSCValue* v = member(key);
  if (v == nullptr) return std::nullopt;
  std::optional<bool> out;
  if (jsc_value_is_boolean(v)) out = jsc_value_to_boolean(v) != FALSE;
  g_object_unref(v);
  return out;
}

namespace {

// Calls take(element) for each element of an array; false when value is no
// array or take refuses an element.
template <class Take>
bool each_element(JSCValue* value, Take take) {
  if (!jsc_value_is_array(value)) return false;
  JSCValue* length_value = jsc_value_object_get_property(value, "length");
  const double length = jsc_value_to_double(length_value);
  g_object_unref(length_value);
  for (guint i = 0; i < static_cast<guint>(length); ++i) {
    // take owns the new reference of its element and must release or keep it, also when it
    // refuses.
    if (!take(jsc_value_object_get_property_at_index(value, i))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> JsonArgs::strings(const char* key) const {
  JSCValue* v = member(key);
  if (v == nullptr) return std::nullopt;
  std::vector<std::string> out;
  // ["a", 1] stops at the 1 and gives nullopt, not a partial list; an empty array gives an empty
  // list.
  const bool all = each_element(v, [&](JSCValue* element) {
    const bool text = jsc_value_is_string(element) != FALSE;
    if (text) {
      char* chars = jsc_value_to_string(element);
      out.emplace_back(chars);
      g_free(chars);
    }
    g_object_unref(element);
    return text;
  });
  g_object_unref(v);
  if (!all) return std::nullopt;
  return out;
}

std::optional<std::vector<JsonArgs>> JsonArgs::objects(const char* key) const {
  JSCValue* v = member(key);
  if (v == nullptr) return std::nullopt;
  std::vector<JsonArgs> out;
  const bool all = each_element(v, [&](JSCValue* element) {
    if (!jsc_value_is_object(element) || jsc_value_is_array(element)) {
      g_object_unref(element);
      return false;
    }
    // The element's reference moves into the list; if a later element is refused, destroying the
    // list releases it.
    out.push_back(JsonArgs(element));
    return true;
  });
  g_object_unref(v);
  if (!all) return std::nullopt;
  return out;
}

bool JsonArgs::has(const char* key) const {
  JSCValue* v = member(key);
  if (v == nullptr) return false;
  const bool given = !jsc_value_is_null(v) && !jsc_value_is_undefined(v);
  g_object_unref(v);
  return given;
}

std::vector<std::string> JsonArgs::keys() const {
  std::vector<std::string> out;
  gchar** names = jsc_value_object_enumerate_properties(value_);
  // The engine may answer null for an object without properties; the loop and g_strfreev both
  // accept that.
  for (gchar** name = names; name != nullptr && *name != nullptr; ++name) out.emplace_back(*name);
  g_strfreev(names);
  return out;
}

std::string JsonArgs::json(const char* key) const {
  JSCValue* v = member(key);
  if (v == nullptr || jsc_value_is_undefined(v)) {
    if (v != nullptr) g_object_unref(v);
    return "null";
  }
  char* text = jsc_value_to_json(v, 0);
  std::string out = text != nullptr ? text : "null";
  g_free(text);
  g_object_unref(v);
  return out;
}

}  // namespace vorn::fw::detail
