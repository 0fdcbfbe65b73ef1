#include "records/admission.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::records {
namespace {

TEST(AdmissionForms, socket_endpoints_must_be_one_loopback_pair) {
  struct Case {
    Endpoint local, remote;
    bool ok;
  };
  const Case cases[] = {
      {{"127.0.0.1", 50000}, {"127.0.0.1", 8080}, true},
      {{"::1", 50000}, {"::1", 8080}, true},
      {{"127.0.0.1", 50000}, {"::1", 8080}, false},   // two families
      {{"127.0.0.1", 8080}, {"127.0.0.1", 8080}, false},  // the same end twice
      {{"localhost", 50000}, {"127.0.0.1", 8080}, false},
      {{"127.0.0.2", 50000}, {"127.0.0.1", 8080}, false},
      {{"0:0:0:0:0:0:0:1", 50000}, {"::1", 8080}, false},
      {{"127.0.0.1", 0}, {"127.0.0.1", 8080}, false},
      {{"127.0.0.1", 50000}, {"127.0.0.1", 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_endpoints_ok({c.local, c.remote}), c.ok) << c.local.host << ":" << c.local.port << " "
                                                              << c.remote.host << ":" << c.remote.port;
  }
}

TEST(AdmissionForms, framing_needs_the_exact_content_length_and_no_transfer_encoding) {
  struct Case {
    std::optional<std::string> content_length, transfer_encoding;
    bool ok;
  };
  const Case cases[] = {
      {"16", std::nullopt, true},          {"016", std::nullopt, false},     {"+16", std::nullopt, false},
      {"16 ", std::nullopt, false},        {"17", std::nullopt, false},      {std::nullopt, std::nullopt, false},
      {"16", std::string("chunked"), false}, {"16", std::string(""), false},
  };
  for (const auto& c : cases) {
    AdmitRequest r{"s", "p", "POST", "/v1/x", c.content_length, c.transfer_encoding};
    EXPECT_EQ(admission_framing_ok(r, 16), c.ok) << c.content_length.value_or("<none>");
  }
}

}  // namespace
}  // namespace vorn::records
