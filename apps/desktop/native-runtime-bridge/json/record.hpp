#pragma once

// Records declared once, read and written by one engine.
//
// A record type states its fields in one place; the object form, the array form, the
// enumeration object form, tagged unions, the "unknown field" lists, the missing and
// duplicate checks, the compact writer in declared order and the conversions to and
// from JsonValue all come from that statement. This header is what record headers
// include: it is small and holds no field machinery.
//
//   // endpoint.hpp
//   struct Endpoint {
//     std::string host;
//     std::uint16_t port = 0;
//     VORN_JSON_RECORD(Endpoint);  // from_json, from_value, to_json, to_json_value
//   };
//   // endpoint.cpp  (#include "json/record_fields.hpp")
//   VORN_JSON_FIELDS(Endpoint, "struct Endpoint",
//       json::field<&Endpoint::host>("host"),
//       json::field<&Endpoint::port>("port"));
//
// Enumerations and tagged unions (a std::variant member whose alternatives are
// records, listed with their names in alternative order):
//   enum class Theme { dark, light, system };  VORN_JSON_ENUM_DECL(Theme);   // .hpp
//   VORN_JSON_ENUM(Theme, "Theme", "dark", "light", "system");              // .cpp
//   VORN_JSON_UNION(ProcessStart, "internally tagged enum ProcessStart", "os",
//                   &ProcessStart::value, "linux", "windows");               // .cpp
//
// Field rules (json::field<&T::m>(name, flags)): a plain member is required; a
// std::optional member may be absent (null reads as empty unless json::null_refused);
// json::defaulted lets the member be absent, keeping its initial value, and lets it
// be left out at the end of the array form; json::omit_when_empty leaves an empty
// optional out of written forms (otherwise it is written as null; a field that
// refuses null therefore wants omit_when_empty too). Member types:
// std::string, bool, std::uint16_t/uint32_t/uint64_t, std::int64_t, JsonValue,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, records, enumerations
// (VORN_JSON_ENUM) and tagged unions (VORN_JSON_UNION).

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace vorn::json {

struct TypeCodec;  // defined in json/record_fields.hpp

// The engine, over a type-erased codec. `out` must hold a default-constructed value;
// on failure its contents are unspecified and the callers below drop it.
[[nodiscard]] Result<void, RecordParseError> read_text(std::string_view text, const TypeCodec& codec, void* out);
[[nodiscard]] Result<void, ValueReadError> read_value(const JsonValue& value, const TypeCodec& codec, void* out);
void append_text(std::string& out, const TypeCodec& codec, const void* in);
[[nodiscard]] JsonValue to_value(const TypeCodec& codec, const void* in);

template <class T>
[[nodiscard]] Result<T, RecordParseError> from_json_as(std::string_view text) {
  T out{};
  if (auto r = read_text(text, T::json_codec(), &out); !r) return fail(std::move(r).error());
  return out;
}

template <class T>
[[nodiscard]] Result<T, ValueReadError> from_value_as(const JsonValue& value) {
  T out{};
  if (auto r = read_value(value, T::json_codec(), &out); !r) return fail(std::move(r).error());
  return out;
}

[[nodiscard]] inline std::string to_json_text(const TypeCodec& codec, const void* in) {
  std::string out;
  append_text(out, codec, in);
  return out;
}

}  // namespace vorn::json

// Inside a record (or tagged-union) type: declares its codec and the four forms.
#define VORN_JSON_RECORD(T)                                                                     \
  static const ::vorn::json::TypeCodec& json_codec();                                           \
  [[nodiscard]] static ::vorn::Result<T, ::vorn::json::RecordParseError> from_json(             \
      std::string_view text) {                                                                  \
    return ::vorn::json::from_json_as<T>(text);                                                 \
  }                                                                                             \
  [[nodiscard]] static ::vorn::Result<T, ::vorn::json::ValueReadError> from_value(              \
      const ::vorn::json::JsonValue& value) {                                                   \
    return ::vorn::json::from_value_as<T>(value);                                               \
  }                                                                                             \
  [[nodiscard]] std::string to_json() const { return ::vorn::json::to_json_text(json_codec(), this); } \
  [[nodiscard]] ::vorn::json::JsonValue to_json_value() const {                                 \
    return ::vorn::json::to_value(json_codec(), this);                                          \
  }                                                                                             \
  static_assert(true, "")

// Beside an enumeration (same namespace): declares its codec, found by lookup.
#define VORN_JSON_ENUM_DECL(E) const ::vorn::json::TypeCodec& json_codec_of(E)
