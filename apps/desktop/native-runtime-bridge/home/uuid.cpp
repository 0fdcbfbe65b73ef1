/*
 * Draws 16 random bytes, sets the version and variant bits and writes them as hexadecimal text,
 * unless a test has put its own source in place.
 */
#include "home/uuid.hpp"

#include <array>

#include "platform/random.hpp"

namespace vorn::home {
namespace {

#ifdef VORN_TEST_HOOKS
UuidSource g_source = nullptr;
#endif

}  // namespace

runtime::IoResult<std::string> new_uuid_text() {
#ifdef VORN_TEST_HOOKS
  if (g_source != nullptr) return g_source();
#endif
  std::array<unsigned char, 16> bytes{};
  VORN_TRY_VOID(runtime::from_os(platform::fill_random(bytes)));
  // Only the high bits change: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

#ifdef VORN_TEST_HOOKS
void set_uuid_source(UuidSource source) { g_source = source; }
#endif

}  // namespace vorn::home
