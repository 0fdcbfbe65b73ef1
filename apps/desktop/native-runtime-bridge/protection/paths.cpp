/*
 * Opens objects by path or by name without following links and wraps each descriptor in a handle
 * that knows its kind. A path is first checked for canonical form, then reached by one direct call
 * or by a walk in which each level is opened relative to the one before. The chain and parent
 * opens are built on that same walk, while the child opens take a single step from a folder
 * already held. Identity and reopening work on the handle alone, so later renames do not affect
 * them. The UTF-16 conversion stands apart and opens nothing.
 */
#include "protection/paths.hpp"

#include <unicode/ustring.h>

#include "records/paths.hpp"

namespace vorn::protection {
namespace {

// UTF-16 of `text`; each maximal invalid UTF-8 sequence becomes U+FFFD.
std::u16string to_utf16(std::string_view text) {
  if (text.empty()) return {};
  std::u16string out(text.size(), u'\0');  // never more units than bytes
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, &substitutions, &status);
  // A failed conversion yields empty text, not an error. On success the buffer shrinks to the
  // units written: a two-byte character takes one unit, a four-byte one takes two.
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return out;
}

// Text that already begins with a backslash, such as a verbatim or network path, fails this test
// and so never gets the prefix twice.
bool starts_with_plain_drive(std::string_view path) {
  const bool letter = !path.empty() && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path.size() >= 2 && path[1] == ':';
}

IoResult<ObjectKind> kind_of_status(const platform::ObjectStatus& status) {
  switch (status.type) {
    case platform::ObjectType::regular: return ObjectKind::file;
    case platform::ObjectType::directory: return ObjectKind::folder;
    case platform::ObjectType::symlink: return ObjectKind::link;
    case platform::ObjectType::other: break;
  }
  return std::unexpected(runtime::generic_refusal());  // an unexpected object type
}

IoResult<ObjectKind> kind_of_handle(int fd) {
  return kind_of_status(VORN_TRY(runtime::from_os(platform::object_status(fd))));
}

// Takes the kind and the returned status from one reading, so they cannot disagree and the caller
// needs no second call.
IoResult<OpenedObject> open_with_status(int folder, const std::string& name) {
  platform::ScopedFd fd = VORN_TRY(runtime::from_os(platform::open_handle_at(folder, name, false)));
  const platform::ObjectStatus status = VORN_TRY(runtime::from_os(platform::object_status(fd.get())));
  const ObjectKind kind = VORN_TRY(kind_of_status(status));
  return OpenedObject{ObjectHandle(std::move(fd), kind), status};
}

// With `folder_only` false the name may turn out to be a file or a link, so the kind is read from
// the opened object and not assumed.
IoResult<ObjectHandle> open_at(int folder, const std::string& name, bool folder_only) {
  platform::ScopedFd fd = VORN_TRY(runtime::from_os(platform::open_handle_at(folder, name, folder_only)));
  const ObjectKind kind = VORN_TRY(kind_of_handle(fd.get()));
  return ObjectHandle(std::move(fd), kind);
}

// Walks `path` from "/"; keeps every level when `chain` is given, else only the last.
IoResult<ObjectHandle> walk(std::string_view path, std::vector<ObjectHandle>* chain) {
  // For "/srv/data", `rest` starts as "srv/data": "srv" is opened from the root as a folder only,
  // then "data" is opened from "srv" as whatever it is, and returned.
  const std::string canonical = VORN_TRY(check_canonical_path(path));
  platform::ScopedFd root = VORN_TRY(runtime::from_os(platform::open_root_handle()));
  ObjectHandle current(std::move(root), ObjectKind::folder);
  std::string_view rest = std::string_view(canonical).substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string name(rest.substr(0, slash));
    ObjectHandle next = VORN_TRY(open_at(current.fd(), name, !last));
    // The next level is already open here, so the current one is free to move into the chain. The
    // last level is returned and not added, which leaves the caller to append it.
    if (chain) chain->push_back(std::move(current));
    current = std::move(next);
    if (last) return current;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

IoResult<std::string> check_canonical_path(std::string_view path) {
  if (!records::is_canonical_absolute_path(path, records::PathStyle::posix)) {
    return std::unexpected(runtime::generic_refusal());
  }
  return std::string(path);
}

IoResult<std::u16string> to_verbatim_path(std::string_view path) {
  // A NUL inside the text would end it early for a reader of NUL-terminated text, which would then
  // name a different path.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(runtime::generic_refusal());
  std::u16string wide = to_utf16(path);
  // The length counts UTF-16 units and the NUL, not bytes: 246 units make 247 and stay plain, 247
  // make 248 and take the prefix if the path starts with a drive.
  if (wide.size() + 1 < 248 || !starts_with_plain_drive(path)) {
    wide.push_back(u'\0');
    return wide;
  }
  std::u16string verbatim = u"\\\\?\\";
  // Windows does not turn "/" into "\" in verbatim paths, so it has to be done here.
  for (const char16_t unit : wide) verbatim.push_back(unit == u'/' ? u'\\' : unit);
  verbatim.push_back(u'\0');
  return verbatim;
}

IoResult<ObjectHandle> open_no_follow(std::string_view path) {
  // One call that follows no link reaches what the walk reaches; where it fails,
  // the walk gives the failure its exact form.
  const std::string canonical = VORN_TRY(check_canonical_path(path));
  // Only a failure of the direct open leads to the walk. Once it has opened something, an
  // unexpected object type is final.
  if (auto direct = platform::open_handle_without_links(canonical)) {
    const ObjectKind kind = VORN_TRY(kind_of_handle(direct->get()));
    return ObjectHandle(std::move(*direct), kind);
  }
  return walk(canonical, nullptr);
}

IoResult<std::vector<ObjectHandle>> open_chain_no_follow(std::string_view path) {
  std::vector<ObjectHandle> chain;
  ObjectHandle last = VORN_TRY(walk(path, &chain));
  chain.push_back(std::move(last));
  return chain;
}

IoResult<ParentAndName> open_parent_no_follow(std::string_view path) {
  const std::string canonical = VORN_TRY(check_canonical_path(path));
  const auto slash = canonical.rfind('/');
  std::string name = canonical.substr(slash + 1);
  // For "/a" the part before the slash is empty, which the walk would refuse as not canonical, so
  // the root is opened directly. "/a/b" gives the parent "/a" and the name "b".
  if (slash == 0) {
    platform::ScopedFd root = VORN_TRY(runtime::from_os(platform::open_root_handle()));
    return ParentAndName{ObjectHandle(std::move(root), ObjectKind::folder), std::move(name)};
  }
  ObjectHandle parent = VORN_TRY(walk(std::string_view(canonical).substr(0, slash), nullptr));
  // The walk accepts any kind at its last level, so a link or file standing where the parent
  // should be is caught here.
  if (parent.kind() != ObjectKind::folder) return std::unexpected(runtime::generic_refusal());
  return ParentAndName{std::move(parent), std::move(name)};
}

IoResult<ObjectHandle> open_child_no_follow(const ObjectHandle& folder, std::string_view name) {
  // A name such as ".." or "a/b" would lead out of `folder` or past more than one level; the
  // plain-name test keeps the open to a direct child.
  if (folder.kind() != ObjectKind::folder || !is_plain_name(name)) {
    return std::unexpected(runtime::generic_refusal());
  }
  return open_at(folder.fd(), std::string(name), false);
}

IoResult<OpenedObject> open_child_with_status(const ObjectHandle& folder, std::string_view name) {
  if (folder.kind() != ObjectKind::folder || !is_plain_name(name)) {
    return std::unexpected(runtime::generic_refusal());
  }
  return open_with_status(folder.fd(), std::string(name));
}

// Compare identities while both handles are open: once an object is deleted and closed, its inode
// number can be given to a new one.
IoResult<FileIdentity> file_identity(const ObjectHandle& handle) {
  const auto status = VORN_TRY(runtime::from_os(platform::object_status(handle.fd())));
  return FileIdentity{status.device, status.inode};
}

IoResult<platform::ScopedFd> reopen(const ObjectHandle& handle, int flags) {
  if (handle.kind() == ObjectKind::link) return std::unexpected(runtime::generic_refusal());
  return runtime::from_os(platform::reopen_object(handle.fd(), flags));
}

}  // namespace vorn::protection
