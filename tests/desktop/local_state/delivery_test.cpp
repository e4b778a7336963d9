// Delivery passes: outcomes, the retry schedule, the pass's steps and its
// failures, the exit budget, and the outcome table over real loopback HTTPS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <thread>

#include "calmhand/desktop/outbox/backoff.hpp"
#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "calmhand/test/https_server.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "local_state_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The fake clock starts here, and created and due times are written as offsets from it.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

// Joins an outbox on a real folder with scripted HTTP answers and a fake clock. Tests put records
// straight on disk, run a pass and then read the files, the pending flag and the diagnostic lines;
// no real time has to pass for a record to fall due.
class DeliveryTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  DiagLines diag;
  FaultInjectingFiles files{real_files()};
  // Declared after files, dir and diag, from which it is built. Shared ownership is needed because
  // a flush job holds the outbox too and may run on another thread.
  std::shared_ptr<Outbox> outbox =
      std::make_shared<Outbox>(files, dir.path(), "event-", OutboxLimits{}, diag.sink());
  ScriptedHttps http;
  FakeClock clock{kNow};
  // Starts true, the state a spawned pass runs in, so tests that call flush_health_outbox directly
  // can see it being lowered.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);

  // The timeout is left at the job's default, which the tests see as 10 seconds per request. The
  // http and clock pointers are raw, so a spawned job must end before the fixture does.
  HealthFlushJob job() {
    HealthFlushJob j;
    j.outbox = outbox;
    j.endpoint = std::make_shared<const std::string>("https://telemetry.example/api/telemetry/session");
    j.running = running;
    j.http = &http;
    j.clock = &clock;
    j.diag = diag.sink();
    return j;
  }

  void put(const Uuid& id, std::uint64_t created, std::uint32_t attempts = 0, std::uint64_t due = 0,
           Retention retention = Retention::normal) {
    // Written through the real files, not the fault wrapper, so that setup adds nothing to the
    // listing counts and uses up no injected fault.
    ASSERT_TRUE(write_outbox_record(real_files(), outbox->record_path(id),
                                    OutboxRecord{test_event(id), created, attempts, due, retention}));
  }
  OutboxRecord on_disk(const Uuid& id) {
    auto text = dir.read("event-" + id.to_string() + ".json");
    auto r = parse_outbox_record(text);
    EXPECT_TRUE(r);
    // An unreadable record fails the test and yields an empty one, so the caller can still compare
    // fields.
    return r ? *r : OutboxRecord{};
  }
  bool queued(const Uuid& id) { return dir.exists("event-" + id.to_string() + ".json"); }
};

TEST_F(DeliveryTest, EmptyFolderMakesNoRequestAndClearsPending) {
  flush_health_outbox(job());
  EXPECT_EQ(http.post_count(), 0u);
  EXPECT_FALSE(outbox->pending);
  EXPECT_FALSE(*running);
  // One prune (three listings) and the load: no second prune.
  EXPECT_EQ(files.calls(FileOp::list), 4u);
}

TEST_F(DeliveryTest, RecordsNotYetDueStayPending) {
  put(nth_id(1), kNow, 1, kNow + 1);
  // Cleared by hand to show that the pass raises the flag again when it finds a record left over,
  // even one that is not due.
  outbox->pending = false;
  flush_health_outbox(job());
  EXPECT_EQ(http.post_count(), 0u);
  EXPECT_TRUE(outbox->pending);
  // Four listings at the start, three for the prune and one for the load, and the same four again
  // at the end.
  EXPECT_EQ(files.calls(FileOp::list), 8u);  // the end prune and listing ran
  EXPECT_EQ(on_disk(nth_id(1)).attempt_count, 1u);
}

// Success and a final rejection both delete the record. Timeouts, throttling, server errors and
// redirects keep it with one more attempt counted, and pending follows whether a record is left.
TEST_F(DeliveryTest, OutcomesDeleteOrReschedule) {
  const std::pair<int, bool> cases[] = {
      {200, false}, {204, false}, {400, false}, {401, false}, {404, false}, {422, false},
      {408, true},  {429, true},  {500, true},  {503, true},  {302, true},  {307, true},
  };
  for (auto [status, kept] : cases) {
    // The same id is put afresh for each status, so every case starts from zero attempts.
    put(nth_id(7), kNow);
    http.script({status});
    flush_health_outbox(job());
    EXPECT_EQ(queued(nth_id(7)), kept) << status;
    if (kept) {
      EXPECT_EQ(on_disk(nth_id(7)).attempt_count, 1u) << status;
    }
    EXPECT_EQ(outbox->pending, kept) << status;
    (void)remove_file_if_present(real_files(), outbox->record_path(nth_id(7)));
  }
  put(nth_id(7), kNow);
  // No HTTP answer at all is handled like a retryable status.
  http.refuse_all(true);
  flush_health_outbox(job());
  EXPECT_EQ(on_disk(nth_id(7)).attempt_count, 1u);
  EXPECT_TRUE(diag.all().empty());  // outcomes are never logged
}

TEST_F(DeliveryTest, RetryScheduleUsesTheRecordsFactor) {
  // The first two bytes, 0x0a and 0x1b, give the factor 9919, so the first delay of 60,000 ms
  // becomes 59,514.
  const Uuid spread = uuid("0a1b0000-0000-4000-8000-000000000001");
  put(spread, kNow - 5);
  put(nth_id(2), kNow - 4, 5, kNow);
  put(nth_id(3), kNow - 3, UINT32_MAX, kNow);
  http.set_default(503);
  flush_health_outbox(job());
  EXPECT_EQ(on_disk(spread).attempt_count, 1u);
  EXPECT_EQ(on_disk(spread).next_attempt_ms, kNow + 59'514);
  const auto six = on_disk(nth_id(2));
  EXPECT_EQ(six.attempt_count, 6u);
  // The sixth attempt has the daily base. Bytes 2 and 0 give the factor 9002, so the delay is
  // 77,777,280 ms.
  EXPECT_EQ(six.next_attempt_ms, kNow + 86'400'000ULL * retry_factor(2, 0) / 10'000);
  EXPECT_EQ(on_disk(nth_id(3)).attempt_count, UINT32_MAX);
  EXPECT_EQ(on_disk(spread).created_at_ms, kNow - 5);  // unchanged by a retry

  // The same factor on every later delay.
  clock.set_unix_ms(kNow + 59'514);
  // The clock stands exactly on the due time, which already counts as due. The other two records
  // are most of a day away and are not posted.
  flush_health_outbox(job());
  EXPECT_EQ(on_disk(spread).attempt_count, 2u);
  // Second delay: 300,000 ms times 0.9919 is 297,570, counted from the time of this pass.
  EXPECT_EQ(on_disk(spread).next_attempt_ms, kNow + 59'514 + 297'570);
}

// The critical record is the younger one, so it goes first by its retention and not by age.
TEST_F(DeliveryTest, CriticalGoesFirstAndOneTimeoutPerRequest) {
  put(nth_id(1), kNow - 100);
  put(nth_id(2), kNow - 10, 0, 0, Retention::critical);
  flush_health_outbox(job());
  EXPECT_THAT(http.received, ElementsAre(nth_id(2).to_string(), nth_id(1).to_string()));
  EXPECT_THAT(http.timeouts, ElementsAre(10'000ms, 10'000ms));
  EXPECT_FALSE(outbox->pending);
}

// Ties are settled by file name order, also past the 16 elements below
// which a library sort falls back to a stable insertion sort.
TEST_F(DeliveryTest, FortyTiedRecordsArePostedInFileNameOrder) {
  // Multiplying by 7919 modulo 40 is the same as multiplying by 39, which shares no factor with
  // 40. Each id from 100 to 139 is therefore written once, in the order 100, 139, 138 and so on
  // down to 101.
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < 40; ++i) {
    const Uuid id = nth_id((i * 7919u) % 40u + 100u);  // written in a scrambled order
    put(id, kNow - 50);
    names.push_back(id.to_string());
  }
  // The ids sort as the file names do, since prefix and extension are the same for every record.
  std::sort(names.begin(), names.end());
  flush_health_outbox(job());
  EXPECT_EQ(http.received, names);
}

// The hook checks, during every request, that another thread could take
// the outbox lock: a pass holding it would stall every enqueue behind a
// slow service.
TEST_F(DeliveryTest, NoOutboxLockIsHeldDuringARequest) {
  for (std::uint32_t i = 1; i <= 3; ++i) put(nth_id(i), kNow - i);
  std::vector<bool> free_during_request;
  http.on_post = [&] {
    // The attempt is made on another thread because trying a standard mutex that the calling
    // thread already holds is undefined. The get() waits for the answer before the request goes
    // on.
    free_during_request.push_back(std::async(std::launch::async, [&] {
                                    return outbox->lock().try_lock().has_value();
                                  }).get());
  };
  flush_health_outbox(job());
  deliver_due_at_exit(*outbox, http, clock, "https://t.example/api", kNow);
  // Three entries in all: the flush delivers each record and the exit pass finds nothing left to
  // post.
  EXPECT_EQ(free_during_request, std::vector<bool>(3, true));
}

TEST_F(DeliveryTest, FailedDeleteEndsThePassWithOneLine) {
  put(nth_id(1), kNow - 3);
  put(nth_id(2), kNow - 2);
  // The first removal is the one that follows the successful post of the older record.
  files.fail_nth(FileOp::remove_file, 1, Error::other("locked"));
  flush_health_outbox(job());
  EXPECT_THAT(diag.all(), ElementsAre("health outbox flush failed: locked"));
  EXPECT_EQ(http.post_count(), 1u);  // the second record waits for a later pass
  // The file outlives its delivery, so the service may receive the same event twice; the event id
  // in it is unchanged.
  EXPECT_TRUE(queued(nth_id(1)));    // delivered, but posted again later
  EXPECT_EQ(on_disk(nth_id(2)).attempt_count, 0u);
  EXPECT_FALSE(*running);
  EXPECT_TRUE(outbox->pending);  // an error leaves pending as it was
}

TEST_F(DeliveryTest, AnAbandonedLockIsUsedAsIfIntact) {
  // A thread that failed while holding the outbox lock must not stop later
  // queueing and delivery: the folder itself is always whole.
  outbox->lock().mark_poisoned();
  outbox->pending = false;
  auto queued_now = enqueue_outbox_event(*outbox, test_event(nth_id(1)), Retention::normal, kNow);
  ASSERT_TRUE(queued_now);
  EXPECT_TRUE(queued_now->written);
  EXPECT_TRUE(outbox->pending);
  ASSERT_TRUE(queued(nth_id(1)));

  http.script({200});
  flush_health_outbox(job());
  EXPECT_EQ(http.post_count(), 1u);
  EXPECT_FALSE(queued(nth_id(1)));
  EXPECT_FALSE(outbox->pending);
  EXPECT_FALSE(*running);
  EXPECT_TRUE(diag.all().empty());
}

// Each refusal breaks one condition while the others hold: no endpoint, nothing pending, then a
// pass already running. The last call meets them all and starts a thread.
TEST_F(DeliveryTest, SpawnNeedsOutboxEndpointPendingAndAFreeRunningFlag) {
  *running = false;
  auto j = job();
  j.endpoint.reset();
  EXPECT_FALSE(spawn_health_flush(j));
  outbox->pending = false;
  EXPECT_FALSE(spawn_health_flush(job()));
  outbox->pending = true;
  *running = true;
  EXPECT_FALSE(spawn_health_flush(job()));
  *running = false;
  ASSERT_TRUE(spawn_health_flush(job()));
  // Waits at most about a second for the pass on the other thread, which uses the fixture's http
  // and clock through raw pointers.
  for (int i = 0; i < 500 && running->load(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(*running);
  EXPECT_FALSE(outbox->pending);
}

// The budget is shared by the whole exit pass. Each request moves the clock by 1.5 seconds, so the
// first gets 3,000 ms, the second 1,500 ms and the remaining due records none; these are
// rescheduled as failed attempts without being posted.
TEST_F(DeliveryTest, ExitPassRetriesWithoutRequestOnceTheBudgetIsGone) {
  for (std::uint32_t i = 1; i <= 4; ++i) put(nth_id(i), kNow - 10 + i);
  put(nth_id(5), kNow - 1, 5, kNow);          // due exactly now
  put(nth_id(6), kNow - 1, 1, kNow + 1);      // not due
  http.set_default(503);
  http.on_post = [this] { clock.advance_us(1'500'000); };
  deliver_due_at_exit(*outbox, http, clock, "https://telemetry.example/x", kNow);
  EXPECT_THAT(http.timeouts, ElementsAre(3000ms, 1500ms));
  for (std::uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(on_disk(nth_id(i)).attempt_count, 1u) << i;
  EXPECT_EQ(on_disk(nth_id(5)).attempt_count, 6u);
  // The delay counts from the time passed in, not from the clock, which has moved on by 3 seconds.
  // Factor 9005 gives 77,803,200 ms.
  EXPECT_EQ(on_disk(nth_id(5)).next_attempt_ms, kNow + 86'400'000ULL * retry_factor(5, 0) / 10'000);
  EXPECT_EQ(on_disk(nth_id(6)).attempt_count, 1u);
  EXPECT_EQ(on_disk(nth_id(6)).next_attempt_ms, kNow + 1);
  EXPECT_TRUE(diag.all().empty());
}

// ----- over real HTTPS on 127.0.0.1

class LoopbackDelivery : public ::testing::Test {
 protected:
  test::TempDir dir;
  DiagLines diag;
  Outbox outbox{real_files(), dir.path(), "event-", OutboxLimits{}, diag.sink()};

  // Calls the upload directly, without the outbox, so these tests see the outcome alone and leave
  // no record behind.
  UploadOutcome send_once(HttpsClient& client, const std::string& url, std::chrono::milliseconds timeout = 5s) {
    return upload_health_event(client, url, test_event(nth_id(1)), timeout);
  }
};

TEST_F(LoopbackDelivery, OutcomeTableOverHttps) {
  test::HttpsServer server;
  CurlHttpsClient client(server.ca_file());
  const std::pair<int, UploadOutcome> statuses[] = {
      {200, UploadOutcome::delivered}, {204, UploadOutcome::delivered}, {400, UploadOutcome::rejected},
      {404, UploadOutcome::rejected},  {408, UploadOutcome::retry},     {429, UploadOutcome::retry},
      {500, UploadOutcome::retry},     {503, UploadOutcome::retry},
  };
  for (auto [status, outcome] : statuses) {
    server.script({{status}});
    EXPECT_EQ(send_once(client, server.url("/api/telemetry/session")), outcome) << status;
  }
  // A redirect is not followed, and the service did not take the event.
  server.script({{308, 0ms, {{"Location", server.url("/elsewhere")}}}});
  EXPECT_EQ(send_once(client, server.url("/api/telemetry/session")), UploadOutcome::retry);

  const auto requests = server.requests();
  // Eight statuses and one redirect make nine; a followed redirect would have added a tenth.
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/telemetry/session");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, health_event_json(test_event(nth_id(1))));

  // The server holds its 200 for two seconds while the client gives up after 200 ms, so a late
  // success counts as a retry.
  server.script({{200, 2000ms}});
  EXPECT_EQ(send_once(client, server.url("/slow"), 200ms), UploadOutcome::retry);
}

TEST_F(LoopbackDelivery, TransportFailuresAreRetries) {
  test::HttpsServer trusted;
  test::HttpsServer untrusted(test::CertificateMode::untrusted);
  test::HttpsServer wrong_host(test::CertificateMode::wrong_host);
  // Given only the first server's CA file, so the other two servers must fail at the certificate
  // check.
  CurlHttpsClient client(trusted.ca_file());
  EXPECT_EQ(send_once(client, test::refused_url("/api")), UploadOutcome::retry);
  EXPECT_EQ(send_once(client, untrusted.url("/api")), UploadOutcome::retry);
  EXPECT_EQ(send_once(client, wrong_host.url("/api")), UploadOutcome::retry);
  // Both handshakes failed: neither server saw a request.
  EXPECT_EQ(untrusted.request_count(), 0u);
  EXPECT_EQ(wrong_host.request_count(), 0u);
  // Plain http is refused before any request leaves.
  std::string plain = trusted.url("/api");
  // Swaps the five letters of https for http and keeps host and port, so the request would reach a
  // listening server if it were sent.
  plain.replace(0, 5, "http");
  EXPECT_EQ(send_once(client, plain), UploadOutcome::retry);
  EXPECT_EQ(trusted.request_count(), 0u);
}

TEST_F(LoopbackDelivery, OutageThenRecoveryDeliversEverything) {
  FakeClock clock(kNow);
  test::HttpsServer server;
  CurlHttpsClient client(server.ca_file());
  for (std::uint32_t i = 1; i <= 5; ++i)
    ASSERT_TRUE(enqueue_outbox_event(outbox, test_event(nth_id(i)), Retention::normal, kNow + i));

  // Three passes while nothing answers: every record stays, due later each time.
  std::uint64_t last_due = kNow + 10;
  // One address that refuses connections serves all three passes, so each failure comes from the
  // transport and not from a status.
  const std::string down = test::refused_url("/api/telemetry/session");
  for (int pass = 0; pass < 3; ++pass) {
    // Moves just past the latest due time, so all five records are due in every pass although
    // their factors differ.
    clock.set_unix_ms(std::max(clock.unix_ms(), last_due) + 1);
    auto report = run_delivery_pass(outbox, client, clock, down, clock.unix_ms(), DeliveryBudget::fixed(2s));
    ASSERT_TRUE(report);
    auto records = *load_outbox_records(outbox);
    ASSERT_EQ(records.size(), 5u);
    std::uint64_t min_due = UINT64_MAX;
    for (const auto& r : records) {
      EXPECT_EQ(r.attempt_count, static_cast<std::uint32_t>(pass + 1));
      min_due = std::min(min_due, r.next_attempt_ms);
      last_due = std::max(last_due, r.next_attempt_ms);
    }
    // Checking the smallest due time is enough to show that every record was moved into the
    // future.
    EXPECT_GT(min_due, clock.unix_ms());
    EXPECT_TRUE(outbox.pending);
  }
  // Back up, but nothing is due yet.
  const std::string up = server.url("/api/telemetry/session");
  // The clock has not moved since the third failed pass, so the pass succeeds without posting
  // anything.
  ASSERT_TRUE(run_delivery_pass(outbox, client, clock, up, clock.unix_ms(), DeliveryBudget::fixed(2s)));
  EXPECT_EQ(server.request_count(), 0u);
  // Exactly the latest due time, at which all five records are due, the last one only just.
  clock.set_unix_ms(last_due);
  auto report = run_delivery_pass(outbox, client, clock, up, clock.unix_ms(), DeliveryBudget::fixed(2s));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->delivered, 5u);
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_FALSE(outbox.pending);
  // Delivered records are deleted, and no temporary file from the rewrites is left either.
  EXPECT_TRUE(dir.names().empty());
}

}  // namespace
}  // namespace calmhand::desktop
