#pragma once

// The one accepted form of an absolute path, opens that never follow a link, and
// the identity of an open object.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/no_follow.hpp"
#include "platform/scoped_fd.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::protection {

using runtime::IoError;
using runtime::IoResult;

// An owned copy of `path` when it is canonical and absolute ("/", then names joined
// by single "/", no "." or "..", no trailing "/", no NUL, valid UTF-8); else the
// generic refusal.
[[nodiscard]] IoResult<std::string> check_canonical_path(std::string_view path);

// The NUL-terminated UTF-16 text a Windows build hands to the system for `path`:
// drive paths of 248 code units or more (the NUL included) take the verbatim
// "\\?\" form, with "/" turned into "\". A NUL in the path gets the generic refusal.
[[nodiscard]] IoResult<std::u16string> to_verbatim_path(std::string_view path);

// One name inside a folder: not empty, not "." or "..", no "/" and no NUL.
[[nodiscard]] bool is_plain_name(std::string_view name);

enum class ObjectKind : std::uint8_t { file, folder, link };

// An object opened without following links (a path handle). It pins the object:
// whatever happens to its name later, the handle names the same file, folder or
// link, and work on it goes through the handle.
class ObjectHandle {
 public:
  ObjectHandle(platform::ScopedFd fd, ObjectKind kind) : fd_(std::move(fd)), kind_(kind) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] ObjectKind kind() const { return kind_; }

 private:
  platform::ScopedFd fd_;
  ObjectKind kind_;
};

// Opens the object at `path` (canonical, else the generic refusal), walking from "/"
// one level at a time without following any link. A link at the end is opened as
// the link itself, so the inspection can name it; a link on the way fails. A FIFO,
// socket or device gets the generic refusal and is never opened for reading.
[[nodiscard]] IoResult<ObjectHandle> open_no_follow(std::string_view path);

// The same walk keeping every level: "/" first, the object last. Folders on the
// way stay pinned for work relative to them.
[[nodiscard]] IoResult<std::vector<ObjectHandle>> open_chain_no_follow(std::string_view path);

// The folder that holds the object at `path`, walked as above, and the object's
// name in it. A parent that is not a real folder gets the generic refusal.
struct ParentAndName {
  ObjectHandle parent;
  std::string name;
};
[[nodiscard]] IoResult<ParentAndName> open_parent_no_follow(std::string_view path);

// Opens `name` (one plain component) inside the open folder `folder`, as above.
[[nodiscard]] IoResult<ObjectHandle> open_child_no_follow(const ObjectHandle& folder, std::string_view name);

// The same with the object's status as read when it was opened.
struct OpenedObject {
  ObjectHandle handle;
  platform::ObjectStatus status;
};
[[nodiscard]] IoResult<OpenedObject> open_child_with_status(const ObjectHandle& folder, std::string_view name);

// Two open objects are the same object exactly when both fields are equal.
struct FileIdentity {
  std::uint64_t volume_serial = 0;  // the device
  std::uint64_t file_index = 0;     // the inode

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

[[nodiscard]] IoResult<FileIdentity> file_identity(const ObjectHandle& handle);

// A regular file or folder of `handle` opened for `flags` (reads, flushes), proven
// to be the handle's own object. A link gets the generic refusal.
[[nodiscard]] IoResult<platform::ScopedFd> reopen(const ObjectHandle& handle, int flags);

}  // namespace vorn::protection
