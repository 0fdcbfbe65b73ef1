// Fuzzes NativeGrant::deserialize on any text. A grant it accepts must read again
// from its written text to an equal grant, and that text must be written again
// unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/native_records.hpp"
#include "json/pull_reader.hpp"

namespace cloud = vorn::desktop::cloud;

namespace {

vorn::Result<cloud::NativeGrant, vorn::json::RecordParseError> read_grant(std::string_view text) {
  vorn::json::PullReader reader(text);
  auto grant = cloud::NativeGrant::deserialize(reader);
  if (grant && !reader.end()) return std::unexpected(reader.error());
  return grant;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto grant = read_grant(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!grant) return 0;
  vorn::SecretBytes written;
  grant->serialize(written);
  const auto again = read_grant(written.view());
  if (!again || !(*again == *grant)) std::abort();
  vorn::SecretBytes rewritten;
  again->serialize(rewritten);
  if (!(rewritten == written)) std::abort();
  return 0;
}
