/*
 * Verifies that secret buffers are overwritten with zeros before their memory is freed, by
 * installing an observer that copies each allocation at its release. The fixture empties the
 * shared record and installs the observer before each test, then removes it afterwards. Tests
 * count the records to tell which operations free storage (growth, assignment, destruction) and
 * which keep it (clear, shrinking, moving out).
 */
#include "common/secret.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vorn {
namespace {

// What the release observer saw: each allocation's bytes at the moment of its free.
std::vector<std::vector<unsigned char>>& released() {
  static std::vector<std::vector<unsigned char>> r;
  return r;
}

void record_release(const unsigned char* data, std::size_t capacity) {
  // Copies the full capacity, since the memory is gone after the call and leftovers beyond the
  // length matter as well.
  released().emplace_back(data, data + capacity);
}

class SecretBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    released().clear();
    set_release_observer(&record_release);
  }
  // The observer is process-wide, so it is taken out again for tests that do not use this fixture.
  void TearDown() override { set_release_observer(nullptr); }

  static bool all_zero(const std::vector<unsigned char>& bytes) {
    for (auto b : bytes) {
      if (b != 0) return false;
    }
    return true;
  }
};

TEST_F(SecretBuffers, capacity_zero_is_released_without_write_or_free) {
  ByteBuffer empty;
  zeroize_free_bytes(empty);
  EXPECT_TRUE(released().empty());
  EXPECT_EQ(empty.capacity, 0u);
  EXPECT_EQ(empty.length, 0u);
}

TEST_F(SecretBuffers, wipes_whole_capacity_including_tail_beyond_length) {
  ByteBuffer buffer;
  buffer.capacity = 64;
  buffer.data = static_cast<unsigned char*>(std::malloc(buffer.capacity));
  std::memset(buffer.data, 'S', buffer.capacity);  // an older, longer secret in the tail
  // Only 10 of the 64 bytes count as content; the other 54 must be wiped too.
  buffer.length = 10;

  zeroize_free_bytes(buffer);

  ASSERT_EQ(released().size(), 1u);
  EXPECT_EQ(released()[0].size(), 64u);
  EXPECT_TRUE(all_zero(released()[0]));
  // Cleared fields make the buffer empty again, so the test has nothing left to free.
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.length, 0u);
  EXPECT_EQ(buffer.capacity, 0u);
}

TEST_F(SecretBuffers, growth_wipes_the_old_storage) {
  {
    SecretBytes secret(std::string_view("correct horse"));
    const std::size_t first_capacity = secret.capacity();
    // 13 + 200 bytes do not fit the first allocation, so the content moves and the old storage is
    // released.
    secret.append(std::string(200, 'x'));  // forces a new allocation
    EXPECT_GT(secret.capacity(), first_capacity);
    EXPECT_EQ(secret.view().substr(0, 13), "correct horse");
    ASSERT_EQ(released().size(), 1u);
    EXPECT_EQ(released()[0].size(), first_capacity);
    EXPECT_TRUE(all_zero(released()[0]));
  }
  // The second record comes from the destructor at the end of the inner scope.
  ASSERT_EQ(released().size(), 2u);
  EXPECT_TRUE(all_zero(released()[1]));
}

TEST_F(SecretBuffers, move_leaves_no_copy_and_nothing_to_free_twice) {
  SecretText a("refresh-grant-value");
  SecretText b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(b.view(), "refresh-grant-value");

  SecretText c("other");
  c = std::move(b);
  // Still a single record after both moves: handing a buffer over releases nothing.
  ASSERT_EQ(released().size(), 1u);  // c's own storage, wiped
  EXPECT_TRUE(all_zero(released()[0]));
  EXPECT_EQ(c.view(), "refresh-grant-value");
}

TEST_F(SecretBuffers, shrink_and_clear_wipe_the_dropped_bytes) {
  SecretBytes secret(std::string_view("abcdefgh"));
  secret.resize(3);
  EXPECT_EQ(secret.view(), "abc");
  // Offsets 3 to 7 held "defgh". They can still be read because shrinking keeps the allocation.
  EXPECT_EQ(std::memcmp(secret.data() + 3, "\0\0\0\0\0", 5), 0);
  secret.clear();
  EXPECT_EQ(std::memcmp(secret.data(), "\0\0\0", 3), 0);
  EXPECT_TRUE(released().empty());  // clear keeps the allocation
}

TEST(SecretCompare, equality_is_by_content) {
  EXPECT_EQ(SecretBytes(std::string_view("abc")), SecretBytes(std::string_view("abc")));
  EXPECT_NE(SecretBytes(std::string_view("abc")), SecretBytes(std::string_view("abd")));
  EXPECT_NE(SecretBytes(std::string_view("abc")), SecretBytes(std::string_view("ab")));
}

}  // namespace
}  // namespace vorn
