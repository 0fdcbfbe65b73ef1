#include "framework/json_args.hpp"

#include <jsc/jsc.h>

#include <string>

namespace vorn::fw::detail {

std::optional<JsonArgs> JsonArgs::parse(JSCContext* context, std::string_view text) {
  const std::string copy(text);
  JSCValue* value = jsc_value_new_from_json(context, copy.c_str());
  if (JSCException* exception = jsc_context_get_exception(context)) {
    (void)exception;
    jsc_context_clear_exception(context);
  }
  if (value == nullptr) return std::nullopt;
  if (!jsc_value_is_object(value) || jsc_value_is_array(value)) {
    g_object_unref(value);
    return std::nullopt;
  }
  return JsonArgs(value);
}

JsonArgs::~JsonArgs() {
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
  return JsonArgs(v);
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
