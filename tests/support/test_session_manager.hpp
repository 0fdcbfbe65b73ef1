#pragma once

// A session manager over a device store folder of its own, made owner-only (with its
// parent) as the data home's is, its account-service client going to `origin`.

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cloud/cloud_client.hpp"
#include "device/secret_store.hpp"
#include "session/session_manager.hpp"

namespace vorn::desktop::test {

// `ops` are the store's file operations; the system's when null. `daemon_device_folder`
// is the supervised data home's device folder, as the set-up gives it.
inline std::shared_ptr<session::SessionManager> make_test_manager(
    const std::filesystem::path& folder, const std::string& origin, boost::asio::any_io_executor blocking,
    std::shared_ptr<device::PrivateFileOps> ops = nullptr,
    std::optional<std::filesystem::path> daemon_device_folder = std::nullopt) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder.parent_path(), std::filesystem::perms::owner_all);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  session::SessionManager::Parts parts;
  parts.home = folder;
  parts.daemon_device_folder = std::move(daemon_device_folder);
  parts.secret_store = device::make_secret_store(folder);
  if (ops) parts.secret_store.ops = std::move(ops);
  parts.cloud_client = std::make_shared<cloud::CloudClient>(origin, std::move(blocking));
  parts.base_url = origin;
  parts.app_version = "0.3.21";
  return std::make_shared<session::SessionManager>(std::move(parts));
}

}  // namespace vorn::desktop::test
