/*
 * Checks the descriptor that binds a home to an installed payload: how it is built, written as
 * JSON, parsed back and compared. Most cases start from a good descriptor made by the fixture,
 * change a copy in one place and look at the error's kind or text. Two strengths of comparison are
 * covered: a binding check for home and protocols, and an exact check that also ties the record to
 * one manifest, digest and version. The identity comparison needs no payload and uses descriptors
 * written by hand.
 */
#include "registration/registration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "registration_fixture.hpp"

namespace vorn::registration {
namespace {

using records::RuntimeDescriptor;

std::string rendered(const IoError& error) { return runtime::format_diagnostics(error); }

using Registration = RegistrationFixture;

TEST_F(Registration, built_descriptor_names_the_installed_payload_and_round_trips) {
  // The space in the home shows that such a path goes through building, writing and parsing
  // unchanged.
  const RuntimeDescriptor d = descriptor_for("/home/u/vorn home", Lifecycle::persistent);
  EXPECT_EQ(d.schema, "vorn-runtime/v1");
  EXPECT_EQ(d.install_id, kInstallId);
  EXPECT_EQ(d.app_version, "1.2.3");
  EXPECT_EQ(d.target, "linux-x64");
  EXPECT_EQ(d.manifest_path, (payload.path() / "runtime-manifest.json").string());
  EXPECT_EQ(d.manifest_sha256, sha256_hex(read_text(payload.path() / "runtime-manifest.json")));
  EXPECT_EQ(d.home, "/home/u/vorn home");
  EXPECT_EQ(daemon_executable_path(*installed), (payload.path() / "vornd").string());

  const auto text = serialize_runtime_descriptor(d);
  ASSERT_TRUE(text);
  // The first and last members are pinned because field order is part of the format; the set-up
  // tests compare whole records as text.
  EXPECT_TRUE(text->starts_with(R"({"schema":"vorn-runtime/v1","install_id":")")) << *text;
  EXPECT_TRUE(text->ends_with(R"(","lifecycle":"persistent"})")) << *text;
  // Trailing whitespace is accepted after the object, while the next test shows that any other
  // trailing text is refused.
  const auto parsed = parse_runtime_descriptor(*text + " \r\n\t");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, d);
}

TEST_F(Registration, record_failures_carry_the_runtime_kinds) {
  const RuntimeDescriptor good = descriptor_for("/home/u/vorn");
  const std::string text = serialize_runtime_descriptor(good).value();
  // In turn: a stray character after the object, two objects in a row, an object without fields,
  // and no text at all. They share one error, so a caller cannot tell them apart by kind or
  // message.
  for (const std::string& bad : {text + "x", text + text, std::string("{}"), std::string()}) {
    const auto parsed = parse_runtime_descriptor(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), runtime::ErrorKind::PermissionDenied);
    EXPECT_EQ(*parsed.error().message(), "runtime registration unavailable");
  }
  RuntimeDescriptor invalid = good;
  // The trailing slash makes the home non-canonical, so the writer refuses a record with such a
  // path instead of storing it.
  invalid.home = "/home/u/vorn/";
  EXPECT_EQ(serialize_runtime_descriptor(invalid).error().kind(), runtime::ErrorKind::PermissionDenied);
  RuntimeDescriptor long_home = good;
  // 16 KiB is 16384 bytes and this home alone has 16401, so the record is too long whatever its
  // other fields hold. The size limit has its own kind and message, unlike an invalid field.
  long_home.home = "/" + std::string(16400, 'h');
  const auto too_long = serialize_runtime_descriptor(long_home);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), runtime::ErrorKind::InvalidInput);
  EXPECT_EQ(*too_long.error().message(), "runtime record must contain at most 16 KiB");
}

TEST_F(Registration, path_text_takes_only_the_canonical_form) {
  EXPECT_EQ(path_text("/home/u/vorn").value_or(""), "/home/u/vorn");
  // Nothing is normalized: a doubled slash, a trailing slash or a dot segment is refused, not
  // cleaned up. The bare root is refused too, although it is absolute.
  for (const char* bad : {"home/u", "/home//u", "/home/u/", "/home/./u", "/home/../u", "/", "C:\\Users\\u"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(path_text(bad));
  }
}

TEST_F(Registration, binding_belongs_to_its_home_and_installed_protocols) {
  const RuntimeDescriptor d = descriptor_for("/home/u/vorn");
  EXPECT_TRUE(check_registration_binding(d, *installed, "/home/u/vorn"));

  // A valid registration for a different home gets its own error class, so it can be told from a
  // damaged or foreign record, which yields the generic message below.
  const auto elsewhere = check_registration_binding(d, *installed, "/home/u/other");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(rendered(elsewhere.error()), "class=runtime.home_registered_elsewhere kind=PermissionDenied");

  struct Case {
    const char* name;
    std::function<void(RuntimeDescriptor&)> change;
  };
  const Case generic[] = {
      {"windows target", [](RuntimeDescriptor& r) { r.target = "windows-x64"; }},
      {"invalid id", [](RuntimeDescriptor& r) { r.install_id = "not-an-id"; }},
  };
  for (const Case& c : generic) {
    SCOPED_TRACE(c.name);
    RuntimeDescriptor changed = d;
    c.change(changed);
    const auto result = check_registration_binding(changed, *installed, "/home/u/vorn");
    ASSERT_FALSE(result);
    EXPECT_EQ(*result.error().message(), "runtime registration unavailable");
  }
  // The home passed in must be canonical as well; it is not trimmed to match the descriptor.
  EXPECT_FALSE(check_registration_binding(d, *installed, "/home/u/vorn/"));
}

TEST_F(Registration, exact_check_holds_the_registration_to_the_very_payload) {
  const RuntimeDescriptor d = descriptor_for("/home/u/vorn");
  EXPECT_TRUE(check_registration_exact(d, *installed, "/home/u/vorn"));
  // The new values are plausible in form, such as 64 hex digits for the digest, so what is left to
  // refuse is their difference from the installed payload.
  const std::function<void(RuntimeDescriptor&)> changes[] = {
      [](RuntimeDescriptor& r) { r.manifest_path = "/opt/vorn/runtime/1.2.3/runtime-manifest.json"; },
      [](RuntimeDescriptor& r) { r.manifest_sha256 = std::string(64, 'a'); },
      [](RuntimeDescriptor& r) { r.app_version = "1.2.4"; },
  };
  for (const auto& change : changes) {
    RuntimeDescriptor changed = d;
    change(changed);
    const auto result = check_registration_exact(changed, *installed, "/home/u/vorn");
    ASSERT_FALSE(result);
    EXPECT_EQ(*result.error().message(), "runtime registration unavailable");
  }
  // The lifecycle is the registration's own and may be anything.
  RuntimeDescriptor persistent = d;
  persistent.lifecycle = Lifecycle::persistent;
  EXPECT_TRUE(check_registration_exact(persistent, *installed, "/home/u/vorn"));
}

TEST(RegistrationIdentity, compares_the_five_identity_fields_only) {
  // The values are positional and must follow the field order of RuntimeDescriptor.
  RuntimeDescriptor a{"vorn-runtime/v1", kInstallId, "1.2.3", "linux-x64", "/p/runtime-manifest.json",
                      std::string(64, 'a'), "/h", "vorn-runtime/v1", "vorn-native-auth/v1", Lifecycle::manual};
  RuntimeDescriptor b = a;
  // These four fields change together and the identity still holds, which is what lets an upgrade
  // keep its registration.
  b.app_version = "2.0.0";
  b.manifest_path = "/q/runtime-manifest.json";
  b.manifest_sha256 = std::string(64, 'b');
  b.lifecycle = Lifecycle::persistent;
  EXPECT_TRUE(same_registration_identity(a, b));
  // Pointers to members let one loop change a single field at a time, so each of the five is shown
  // to break the identity by itself.
  for (std::string RuntimeDescriptor::*field : {&RuntimeDescriptor::install_id, &RuntimeDescriptor::home,
                                                &RuntimeDescriptor::target, &RuntimeDescriptor::protocol,
                                                &RuntimeDescriptor::auth_protocol}) {
    RuntimeDescriptor c = a;
    c.*field += "x";
    EXPECT_FALSE(same_registration_identity(a, c));
  }
}

}  // namespace
}  // namespace vorn::registration
