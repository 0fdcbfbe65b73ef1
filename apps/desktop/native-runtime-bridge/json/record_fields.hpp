#pragma once

// Field declarations for records (include in the .cpp that states a record's
// fields, not in headers). Each declaration turns into a FieldSpec: the JSON name,
// the codec of the member's type and two small access thunks; the engine in
// record.cpp does all reading and writing through these tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace vorn::json {

enum class CodecKind : std::uint8_t {
  text, flag, u16, u32, u64, i64, value, optional, list, map, record, enumeration, tagged_union
};

enum class Presence : std::uint8_t { required, optional, defaulted };

// Field flags.
inline constexpr unsigned defaulted = 1;        // absent keeps the initial value
inline constexpr unsigned null_refused = 2;     // optional member: null fails by the type
inline constexpr unsigned omit_when_empty = 4;  // empty optional not written

// The engine tracks seen members in a fixed bit set.
inline constexpr std::size_t kMaxRecordFields = 64;

struct FieldSpec {
  std::string_view name;
  const TypeCodec* codec;
  void* (*member)(void* record);
  const void* (*cmember)(const void* record);
  Presence presence;
  bool null_refused;
  bool omit_when_empty;
};

struct RecordSchema {
  std::string_view expecting;  // "struct Endpoint"; the length text adds " with N elements"
  const FieldSpec* fields;
  std::size_t count;
};

struct EnumSchema {
  std::string_view type_name;
  const std::string_view* names;  // value names in declared order; value i is names[i]
  std::size_t count;
};

struct UnionSchema {
  std::string_view expecting;  // "internally tagged enum ProcessStart"
  std::string_view tag;        // "os"
  const std::string_view* names;       // variant names, in alternative order
  const TypeCodec* const* variants;    // the variants' record codecs
  std::size_t count;
  std::size_t (*index)(const void* u);
  void* (*emplace)(void* u, std::size_t i);
  const void* (*get)(const void* u);
};

struct TypeCodec {
  CodecKind kind;
  const TypeCodec* element = nullptr;  // optional, list, map
  const RecordSchema* record = nullptr;
  const EnumSchema* enumeration = nullptr;
  const UnionSchema* tagged = nullptr;
  // optional
  void* (*opt_emplace)(void*) = nullptr;
  void (*opt_reset)(void*) = nullptr;
  const void* (*opt_get)(const void*) = nullptr;
  // list
  void* (*list_push)(void*) = nullptr;
  std::size_t (*list_size)(const void*) = nullptr;
  const void* (*list_at)(const void*, std::size_t) = nullptr;
  // map; map_slot gives the value slot for a new key, or null when the key is present
  void* (*map_slot)(void*, const std::string&) = nullptr;
  std::size_t (*map_size)(const void*) = nullptr;
  void (*map_each)(const void*, void (*fn)(void* ctx, const std::string&, const void*), void* ctx) = nullptr;
  // enumeration
  std::size_t (*enum_get)(const void*) = nullptr;
  void (*enum_set)(void*, std::size_t) = nullptr;
};

const TypeCodec& text_codec();
const TypeCodec& flag_codec();
const TypeCodec& u16_codec();
const TypeCodec& u32_codec();
const TypeCodec& u64_codec();
const TypeCodec& i64_codec();
const TypeCodec& value_codec();

[[nodiscard]] inline TypeCodec record_codec(const RecordSchema& schema) {
  TypeCodec c{CodecKind::record};
  c.record = &schema;
  return c;
}

// The value name of enumeration value `index`, and the index of a name.
[[nodiscard]] std::string_view enum_name(const TypeCodec& codec, std::size_t index);
// The "unknown variant `x`, expected ..." message when `name` is no value name.
[[nodiscard]] Result<std::size_t, std::string> enum_index(const TypeCodec& codec, std::string_view name);

template <class T>
const TypeCodec& codec_of();

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using Element = T; };
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type { using Element = T; };
template <class T> struct IsTextMap : std::false_type {};
template <class T, class C, class A> struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {
  using Element = T;
};
template <class T> struct IsVariant : std::false_type {};
template <class... A> struct IsVariant<std::variant<A...>> : std::true_type {};

template <auto M> struct MemberTraits;
template <class C, class F, F C::*M> struct MemberTraits<M> {
  using Class = C;
  using Field = F;
};

template <class T>
TypeCodec make_optional_codec() {
  using E = typename IsOptional<T>::Element;
  TypeCodec c{CodecKind::optional};
  c.element = &codec_of<E>();
  c.opt_emplace = [](void* o) -> void* { return &static_cast<T*>(o)->emplace(); };
  c.opt_reset = [](void* o) { static_cast<T*>(o)->reset(); };
  c.opt_get = [](const void* o) -> const void* {
    const T& opt = *static_cast<const T*>(o);
    return opt ? &*opt : nullptr;
  };
  return c;
}

template <class T>
TypeCodec make_list_codec() {
  using E = typename IsVector<T>::Element;
  TypeCodec c{CodecKind::list};
  c.element = &codec_of<E>();
  c.list_push = [](void* l) -> void* { return &static_cast<T*>(l)->emplace_back(); };
  c.list_size = [](const void* l) { return static_cast<const T*>(l)->size(); };
  c.list_at = [](const void* l, std::size_t i) -> const void* { return &(*static_cast<const T*>(l))[i]; };
  return c;
}

template <class T>
TypeCodec make_map_codec() {
  using E = typename IsTextMap<T>::Element;
  TypeCodec c{CodecKind::map};
  c.element = &codec_of<E>();
  c.map_slot = [](void* m, const std::string& key) -> void* {
    auto [it, inserted] = static_cast<T*>(m)->try_emplace(key);
    return inserted ? &it->second : nullptr;
  };
  c.map_size = [](const void* m) { return static_cast<const T*>(m)->size(); };
  c.map_each = [](const void* m, void (*fn)(void*, const std::string&, const void*), void* ctx) {
    for (const auto& [k, v] : *static_cast<const T*>(m)) fn(ctx, k, &v);
  };
  return c;
}

template <class V, std::size_t... I>
void* emplace_alternative(V& v, std::size_t i, std::index_sequence<I...>) {
  void* out = nullptr;
  (void)((i == I ? (out = &v.template emplace<I>(), true) : false) || ...);
  return out;
}

}  // namespace detail

template <class T>
const TypeCodec& codec_of() {
  if constexpr (std::is_same_v<T, std::string>) {
    return text_codec();
  } else if constexpr (std::is_same_v<T, bool>) {
    return flag_codec();
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return u16_codec();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return u32_codec();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return u64_codec();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return i64_codec();
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return value_codec();
  } else if constexpr (detail::IsOptional<T>::value) {
    static const TypeCodec codec = detail::make_optional_codec<T>();
    return codec;
  } else if constexpr (detail::IsVector<T>::value) {
    static const TypeCodec codec = detail::make_list_codec<T>();
    return codec;
  } else if constexpr (detail::IsTextMap<T>::value) {
    static const TypeCodec codec = detail::make_map_codec<T>();
    return codec;
  } else if constexpr (std::is_enum_v<T>) {
    return json_codec_of(T{});
  } else {
    return T::json_codec();
  }
}

template <auto M>
FieldSpec field(std::string_view name, unsigned flags = 0) {
  using C = typename detail::MemberTraits<M>::Class;
  using F = typename detail::MemberTraits<M>::Field;
  Presence presence = (flags & defaulted)                ? Presence::defaulted
                      : detail::IsOptional<F>::value ? Presence::optional
                                                         : Presence::required;
  return FieldSpec{name,
                   &codec_of<F>(),
                   [](void* r) -> void* { return &(static_cast<C*>(r)->*M); },
                   [](const void* r) -> const void* { return &(static_cast<const C*>(r)->*M); },
                   presence,
                   (flags & null_refused) != 0,
                   (flags & omit_when_empty) != 0};
}

template <class E>
TypeCodec enum_codec(const EnumSchema& schema) {
  TypeCodec c{CodecKind::enumeration};
  c.enumeration = &schema;
  c.enum_get = [](const void* e) { return static_cast<std::size_t>(*static_cast<const E*>(e)); };
  c.enum_set = [](void* e, std::size_t i) { *static_cast<E*>(e) = static_cast<E>(i); };
  return c;
}

// A tagged union held in the std::variant member M; `names` name its alternatives in
// order, and each alternative is a record with its own fields.
template <auto M, std::size_t N>
const TypeCodec& union_codec(std::string_view expecting, std::string_view tag,
                             const std::string_view (&names)[N]) {
  using C = typename detail::MemberTraits<M>::Class;
  using V = typename detail::MemberTraits<M>::Field;
  static_assert(detail::IsVariant<V>::value && std::variant_size_v<V> == N);
  static const auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<const TypeCodec*, N>{&codec_of<std::variant_alternative_t<I, V>>()...};
  }(std::make_index_sequence<N>{});
  static const UnionSchema schema{
      expecting,
      tag,
      names,
      table.data(),
      N,
      [](const void* u) { return (static_cast<const C*>(u)->*M).index(); },
      [](void* u, std::size_t i) -> void* {
        return detail::emplace_alternative(static_cast<C*>(u)->*M, i, std::make_index_sequence<N>{});
      },
      [](const void* u) -> const void* {
        return std::visit([](const auto& alt) -> const void* { return &alt; }, static_cast<const C*>(u)->*M);
      }};
  static const TypeCodec codec = [] {
    TypeCodec c{CodecKind::tagged_union};
    c.tagged = &schema;
    return c;
  }();
  return codec;
}

}  // namespace vorn::json

// In the .cpp of a record: defines T::json_codec() from the field list.
#define VORN_JSON_FIELDS(T, expecting, ...)                                                   \
  const ::vorn::json::TypeCodec& T::json_codec() {                                            \
    static const ::vorn::json::FieldSpec fields_[] = {__VA_ARGS__};                           \
    static_assert(std::size(fields_) <= ::vorn::json::kMaxRecordFields);                      \
    static const ::vorn::json::RecordSchema schema_{expecting, fields_, std::size(fields_)};  \
    static const ::vorn::json::TypeCodec codec_ = ::vorn::json::record_codec(schema_);        \
    return codec_;                                                                            \
  }                                                                                           \
  static_assert(true, "")

// In the .cpp of a tagged union T whose std::variant member is `member`: the tag
// member name and the variant names in alternative order.
#define VORN_JSON_UNION(T, expecting, tag, member, ...)                                       \
  const ::vorn::json::TypeCodec& T::json_codec() {                                            \
    static constexpr std::string_view names_[] = {__VA_ARGS__};                               \
    return ::vorn::json::union_codec<member>(expecting, tag, names_);                         \
  }                                                                                           \
  static_assert(true, "")

// In the .cpp beside an enumeration E (values 0..n-1 in declared order): its names.
#define VORN_JSON_ENUM(E, type_name, ...)                                                     \
  const ::vorn::json::TypeCodec& json_codec_of(E) {                                           \
    static constexpr std::string_view names_[] = {__VA_ARGS__};                               \
    static const ::vorn::json::EnumSchema schema_{type_name, names_, std::size(names_)};      \
    static const ::vorn::json::TypeCodec codec_ = ::vorn::json::enum_codec<E>(schema_);       \
    return codec_;                                                                            \
  }                                                                                           \
  static_assert(true, "")
