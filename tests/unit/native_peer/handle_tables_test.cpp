/*
 * Checks how the CLI lease, socket and permit tables take, find and refuse handles. Each test
 * fills a table to its limit with fresh handles, shows that one more insert fails as
 * runtime-unavailable, and then looks at what is left. The lease test works on the table handed
 * out by lock_cli_table and stores runtimes verified from a signed fixture payload; sockets and
 * permits go into tables local to their test.
 */
#include "native_peer/handle_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "home/uuid.hpp"
#include "installed_files/installed_runtime.hpp"
#include "payload_fixture.hpp"
#include "scoped_env.hpp"

using namespace vorn;
using native_peer::IssuedPermit;
using native_peer::RegisteredSocket;

namespace {

std::string handle() { return home::new_uuid_text().value(); }

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::shared_ptr<RegisteredSocket> socket_record(std::uint16_t port) {
  return std::make_shared<RegisteredSocket>(records::SocketEndpoints{{"127.0.0.1", 27100}, {"127.0.0.1", port}});
}

// A permit of no session for `socket`.
std::shared_ptr<IssuedPermit> permit(std::shared_ptr<RegisteredSocket> socket) {
  return std::make_shared<IssuedPermit>("s", std::move(socket), nullptr);
}

// A small signed payload (the daemon a stand-in file), verified as set-up does.
class CliTableTest : public ::testing::Test {
 protected:
  // Members are built before this runs, so a key that could not be made shows up here, and the
  // fatal failure keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(key_.ok()); }

  installed_files::InstalledRuntime verified() {
    auto runtime = installed_files::verify_installed_runtime_for_setup(payload_.path().string());
    EXPECT_TRUE(runtime);
    return std::move(runtime).value();
  }

  // Members are initialised in the order they stand: the key comes before the variable that
  // publishes it, and the daemon file is written before the payload that takes its path.
  MinisignKey key_;
  ScopedEnv trust_{"VORN_TEST_RUNTIME_RELEASE_KEY", key_.public_key().c_str()};
  TempFolder daemon_folder_;
  std::string daemon_ = [this] {
    write_text(daemon_folder_.path() / "vornd", "#!/bin/sh\nexit 0\n");
    return (daemon_folder_.path() / "vornd").string();
  }();
  PayloadFixture payload_{key_, daemon_};
};

}  // namespace

TEST_F(CliTableTest, HoldsSixteenLeasesFoundByTheirExactText) {
  auto table = native_peer::lock_cli_table();
  ASSERT_TRUE(table);
  std::vector<std::string> handles;
  for (std::size_t i = 0; i < native_peer::kCliLeaseLimit; ++i) {
    handles.push_back(handle());
    ASSERT_TRUE(native_peer::cli_table_insert(**table, handles.back(), verified()));
  }
  const auto refused = native_peer::cli_table_insert(**table, handle(), verified());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(runtime::is_runtime_unavailable(refused.error()));

  for (const auto& h : handles) EXPECT_NE(native_peer::cli_table_find(**table, h), nullptr);
  // The same UUID in capitals is another key: neither find nor take folds case.
  EXPECT_EQ(native_peer::cli_table_find(**table, upper(handles[0])), nullptr);
  EXPECT_FALSE(native_peer::cli_table_take(**table, upper(handles[0])));
  EXPECT_FALSE(native_peer::cli_table_take(**table, handle()));

  const auto taken = native_peer::cli_table_take(**table, handles[0]);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->manifest.app_version, "1.2.3");
  // Taking removes the lease, so a second take finds nothing, the size drops by one and a new
  // lease fits again.
  EXPECT_FALSE(native_peer::cli_table_take(**table, handles[0]));
  EXPECT_EQ((*table)->size(), native_peer::kCliLeaseLimit - 1);
  EXPECT_TRUE(native_peer::cli_table_insert(**table, handle(), verified()));

  (*table)->clear();
}

TEST(HandleTables, SocketsAndPermitsWithinTheirLimits) {
  native_peer::SocketTable sockets;
  for (std::size_t i = 0; i < native_peer::kSocketLimit; ++i) {
    // These records share one pair of endpoints and differ only in their handles: the table does
    // not refuse repeated endpoints.
    ASSERT_TRUE(native_peer::socket_table_insert(sockets, handle(), socket_record(40000)));
  }
  const auto socket_refused = native_peer::socket_table_insert(sockets, handle(), socket_record(40000));
  ASSERT_FALSE(socket_refused);
  EXPECT_TRUE(runtime::is_runtime_unavailable(socket_refused.error()));
  EXPECT_EQ(sockets.size(), native_peer::kSocketLimit);

  const auto open = socket_record(40001);
  const auto closed = socket_record(40002);
  closed->open = false;
  native_peer::PermitTable permits;
  // The permit table is still empty here, so this refusal comes from the closed socket and not
  // from the limit.
  const auto closed_refused =
      native_peer::permit_table_insert(permits, handle(), permit(closed));
  ASSERT_FALSE(closed_refused);
  EXPECT_TRUE(runtime::is_runtime_unavailable(closed_refused.error()));
  EXPECT_TRUE(permits.empty());

  for (std::size_t i = 0; i < native_peer::kPermitLimit; ++i) {
    ASSERT_TRUE(native_peer::permit_table_insert(permits, handle(), permit(open)));
  }
  const auto permit_refused =
      native_peer::permit_table_insert(permits, handle(), permit(open));
  ASSERT_FALSE(permit_refused);
  EXPECT_TRUE(runtime::is_runtime_unavailable(permit_refused.error()));
  EXPECT_EQ(permits.size(), native_peer::kPermitLimit);
}
