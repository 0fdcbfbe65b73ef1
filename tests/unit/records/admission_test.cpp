/*
 * Checks the socket and framing rules of an admission and the JSON form of its records. Reading
 * and judging are separate steps: from_json settles member names, types and counts, and the two
 * predicates then look at the values, so a record can read well and still be refused. The reading
 * table covers three record types by storing a reader function beside each text, and the last test
 * pins the written texts.
 */
#include "records/admission.hpp"

#include "read_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::records {
namespace {

TEST(AdmissionForms, socket_endpoints_must_be_one_loopback_pair) {
  struct Case {
    Endpoint local, remote;
    bool ok;
  };
  // Hosts are matched as text: the long form of ::1 is refused although it is the same address,
  // and so are localhost and 127.0.0.2. Equal ports on one host would make both ends the same, and
  // port 0 is refused on either side.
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
  // The length is compared as text: "016", "+16" and "16 " could all be taken for 16 and are
  // refused. A transfer encoding is refused for being present, so even an empty value fails beside
  // a correct length.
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

namespace vorn::records {
namespace {

using testing::FailureCase;
using testing::text_failure;

TEST(AdmissionReading, records_of_registration_permit_and_admission) {
  const std::string socket = R"({"local":{"host":"127.0.0.1","port":50000},"remote":{"host":"127.0.0.1","port":8080}})";
  const std::string permit = R"({"method":"POST","path":"/v1/licence/session","body_sha256":")" +
                             std::string(64, 'a') + R"(","body_length":16,"socket":)" + socket + "}";
  // transferEncoding is left out, which reads as no value; contentLength is text even though it
  // holds a number.
  const std::string admit = R"({"socket":"s","permit":"p","method":"POST","path":"/v1/x","contentLength":"16"})";
  struct Case {
    const char* what;
    // Gives the failure text, or an empty string when the record reads, so one table can hold
    // different record types.
    std::string (*read)(std::string_view);
    std::string text;
    std::string message;
  };
  // Records may come as objects or as arrays in declared order. An array has to hold every
  // element, so the optional pair of AdmitRequest is written as null there: four elements fail,
  // six pass.
  const Case cases[] = {
      {"socket", text_failure<SocketEndpoints>, socket, ""},
      {"socket stranger", text_failure<SocketEndpoints>, R"({"local":["::1",1],"remote":["::1",2],"peer":1})",
       "unknown field `peer`, expected `local` or `remote`"},
      {"socket array of one", text_failure<SocketEndpoints>, R"([["::1",1]])",
       "invalid length 1, expected struct SocketEndpoints with 2 elements"},
      {"permit", text_failure<PermitRequest>, permit, ""},
      {"permit length as text", text_failure<PermitRequest>,
       R"({"method":"POST","path":"/p","body_sha256":"d","body_length":"16","socket":)" + socket + "}",
       "invalid type: string \"16\", expected u64"},
      {"permit socket with a third member", text_failure<PermitRequest>,
       R"({"method":"POST","path":"/p","body_sha256":"d","body_length":16,"socket":{"local":["::1",1],)"
       R"("remote":["::1",2],"via":["::1",3]}})",
       "unknown field `via`, expected `local` or `remote`"},
      {"permit array of four", text_failure<PermitRequest>, R"(["POST","/p","d",16])",
       "invalid length 4, expected struct PermitRequest with 5 elements"},
      {"admit", text_failure<AdmitRequest>, admit, ""},
      {"admit snake case", text_failure<AdmitRequest>,
       R"({"socket":"s","permit":"p","method":"POST","path":"/v1/x","contentLength":"16","content_length":"16"})",
       "unknown field `content_length`, expected one of `socket`, `permit`, `method`, `path`, `contentLength`, "
       "`transferEncoding`"},
      {"admit nulls", text_failure<AdmitRequest>,
       R"({"socket":"s","permit":"p","method":"POST","path":"/v1/x","contentLength":null,"transferEncoding":null})", ""},
      {"admit number length", text_failure<AdmitRequest>,
       R"({"socket":"s","permit":"p","method":"POST","path":"/v1/x","contentLength":16})",
       "invalid type: integer `16`, expected a string"},
      {"admit array of four", text_failure<AdmitRequest>, R"(["s","p","POST","/v1/x"])",
       "invalid length 4, expected struct AdmitRequest with 6 elements"},
      {"admit array of six", text_failure<AdmitRequest>, R"(["s","p","POST","/v1/x",null,null])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.what;

  // A null length reads as absent, and an absent length cannot match the 16 body bytes, so the
  // record reads but its framing fails.
  const auto nulls = AdmitRequest::from_json(R"(["s","p","POST","/v1/x",null,null])");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->content_length);
  EXPECT_FALSE(admission_framing_ok(*nulls, 16));
  // The value here is "identity", which is refused like any other transfer encoding; the right
  // length does not help.
  const auto chunked = AdmitRequest::from_json(
      R"({"socket":"s","permit":"p","method":"POST","path":"/v1/x","contentLength":"16","transferEncoding":"identity"})");
  ASSERT_TRUE(chunked);
  EXPECT_FALSE(admission_framing_ok(*chunked, 16));
  EXPECT_TRUE(admission_framing_ok(*AdmitRequest::from_json(admit), 16));

  // Each endpoint is fine alone and reading accepts the pair; it takes the endpoint check to see
  // that IPv4 and IPv6 are mixed.
  const auto mixed = PermitRequest::from_json(
      R"({"method":"POST","path":"/p","body_sha256":"d","body_length":1,"socket":{"local":["127.0.0.1",1],"remote":["::1",2]}})");
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(socket_endpoints_ok(mixed->socket));
}

TEST(AdmissionWriting, ack_and_result_texts) {
  EXPECT_EQ((PermitAck{"P"}).to_json(), R"({"permit":"P"})");
  const AdmitResult r{"0123abcd-ef01-4abc-8def-0123456789ab", "G", "I", "/h", Device{"A", "B", "C", "D", "E", "F"}};
  const auto text = r.to_json();
  // serialize_device supplies the expected device part, so this pins its place as the last member
  // but not its inner form.
  EXPECT_EQ(text, R"({"handle":"0123abcd-ef01-4abc-8def-0123456789ab","generation":"G","installId":"I",)"
                  R"("canonicalHome":"/h","device":)" + serialize_device(r.device) + "}");
}

}  // namespace
}  // namespace vorn::records
