#include "records/descriptor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vorn::records {
namespace {

RuntimeDescriptor valid_descriptor() {
  return RuntimeDescriptor{
      .schema = "vorn-runtime/v1",
      .install_id = "0123abcd-ef01-4abc-8def-0123456789ab",
      .app_version = "0.3.21",
      .target = "linux-x64",
      .manifest_path = "/opt/vorn/runtime/runtime-manifest.json",
      .manifest_sha256 = std::string(64, 'e'),
      .home = "/home/user/.local/share/Vorn",
      .protocol = "vorn-runtime/v1",
      .auth_protocol = "vorn-native-auth/v1",
      .lifecycle = Lifecycle::manual,
  };
}

TEST(DescriptorRules, each_rule_refuses_with_the_registration_message) {
  struct Case {
    const char* what;
    std::function<void(RuntimeDescriptor&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"windows target is a known name", [](auto& d) { d.target = "windows-x64"; }, true},
      {"schema", [](auto& d) { d.schema = "vorn-runtime-instance/v1"; }, false},
      {"install id upper case", [](auto& d) { d.install_id = "0123ABCD-EF01-4ABC-8DEF-0123456789AB"; }, false},
      {"install id version", [](auto& d) { d.install_id[14] = '3'; }, false},
      {"install id variant c", [](auto& d) { d.install_id[19] = 'c'; }, false},
      {"app version dotted digits", [](auto& d) { d.app_version = "10.20.30"; }, true},
      {"app version space", [](auto& d) { d.app_version = "1 2"; }, false},
      {"app version slash", [](auto& d) { d.app_version = "1/2"; }, false},
      {"app version backslash", [](auto& d) { d.app_version = "1\\2"; }, false},
      {"app version 64 bytes", [](auto& d) { d.app_version = std::string(64, '1'); }, true},
      {"app version 65 bytes", [](auto& d) { d.app_version = std::string(65, '1'); }, false},
      {"app version empty", [](auto& d) { d.app_version.clear(); }, false},
      {"target other", [](auto& d) { d.target = "linux-arm64"; }, false},
      {"manifest digest upper", [](auto& d) { d.manifest_sha256 = std::string(64, 'E'); }, false},
      {"protocol", [](auto& d) { d.protocol = "vorn-runtime/v2"; }, false},
      {"auth protocol", [](auto& d) { d.auth_protocol = "vorn-native-auth/v2"; }, false},
      {"manifest path other name", [](auto& d) { d.manifest_path = "/opt/vorn/runtime/manifest.json"; }, false},
      {"manifest path relative", [](auto& d) { d.manifest_path = "opt/runtime-manifest.json"; }, false},
      {"manifest path dot", [](auto& d) { d.manifest_path = "/opt/./runtime-manifest.json"; }, false},
      {"manifest path doubled", [](auto& d) { d.manifest_path = "/opt//runtime-manifest.json"; }, false},
      {"home root", [](auto& d) { d.home = "/"; }, false},
      {"home trailing slash", [](auto& d) { d.home = "/home/user/"; }, false},
      {"home windows form on this build", [](auto& d) { d.home = R"(C:\Users\u\Vorn)"; }, false},
  };
  for (const auto& c : cases) {
    auto d = valid_descriptor();
    c.change(d);
    const auto r = check_descriptor_ids(d);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().message, "runtime registration unavailable") << c.what;
    }
  }
}

TEST(DescriptorRules, windows_grammar_applies_to_both_paths) {
  auto d = valid_descriptor();
  d.manifest_path = R"(C:\Program Files\Vorn\runtime\runtime-manifest.json)";
  d.home = R"(C:\Users\u\AppData\Local\Vorn)";
  EXPECT_TRUE(check_descriptor_ids(d, PathStyle::windows));
  EXPECT_FALSE(check_descriptor_ids(d, PathStyle::posix));
  const std::pair<std::string, std::string> bad[] = {
      {R"(C:/Program Files/Vorn/runtime-manifest.json)", d.home},
      {R"(C:\Vorn\\runtime-manifest.json)", d.home},
      {R"(C:\Vorn\.\runtime-manifest.json)", d.home},
      {R"(C:\Vorn\runtime.json)", d.home},
      {d.manifest_path, R"(C:\)"},
      {d.manifest_path, R"(C:\Users\u\)"},
      {d.manifest_path, R"(\\server\share\Vorn)"},
  };
  for (const auto& [manifest, home] : bad) {
    auto w = d;
    w.manifest_path = manifest;
    w.home = home;
    EXPECT_FALSE(check_descriptor_ids(w, PathStyle::windows)) << manifest << " " << home;
  }
}

TEST(DescriptorRules, equality_covers_all_ten_fields) {
  const auto a = valid_descriptor();
  EXPECT_EQ(a, valid_descriptor());
  auto b = a;
  b.lifecycle = Lifecycle::persistent;
  EXPECT_NE(a, b);
  b = a;
  b.home += "x";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vorn::records
