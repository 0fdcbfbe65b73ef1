#include "protection/identities.hpp"

#include "platform/accounts.hpp"
#include "platform/process_owner.hpp"

namespace vorn::protection {
namespace {

// The permission bits removed from new objects when the process runs elevated.
constexpr std::uint32_t kElevatedRestrictBits = 077;

}  // namespace

IoResult<Sid> token_sid(TokenClass /*token_class*/) {
  // The owner of new objects is the file-system uid, which must be the user's: both
  // classes name the one user.
  const auto ids = platform::process_owner_facts();
  if (ids.real_uid != ids.effective_uid || ids.saved_uid != ids.effective_uid ||
      ids.filesystem_uid != ids.effective_uid) {
    return std::unexpected(runtime::generic_refusal());
  }
  return Sid{ids.effective_uid};
}

bool is_administrators_member() { return platform::process_owner_facts().effective_uid == 0; }

std::string sid_to_string(const Sid& sid) { return std::to_string(sid.uid); }

IoResult<std::string> lookup_account_sid(std::string_view name) {
  const auto found = platform::lookup_user_id(name);
  if (!found) return std::unexpected(IoError(found.error()));
  if (!found->has_value()) return std::unexpected(runtime::generic_refusal());
  return sid_to_string(Sid{found->value()});
}

IoResult<bool> set_process_default_owner() {
  VORN_TRY(token_sid(TokenClass::User));
  const Sid owner = VORN_TRY(token_sid(TokenClass::Owner));
  if (owner.uid != 0) return false;
  const std::uint32_t previous = platform::restrict_new_object_access(kElevatedRestrictBits);
  return (previous | kElevatedRestrictBits) != previous;
}

}  // namespace vorn::protection
