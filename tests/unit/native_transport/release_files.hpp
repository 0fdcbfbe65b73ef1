#pragma once

// A desktop release of the test's version from the release fixture builder, and a
// release server stand-in that serves it, reached through the test-build overrides.

#include <string>

#include "desktop_release_fixture.hpp"
#include "minisign_tool.hpp"
#include "release_server.hpp"
#include "scoped_env.hpp"

inline constexpr const char* kReleaseVersion = "0.3.21";

inline DesktopReleaseFiles release_files() {
  static const MinisignKey key;
  vorn::records::RuntimeManifest manifest;
  manifest.app_version = kReleaseVersion;
  manifest.source.git_commit = std::string(40, 'a');
  manifest.source.sdk_commit = std::string(40, 'b');
  return make_desktop_release(key, manifest, std::string(64, 'c'));
}

struct ServedRelease {
  ServedRelease() { serve_all(); }
  void serve_all(ReleaseServer::Answer answer = ReleaseServer::Answer::Serve) {
    server.set_file("release.json", served.release, answer);
    server.set_file("SHA256SUMS.txt", served.sums, answer);
    server.set_file("SHA256SUMS.txt.minisig", served.signature, answer);
  }

  ReleaseServer server{kReleaseVersion};
  ScopedEnv server_env{"VORN_TEST_RELEASE_SERVER", server.origin().c_str()};
  ScopedEnv ca_env{"VORN_TEST_RELEASE_CA", server.ca_file().c_str()};
  DesktopReleaseFiles served = release_files();
};
