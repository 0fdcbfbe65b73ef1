/*
 * Gives each registration test a signed payload that has already passed verification for set-up.
 * One key serves the whole process: its public half goes into the environment, the payload is
 * signed with it, and SetUp stores the verified result in `installed`. Descriptors are then built
 * from that result, so they can only be made after SetUp has succeeded.
 */
#pragma once

// A signed payload verified for set-up, and registrations of test homes to it.

#include <gtest/gtest.h>

#include <string>

#include "installed_files/installed_runtime.hpp"
#include "json/reader.hpp"
#include "payload_fixture.hpp"
#include "registration/registration.hpp"
#include "runtime_error/diagnostics.hpp"
#include "scoped_env.hpp"

inline const MinisignKey& registration_release_key() {
  static const MinisignKey key;
  return key;
}

// The text member `name` of a JSON answer line; empty when there is none.
inline std::string text_member(const std::string& json, const std::string& name) {
  // An answer that is not JSON, such as an error line, also gives an empty string, so callers can
  // test for failure by emptiness.
  const auto value = vorn::json::parse_json_value(json);
  const auto* found = value ? value->find(name) : nullptr;
  return found && found->as_text() ? *found->as_text() : std::string();
}

inline constexpr const char* kInstallId = "0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f";

class RegistrationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registration_release_key().ok());
    auto verified = vorn::installed_files::verify_installed_runtime_for_setup(payload.path().string());
    ASSERT_TRUE(verified) << vorn::runtime::format_diagnostics(verified.error());
    installed.emplace(std::move(*verified));
  }

  vorn::records::RuntimeDescriptor descriptor_for(const std::string& home,
                                                  vorn::records::Lifecycle lifecycle = vorn::records::Lifecycle::manual) {
    auto built = vorn::registration::build_runtime_descriptor(*installed, home, kInstallId, lifecycle);
    EXPECT_TRUE(built) << vorn::runtime::format_diagnostics(built.error());
    return built.value_or(vorn::records::RuntimeDescriptor{});
  }

  // Members are built in declaration order, so the key is in the environment before the payload
  // exists and before SetUp verifies it.
  ScopedEnv key_{"VORN_TEST_RUNTIME_RELEASE_KEY", registration_release_key().public_key().c_str()};
  PayloadFixture payload{registration_release_key(), VORN_DAEMON_TEST_PROGRAM};
  std::optional<vorn::installed_files::InstalledRuntime> installed;
};
