// The device registration against the account-service stand-in: the body's key
// order, the reply's Device record and the errors, all naming "/v1/devices".

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud/device_registration.hpp"
#include "cloud_fixture.hpp"

namespace vorn::desktop::cloud::test {
namespace {

using vorn::test::ScriptedReply;

// Values whose alphabetical order is the reverse of the keys' declared order.
DeviceRegistration registration(bool kx_guard) {
  // Filled by position, so the values must follow the declared order: device_id, sign_pub, kx_pub,
  // hw_hash, platform, app_version, kx_guard.
  return DeviceRegistration{"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", "Yk" + std::string(42, 'A'), "Xk" + std::string(42, 'B'),
                            std::string(64, 'f'),           "linux",                     "0.3.21",
                            kx_guard};
}

// Members without their enclosing braces, so that a case can add or repeat one before it closes
// the object. The words "yesterday" and "now" pass as times because the reader keeps both fields
// as plain text.
constexpr std::string_view kDevice =
    R"("device_id":"D","platform":"linux","app_version":"0.3.21","first_seen":"yesterday","last_seen":"now")";

TEST_F(CloudService, registration_body_keeps_the_declared_key_order) {
  server.script("POST", "/v1/devices", {ScriptedReply::Kind::Answer, 201, {}, "{\"device\":{" + std::string(kDevice) + "}}"});
  const CloudClient c = client();
  const std::string fields = R"({"device_id":"ZZZZZZZZZZZZZZZZZZZZZZZZZZ","sign_pub":"Yk)" + std::string(42, 'A') +
                             R"(","kx_pub":"Xk)" + std::string(42, 'B') + R"(","hw_hash":")" + std::string(64, 'f') +
                             R"(","platform":"linux","app_version":"0.3.21")";
  // A false kx_guard is left out, not written as false: the first pass ends with "}" right after
  // app_version, the second adds the member as the last one.
  for (const bool guard : {false, true}) {
    SecretBytes written;
    // The serializer is checked by itself, and the recorded bodies below are compared with the
    // same texts, so a difference between what is written and what is sent would show.
    serialize_device_registration(registration(guard), written);
    EXPECT_EQ(written.view(), fields + (guard ? R"(,"kx_guard":true})" : "}"));
    ASSERT_TRUE(run(register_device(c, SecretText("tok"), registration(guard))));
  }
  // Registration also works without a bearer; this is request 2, which must have no authorization
  // line.
  ASSERT_TRUE(run(register_device(c, std::nullopt, registration(true))));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, fields + "}");
  EXPECT_EQ(requests[1].body, fields + R"(,"kx_guard":true})");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/devices");
    EXPECT_EQ(header_values(request, "content-type"), std::vector<std::string>{"application/json"});
  }
  EXPECT_EQ(header_values(requests[1], "authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_TRUE(header_values(requests[2], "authorization").empty());
}

TEST_F(CloudService, registration_reply_gives_the_device_or_the_error) {
  // At most one of `device` and `error` is set. With both empty, the case expects invalid_response
  // and a message that contains `reason`.
  struct Case {
    unsigned status;
    std::string body;
    std::optional<Device> device;
    std::optional<CloudError> error;  // the invalid_response reason is matched by `reason`
    std::string reason;
  };
  const std::string device(kDevice);
  // The last two fields, hw_hash and free_workspace_id, are optional. The first row sends hw_hash
  // as null and leaves the other out, and both must read as none.
  const Device plain{"D", "linux", "0.3.21", "yesterday", "now", std::nullopt, std::nullopt};
  Device full = plain;
  full.hw_hash = "h";
  full.free_workspace_id = "w";
  // Unknown keys are skipped in the outer object and inside device, while a repeated known key is
  // refused at both levels. The row without platform lacks last_seen as well; the error names
  // platform, which comes first in the declared order. A null device is a type error, not a
  // missing field.
  const std::vector<Case> cases = {
      {201, R"({"device":{)" + device + R"(,"hw_hash":null},"extra":[1]})", plain, {}, ""},
      {200, R"({"device":{"x":{"y":1},)" + device + R"(,"hw_hash":"h","free_workspace_id":"w"}} )", full, {}, ""},
      {201, R"({"device":{"device_id":"D","app_version":"0.3.21","first_seen":"t"}})", {}, {}, "missing field `platform`"},
      {201, R"({"device":{)" + device + R"(},"device":{)" + device + "}}", {}, {}, "duplicate field `device`"},
      {201, R"({"device":{)" + device + R"(,"platform":"linux"}})", {}, {}, "duplicate field `platform`"},
      {201, R"({"device":{)" + device + R"(,"hw_hash":5}})", {}, {}, "invalid type"},
      {201, R"({"device":null})", {}, {}, "invalid type"},
      {201, R"({"other":1})", {}, {}, "missing field `device`"},
      {201, R"({"device":{)" + device + "}} x", {}, {}, "trailing characters"},
      {409, R"({"error":{"code":"device_conflict","message":"That key is registered to another device."}})", {},
       CloudError{"device_conflict", "That key is registered to another device.", 409, std::nullopt}, ""},
      {403, R"({"error":{"code":"device_limit","details":3}})", {},
       CloudError{"device_limit", "/v1/devices answered 403", 403, json::JsonValue(3)}, ""},
  };
  const CloudClient c = client();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.body);
    server.script("POST", "/v1/devices", {ScriptedReply::Kind::Answer, test.status, {}, test.body});
    const auto registered = run(register_device(c, SecretText("tok"), registration(true)));
    // The device is compared as a whole, so a field read into the wrong place fails even where the
    // single texts are right.
    if (test.device) {
      ASSERT_TRUE(registered) << registered.error().text();
      EXPECT_EQ(*registered, *test.device);
    } else if (test.error) {
      ASSERT_FALSE(registered);
      EXPECT_EQ(registered.error(), *test.error);
    } else {
      ASSERT_FALSE(registered);
      EXPECT_EQ(registered.error().code, "invalid_response");
      // The HTTP status is kept in the error, so an unreadable 201 can be told from a transport
      // failure, whose status is 0.
      EXPECT_EQ(registered.error().status, test.status);
      EXPECT_TRUE(registered.error().message.starts_with("/v1/devices: response is not the expected JSON ("));
      EXPECT_NE(registered.error().message.find(test.reason), std::string::npos) << registered.error().message;
    }
  }
}

TEST_F(CloudService, registration_with_the_service_unreachable_is_a_network_error) {
  const std::string origin = closed_origin();
  // The origin is passed with a slash at its end but expected without one: the client strips it
  // before the origin gets into the error message.
  const auto registered = run(register_device(client(origin + "/"), SecretText("tok"), registration(true)));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), (CloudError{"network", origin + ": connection failed", 0, std::nullopt}));
}

}  // namespace
}  // namespace vorn::desktop::cloud::test
