// The session upload against a loopback HTTPS server: the request as sent
// and the outcome of real statuses and time-outs.

#include <gtest/gtest.h>

#include "calmhand/desktop/sessions/session_upload.hpp"
#include "calmhand/test/https_server.hpp"
#include "session_test_support.hpp"

namespace calmhand::desktop {
namespace {

using test_support::make_context;

class SessionUploadNetworkTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  FakeClock clock{1'700'000'000'000ULL};
  test::HttpsServer server;
  CurlHttpsClient client{server.ca_file()};
  SessionContext context = make_context(dir.path(), clock, &client, server.url("/v1/sessions"));

  static test::ScriptedResponse answer(int code, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    test::ScriptedResponse r;
    r.status = code;
    r.delay = delay;
    return r;
  }

  SessionSummary upload_one(std::chrono::seconds timeout = std::chrono::seconds(3)) {
    EXPECT_TRUE(start_session(context, nlohmann::json::object()));
    auto slot = context.slot->lock();
    SessionRecorder r = std::move(**slot);
    slot->reset();
    return upload_session(std::move(r), false, server.url("/v1/sessions"), timeout, clock, &client);
  }
};

TEST_F(SessionUploadNetworkTest, BodyArrivesWholeAnd204CountsAsUploaded) {
  server.script({answer(204)});
  const SessionSummary s = upload_one();
  EXPECT_TRUE(s.uploaded);
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/sessions");
  EXPECT_EQ(request.header("Content-Type"), "multipart/form-data; boundary=calmhand-telemetry-" + s.session_id);
  // The loopback server parses multipart bodies into parts and keeps no raw
  // copy, so the exact bytes are checked in the unit suite; here the length
  // the client declared must match a body with both parts in it.
  const std::string length = request.header("Content-Length");
  ASSERT_FALSE(length.empty());
  EXPECT_GT(std::stoul(length), 400u);
}

TEST_F(SessionUploadNetworkTest, ErrorStatusesAreRecordedWithoutASecondAttempt) {
  for (int code : {404, 500}) {
    server.clear_requests();
    server.script({answer(code)});
    const SessionSummary s = upload_one();
    EXPECT_FALSE(s.uploaded);
    EXPECT_EQ(s.upload_error, "telemetry status " + std::to_string(code));
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST_F(SessionUploadNetworkTest, TimeOutGivesTheClientsText) {
  server.script({answer(200, std::chrono::milliseconds(2500))});
  const SessionSummary s = upload_one(std::chrono::seconds(1));
  EXPECT_FALSE(s.uploaded);
  ASSERT_TRUE(s.upload_error);
  EXPECT_FALSE(s.upload_error->empty());
  EXPECT_EQ(s.upload_error->rfind("telemetry status", 0), std::string::npos);
}

}  // namespace
}  // namespace calmhand::desktop
