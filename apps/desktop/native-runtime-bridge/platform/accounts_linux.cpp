/*
 * Looks up a user id with the reentrant getpwnam_r, enlarging the buffer until the entry fits.
 */
#include "platform/accounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vorn::platform {

Result<std::optional<std::uint32_t>, OsError> lookup_user_id(std::string_view name) {
  const std::string owned(name);
  // c_str() would end at an inner NUL and could match a different, shorter account name.
  if (owned.find('\0') != std::string::npos) return std::optional<std::uint32_t>{};
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(owned.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // Doubling stops once the buffer reaches 1 MiB; ERANGE is then returned as an error.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return fail(OsError{rc});
    if (found == nullptr) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>{static_cast<std::uint32_t>(found->pw_uid)};
  }
}

}  // namespace vorn::platform
