/*
 * Converts between JSON and C++ objects described by TypeCodec tables. The kind of a codec selects
 * a case in one of four recursive dispatchers: read_any from text, from_any from a JsonValue,
 * write_any to text and value_of to a JsonValue. Objects are passed as void pointers, so each
 * pointer must match its codec. Reading from text shares one TextReader with its cursor and
 * recorded failure, while reading from a value hands back an error string without a position. Both
 * ways of reading use the same name lookup, message builders and integer checks, and both may
 * leave the target partly filled when they fail.
 */
#include <bitset>
#include <limits>

#include "json/record_fields.hpp"
#include "json/text.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"

namespace vorn::json {

using detail::NumberToken;
using detail::TextReader;

// Each of these functions owns one codec for its kind, built on the first call. The static lives
// to the end of the program, so its address can be kept in schemas.
const TypeCodec& text_codec() {
  static const TypeCodec c{CodecKind::text};
  return c;
}
const TypeCodec& flag_codec() {
  static const TypeCodec c{CodecKind::flag};
  return c;
}
const TypeCodec& u16_codec() {
  static const TypeCodec c{CodecKind::u16};
  return c;
}
const TypeCodec& u32_codec() {
  static const TypeCodec c{CodecKind::u32};
  return c;
}
const TypeCodec& u64_codec() {
  static const TypeCodec c{CodecKind::u64};
  return c;
}
const TypeCodec& i64_codec() {
  static const TypeCodec c{CodecKind::i64};
  return c;
}
const TypeCodec& value_codec() {
  static const TypeCodec c{CodecKind::value};
  return c;
}

namespace {

// Bounds both the seen-field set and the name array in field_list, so a schema must not have more
// fields than this.
constexpr std::size_t kMaxFields = kMaxRecordFields;
using SeenFields = std::bitset<kMaxFields>;

// Meant for the four integer kinds only; any other kind would be named "i64".
const char* integer_name(CodecKind k) {
  switch (k) {
    case CodecKind::u16: return "u16";
    case CodecKind::u32: return "u32";
    case CodecKind::u64: return "u64";
    default: return "i64";
  }
}

// The opening words matter: category_of in the reader sorts a message into Data by them.
std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

std::string field_list(const RecordSchema& s) {
  // The views refer to the names in the schema, and expected_names copies them into the message
  // before the array goes away.
  std::string_view names[kMaxFields];
  for (std::size_t i = 0; i < s.count; ++i) names[i] = s.fields[i].name;
  return detail::expected_names(names, s.count, true);
}

std::string unknown_field(std::string_view name, const RecordSchema& s) {
  return "unknown field `" + std::string(name) + "`, " + field_list(s);
}

std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
  return "unknown variant `" + std::string(name) + "`, " + detail::expected_names(names, count, false);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string invalid_length(std::size_t count, const RecordSchema& s) {
  std::string m = "invalid length " + std::to_string(count) + ", expected ";
  m += s.expecting;
  m += " with " + std::to_string(s.count) + (s.count == 1 ? " element" : " elements");
  return m;
}

// A linear search that answers `s.count` when the name is unknown, so the result must be compared
// with the count before it is used as an index.
std::size_t find_field(const RecordSchema& s, std::string_view name) {
  for (std::size_t i = 0; i < s.count; ++i) {
    if (s.fields[i].name == name) return i;
  }
  return s.count;
}

// Follows the same convention as find_field: `count` stands for not found.
std::size_t find_name(const std::string_view* names, std::size_t count, std::string_view name) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  return count;
}

// Stores an integer of kind k, or says why it does not fit.
bool store_integer(const NumberToken& n, CodecKind k, void* obj, std::string& message) {
  // A number with a fraction or exponent is refused even if its value is whole, so 1.0 does not
  // pass for an integer. Integers beyond 64 bits and -0 also arrive as floating and fail here as a
  // wrong type.
  if (n.cls == NumberToken::Class::floating) {
    message = invalid_type(detail::describe_number(n), integer_name(k));
    return false;
  }
  if (n.cls == NumberToken::Class::negative_integer) {
    // Needs no range check, because a negative token already holds a signed 64-bit value.
    if (k == CodecKind::i64) {
      *static_cast<std::int64_t*>(obj) = n.i;
      return true;
    }
    message = "invalid value: " + detail::describe_number(n) + ", expected " + integer_name(k);
    return false;
  }
  // For i64 the limit is the largest signed value, so the cast further down cannot wrap. Example:
  // 70000 exceeds 0xFFFF and is an invalid value for u16, but fits the other kinds.
  std::uint64_t max = k == CodecKind::u16   ? 0xFFFF
                      : k == CodecKind::u32 ? 0xFFFFFFFFULL
                      : k == CodecKind::u64 ? std::numeric_limits<std::uint64_t>::max()
                                            : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (n.u > max) {
    message = "invalid value: " + detail::describe_number(n) + ", expected " + integer_name(k);
    return false;
  }
  // Writes exactly the width of the kind, so `obj` must point to an integer of that type.
  switch (k) {
    case CodecKind::u16: *static_cast<std::uint16_t*>(obj) = static_cast<std::uint16_t>(n.u); break;
    case CodecKind::u32: *static_cast<std::uint32_t*>(obj) = static_cast<std::uint32_t>(n.u); break;
    case CodecKind::u64: *static_cast<std::uint64_t*>(obj) = n.u; break;
    default: *static_cast<std::int64_t*>(obj) = static_cast<std::int64_t>(n.u); break;
  }
  return true;
}

// ---------------------------------------------------------------- from text

bool read_any(TextReader& r, const TypeCodec& c, void* obj);

bool read_record(TextReader& r, const RecordSchema& s, void* obj);

bool read_field(TextReader& r, const FieldSpec& f, void* record) {
  void* member = f.member(record);
  // Goes straight to the element's codec and so bypasses the null case of optionals: a null then
  // fails as a wrong type and does not empty the field. A field left out altogether never gets
  // here.
  if (f.null_refused && f.codec->kind == CodecKind::optional) {
    return read_any(r, *f.codec->element, f.codec->opt_emplace(member));
  }
  return read_any(r, *f.codec, member);
}

bool read_string(TextReader& r, std::string& out) {
  int ch = r.ws();
  if (ch < 0) return r.peek_error("EOF while parsing a value");
  if (ch != '"') return r.peek_invalid_type("a string");
  r.eat();
  // Replaces what `out` held, since parse_string_body clears it first.
  return r.parse_string_body(out);
}

bool read_flag(TextReader& r, bool& out) {
  int ch = r.ws();
  if (ch < 0) return r.peek_error("EOF while parsing a value");
  if (ch == 't' || ch == 'f') {
    r.eat();
    if (!r.parse_ident(ch == 't' ? "rue" : "alse")) return false;
    // Written only after the whole literal has matched, so a broken `tru` leaves the target as it
    // was.
    out = ch == 't';
    return true;
  }
  return r.peek_invalid_type("a boolean");
}

// One number at the cursor; any other value is a type error naming `expected`.
bool read_number_token(TextReader& r, std::string_view expected, NumberToken& n) {
  int ch = r.ws();
  if (ch < 0) return r.peek_error("EOF while parsing a value");
  if (ch == '-') {
    // The sign is consumed here because parse_number steps back over it; for a positive number the
    // first digit stays unread.
    r.eat();
    return r.parse_number(false, n);
  }
  if (ch >= '0' && ch <= '9') return r.parse_number(true, n);
  return r.peek_invalid_type(expected);
}

bool read_integer(TextReader& r, CodecKind k, void* obj) {
  NumberToken n;
  if (!read_number_token(r, integer_name(k), n)) return false;
  std::string message;
  // The number has been consumed by now, so a range failure is raised with the cursor behind it.
  if (!store_integer(n, k, obj, message)) return r.error(std::move(message));
  return true;
}

// A variant or enumeration value name at the cursor.
bool read_variant_name(TextReader& r, const std::string_view* names, std::size_t count, std::size_t& index) {
  int ch = r.ws();
  if (ch < 0) return r.peek_error("EOF while parsing a value");
  if (ch != '"') return r.peek_invalid_type("variant identifier");
  r.eat();
  std::string name;
  if (!r.parse_string_body(name)) return false;
  // `index` is usable only when the function succeeds; for an unknown name it is left equal to
  // `count`.
  index = find_name(names, count, name);
  if (index == count) return r.error(unknown_variant(name, names, count));
  return true;
}

bool read_enum(TextReader& r, const TypeCodec& c, void* obj) {
  const EnumSchema& e = *c.enumeration;
  std::size_t index = 0;
  if (!detail::read_unit_variant(r, e.names, e.count, index)) return false;
  // Reached only with an index below the number of names, so enum_set never sees an unknown one.
  c.enum_set(obj, index);
  return true;
}

bool read_record_map(TextReader& r, const RecordSchema& s, void* obj) {
  // Keys may come in any order, and the loop stops with the closing brace unread for end_map. One
  // `key` string is reused for all names.
  SeenFields seen;
  bool first = true;
  std::string key;
  while (true) {
    int k = r.next_key(first);
    if (k < 0) return false;
    if (k == 0) break;
    r.eat();
    if (!r.parse_string_body(key)) return false;
    std::size_t i = find_field(s, key);
    // Raised without a position; the cursor still moves in the closing step that end_map runs
    // after a failed body.
    if (i == s.count) return r.unplaced(unknown_field(key, s));
    // Checked before the value is read, so a repeated key does not overwrite the field filled by
    // the first one.
    if (seen[i]) return r.unplaced(duplicate_field(s.fields[i].name));
    if (!r.object_colon() || !read_field(r, s.fields[i], obj)) return false;
    seen[i] = true;
  }
  // Runs after the whole object was read, so a missing field is reported only if nothing else went
  // wrong, and the first one in schema order is named. Fields that are not required keep what the
  // object held.
  for (std::size_t i = 0; i < s.count; ++i) {
    if (!seen[i] && s.fields[i].presence == Presence::required) return r.unplaced(missing_field(s.fields[i].name));
  }
  return true;
}

// Fields in declared order, one element each; defaulted fields may be left out at
// the end. `first` is shared with a tag element read before.
bool read_record_seq(TextReader& r, const RecordSchema& s, void* obj, bool& first) {
  for (std::size_t i = 0; i < s.count; ++i) {
    int e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) {
      // The bracket stays unread, so next_element answers 0 for the remaining fields too and each
      // of them has to be defaulted. Example: three fields with the last defaulted accept `[1,2]`,
      // and the third keeps its initial value.
      if (s.fields[i].presence == Presence::defaulted) continue;
      return r.unplaced(invalid_length(i, s));
    }
    if (!read_field(r, s.fields[i], obj)) return false;
  }
  // Surplus elements are not looked for here; end_seq refuses them.
  return true;
}

bool read_record(TextReader& r, const RecordSchema& s, void* obj) {
  // A record may be written as an object with names or as a list in field order, and the first
  // byte decides which.
  int ch = r.ws();
  if (ch < 0) return r.peek_error("EOF while parsing a value");
  bool ok;
  if (ch == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    // The body's result goes through end_seq even when it is false, since the closing step has to
    // move the cursor in that case too.
    ok = r.end_seq(read_record_seq(r, s, obj, first));
    r.leave();
  } else if (ch == '{') {
    if (!r.enter()) return false;
    r.eat();
    ok = r.end_map(read_record_map(r, s, obj));
    r.leave();
  } else {
    return r.peek_invalid_type(s.expecting);
  }
  // Comes after the closing step because the place of an unplaced failure depends on where that
  // step left the cursor.
  if (!ok) r.fix_position();
  return ok;
}

// A member held until the tag is known: its name and the span of its value.
struct HeldMember {
  std::string name;
  // Offsets into the reader's whole text, from the first byte of the value to just behind it.
  std::size_t begin;
  std::size_t end;
};

bool read_union_map(TextReader& r, const UnionSchema& u, std::size_t& tag, std::vector<HeldMember>& held) {
  // The tag may stand anywhere in the object, so other members are checked for syntax and held,
  // even those that follow the tag. Repeated or unknown names among them are left to
  // read_held_variant, which knows the fields.
  bool first = true;
  bool have_tag = false;
  std::string key;
  while (true) {
    int k = r.next_key(first);
    if (k < 0) return false;
    if (k == 0) break;
    r.eat();
    if (!r.parse_string_body(key)) return false;
    if (key == u.tag) {
      if (have_tag) return r.unplaced(duplicate_field(u.tag));
      if (!r.object_colon() || !read_variant_name(r, u.names, u.count, tag)) return false;
      have_tag = true;
      continue;
    }
    if (!r.object_colon()) return false;
    // Skips white space first so that the held span begins at the value itself.
    r.ws();
    std::size_t begin = r.index();
    if (!r.skip_value()) return false;
    // Example: in `{"k":12}` the value 12 is held with begin 5 and end 7.
    held.push_back(HeldMember{key, begin, r.index()});
  }
  if (!have_tag) return r.unplaced(missing_field(u.tag));
  return true;
}

// The variant's record from the held members, in the order written. Failures here
// have no position of their own; the enclosing reader places them.
bool read_held_variant(TextReader& r, const RecordSchema& s, void* obj, const std::vector<HeldMember>& held) {
  SeenFields seen;
  for (const auto& m : held) {
    std::size_t i = find_field(s, m.name);
    if (i == s.count) return r.unplaced(unknown_field(m.name, s));
    if (seen[i]) return r.unplaced(duplicate_field(s.fields[i].name));
    // The text is cut only at the end of the value, so offsets in the second reader equal those in
    // the first. It starts its own depth count, but skip_value has already checked the nesting
    // against the outer one.
    TextReader sub(r.text().substr(0, m.end), TextReader::Mode::record);
    sub.seek(m.begin);
    // Only the message is carried over; the position and category found by the second reader are
    // dropped.
    if (!read_field(sub, s.fields[i], obj)) return r.unplaced(sub.take_error().message);
    seen[i] = true;
  }
  for (std::size_t i = 0; i < s.count; ++i) {
    if (!seen[i] && s.fields[i].presence == Presence::required) return r.unplaced(missing_field(s.fields[i].name));
  }
  return true;
}

bool read_union(TextReader& r, const UnionSchema& u, void* obj) {
  int ch = r.ws();
  if (ch < 0) return r.peek_error("EOF while parsing a value");
  if (ch == '[') {
    if (!r.enter()) return false;
    r.eat();
    // Shared by the tag element and the fields after it, so that a comma is demanded before the
    // first field.
    bool first = true;
    bool ok = [&] {
      int e = r.next_element(first);
      if (e < 0) return false;
      if (e == 0) return r.unplaced(missing_field(u.tag));
      std::size_t tag = 0;
      if (!read_variant_name(r, u.names, u.count, tag)) return false;
      // The variant is put in place before its fields are read, so a later failure leaves the
      // object holding this variant partly filled.
      return read_record_seq(r, *u.variants[tag]->record, u.emplace(obj, tag), first);
    }();
    ok = r.end_seq(ok);
    r.leave();
    if (!ok) r.fix_position();
    return ok;
  }
  if (ch == '{') {
    if (!r.enter()) return false;
    r.eat();
    std::size_t tag = 0;
    std::vector<HeldMember> held;
    // The whole object is read and closed before a variant is created, so a syntax failure or a
    // bad tag leaves `obj` untouched.
    bool ok = r.end_map(read_union_map(r, u, tag, held));
    r.leave();
    if (!ok) {
      r.fix_position();
      return false;
    }
    // The closing brace is already consumed here, so a failure in a held member is raised with the
    // cursor behind the object.
    return read_held_variant(r, *u.variants[tag]->record, u.emplace(obj, tag), held);
  }
  return r.peek_invalid_type(u.expecting);
}

bool read_list(TextReader& r, const TypeCodec& c, void* obj) {
  int ch = r.ws();
  if (ch < 0) return r.peek_error("EOF while parsing a value");
  if (ch != '[') return r.peek_invalid_type("a sequence");
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  bool ok = [&] {
    while (true) {
      int e = r.next_element(first);
      if (e < 0) return false;
      if (e == 0) return true;
      // The element is added before it is read, so a failed read leaves a last element that may be
      // incomplete. Nothing here empties the list beforehand.
      if (!read_any(r, *c.element, c.list_push(obj))) return false;
    }
  }();
  ok = r.end_seq(ok);
  r.leave();
  if (!ok) r.fix_position();
  return ok;
}

bool read_map(TextReader& r, const TypeCodec& c, void* obj) {
  int ch = r.ws();
  if (ch < 0) return r.peek_error("EOF while parsing a value");
  if (ch != '{') return r.peek_invalid_type("a map");
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  bool ok = [&] {
    std::string key;
    while (true) {
      int k = r.next_key(first);
      if (k < 0) return false;
      if (k == 0) return true;
      r.eat();
      if (!r.parse_string_body(key)) return false;
      void* slot = c.map_slot(obj, key);
      // A null slot is how map_slot reports that the key is already present; it must be tested
      // before anything is read into it.
      if (!slot) return r.unplaced(duplicate_field(key));
      if (!r.object_colon() || !read_any(r, *c.element, slot)) return false;
    }
  }();
  ok = r.end_map(ok);
  r.leave();
  if (!ok) r.fix_position();
  return ok;
}

bool read_any(TextReader& r, const TypeCodec& c, void* obj) {
  // `obj` is cast according to the kind alone, so a codec that does not match the object's type is
  // not noticed here.
  switch (c.kind) {
    case CodecKind::text: return read_string(r, *static_cast<std::string*>(obj));
    case CodecKind::flag: return read_flag(r, *static_cast<bool*>(obj));
    case CodecKind::u16:
    case CodecKind::u32:
    case CodecKind::u64:
    case CodecKind::i64: return read_integer(r, c.kind, obj);
    case CodecKind::value: return r.read_value(*static_cast<JsonValue*>(obj));
    case CodecKind::optional:
      // Null is the only JSON value that begins with `n`, so one byte is enough to tell an empty
      // optional from an element.
      if (r.ws() == 'n') {
        r.eat();
        if (!r.parse_ident("ull")) return false;
        c.opt_reset(obj);
        return true;
      }
      return read_any(r, *c.element, c.opt_emplace(obj));
    case CodecKind::list: return read_list(r, c, obj);
    case CodecKind::map: return read_map(r, c, obj);
    case CodecKind::record: return read_record(r, *c.record, obj);
    case CodecKind::enumeration: return read_enum(r, c, obj);
    case CodecKind::tagged_union: return read_union(r, *c.tagged, obj);
  }
  return false;
}

// ---------------------------------------------------------------- from a value

std::string describe(const JsonValue& v) {
  // Uses the same words as peek_invalid_type does for text, so a wrong type reads alike from both
  // sources.
  NumberToken n;
  if (const bool* f = v.as_flag()) return *f ? "boolean `true`" : "boolean `false`";
  if (const auto* u = v.as_unsigned()) {
    n.cls = NumberToken::Class::unsigned_integer;
    n.u = *u;
    return detail::describe_number(n);
  }
  if (const auto* i = v.as_negative()) {
    n.cls = NumberToken::Class::negative_integer;
    n.i = *i;
    return detail::describe_number(n);
  }
  if (const auto* d = v.as_floating()) {
    n.cls = NumberToken::Class::floating;
    n.f = *d;
    return detail::describe_number(n);
  }
  if (const std::string* t = v.as_text()) return detail::describe_string(*t);
  if (v.is_list()) return "sequence";
  if (v.is_object()) return "map";
  return "null";
}

bool from_any(const JsonValue& v, const TypeCodec& c, void* obj, std::string& err);

bool from_field(const JsonValue& v, const FieldSpec& f, void* record, std::string& err) {
  void* member = f.member(record);
  // Mirrors read_field: a null for such a field reaches the element's codec and fails there. The
  // two must be changed together.
  if (f.null_refused && f.codec->kind == CodecKind::optional) {
    return from_any(v, *f.codec->element, f.codec->opt_emplace(member), err);
  }
  return from_any(v, *f.codec, member, err);
}

bool from_record_members(const JsonObject& o, const RecordSchema& s, void* obj, std::string& err,
                         std::string_view skip = {}) {
  // Serves only the missing-field check at the end; unlike the text reader, this one does not test
  // for repeated names.
  SeenFields seen;
  for (const auto& [name, member] : o) {
    // from_union passes the tag's name here, since the tag is part of the object but not a field
    // of the variant.
    if (!skip.empty() && name == skip) continue;
    std::size_t i = find_field(s, name);
    if (i == s.count) {
      err = unknown_field(name, s);
      return false;
    }
    if (!from_field(member, s.fields[i], obj, err)) return false;
    seen[i] = true;
  }
  for (std::size_t i = 0; i < s.count; ++i) {
    if (!seen[i] && s.fields[i].presence == Presence::required) {
      err = missing_field(s.fields[i].name);
      return false;
    }
  }
  return true;
}

bool from_record_list(const JsonList& l, std::size_t start, const RecordSchema& s, void* obj, std::string& err) {
  // `start` is 0 for a plain record and 1 for a union, whose first element is the tag.
  std::size_t at = start;
  for (std::size_t i = 0; i < s.count; ++i) {
    // As in read_record_seq, only defaulted fields may be left out once the elements run out. The
    // reported length leaves the tag out: a union list holding just its tag gives at - start = 0.
    if (at == l.size()) {
      if (s.fields[i].presence == Presence::defaulted) continue;
      err = invalid_length(at - start, s);
      return false;
    }
    if (!from_field(l[at++], s.fields[i], obj, err)) return false;
  }
  // No closing step follows as it does for text, so surplus elements have to be refused here.
  if (at != l.size()) {
    err = "invalid length " + std::to_string(l.size()) + ", expected fewer elements in array";
    return false;
  }
  return true;
}

bool from_record(const JsonValue& v, const RecordSchema& s, void* obj, std::string& err) {
  // Accepts the same two shapes as read_record, names or field order.
  if (const JsonObject* o = v.as_object()) return from_record_members(*o, s, obj, err);
  if (const JsonList* l = v.as_list()) return from_record_list(*l, 0, s, obj, err);
  err = invalid_type(describe(v), s.expecting);
  return false;
}

bool from_variant_name(const JsonValue& v, const std::string_view* names, std::size_t count, std::size_t& index,
                       std::string& err) {
  const std::string* name = v.as_text();
  if (!name) {
    err = invalid_type(describe(v), "variant identifier");
    return false;
  }
  index = find_name(names, count, *name);
  if (index == count) {
    err = unknown_variant(*name, names, count);
    return false;
  }
  return true;
}

bool from_enum(const JsonValue& v, const TypeCodec& c, void* obj, std::string& err) {
  const EnumSchema& e = *c.enumeration;
  std::size_t index = 0;
  // Accepts a name alone or an object with that name as its single member and null as the value,
  // the two forms read_unit_variant takes from text.
  if (v.is_text()) {
    if (!from_variant_name(v, e.names, e.count, index, err)) return false;
  } else if (const JsonObject* o = v.as_object(); o && o->size() == 1) {
    const auto& [name, unit] = *o->begin();
    if (!from_variant_name(JsonValue(name), e.names, e.count, index, err)) return false;
    if (!unit.is_null()) {
      err = invalid_type(describe(unit), "unit");
      return false;
    }
  } else {
    err = invalid_type(describe(v), "a string");
    return false;
  }
  c.enum_set(obj, index);
  return true;
}

bool from_union(const JsonValue& v, const UnionSchema& u, void* obj, std::string& err) {
  std::size_t tag = 0;
  if (const JsonObject* o = v.as_object()) {
    // The whole object is at hand, so the tag can be looked up first and no members have to be
    // held back.
    const JsonValue* t = o->find(u.tag);
    if (!t) {
      err = missing_field(u.tag);
      return false;
    }
    if (!from_variant_name(*t, u.names, u.count, tag, err)) return false;
    // Runs only for a known tag, so emplace gets a valid index and a wrong tag leaves the object
    // unchanged.
    return from_record_members(*o, *u.variants[tag]->record, u.emplace(obj, tag), err, u.tag);
  }
  if (const JsonList* l = v.as_list()) {
    if (l->empty()) {
      err = missing_field(u.tag);
      return false;
    }
    if (!from_variant_name((*l)[0], u.names, u.count, tag, err)) return false;
    return from_record_list(*l, 1, *u.variants[tag]->record, u.emplace(obj, tag), err);
  }
  err = invalid_type(describe(v), u.expecting);
  return false;
}

bool from_any(const JsonValue& v, const TypeCodec& c, void* obj, std::string& err) {
  switch (c.kind) {
    case CodecKind::text:
      if (const std::string* t = v.as_text()) {
        *static_cast<std::string*>(obj) = *t;
        return true;
      }
      err = invalid_type(describe(v), "a string");
      return false;
    case CodecKind::flag:
      if (const bool* b = v.as_flag()) {
        *static_cast<bool*>(obj) = *b;
        return true;
      }
      err = invalid_type(describe(v), "a boolean");
      return false;
    case CodecKind::u16:
    case CodecKind::u32:
    case CodecKind::u64:
    case CodecKind::i64: {
      // Rebuilds the token the text reader would have produced, so store_integer applies the same
      // limits and messages to both sources.
      NumberToken n;
      if (const auto* u = v.as_unsigned()) {
        n.cls = NumberToken::Class::unsigned_integer;
        n.u = *u;
      } else if (const auto* i = v.as_negative()) {
        n.cls = NumberToken::Class::negative_integer;
        n.i = *i;
      } else if (const auto* f = v.as_floating()) {
        n.cls = NumberToken::Class::floating;
        n.f = *f;
      } else {
        err = invalid_type(describe(v), integer_name(c.kind));
        return false;
      }
      return store_integer(n, c.kind, obj, err);
    }
    case CodecKind::value: *static_cast<JsonValue*>(obj) = v; return true;
    case CodecKind::optional:
      if (v.is_null()) {
        c.opt_reset(obj);
        return true;
      }
      return from_any(v, *c.element, c.opt_emplace(obj), err);
    case CodecKind::list:
      if (const JsonList* l = v.as_list()) {
        for (const auto& e : *l) {
          // As in read_list, each element is added before it is converted and may stay incomplete
          // after a failure.
          if (!from_any(e, *c.element, c.list_push(obj), err)) return false;
        }
        return true;
      }
      err = invalid_type(describe(v), "a sequence");
      return false;
    case CodecKind::map:
      if (const JsonObject* o = v.as_object()) {
        for (const auto& [name, member] : *o) {
          if (!from_any(member, *c.element, c.map_slot(obj, name), err)) return false;
        }
        return true;
      }
      err = invalid_type(describe(v), "a map");
      return false;
    case CodecKind::record: return from_record(v, *c.record, obj, err);
    case CodecKind::enumeration: return from_enum(v, c, obj, err);
    case CodecKind::tagged_union: return from_union(v, *c.tagged, obj, err);
  }
  return false;
}

// ---------------------------------------------------------------- writing

void write_any(std::string& out, const TypeCodec& c, const void* obj);

// Writes in schema order. `first` is false when something already stands in the braces, as the tag
// of a union does, so that the first field gets its comma too.
void write_fields(std::string& out, const RecordSchema& s, const void* obj, bool first) {
  for (std::size_t i = 0; i < s.count; ++i) {
    const FieldSpec& f = s.fields[i];
    const void* member = f.cmember(obj);
    // Only an empty optional with this mark is left out; without the mark it is written as null.
    if (f.omit_when_empty && f.codec->kind == CodecKind::optional && !f.codec->opt_get(member)) continue;
    if (!first) out.push_back(',');
    first = false;
    append_quoted(out, f.name);
    out.push_back(':');
    write_any(out, *f.codec, member);
  }
}

// State for the map callback in write_any. That lambda captures nothing and is handed a void
// pointer, so everything it needs travels in here.
struct MapWriteContext {
  std::string* out;
  const TypeCodec* element;
  bool first;
};

// Appends compact JSON without white space and never clears `out`, so the results of nested calls
// simply follow each other.
void write_any(std::string& out, const TypeCodec& c, const void* obj) {
  switch (c.kind) {
    case CodecKind::text: append_quoted(out, *static_cast<const std::string*>(obj)); return;
    case CodecKind::flag: out += *static_cast<const bool*>(obj) ? "true" : "false"; return;
    case CodecKind::u16: append_unsigned(out, *static_cast<const std::uint16_t*>(obj)); return;
    case CodecKind::u32: append_unsigned(out, *static_cast<const std::uint32_t*>(obj)); return;
    case CodecKind::u64: append_unsigned(out, *static_cast<const std::uint64_t*>(obj)); return;
    case CodecKind::i64: append_signed(out, *static_cast<const std::int64_t*>(obj)); return;
    case CodecKind::value: append_compact(out, *static_cast<const JsonValue*>(obj)); return;
    case CodecKind::optional:
      if (const void* p = c.opt_get(obj)) {
        write_any(out, *c.element, p);
      } else {
        out += "null";
      }
      return;
    case CodecKind::list: {
      out.push_back('[');
      std::size_t n = c.list_size(obj);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        write_any(out, *c.element, c.list_at(obj, i));
      }
      out.push_back(']');
      return;
    }
    case CodecKind::map: {
      out.push_back('{');
      // `ctx` lives on this stack frame, so the callback must be finished with it by the time
      // map_each returns.
      MapWriteContext ctx{&out, c.element, true};
      c.map_each(
          obj,
          [](void* p, const std::string& key, const void* value) {
            auto* x = static_cast<MapWriteContext*>(p);
            if (!x->first) x->out->push_back(',');
            x->first = false;
            append_quoted(*x->out, key);
            x->out->push_back(':');
            write_any(*x->out, *x->element, value);
          },
          &ctx);
      out.push_back('}');
      return;
    }
    case CodecKind::record:
      out.push_back('{');
      write_fields(out, *c.record, obj, true);
      out.push_back('}');
      return;
    // The number enum_get returns is used as an index without a check, so the object must hold one
    // of the listed values.
    case CodecKind::enumeration: append_quoted(out, c.enumeration->names[c.enum_get(obj)]); return;
    case CodecKind::tagged_union: {
      const UnionSchema& u = *c.tagged;
      std::size_t i = u.index(obj);
      out.push_back('{');
      append_quoted(out, u.tag);
      out.push_back(':');
      append_quoted(out, u.names[i]);
      // The tag comes first and the variant's fields follow in the same braces, the flat form
      // read_union_map takes apart again.
      write_fields(out, *u.variants[i]->record, u.get(obj), false);
      out.push_back('}');
      return;
    }
  }
}

JsonValue value_of(const TypeCodec& c, const void* obj);

void put_fields(JsonObject& o, const RecordSchema& s, const void* obj) {
  for (std::size_t i = 0; i < s.count; ++i) {
    const FieldSpec& f = s.fields[i];
    const void* member = f.cmember(obj);
    // The same rule for leaving fields out as in write_fields; both must stay alike, or the text
    // and the value of one object would differ.
    if (f.omit_when_empty && f.codec->kind == CodecKind::optional && !f.codec->opt_get(member)) continue;
    o.insert(std::string(f.name), value_of(*f.codec, member));
  }
}

// Plays the part of MapWriteContext for value_of, with no comma to keep track of.
struct MapValueContext {
  JsonObject* object;
  const TypeCodec* element;
};

JsonValue value_of(const TypeCodec& c, const void* obj) {
  switch (c.kind) {
    case CodecKind::text: return JsonValue(*static_cast<const std::string*>(obj));
    case CodecKind::flag: return JsonValue(*static_cast<const bool*>(obj));
    // A uint16_t promotes to signed int by itself; the cast keeps the argument unsigned.
    case CodecKind::u16: return JsonValue(static_cast<unsigned>(*static_cast<const std::uint16_t*>(obj)));
    case CodecKind::u32: return JsonValue(static_cast<unsigned>(*static_cast<const std::uint32_t*>(obj)));
    case CodecKind::u64: return JsonValue(static_cast<unsigned long long>(*static_cast<const std::uint64_t*>(obj)));
    case CodecKind::i64: return JsonValue(static_cast<long long>(*static_cast<const std::int64_t*>(obj)));
    case CodecKind::value: return *static_cast<const JsonValue*>(obj);
    case CodecKind::optional: {
      const void* p = c.opt_get(obj);
      return p ? value_of(*c.element, p) : JsonValue();
    }
    case CodecKind::list: {
      JsonList l;
      std::size_t n = c.list_size(obj);
      // The size is known up front, so the list grows without reallocating.
      l.reserve(n);
      for (std::size_t i = 0; i < n; ++i) l.push_back(value_of(*c.element, c.list_at(obj, i)));
      return JsonValue(std::move(l));
    }
    case CodecKind::map: {
      JsonObject o;
      MapValueContext ctx{&o, c.element};
      c.map_each(
          obj,
          [](void* p, const std::string& key, const void* value) {
            auto* x = static_cast<MapValueContext*>(p);
            x->object->insert(key, value_of(*x->element, value));
          },
          &ctx);
      return JsonValue(std::move(o));
    }
    case CodecKind::record: {
      JsonObject o;
      put_fields(o, *c.record, obj);
      return JsonValue(std::move(o));
    }
    case CodecKind::enumeration: return JsonValue(c.enumeration->names[c.enum_get(obj)]);
    case CodecKind::tagged_union: {
      const UnionSchema& u = *c.tagged;
      std::size_t i = u.index(obj);
      JsonObject o;
      // The tag and the variant's fields share one object, so no field of a variant may bear the
      // tag's name.
      o.insert(std::string(u.tag), JsonValue(u.names[i]));
      put_fields(o, *u.variants[i]->record, u.get(obj));
      return JsonValue(std::move(o));
    }
  }
  return JsonValue();
}

}  // namespace

// This and the two readers below open read_integer to code outside this unit, with the kind fixed
// to match the width of `out`.
bool detail::read_u64(TextReader& r, std::uint64_t& out) { return read_integer(r, CodecKind::u64, &out); }

bool detail::read_i64(TextReader& r, std::int64_t& out) { return read_integer(r, CodecKind::i64, &out); }

bool detail::read_u32(TextReader& r, std::uint32_t& out) { return read_integer(r, CodecKind::u32, &out); }

bool detail::read_unit_variant(TextReader& r, const std::string_view* names, std::size_t count, std::size_t& index) {
  // A value without content may be a plain name or an object such as {"name":null}. read_enum
  // comes through here as well, so enumerations accept both forms.
  const int ch = r.ws();
  if (ch == '"') return read_variant_name(r, names, count, index);
  if (ch != '{') return ch < 0 ? r.peek_error("EOF while parsing a value") : r.peek_error("expected value");
  // {"name":null}
  if (!r.enter()) return false;
  r.eat();
  if (!read_variant_name(r, names, count, index) || !r.object_colon()) return false;
  const int v = r.ws();
  if (v < 0) return r.peek_error("EOF while parsing a value");
  // Only null may stand as the value; any other is read for the message and reported as a wrong
  // type.
  if (v != 'n') return r.peek_invalid_type("unit");
  r.eat();
  if (!r.parse_ident("ull")) return false;
  const int close = r.ws();
  // The brace must follow at once, so a second member after a comma is refused.
  if (close != '}') return close < 0 ? r.error("EOF while parsing an object") : r.error("expected value");
  r.eat();
  r.leave();
  return true;
}

bool detail::read_u8(TextReader& r, std::uint8_t& out) {
  // store_integer has no case for eight bits, so its checks are repeated here with the same
  // wording.
  NumberToken n;
  if (!read_number_token(r, "u8", n)) return false;
  if (n.cls == NumberToken::Class::floating) return r.error(invalid_type(detail::describe_number(n), "u8"));
  // The sign is tested first because a negative token keeps its value in `i` and not in `u`. 255
  // passes, 256 fails.
  if (n.cls == NumberToken::Class::negative_integer || n.u > 0xFF) {
    return r.error("invalid value: " + detail::describe_number(n) + ", expected u8");
  }
  out = static_cast<std::uint8_t>(n.u);
  return true;
}

// Reads one value and demands the end of the text after it. `out` may be changed even on failure,
// and is completely filled when only the trailing characters are at fault.
Result<void, RecordParseError> read_text(std::string_view text, const TypeCodec& codec, void* out) {
  TextReader r(text, TextReader::Mode::record);
  if (!read_any(r, codec, out)) {
    // Precedes take_error, which reads the position and the message together.
    r.fix_position();
    return fail(r.take_error());
  }
  if (!r.end()) return fail(r.take_error());
  return {};
}

// The counterpart of read_text for a parsed value; its error is a message alone, as a JsonValue
// carries no positions.
Result<void, ValueReadError> read_value(const JsonValue& value, const TypeCodec& codec, void* out) {
  std::string err;
  if (!from_any(value, codec, out, err)) return fail(ValueReadError{std::move(err)});
  return {};
}

void append_text(std::string& out, const TypeCodec& codec, const void* in) { write_any(out, codec, in); }

JsonValue to_value(const TypeCodec& codec, const void* in) { return value_of(codec, in); }

std::string_view enum_name(const TypeCodec& codec, std::size_t index) {
  // An index out of range gives an empty view and does not read past the names.
  return index < codec.enumeration->count ? codec.enumeration->names[index] : std::string_view{};
}

Result<std::size_t, std::string> enum_index(const TypeCodec& codec, std::string_view name) {
  const EnumSchema& e = *codec.enumeration;
  std::size_t i = find_name(e.names, e.count, name);
  // Uses the message of the readers, so an unknown name is reported in the same words and lists
  // the accepted ones.
  if (i == e.count) return fail(unknown_variant(name, e.names, e.count));
  return i;
}

}  // namespace vorn::json
