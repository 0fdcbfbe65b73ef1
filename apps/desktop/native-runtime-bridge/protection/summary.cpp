/*
 * Turns the status and raw ACL bytes of one Linux object into the summary the rules judge. Both
 * ACLs are decoded first, so a malformed one ends the work before any entry exists; a Builder then
 * translates them into access entries, using the mode bits where there is no access ACL. Owner,
 * link and type facts are added last, along with the two home shapes derived from the mode.
 * Permission bits are 4 for read, 2 for write and 1 for execute throughout.
 */
#include "protection/summary.hpp"

#include <cstring>

namespace vorn::protection {
namespace {

// Tags of the kernel's ACL xattr entries.
enum : std::uint16_t {
  kUserObj = 0x01,
  kUser = 0x02,
  kGroupObj = 0x04,
  kGroup = 0x08,
  kMask = 0x10,
  kOther = 0x20,
};

// Filled field by field by decode_acl, so neither host byte order nor struct padding matters. `id`
// is read only for named users and named groups.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

constexpr std::uint32_t kAclVersion = 2;

// Needs sizeof(T) readable bytes at `p`. The cast through unsigned char keeps a byte such as 0xFF
// from being sign-extended over the higher bytes.
template <class T>
T read_le(const char* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// The kernel's form: a 4-byte version (2), then 8-byte entries {tag, perm, id}, all
// little-endian.
IoResult<std::vector<AclEntry>> decode_acl(const std::string& bytes) {
  // The size test has to come first, as it makes the version read valid. A value of 4 bytes is an
  // ACL without entries; 28 bytes hold (28 - 4) / 8 = 3.
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || read_le<std::uint32_t>(bytes.data()) != kAclVersion) {
    return std::unexpected(runtime::generic_refusal());
  }
  std::vector<AclEntry> entries;
  for (std::size_t at = 4; at < bytes.size(); at += 8) {
    const AclEntry e{read_le<std::uint16_t>(bytes.data() + at), read_le<std::uint16_t>(bytes.data() + at + 2),
                     read_le<std::uint32_t>(bytes.data() + at + 4)};
    // Bits beyond read, write and execute refuse the whole ACL instead of being masked away.
    if ((e.perm & ~7u) != 0) return std::unexpected(runtime::generic_refusal());
    entries.push_back(e);
  }
  return entries;
}

// Owner, group and other entries say no more than the mode does. Named entries, a mask and unknown
// tags count as extended.
bool has_extended_entries(const std::optional<std::vector<AclEntry>>& acl) {
  if (!acl) return false;
  for (const auto& e : *acl) {
    if (e.tag != kUserObj && e.tag != kGroupObj && e.tag != kOther) return true;
  }
  return false;
}

// Collects the entries of one object, from the access ACL or mode and then the default ACL, into
// one list. It keeps a reference to the facts, which must outlive it.
class Builder {
 public:
  Builder(const PosixObjectFacts& facts, std::uint32_t current_uid) : facts_(facts), current_uid_(current_uid) {}

  // The current user is tested first, so when root is the current user its objects are
  // CurrentUser, not Administrators.
  PrincipalClass user_class(std::uint32_t uid) const {
    if (uid == current_uid_) return PrincipalClass::CurrentUser;
    return uid == 0 ? PrincipalClass::Administrators : PrincipalClass::Other;
  }
  // No group maps to CurrentUser: a grant to the user's own group is still a grant to Other.
  static PrincipalClass group_class(std::uint32_t gid) {
    return gid == 0 ? PrincipalClass::Administrators : PrincipalClass::Other;
  }

  // One listed grant; an entry without permission bits grants nothing and is left out.
  void add(std::uint32_t bits, PrincipalClass cls, bool owner, std::uint8_t flags) {
    if (bits == 0) return;
    const bool write = (bits & 2) != 0;
    const bool sticky_folder = facts_.directory && (facts_.mode & 01000) != 0;
    AccessEntrySummary e;
    e.mask = bits;
    e.inherit_only = (flags & kInheritOnly) != 0;
    // A folder needs all three bits, a file just read and write. Mode 0600 is thus full control of
    // a file but not of a folder.
    e.full_control = facts_.directory ? bits == 7 : (bits & 6) == 6;
    e.write_capable = write;
    // The owner may always change the mode; others control a folder's entries by
    // writing it, unless the sticky bit lets them only add their own.
    e.control_capable = owner || (write && !sticky_folder);
    e.kind = EntryKind::Allowed;
    e.principal_class = cls;
    e.ace_flags = flags;
    entries.push_back(e);
  }

  // Assumes the widest rights for a tag it cannot interpret. The kind alone makes all_allowed
  // fail, so the private, shared and install predicates refuse.
  void add_unsupported(std::uint8_t flags) {
    AccessEntrySummary e;
    e.inherit_only = (flags & kInheritOnly) != 0;
    e.write_capable = true;
    e.control_capable = true;
    e.kind = EntryKind::Unsupported;
    e.principal_class = PrincipalClass::Other;
    e.ace_flags = flags;
    entries.push_back(e);
  }

  // The entries of one ACL in the order owner, named users, group, named groups,
  // other; named entries and the group through the mask.
  void add_acl(const std::vector<AclEntry>& acl, std::uint8_t flags) {
    // Without a mask entry, 7 leaves the bits unchanged. A named user with 6 under a mask of 4
    // ends up with 6 & 4 = 4, so the entry is not write-capable.
    std::uint32_t mask = 7;
    for (const auto& e : acl) {
      if (e.tag == kMask) mask = e.perm;
    }
    for (const std::uint16_t tag : {kUserObj, kUser, kGroupObj, kGroup, kOther}) {
      for (const auto& e : acl) {
        if (e.tag != tag) continue;
        switch (tag) {
          case kUserObj: add(e.perm, user_class(facts_.uid), true, flags); break;
          case kUser: add(e.perm & mask, user_class(e.id), false, flags); break;
          case kGroupObj: add(e.perm & mask, group_class(facts_.gid), false, flags); break;
          case kGroup: add(e.perm & mask, group_class(e.id), false, flags); break;
          default: add(e.perm, PrincipalClass::Other, false, flags); break;
        }
      }
    }
    // The loop above passes over unknown tags; this one makes sure they still reach the summary.
    for (const auto& e : acl) {
      const bool known = e.tag == kUserObj || e.tag == kUser || e.tag == kGroupObj || e.tag == kGroup ||
                         e.tag == kMask || e.tag == kOther;
      if (!known) add_unsupported(flags);
    }
  }

  // Mode 0640 gives 6 for the owner and 4 for the group; the 0 for others is dropped by add.
  void add_mode() {
    add((facts_.mode >> 6) & 7, user_class(facts_.uid), true, 0);
    add((facts_.mode >> 3) & 7, group_class(facts_.gid), false, 0);
    add(facts_.mode & 7, PrincipalClass::Other, false, 0);
  }

  std::vector<AccessEntrySummary> entries;

 private:
  const PosixObjectFacts& facts_;
  std::uint32_t current_uid_;
};

}  // namespace

IoResult<ProtectionSummary> summarize_posix(const PosixObjectFacts& facts, std::uint32_t current_uid,
                                            bool caller_is_admin) {
  std::optional<std::vector<AclEntry>> access;
  std::optional<std::vector<AclEntry>> inheritable;
  if (facts.access_acl) access = VORN_TRY(decode_acl(*facts.access_acl));
  if (facts.directory && facts.default_acl) inheritable = VORN_TRY(decode_acl(*facts.default_acl));

  Builder builder(facts, current_uid);
  if (access) {
    builder.add_acl(*access, 0);
  } else {
    builder.add_mode();
  }
  // These entries grant nothing on the folder itself, so tests for live grants skip them.
  // is_private still checks their class: a default ACL that lets others read makes the folder not
  // private.
  if (inheritable) builder.add_acl(*inheritable, kObjectInherit | kContainerInherit | kInheritOnly);

  ProtectionSummary s;
  s.entries = std::move(builder.entries);
  // Folders cannot be hard-linked; their count is that of their subfolders.
  s.links = facts.directory ? 1 : static_cast<std::uint32_t>(facts.links > 0xFFFFFFFFu ? 0xFFFFFFFFu : facts.links);
  s.caller_is_admin = caller_is_admin;
  s.dacl_protected = true;  // nothing is inherited after creation
  s.reparse_point = facts.symlink;
  s.directory = facts.directory;
  s.owner_class = builder.user_class(facts.uid);
  s.token_owner_class = PrincipalClass::CurrentUser;
  s.acl_revision = 2;

  const bool ours = facts.uid == current_uid && !facts.symlink;
  // Any default entry counts, even the three basic ones, since it shapes the access of new
  // children.
  const bool extended = has_extended_entries(access) || (inheritable && !inheritable->empty());
  // Modes 0700 and 0755 qualify; 0775 fails on group write and 1755 on the sticky bit.
  s.mkdir_shape = ours && facts.directory && !extended && (facts.mode & 07000) == 0 && (facts.mode & 0700) == 0700 &&
                  (facts.mode & 022) == 0;
  s.owner_only = ours && !extended && (facts.mode & 077) == 0;
  return s;
}

}  // namespace vorn::protection
