/*
 * Implements the sorted member list behind JSON objects and the value type that holds one of eight
 * alternatives. Lookup, insertion and removal in an object all use binary search, so they depend
 * on members_ staying sorted by name_less with unique names. The kind queries read the variant's
 * index, which ties them to the order in which the alternatives are declared.
 */
#include "json/value.hpp"

#include <algorithm>

namespace vorn::json {

namespace {

struct MemberLess {
  bool operator()(const JsonObject::Member& m, std::string_view name) const noexcept {
    return name_less(m.first, name);
  }
};

}  // namespace

bool JsonObject::insert(std::string name, JsonValue value) {
  // Names arriving in ascending order are appended without a search or any shifting of members.
  if (members_.empty() || name_less(members_.back().first, name)) {
    members_.emplace_back(std::move(name), std::move(value));
    return true;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(name), MemberLess{});
  if (it != members_.end() && it->first == name) {
    it->second = std::move(value);
    return false;
  }
  members_.emplace(it, std::move(name), std::move(value));
  return true;
}

const JsonValue* JsonObject::find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, MemberLess{});
  if (it != members_.end() && it->first == name) return &it->second;
  return nullptr;
}

JsonValue* JsonObject::find(std::string_view name) {
  // The cast is sound because this overload runs only on a non-const object.
  return const_cast<JsonValue*>(static_cast<const JsonObject*>(this)->find(name));
}

bool JsonObject::erase(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, MemberLess{});
  if (it == members_.end() || it->first != name) return false;
  members_.erase(it);
  return true;
}

// Sorts only when needed. Duplicate names are not detected here, so the caller must have ruled
// them out; otherwise both stay and find returns just one.
JsonObject JsonObject::from_unique_members(std::vector<Member> members) {
  if (!std::is_sorted(members.begin(), members.end(),
                      [](const Member& a, const Member& b) { return name_less(a.first, b.first); })) {
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return name_less(a.first, b.first); });
  }
  JsonObject object;
  object.members_ = std::move(members);
  return object;
}

bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

// Zero counts as unsigned, so the signed alternative is left for values below zero.
JsonValue::JsonValue(long long number) noexcept {
  if (number >= 0) {
    v_ = static_cast<std::uint64_t>(number);
  } else {
    v_ = static_cast<std::int64_t>(number);
  }
}

// The sign is not checked; a value of 5 passed here would compare unequal to JsonValue(5), which
// holds the unsigned alternative.
JsonValue JsonValue::negative_integer(std::int64_t value) noexcept {
  JsonValue v;
  v.v_ = value;
  return v;
}

Kind JsonValue::kind() const noexcept {
  switch (v_.index()) {
    case 0: return Kind::null;
    case 1: return Kind::flag;
    case 2:
    case 3:
    case 4: return Kind::number;
    case 5: return Kind::text;
    case 6: return Kind::list;
    default: return Kind::object;
  }
}

// Values that are not numbers also end in the default case, so test is_number() first.
NumberClass JsonValue::number_class() const noexcept {
  switch (v_.index()) {
    case 2: return NumberClass::unsigned_integer;
    case 3: return NumberClass::negative_integer;
    default: return NumberClass::floating;
  }
}

const JsonValue* JsonValue::find(std::string_view name) const noexcept {
  const JsonObject* object = as_object();
  return object ? object->find(name) : nullptr;
}

// Variants are equal only when they hold the same alternative, so the integer 1 and the floating
// value 1.0 differ.
bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

JsonValue text_list(const std::vector<std::string>& texts) {
  JsonList list;
  list.reserve(texts.size());
  for (const auto& t : texts) list.emplace_back(t);
  return JsonValue(std::move(list));
}

}  // namespace vorn::json
