/*
 * Checks the path functions, first on text alone and then on real objects. The text tests cover
 * which paths count as canonical and how Windows drive paths are rewritten. The others build
 * links, FIFOs and files in a temporary folder and open them without following links, then compare
 * the kinds, identities and contents seen through the handles with what the paths name.
 */
#include "protection/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include "temp_folder.hpp"

namespace vorn::protection {
namespace {

namespace fs = std::filesystem;

TEST(Paths, only_canonical_absolute_paths_are_accepted) {
  // The length of 4 keeps the NUL and the letter after it in the string. The \xc3 is the first
  // byte of a two-byte UTF-8 sequence that never gets its second.
  const std::pair<std::string, bool> cases[] = {
      {"/a/b", true}, {"/a", true},
      {"/", false}, {"/a/", false}, {"//a", false}, {"/a//b", false}, {"/a/./b", false}, {"/a/../b", false},
      {"a/b", false}, {std::string("/a\0b", 4), false}, {"/a/\xc3", false}, {"", false},
  };
  for (const auto& [path, ok] : cases) {
    const auto checked = check_canonical_path(path);
    EXPECT_EQ(checked.has_value(), ok) << path;
    if (ok) EXPECT_EQ(*checked, path);
    else EXPECT_TRUE(runtime::is_generic_refusal(checked.error())) << path;
  }
}

TEST(Paths, long_windows_drive_paths_take_the_verbatim_form) {
  // Widens byte by byte, which is right for ASCII text only.
  const auto units = [](std::string_view s) { return std::u16string(s.begin(), s.end()); };
  // 247 code units, 248 with the NUL: verbatim, separators turned.
  const std::string long_path = "C:\\" + std::string(239, 'a') + "/b/cd";
  // 3 + 239 + 5 characters; one more or less would miss the boundary under test.
  ASSERT_EQ(long_path.size(), 247u);
  std::string turned = long_path;
  // Windows does not normalize a path in verbatim form, so a forward slash left in it would no
  // longer separate components.
  std::replace(turned.begin(), turned.end(), '/', '\\');
  EXPECT_EQ(to_verbatim_path(long_path).value(), units("\\\\?\\" + turned) + u'\0');
  // 246: unchanged.
  const std::string short_path = long_path.substr(0, 246);
  EXPECT_EQ(to_verbatim_path(short_path).value(), units(short_path) + u'\0');
  // Code units count, not bytes: 124 two-byte letters are 124 units.
  const std::string wide_letters = "C:\\" + [] { std::string s; for (int i = 0; i < 124; ++i) s += "\xc3\xa9"; return s; }();
  // The path has 3 + 248 = 251 bytes but only 127 units, so it stays below the limit. Counting
  // bytes would add the four-unit prefix and give 132 instead of 128.
  EXPECT_EQ(to_verbatim_path(wide_letters).value().size(), 3u + 124u + 1u);
  // Long paths of other forms stay as they are; invalid UTF-8 becomes U+FFFD.
  const std::string share = "\\\\server\\share\\" + std::string(250, 'x');
  EXPECT_EQ(to_verbatim_path(share).value(), units(share) + u'\0');
  EXPECT_EQ(to_verbatim_path("C:\\\xff").value(), std::u16string(u"C:\\\uFFFD") + u'\0');
  // Each maximal invalid sequence is one replacement.
  EXPECT_EQ(to_verbatim_path("C:\\\xe2\x82" "A\xc3(").value(), std::u16string(u"C:\\\uFFFDA\uFFFD(") + u'\0');
  // A NUL is refused, not replaced, unlike invalid UTF-8.
  EXPECT_TRUE(runtime::is_generic_refusal(to_verbatim_path(std::string("C:\\a\0", 5)).error()));
}

TEST(Paths, opens_never_follow_a_link) {
  TempFolder temp;
  const auto root = temp.path();
  ASSERT_EQ(::mkdir((root / "dir").c_str(), 0700), 0);
  write_text(root / "dir" / "file", "x");
  ASSERT_EQ(::symlink("dir", (root / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(open_no_follow((root / "dir").string()).value().kind(), ObjectKind::folder);
  EXPECT_EQ(open_no_follow((root / "dir" / "file").string()).value().kind(), ObjectKind::file);
  // A link at the end is the link itself; on the way it is not walked through.
  EXPECT_EQ(open_no_follow((root / "link").string()).value().kind(), ObjectKind::link);
  // The file does exist behind the link, so an open that followed it would succeed.
  const auto through = open_no_follow((root / "link" / "file").string());
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind(), runtime::ErrorKind::NotADirectory);
  // A FIFO is refused without being opened (an open for reading would block).
  EXPECT_TRUE(runtime::is_generic_refusal(open_no_follow((root / "fifo").string()).error()));
  EXPECT_EQ(open_no_follow((root / "missing").string()).error().kind(), runtime::ErrorKind::NotFound);
  EXPECT_TRUE(runtime::is_generic_refusal(open_no_follow((root / "dir").string() + "/").error()));

  // The chain keeps every level, "/" first.
  const fs::path deep = root / "dir" / "file";
  const auto chain = open_chain_no_follow(deep.string()).value();
  // Iterating a path yields "/" as an element too: /tmp/t/dir/file has five, and so the chain has
  // five handles.
  EXPECT_EQ(chain.size(), static_cast<std::size_t>(std::distance(deep.begin(), deep.end())));
  EXPECT_EQ(chain.front().kind(), ObjectKind::folder);
  EXPECT_EQ(chain.back().kind(), ObjectKind::file);

  // Nothing called "new" exists. Only the parent is opened and the last name is handed back, which
  // suits an object still to be created.
  const auto parent = open_parent_no_follow((root / "dir" / "new").string()).value();
  EXPECT_EQ(parent.name, "new");
  EXPECT_EQ(file_identity(parent.parent).value(), file_identity(open_no_follow((root / "dir").string()).value()).value());
  EXPECT_TRUE(runtime::is_generic_refusal(open_parent_no_follow((root / "link" / "x").string()).error()));
  EXPECT_EQ(open_parent_no_follow("/vorn-top").value().name, "vorn-top");
}

TEST(Paths, a_handle_keeps_naming_its_object_after_a_rename) {
  TempFolder temp;
  const auto file = temp.path() / "file";
  write_text(file, "first");
  const ObjectHandle handle = open_no_follow(file.string()).value();
  const FileIdentity before = file_identity(handle).value();
  // After the rename the second write creates another file under the old name. Both exist at the
  // same time, so their identities cannot coincide.
  std::filesystem::rename(file, temp.path() / "moved");
  write_text(file, "second");
  EXPECT_EQ(file_identity(handle).value(), before);
  EXPECT_NE(file_identity(open_no_follow(file.string()).value()).value(), before);

  // Reads go through the handle's own object.
  auto fd = reopen(handle, O_RDONLY).value();
  char buffer[16] = {};
  // Five bytes are "first"; the file now at the path would give six. The zeroed buffer supplies
  // the NUL for the string comparison.
  EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "first");

  ASSERT_EQ(::symlink("moved", (temp.path() / "link").c_str()), 0);
  // A link can be held by a handle, but not reopened for reading, even though its target is a
  // readable file.
  EXPECT_TRUE(runtime::is_generic_refusal(reopen(open_no_follow((temp.path() / "link").string()).value(), O_RDONLY).error()));
  // Names are single plain components.
  const ObjectHandle folder = open_no_follow(temp.path().string()).value();
  for (const std::string_view bad : {"", ".", "..", "a/b"}) {
    EXPECT_TRUE(runtime::is_generic_refusal(open_child_no_follow(folder, bad).error())) << bad;
  }
  EXPECT_EQ(open_child_no_follow(folder, "moved").value().kind(), ObjectKind::file);
}

}  // namespace
}  // namespace vorn::protection
