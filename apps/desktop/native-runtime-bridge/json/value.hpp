#pragma once

// An in-memory JSON document. Objects keep their members sorted by name in unsigned
// byte order (a prefix sorts first), so every walk, lookup and written text follows
// that order whatever order the members arrived in; inserting an existing name
// replaces its value. Numbers keep their class: non-negative integer, negative
// integer or floating value.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::json {

class JsonValue;

namespace detail {
class TextReader;
}

enum class Kind : std::uint8_t { null, flag, number, text, list, object };
enum class NumberClass : std::uint8_t { unsigned_integer, negative_integer, floating };

// Unsigned byte order of names; the shorter of a name and its prefix comes first.
[[nodiscard]] inline bool name_less(std::string_view a, std::string_view b) noexcept {
  return a.compare(b) < 0;  // char_traits<char> compares as unsigned char
}

// The members of one object, sorted by name, names unique.
class JsonObject {
 public:
  struct Member;  // a name and its value; defined below JsonValue
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  JsonObject() = default;

  // Inserts or replaces; returns true when the name was new.
  bool insert(std::string name, JsonValue value);
  [[nodiscard]] const JsonValue* find(std::string_view name) const;
  [[nodiscard]] JsonValue* find(std::string_view name);
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool erase(std::string_view name);

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  [[nodiscard]] const_iterator begin() const noexcept;
  [[nodiscard]] const_iterator end() const noexcept;
  [[nodiscard]] iterator begin() noexcept;
  [[nodiscard]] iterator end() noexcept;

  friend bool operator==(const JsonObject&, const JsonObject&);

  // For readers that collect members unsorted with unique names already checked.
  static JsonObject from_unique_members(std::vector<Member> members);

 private:
  // The text reader builds members in place, sorted and unique already.
  friend class detail::TextReader;
  std::vector<Member> members_;
};

using JsonList = std::vector<JsonValue>;

class JsonValue {
 public:
  // Constructors are defined below, where every member type is complete.
  JsonValue() noexcept;  // null
  JsonValue(std::nullptr_t) noexcept;
  JsonValue(bool flag) noexcept;
  JsonValue(int number) noexcept;
  JsonValue(long number) noexcept;
  JsonValue(long long number) noexcept;
  JsonValue(unsigned number) noexcept;
  JsonValue(unsigned long number) noexcept;
  JsonValue(unsigned long long number) noexcept;
  JsonValue(double number) noexcept;
  JsonValue(std::string text) noexcept;
  JsonValue(std::string_view text);
  JsonValue(const char* text);
  JsonValue(JsonList list) noexcept;
  JsonValue(JsonObject object) noexcept;
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  // A negative integer class value; `value` must be below zero.
  static JsonValue negative_integer(std::int64_t value) noexcept;
  static JsonValue floating(double value) noexcept { return JsonValue(value); }

  [[nodiscard]] Kind kind() const noexcept;
  [[nodiscard]] bool is_null() const noexcept { return v_.index() == 0; }
  [[nodiscard]] bool is_flag() const noexcept { return v_.index() == 1; }
  [[nodiscard]] bool is_number() const noexcept { return v_.index() >= 2 && v_.index() <= 4; }
  [[nodiscard]] bool is_text() const noexcept { return v_.index() == 5; }
  [[nodiscard]] bool is_list() const noexcept { return v_.index() == 6; }
  [[nodiscard]] bool is_object() const noexcept { return v_.index() == 7; }
  // Only for numbers.
  [[nodiscard]] NumberClass number_class() const noexcept;

  // Null when the value is of another kind or class.
  [[nodiscard]] const bool* as_flag() const noexcept { return std::get_if<bool>(&v_); }
  [[nodiscard]] const std::uint64_t* as_unsigned() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  [[nodiscard]] const std::int64_t* as_negative() const noexcept { return std::get_if<std::int64_t>(&v_); }
  [[nodiscard]] const double* as_floating() const noexcept { return std::get_if<double>(&v_); }
  [[nodiscard]] const std::string* as_text() const noexcept { return std::get_if<std::string>(&v_); }
  [[nodiscard]] std::string* as_text() noexcept { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const JsonList* as_list() const noexcept { return std::get_if<JsonList>(&v_); }
  [[nodiscard]] JsonList* as_list() noexcept { return std::get_if<JsonList>(&v_); }
  [[nodiscard]] const JsonObject* as_object() const noexcept { return std::get_if<JsonObject>(&v_); }
  [[nodiscard]] JsonObject* as_object() noexcept { return std::get_if<JsonObject>(&v_); }

  // Member lookup on an object; null for a missing member or a value that is no object.
  [[nodiscard]] const JsonValue* find(std::string_view name) const noexcept;

  friend bool operator==(const JsonValue&, const JsonValue&);

 private:
  // The text reader constructs texts, lists and objects in place.
  friend class detail::TextReader;
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonList, JsonObject>
      v_;
};

struct JsonObject::Member {
  std::string first;   // the name
  JsonValue second;    // the value

  Member() = default;
  Member(std::string name, JsonValue value) noexcept : first(std::move(name)), second(std::move(value)) {}
  friend bool operator==(const Member&, const Member&) = default;
};

inline JsonValue::JsonValue() noexcept = default;
inline JsonValue::JsonValue(std::nullptr_t) noexcept {}
inline JsonValue::JsonValue(bool flag) noexcept : v_(flag) {}
inline JsonValue::JsonValue(int number) noexcept : JsonValue(static_cast<long long>(number)) {}
inline JsonValue::JsonValue(long number) noexcept : JsonValue(static_cast<long long>(number)) {}
inline JsonValue::JsonValue(unsigned number) noexcept : v_(static_cast<std::uint64_t>(number)) {}
inline JsonValue::JsonValue(unsigned long number) noexcept : v_(static_cast<std::uint64_t>(number)) {}
inline JsonValue::JsonValue(unsigned long long number) noexcept : v_(static_cast<std::uint64_t>(number)) {}
inline JsonValue::JsonValue(double number) noexcept : v_(number) {}
inline JsonValue::JsonValue(std::string text) noexcept : v_(std::move(text)) {}
inline JsonValue::JsonValue(std::string_view text) : v_(std::string(text)) {}
inline JsonValue::JsonValue(const char* text) : v_(std::string(text)) {}
inline JsonValue::JsonValue(JsonList list) noexcept : v_(std::move(list)) {}
inline JsonValue::JsonValue(JsonObject object) noexcept : v_(std::move(object)) {}
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;

inline std::size_t JsonObject::size() const noexcept { return members_.size(); }
inline bool JsonObject::empty() const noexcept { return members_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const noexcept { return members_.end(); }
inline JsonObject::iterator JsonObject::begin() noexcept { return members_.begin(); }
inline JsonObject::iterator JsonObject::end() noexcept { return members_.end(); }

// Builds one object member by member; a name put twice keeps the later value.
class JsonObjectBuilder {
 public:
  JsonObjectBuilder() = default;
  JsonObjectBuilder& put(std::string_view name, JsonValue value) {
    object_.insert(std::string(name), std::move(value));
    return *this;
  }
  // Hands out the object; the builder is empty afterwards.
  [[nodiscard]] JsonValue finish() { return JsonValue(std::exchange(object_, JsonObject{})); }

 private:
  JsonObject object_;
};


// A list of texts, the form of string-list members.
[[nodiscard]] JsonValue text_list(const std::vector<std::string>& texts);

}  // namespace vorn::json
