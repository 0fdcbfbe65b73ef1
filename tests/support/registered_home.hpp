#pragma once

// The registration of a runtime home to a payload, written as set-up would write
// it: runtime.json in the home's "local" folder and, as the registry copy, in the
// default home's.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "home/record_writer.hpp"
#include "installed_files/installed_runtime.hpp"
#include "payload_fixture.hpp"
#include "registration/registration.hpp"
#include "runtime_error/diagnostics.hpp"

inline void register_runtime_home(const PayloadFixture& payload, const std::filesystem::path& home,
                                  const std::vector<std::filesystem::path>& copies, vorn::records::Lifecycle lifecycle,
                                  const std::string& install_id) {
  auto installed = vorn::installed_files::verify_installed_runtime_for_setup(payload.path().string());
  ASSERT_TRUE(installed) << vorn::runtime::format_diagnostics(installed.error());
  const auto descriptor = vorn::registration::build_runtime_descriptor(*installed, home.string(), install_id, lifecycle);
  ASSERT_TRUE(descriptor);
  const std::string text = vorn::registration::serialize_runtime_descriptor(*descriptor).value();
  for (const std::filesystem::path& folder : copies) {
    auto local = vorn::protection::open_protected(folder.string(), "local", false);
    ASSERT_TRUE(local);
    ASSERT_TRUE(vorn::home::write_record_file(*local, vorn::protection::RecordKind::Runtime, text));
  }
}
