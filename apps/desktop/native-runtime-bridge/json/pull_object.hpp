#pragma once

// One object walked on the pull reader, for record readers that read their own
// members: each key is matched against the record's table, a repeated key is refused
// even with an equal value, and at the closing brace the first missing required key
// in table order fails the read. A record's array form is its values in table order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "json/pull_reader.hpp"

namespace vorn::json {

using KeyTable = std::span<const std::string_view>;

// `match(key)` gives the key's position in `keys` or an error; `read(i)` reads the
// value of key i. Keys whose bit is in `optional` may be absent; with `skip_unknown`
// an unknown key's value is dropped, whatever it holds, else the match's error fails
// the read. Keys whose bit is in `own_colon` have readers that take the ":" themselves.
template <class Match, class Read>
bool read_object(PullReader& r, std::string_view what, KeyTable keys, std::uint32_t optional, bool skip_unknown,
                 Match&& match, Read&& read, std::uint32_t own_colon = 0) {
  if (!r.begin_object(what)) return false;
  const bool ok = [&] {
    std::uint32_t seen = 0;
    bool first = true;
    std::string key;
    while (true) {
      const int k = r.next_key(first, key);
      if (k < 0) return false;
      if (k == 0) break;
      const Result<std::size_t> at = match(key);
      if (!at) {
        if (!skip_unknown) return r.fail_unplaced(at.error().message);
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      const std::uint32_t bit = 1u << *at;
      if ((seen & bit) != 0) return r.fail_unplaced("duplicate field `" + key + "`");
      seen |= bit;
      if (((own_colon & bit) == 0 && !r.colon()) || !read(*at)) return false;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (((seen | optional) & (1u << i)) == 0) return r.fail_unplaced("missing field `" + std::string(keys[i]) + "`");
    }
    return true;
  }();
  return r.end_object(ok);
}

// The array form of a record of `count` fields: `read(i)` reads the value of field i.
// The first `required` must be there (fewer fail with "invalid length N, expected
// <what> with <count> elements"); a value beyond `count` fails as trailing characters.
template <class Read>
bool read_tuple(PullReader& r, std::string_view what, std::size_t count, std::size_t required, Read&& read) {
  if (!r.begin_array(what)) return false;
  const bool ok = [&] {
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
      const int e = r.next_element(first);
      if (e < 0) return false;
      if (e == 0) {
        return i >= required || r.fail_unplaced("invalid length " + std::to_string(i) + ", expected " +
                                                std::string(what) + " with " + std::to_string(count) +
                                                (count == 1 ? " element" : " elements"));
      }
      if (!read(i)) return false;
    }
    return true;
  }();
  return r.end_array(ok);
}

// A record in either form: an object whose keys `match` finds in `keys` (any other
// refused), or its array form with the first `required` values present.
template <class Match, class Read>
bool read_object_or_tuple(PullReader& r, std::string_view what, KeyTable keys, std::uint32_t optional,
                          std::size_t required, Match&& match, Read&& read) {
  if (r.peek() == '[') return read_tuple(r, what, keys.size(), required, read);
  return read_object(r, what, keys, optional, false, std::forward<Match>(match), read);
}

}  // namespace vorn::json
