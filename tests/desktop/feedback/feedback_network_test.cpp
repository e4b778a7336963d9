// Feedback delivery over real HTTPS on 127.0.0.1: what each answer does to
// the record, and a submission whose requested pass reaches the service.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "calmhand/desktop/outbox/backoff.hpp"
#include "calmhand/test/https_server.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "feedback_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each test writes or submits a report in a temporary folder, runs a pass with the real curl
// client against a local test server, and then reads the record file to see what the answer did.
// The fixture's members depend on declaration order: the outbox needs dir and diag, and the client
// needs the running server's CA file. Time comes from FakeClock, so a record that was put off
// becomes due only when a test advances the clock; only the network timeouts use real time.
class FeedbackOverHttps : public ::testing::Test {
 protected:
  test::TempDir dir;
  DiagLines diag;
  std::shared_ptr<Outbox> outbox = make_feedback_outbox(real_files(), dir.path(), diag.sink());
  test::HttpsServer server;
  CurlHttpsClient client{server.ca_file()};
  FakeClock clock;

  // Makes a new job for each pass, with its running flag already true because the pass is called
  // directly and no starter has claimed it.
  FeedbackFlushJob job(std::string url, std::chrono::milliseconds timeout = kFeedbackRequestTimeout) {
    FeedbackFlushJob j;
    j.outbox = outbox;
    j.endpoint = std::make_shared<const std::string>(std::move(url));
    j.running = std::make_shared<std::atomic<bool>>(true);
    j.timeout = timeout;
    j.http = &client;
    j.clock = &clock;
    j.diag = diag.sink();
    return j;
  }
};

TEST_F(FeedbackOverHttps, EachAnswerDeletesOrReschedules) {
  const Uuid id = nth_id(0x3412);
  // The factor is in ten-thousandths and comes from the id alone, so the delay can be checked
  // exactly: 10'000 would give 60'000 ms and 12'500 would give 75'000 ms. Multiplying before
  // dividing keeps the fraction.
  const std::uint64_t first_delay = 60'000ULL * retry_factor_of(id) / 10'000;
  struct Case {
    const char* what;
    test::ScriptedResponse response;
    bool kept;
  };
  const Case cases[] = {
      {"200 delivered", {200}, false},
      {"400 rejected", {400}, false},
      {"408 retried", {408}, true},
      {"429 retried", {429}, true},
      {"500 retried", {500}, true},
      {"308 is not followed and retried", {308, 0ms, {{"Location", server.url("/elsewhere")}}}, true},
  };
  for (const auto& c : cases) {
    // Each case writes the same id with no attempts made and due now, so the expected count is 1
    // and the delay is the first one, whatever the case before did.
    ASSERT_TRUE(write_feedback_record(real_files(), outbox->record_path(id),
                                      {test_report(id), clock.unix_ms(), 0, clock.unix_ms(), Retention::normal}));
    server.clear_requests();
    server.script({c.response});
    flush_feedback_outbox(job(server.url("/api/feedback")));
    // For the 308 case this is the proof that the redirect was not followed, since its target is
    // on the same server and would have been counted as a second request.
    ASSERT_EQ(server.request_count(), 1u) << c.what;
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/feedback");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The body is the event alone. The queue's own fields, such as attempt_count and retention,
    // stay on disk.
    EXPECT_EQ(request.body, feedback_event_json(test_report(id)));
    ASSERT_EQ(dir.exists(record_name(id)), c.kept) << c.what;
    if (c.kept) {
      auto record = parse_feedback_record(dir.read(record_name(id)));
      ASSERT_TRUE(record);
      EXPECT_EQ(record->attempt_count, 1u) << c.what;
      EXPECT_EQ(record->next_attempt_ms, clock.unix_ms() + first_delay) << c.what;
      // Clears the kept record so that the next case starts from an empty folder.
      std::filesystem::remove(dir / record_name(id));
    }
  }
  EXPECT_TRUE(diag.all().empty());
}

// Three ways to get no HTTP answer are tried on one record: a refused connection, a timeout and a
// certificate that is not trusted. Each has to raise attempt_count by one and keep the file, which
// the attempts lambda reads without checking.
TEST_F(FeedbackOverHttps, NoAnswerIsARetry) {
  const Uuid id = nth_id(5);
  auto attempts = [&] { return parse_feedback_record(dir.read(record_name(id)))->attempt_count; };
  ASSERT_TRUE(write_feedback_record(real_files(), outbox->record_path(id),
                                    {test_report(id), clock.unix_ms(), 0, clock.unix_ms(), Retention::normal}));
  flush_feedback_outbox(job(test::refused_url("/api/feedback")));
  EXPECT_EQ(attempts(), 1u);

  // Each failure moves next_attempt_ms ahead, so the clock has to pass it before the next pass;
  // otherwise the record is not due and the count would stay at 1.
  clock.advance_ms(100'000);
  // The server answers after 3000 ms while the client gives up after 300 ms, so even a 200 counts
  // as a retry when it comes too late.
  server.script({{200, 3000ms}});
  flush_feedback_outbox(job(server.url("/api/feedback"), 300ms));
  EXPECT_EQ(attempts(), 2u);

  test::HttpsServer untrusted(test::CertificateMode::untrusted);
  clock.advance_ms(400'000);
  flush_feedback_outbox(job(untrusted.url("/api/feedback")));
  EXPECT_EQ(attempts(), 3u);
  // The connection fails at the certificate check, before the request is sent, so the report's
  // text never reaches that server.
  EXPECT_EQ(untrusted.request_count(), 0u);
}

TEST_F(FeedbackOverHttps, ASubmissionIsDeliveredByThePassItRequests) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> pass_done;
  std::thread pass_thread;
  FeedbackSubmitContext ctx;
  ctx.queue = outbox;
  ctx.endpoint = std::make_shared<const std::string>(server.url("/api/feedback"));
  ctx.flush_running = running;
  ctx.current_session_id = kThisRun;
  ctx.clock = &clock;
  ctx.diag = diag.sink();
  // What the flush starter does: one pass on a thread of its own.
  ctx.start_delivery = [&](FeedbackFlushJob job) {
    bool idle = false;
    // The exchange claims the flag in one step, so that of two starters only one gets to run a
    // pass. With nothing pending the flag is left as it was.
    if (!job.outbox->pending || !job.running->compare_exchange_strong(idle, true)) return;
    job.http = &client;
    job.clock = &clock;
    // The job is copied into the thread because the parameter ends when this lambda returns, while
    // pass_done lives in the test body and is taken by reference.
    pass_thread = std::thread([job, &pass_done] {
      flush_feedback_outbox(job);
      pass_done.set_value();
    });
  };
  FeedbackPayload form = valid_form();
  form.cursor_effect = "worse";
  ASSERT_TRUE(submit_feedback(form, ctx));
  ASSERT_TRUE(pass_thread.joinable());
  ASSERT_EQ(pass_done.get_future().wait_for(20s), std::future_status::ready);
  pass_thread.join();
  ASSERT_EQ(server.request_count(), 1u);
  auto body = json::parse_value(server.requests().at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["cursorEffect"], "worse");
  EXPECT_EQ((*body)["clientSessionId"], kThisRun.to_string());
  EXPECT_TRUE(dir.names().empty());
  EXPECT_FALSE(outbox->pending);
  // The starter set this flag to true, so finding it false shows that the pass gave it back and a
  // later one can start.
  EXPECT_FALSE(*running);
}

}  // namespace
}  // namespace calmhand::desktop
