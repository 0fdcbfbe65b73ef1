// The native refresh of a session against the account-service stand-in, which
// verifies every device proof with the fixture identity's keys: the write-ahead
// rotation and its age, the refusals before a request, the service's answers, the
// installed grant and the checks after a reply that was held while the session
// changed; the first refresh of a manager started from the store's files. Each case
// has a home of its own, the session clock fixed through its seam, and a manager
// that has loaded nothing yet unless it restarts one.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "refresh_home.hpp"

namespace vorn::desktop::session {
namespace {

using namespace test;

constexpr std::string_view kOtherEpoch = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
constexpr std::string_view kOtherWorkspace = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
// Stands in for an id in two places: swapped into a stored body instead of the rotation's id, and
// named by a token instead of the session's own grant.
constexpr std::string_view kOtherGrantId = "8e9f0a1b-2c3d-4e4f-9a5b-6c7d8e9f0a1b";

// Gives an outcome as one text, "ok" for success and the error's wire text otherwise, so that a
// case table can hold the expected result as a plain string.
std::string code_of(const RefreshResult& result) {
  return result ? "ok" : std::string(native_transport::wire_text(result.error()));
}

// The age limit is exclusive: at 86399 s the stored body goes out again as it is, at 86400 s the
// refresh ends as unauthorized with no request made. A stored body that disagrees with the request
// beside it is refused as an invalid proof, also before anything is sent.
TEST(SessionRefresh, a_stored_rotation_is_resent_unchanged_until_it_is_a_day_old) {
  struct Case {
    std::string what;
    std::uint64_t age;
    bool damaged_body;
    std::string code;
    std::size_t requests;
  };
  const Case cases[] = {
      {"86399 s old", 86399, false, "ok", 1},
      {"86400 s old", 86400, false, "auth.native.unauthorized", 0},
      {"a body that is not its request's", 0, true, "auth.native.invalid_proof", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home;
    ASSERT_TRUE(home.server.ready());
    cloud::SessionFile session = home.session();
    cloud::NativeRotation rotation = home.rotation(c.age);
    if (c.damaged_body) {
      // Only the text is altered; the rotation's request keeps kRotationId, so the two no longer
      // agree. The age of 0 in this case leaves the mismatch as the one reason to refuse. Were the
      // id absent from the body, find would give npos and replace would throw.
      std::string body(rotation.body.view());
      body.replace(body.find(kRotationId), kRotationId.size(), kOtherGrantId);
      rotation.body = SecretText(body);
    }
    // Copied here because the next line moves the rotation away.
    const std::string stored_body(rotation.body.view());
    session.native->rotation = std::move(rotation);
    home.install(session);
    home.script(home.granting({}));

    EXPECT_EQ(code_of(home.refresh()), c.code);
    const auto requests = home.server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    // The refused cases have no requests[0] to look at.
    if (c.requests == 0) continue;
    EXPECT_EQ(requests[0].proof_fault, "");
    EXPECT_EQ(requests[0].body, stored_body);
    EXPECT_EQ(rotation_id_of(requests[0].body), kRotationId);
  }
}

TEST(SessionRefresh, a_publication_or_a_revocation_in_progress_is_busy) {
  struct Case {
    std::string what;
    bool publication;
    bool revocation;
    bool allow_publication;
    std::string code;
  };
  const Case cases[] = {
      {"publication pending", true, false, false, "auth.native.busy"},
      {"publication pending, allowed", true, false, true, "ok"},
      {"revocation stored", false, true, false, "auth.native.busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home;
    cloud::SessionFile session = home.session();
    session.native->publication_pending = c.publication;
    if (c.revocation) {
      const cloud::NativeGrant& grant = session.native->grant;
      // The pending principal goes with the revocation: a refused native logout leaves both in
      // session.bin.
      session.principal_pending = true;
      session.native->revocation = cloud::NativeRevocation::begin(
          {grant.grant_id, grant.audience, grant.install_id, grant.device_id, grant.refresh, SecretText(kRotationId)});
    }
    home.install(session);
    home.script(home.granting({}));

    EXPECT_EQ(code_of(home.refresh(c.allow_publication)), c.code);
    EXPECT_EQ(home.server.requests().size(), c.code == "ok" ? 1U : 0U);
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refresh.view(), c.code == "ok" ? kNewRefresh : fixture::kSessionRefresh);
  }
}

// Three failures that leave the rotation in session.bin for a resend. They differ in what follows:
// the 401 also makes a sign-out owed and requested and marks the principal pending, the 429 leaves
// the file's bytes alone and owes no sign-out, and after the dropped connection the next refresh
// completes the same rotation.
TEST(SessionRefresh, the_services_refusals_keep_the_rotation) {
  {
    SCOPED_TRACE("401 unauthorized");
    RefreshHome home;
    home.install(home.session());
    home.script({ScriptedReply::Kind::Answer, 401, {},
                 R"({"error":"auth.native.unauthorized","message":"the grant is gone"})"});
    EXPECT_EQ(code_of(home.refresh()), "auth.native.unauthorized");
    {
      // The inner block gives the state lock back before the store is read.
      const auto state = home.manager().lock_state();
      EXPECT_TRUE(state->signout_owed);
      EXPECT_TRUE(state->signout_requested);
    }
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->principal_pending);
    ASSERT_TRUE(stored->native->rotation);
    EXPECT_EQ(stored->native->rotation->body.view(), home.server.requests().at(0).body);
  }
  {
    SCOPED_TRACE("429 rate limited");
    RefreshHome home;
    home.install(home.session());
    // Holding the reply leaves time to read session.bin between the write-ahead and the answer.
    home.script({ScriptedReply::Kind::Hold, 429, {}, R"({"error":"auth.native.rate_limited","message":"later"})"});
    auto refreshed = home.start_refresh();
    ASSERT_TRUE(home.server.wait_for_requests(1));
    // The request has arrived, so the rotation is already stored; these are the bytes that the 429
    // must not change.
    const std::string sent = home.bytes();
    home.server.release();
    EXPECT_EQ(code_of(refreshed.get()), "auth.native.rate_limited");
    EXPECT_EQ(home.bytes(), sent);
    EXPECT_FALSE(home.manager().lock_state()->signout_owed);
  }
  {
    SCOPED_TRACE("connection closed after the request");
    RefreshHome home;
    home.install(home.session());
    home.script({ScriptedReply::Kind::CloseAfterRequest, 0, {}, ""});
    EXPECT_EQ(code_of(home.refresh()), "auth.native.unavailable");
    // Read before the second refresh, whose success clears the rotation from the file.
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->native->rotation);
    home.script(home.granting({}));
    EXPECT_EQ(code_of(home.refresh()), "ok");
    const auto requests = home.server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].body, stored->native->rotation->body.view());
    EXPECT_EQ(requests[1].body, requests[0].body);
  }
}

// The new grant replaces the old one in the file and in memory, and the finished rotation is
// cleared. When the grant names another workspace, the rebind is marked pending and the daemon's
// hand-over has to start again.
TEST(SessionRefresh, a_refreshed_grant_is_stored_and_a_new_workspace_restarts_the_handover) {
  struct Case {
    std::string what;
    NewGrant grant;
    bool rebind;
  };
  const Case cases[] = {
      {"the same workspace", {}, false},
      {"another workspace", {.workspace_id = std::string(kOtherWorkspace), .workspace_name = "Team Red"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home;
    home.install(home.session());
    {
      // A finished hand-over at generation 3, the adoption mark on the same 3 and the change
      // counter at 5. The same workspace must leave all of this; a new one takes the counter to 6,
      // drops the mark and keeps only handed_over from the hand-over state.
      auto state = home.manager().lock_state();
      state->handover = DaemonHandoverState{HandoverSession::handed_over, true, "DAEMONDEVICE", true, true, 3};
      state->adoption_mark = 3;
      state->change_counter = 5;
    }
    home.script(home.granting(c.grant));
    ASSERT_EQ(home.manager().identity().current().identity(), nullptr) << "nothing loaded the identity yet";

    EXPECT_EQ(code_of(home.refresh()), "ok");
    const auto stored = home.stored();
    ASSERT_TRUE(stored);
    const cloud::NativeGrant expected = home.grant(c.grant);
    EXPECT_EQ(stored->native->grant, expected);
    EXPECT_EQ(stored->refresh.view(), kNewRefresh);
    EXPECT_EQ(stored->access->view(), expected.access.view());
    EXPECT_EQ(stored->access_exp, c.grant.exp);
    EXPECT_FALSE(stored->native->rotation);
    ASSERT_TRUE(stored->workspace);
    EXPECT_EQ(stored->workspace->id, c.grant.workspace_id);
    EXPECT_EQ(stored->workspace->name, c.grant.workspace_name);
    EXPECT_EQ(stored->workspace_rebind_pending, c.rebind);

    const auto state = home.manager().lock_state();
    EXPECT_EQ(state->session, stored);
    EXPECT_EQ(state->change_counter, c.rebind ? 6U : 5U);
    EXPECT_EQ(state->adoption_mark, c.rebind ? std::nullopt : std::optional<std::uint64_t>(3));
    if (c.rebind) {
      EXPECT_EQ(state->handover, test::reset_to(HandoverSession::handed_over));
    } else {
      EXPECT_EQ(state->handover->generation, 3U);
    }
  }
}

// A resumed rotation may bring back a token that has run out by now, so the refresh goes round
// again with a new rotation id. It does so once: the second token here is expired as well, yet the
// result is "ok" after two requests and that token is stored.
TEST(SessionRefresh, an_expired_token_for_a_resumed_rotation_is_refreshed_once_more) {
  RefreshHome home;
  cloud::SessionFile session = home.session();
  session.native->rotation = home.rotation(60);
  home.install(session);
  // 60 s before the fixed session clock. The one scripted grant answers both requests.
  const std::int64_t expired = static_cast<std::int64_t>(kNow) - 60;
  home.script(home.granting({.exp = expired}));

  EXPECT_EQ(code_of(home.refresh()), "ok");
  const auto requests = home.server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(rotation_id_of(requests[0].body), kRotationId);
  // A new id of UUID length, 36 characters, shows a fresh rotation and not a second resend.
  EXPECT_NE(rotation_id_of(requests[1].body), kRotationId);
  EXPECT_EQ(rotation_id_of(requests[1].body).size(), 36U);
  const auto stored = home.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_exp, expired);
  EXPECT_FALSE(stored->native->rotation);
}

// What was true when the request left is checked again when the reply comes. A sign-out or a new
// epoch in between ends as unauthorized, a token naming another grant as an invalid proof, and in
// these cases neither the file nor the session in memory takes the new grant.
TEST(SessionRefresh, a_reply_after_the_session_changed_stores_nothing) {
  struct Case {
    std::string what;
    // Runs while the reply is held. The last case changes nothing here, as its fault is in the
    // reply.
    std::function<void(RefreshHome&)> meanwhile;
    NewGrant grant;
    std::string code;
  };
  const Case cases[] = {
      {"a local sign-out recorded", [](RefreshHome& h) { h.manager().mark_signed_out(); }, {},
       "auth.native.unauthorized"},
      {"the epoch renewed", [](RefreshHome& h) { h.write_install(kOtherEpoch); }, {}, "auth.native.unauthorized"},
      {"a token of another grant", [](RefreshHome&) {}, {.token_grant_id = std::string(kOtherGrantId)},
       "auth.native.invalid_proof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefreshHome home;
    home.install(home.session());
    home.script(home.granting(c.grant, ScriptedReply::Kind::Hold));
    auto refreshed = home.start_refresh();
    ASSERT_TRUE(home.server.wait_for_requests(1));
    c.meanwhile(home);
    // Read after `meanwhile`, so that anything the change itself wrote is not put down to the
    // reply.
    const std::string before = home.bytes();
    home.server.release();
    EXPECT_EQ(code_of(refreshed.get()), c.code);
    EXPECT_EQ(home.bytes(), before);
    EXPECT_EQ(home.manager().lock_state()->session->refresh.view(), fixture::kSessionRefresh);
  }
}

// The base URL loses its trailing slashes at the start; joined as given, "//" before the path
// would alter the request target.
TEST(SessionRefresh, a_manager_started_on_an_origin_with_trailing_slashes_sends_to_the_path_alone) {
  RefreshHome home;
  ASSERT_TRUE(home.server.ready());
  home.install(home.session());
  home.restart(home.server.origin() + "//");
  ASSERT_TRUE(home.manager().has_session());
  EXPECT_EQ(home.manager().parts().base_url, home.server.origin());
  home.script(home.granting({}));
  EXPECT_EQ(code_of(home.refresh()), "ok");
  const auto requests = home.server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/v1/auth/native/refresh");
  EXPECT_EQ(requests[0].proof_fault, "");
}

// The rotation has to survive the process: the second manager knows of the first one's request
// only through session.bin, and must send the same body again with a proof that verifies.
TEST(SessionRefresh, a_new_manager_resends_the_rotation_an_interrupted_refresh_left) {
  RefreshHome home;
  ASSERT_TRUE(home.server.ready());
  home.install(home.session());
  home.script({ScriptedReply::Kind::CloseAfterRequest, 0, {}, ""});
  EXPECT_EQ(code_of(home.refresh()), "auth.native.unavailable");
  ASSERT_EQ(home.server.requests().size(), 1U);
  const std::string sent = home.server.requests()[0].body;

  home.restart(home.server.origin());
  home.script(home.granting({}));
  EXPECT_EQ(code_of(home.refresh()), "ok");
  const auto requests = home.server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].body, sent) << "byte for byte";
  EXPECT_EQ(requests[1].proof_fault, "");
  const auto stored = home.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh.view(), kNewRefresh);
}

}  // namespace
}  // namespace vorn::desktop::session
