// session.bin as the manager writes it, and the wiped copy of a record: over a real
// store folder with the user-data key of the test's own, the text made for each
// seen released through the wiping path.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "device/secret_store.hpp"
#include "identity_manager.hpp"
#include "secret_releases.hpp"
#include "session/session_manager.hpp"
#include "session_fixture.hpp"
#include "store_ops.hpp"

namespace vorn::desktop::session {
namespace {

// One device for all the records here; each test builds its own record from it.
const desktop::test::SessionDevice kDevice{"4IMNAHXMIOWBNKGPVMNQTSP2UM",
                                           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};

TEST(PersistSession, session_bin_holds_the_record_s_text_and_the_text_is_wiped) {
  desktop::test::IdentityManagerHome home;
  const cloud::SessionFile record = desktop::test::native_session(kDevice);
  // Taken before `released` exists, so that the wiping of this temporary cannot pass for the
  // wiping done inside persist_session. The other tests that ask for a wiped text keep the same
  // order.
  const std::string text(record.serialize().view());
  vorn::test::ReleasedTexts released;
  ASSERT_TRUE(home.manager().persist_session(home.store(), record));
  // Asked before the file is read back, since reading makes another secret with the same text.
  EXPECT_TRUE(released.wiped(text));

  const auto stored = device::read_secret_store_file(home.store(), "session.bin", true);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->view(), text);
  EXPECT_EQ(cloud::SessionFile::deserialize((*stored)->view()), record);
}

// The store's error text comes back unchanged, no session.bin is left behind, and the early return
// still wipes the serialized text.
TEST(PersistSession, a_failed_write_is_passed_on_and_the_text_is_wiped_all_the_same) {
  auto ops = std::make_shared<test::CountingOps>();
  ops->fail_write = "no space left on device";
  desktop::test::IdentityManagerHome home(ops);
  const cloud::SessionFile record = desktop::test::native_session(kDevice);
  const std::string text(record.serialize().view());
  vorn::test::ReleasedTexts released;
  const auto written = home.manager().persist_session(home.store(), record);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "no space left on device");
  EXPECT_TRUE(released.wiped(text));
  EXPECT_FALSE(std::filesystem::exists(home.store() / "session.bin"));
}

// The copy is made by serializing the record and reading the text back. Equal content at different
// addresses shows that the tokens are not shared between the two records.
TEST(SecureCloneSession, gives_an_equal_record_of_its_own_buffers_through_a_wiped_text) {
  const cloud::SessionFile record = desktop::test::native_session(kDevice);
  const std::string text(record.serialize().view());
  vorn::test::ReleasedTexts released;
  const auto copy = secure_clone_session(record);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, record);
  EXPECT_NE(copy->refresh.view().data(), record.refresh.view().data());
  EXPECT_NE(copy->native->grant.access.view().data(), record.native->grant.access.view().data());
  EXPECT_TRUE(released.wiped(text));
}

// The bad device id can be put into a record in memory and serialized, but reading the text back
// rejects it. The clone then reports unavailable and gives no partial copy.
TEST(SecureCloneSession, a_record_that_does_not_read_back_is_unavailable) {
  cloud::SessionFile record = desktop::test::native_session(kDevice);
  record.native->grant.device_id = SecretText("not a device id");
  const auto copy = secure_clone_session(record);
  ASSERT_FALSE(copy);
  EXPECT_EQ(native_transport::wire_text(copy.error()), "auth.native.unavailable");
}

}  // namespace
}  // namespace vorn::desktop::session
