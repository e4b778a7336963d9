// Trace delivery passes over loopback HTTPS: the upload event, the outcome
// of every status class (a 3xx included), deletions, files that are gone or
// altered, delete_trace while an upload is on the wire, the race with the
// pass's missing-file branch, the backoff's edges and the pass's failures.

#include <gtest/gtest.h>

#include "calmhand/desktop/outbox/backoff.hpp"
#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/desktop/traces/trace_flush.hpp"
#include "calmhand/support/crypto.hpp"
#include "calmhand/support/json.hpp"
#include "calmhand/test/https_server.hpp"
#include "trace_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace trace_testing;
using namespace std::chrono_literals;
using State = TraceDeliveryState;

// The real client; `on_post` runs while the upload is on its way.
class HookedClient final : public HttpsClient {
 public:
  explicit HookedClient(const std::filesystem::path& ca) : real_(ca) {}
  std::function<void()> on_post;

  Result<HttpResponse> post(const std::string& url, const std::string& type, ByteView body, const HttpHeaders& h,
                            std::chrono::milliseconds timeout) override {
    // Emptied before it is called, so the hook runs for one upload only. The body is already built
    // at this point, so a change the hook makes on disk cannot alter what is sent. Deletions do
    // not run it.
    if (on_post) std::exchange(on_post, nullptr)();
    return real_.post(url, type, body, h, timeout);
  }
  Result<HttpResponse> del(const std::string& url, const HttpHeaders& h, std::chrono::milliseconds timeout) override {
    return real_.del(url, h, timeout);
  }
  Result<HttpResponse> del_with_body(const std::string& url, const std::string& type, ByteView body,
                                     const HttpHeaders& h, std::chrono::milliseconds timeout) override {
    return real_.del_with_body(url, type, body, h, timeout);
  }

 private:
  CurlHttpsClient real_;
};

struct FlushTest : ::testing::Test {
  // The order of members matters: the client and the address are taken from the running server,
  // the rig keeps using `hooked`, and the context points into the rig.
  test::HttpsServer server;
  HookedClient http{server.ca_file()};
  std::string url = server.url("/api/telemetry/session");
  ReadHookFiles hooked;
  std::unique_ptr<TraceRig> rig = std::make_unique<TraceRig>(hooked);
  TraceCommandContext ctx = rig->context();

  // Leaves a finished capture of three samples on disk with its delivery record and moves the
  // clock on by 3250 ms. A failed capture fails the test and yields an empty id.
  Uuid queued_trace() {
    auto r = rig->record(3, 3250);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r && r->trace_id ? *r->trace_id : Uuid{};
  }
  // Runs in the calling thread at the fake clock's present time, so a test can look at the folder
  // as soon as it returns.
  Result<void> pass(std::chrono::milliseconds timeout = 10s) {
    return flush_trace_outbox(*rig->queue, http, rig->clock.unix_ms(), url, timeout);
  }
  // A new folder with the clock back at `kStart`. The context has to be rebuilt because the old
  // one points into the rig just destroyed. The server is kept between cases, hence the clearing
  // of its requests.
  void fresh() {
    rig = std::make_unique<TraceRig>(hooked);
    ctx = rig->context();
    server.clear_requests();
  }
  // The first wait is 60,000 ms scaled by a factor between 9000 and 11000 ten-thousandths that
  // depends on the id, so 54,000 to 66,000 ms. Correct only while the clock has not moved since
  // the pass.
  std::uint64_t first_retry_at(const Uuid& id) const {
    return rig->clock.unix_ms() + scaled_delay_ms(60'000, retry_factor_of(id));
  }
};

// Keeps the order of the members, so comparing the result with a list checks the order of the keys
// and also that none is missing or extra.
std::vector<std::string> keys_of(const json::Node& node) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : node.members) keys.push_back(k);
  return keys;
}

TEST_F(FlushTest, UploadCarriesTheWholeFileAndMarksTheRecordUploaded) {
  const Uuid id = queued_trace();
  const auto before = rig->on_disk(id);
  // Puts the pass at `kStart` + 3750, after the capture's stop at `kStart` + 3250. The later check
  // that the next attempt equals the present time would fail if the due time had been left from
  // the stop.
  rig->clock.advance_ms(500);
  server.script({{200}});
  ASSERT_TRUE(pass());
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/telemetry/session");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  auto body = json::parse_strict(req.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(keys_of(*body),
            (std::vector<std::string>{"schemaVersion", "clientEventId", "clientSessionId", "eventKind", "appVersion",
                                      "engineVersion", "platform", "osBuild", "effectivePreset",
                                      "effectiveConfigHash", "startedAt", "endedAt", "consentVersion", "deleteToken",
                                      "trace"}));
  const auto& trace = *body->find("trace");
  EXPECT_EQ(keys_of(trace),
            (std::vector<std::string>{"format", "dataBase64", "byteSize", "sha256", "sampleCount", "durationMs"}));
  // Read from disk after the upload, so size, hash and content are compared with the file itself
  // and not with what the record says about it.
  const auto file = *real_files().read(rig->dir / trace_file_name(id));
  EXPECT_EQ(*base64_decode(trace.find("dataBase64")->string), file);
  EXPECT_EQ(trace.find("format")->string, "calmhand_trace_v1_gzip");
  EXPECT_EQ(trace.find("byteSize")->unsigned_integer, file.size());
  EXPECT_EQ(trace.find("sha256")->string, sha256_hex(file));
  EXPECT_EQ(trace.find("sampleCount")->unsigned_integer, 3u);
  EXPECT_EQ(trace.find("durationMs")->unsigned_integer, 3250u);
  EXPECT_EQ(body->find("schemaVersion")->unsigned_integer, 1u);
  EXPECT_EQ(body->find("clientEventId")->string, id.to_string());
  EXPECT_EQ(body->find("clientSessionId")->string, "f47ac10b-58cc-4372-a567-0e02b2c3d479");
  EXPECT_EQ(body->find("eventKind")->string, "trace_capture");
  // A whole second is written without a fraction, while the end, 3250 ms later, becomes 23.25 with
  // its trailing zero dropped.
  EXPECT_EQ(body->find("startedAt")->string, "2023-11-14T22:13:20Z");
  EXPECT_EQ(body->find("endedAt")->string, "2023-11-14T22:13:23.25Z");
  EXPECT_EQ(body->find("consentVersion")->string, "explicit-cursor-trace-v1");
  EXPECT_EQ(body->find("deleteToken")->string, before.delete_token);
  EXPECT_EQ(body->find("osBuild")->string, "10.0.22631.4460 x86_64");

  auto after = rig->on_disk(id);
  EXPECT_EQ(after.state, State::uploaded);
  // Only failed attempts are counted, so a first success leaves the count at 0.
  EXPECT_EQ(after.attempt_count, 0u);
  EXPECT_EQ(after.next_attempt_ms, rig->clock.unix_ms());
  EXPECT_TRUE(rig->queue->pending);  // an uploaded record is still left
  ASSERT_TRUE(pass());
  EXPECT_EQ(server.request_count(), 1u);  // left alone until it expires
}

TEST_F(FlushTest, UploadOutcomeByStatus) {
  // A delay above zero makes the reply come later than the client waits: 3 s against 300 ms, so
  // the 200 in the last row never counts. Of the 4xx rows, 408 and 429 are tried again and the
  // others are final; redirects and server errors are tried again too.
  struct Case {
    int status;
    std::chrono::milliseconds delay;
    State state;
    bool retried;
  } cases[] = {
      {200, 0ms, State::uploaded, false}, {201, 0ms, State::uploaded, false}, {400, 0ms, State::invalid, false},
      {401, 0ms, State::invalid, false},  {404, 0ms, State::invalid, false},  {413, 0ms, State::invalid, false},
      {408, 0ms, State::pending, true},   {429, 0ms, State::pending, true},   {500, 0ms, State::pending, true},
      {503, 0ms, State::pending, true},   {301, 0ms, State::pending, true},   {302, 0ms, State::pending, true},
      {307, 0ms, State::pending, true},   {200, 3s, State::pending, true},  // time-out
  };
  for (const auto& c : cases) {
    fresh();
    const Uuid id = queued_trace();
    auto before = rig->on_disk(id);
    server.script({{c.status, c.delay}});
    // A refused or timed-out upload is an outcome kept in the record, not a failure of the pass,
    // so the pass still reports success.
    ASSERT_TRUE(pass(c.delay > 0ms ? 300ms : 10s)) << c.status;
    const auto after = rig->on_disk(id);
    EXPECT_EQ(after.state, c.state) << c.status;
    if (c.retried) {
      EXPECT_EQ(after.attempt_count, 1u) << c.status;
      EXPECT_EQ(after.next_attempt_ms, first_retry_at(id)) << c.status;
    } else {
      EXPECT_EQ(after.attempt_count, 0u) << c.status;
      // A final refusal leaves the due time alone, while a success sets it to the time of the
      // upload.
      EXPECT_EQ(after.next_attempt_ms, c.state == State::invalid ? before.next_attempt_ms : rig->clock.unix_ms());
    }
    // The three fields checked above are copied over so that the comparison of whole records
    // covers the rest, such as the token, the hash and the creation time.
    before.state = after.state;
    before.attempt_count = after.attempt_count;
    before.next_attempt_ms = after.next_attempt_ms;
    EXPECT_EQ(after, before) << c.status;  // nothing else changes
    // The trace file outlives the pass in each case, and the queue stays pending even for an
    // invalid record, because that record still has to expire.
    EXPECT_TRUE(rig->has_trace(id)) << c.status;
    EXPECT_TRUE(rig->queue->pending) << c.status;
  }
}

TEST_F(FlushTest, DeletionOutcomeByStatus) {
  // A 404 counts as deleted, since the server has nothing left to remove. A 410 does not and is
  // tried again like 403, 500, a redirect or a time-out.
  struct Case {
    int status;
    std::chrono::milliseconds delay;
    bool forgotten;
  } cases[] = {{200, 0ms, true},  {204, 0ms, true},  {404, 0ms, true},  {403, 0ms, false},
               {500, 0ms, false}, {301, 0ms, false}, {410, 0ms, false}, {200, 3s, false}};
  for (const auto& c : cases) {
    fresh();
    const Uuid id = id_n(9);
    // Two attempts already made lead to the third step of the backoff on a failure. The due time
    // equals the clock, which shows that a record is due at that very millisecond. No trace file
    // exists, and a deletion needs none.
    rig->put(record_for(id, kStart, State::delete_pending, 2, kStart));
    server.script({{c.status, c.delay}});
    ASSERT_TRUE(pass(c.delay > 0ms ? 300ms : 10s)) << c.status;
    ASSERT_EQ(server.request_count(), 1u) << c.status;
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.path, "/api/telemetry/session");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, R"({"clientEventId":")" + id.to_string() +
                            R"(","deleteToken":"0123456789abcdef0123456789abcdef"})");
    EXPECT_EQ(rig->has_record(id), !c.forgotten) << c.status;
    EXPECT_EQ(rig->queue->pending.load(), !c.forgotten) << c.status;
    if (c.forgotten) continue;
    const auto r = rig->on_disk(id);
    EXPECT_EQ(r.state, State::delete_pending);
    EXPECT_EQ(r.attempt_count, 3u);
    // The third wait is 30 minutes before scaling, so between 1,620,000 and 1,980,000 ms after the
    // pass.
    EXPECT_EQ(r.next_attempt_ms, kStart + scaled_delay_ms(1'800'000, retry_factor_of(id))) << c.status;
  }
}

TEST_F(FlushTest, GoneShortOrAlteredFilesAreNeverSent) {
  const Uuid gone = queued_trace();
  // With the file gone there is nothing to send, so the pass drops the record without a request,
  // and the queue has nothing pending.
  std::filesystem::remove(rig->dir / trace_file_name(gone));
  ASSERT_TRUE(pass());
  EXPECT_FALSE(rig->has_record(gone));
  EXPECT_FALSE(rig->queue->pending);
  EXPECT_EQ(server.request_count(), 0u);

  for (int altered : {0, 1}) {
    fresh();
    const Uuid id = queued_trace();
    auto r = rig->on_disk(id);
    // A count of 2 and an earlier due time differ from what a fresh record holds, so the final
    // comparison shows that both are kept. The record is still due, as the clock stands at
    // `kStart` + 3250.
    r.attempt_count = 2;
    r.next_attempt_ms = kStart;
    rig->put(r);
    const auto path = rig->dir / trace_file_name(id);
    auto bytes = *real_files().read(path);
    if (altered == 1) {
      // One flipped bit leaves the length as recorded, so only the hash can tell. The other case
      // drops the last byte, which changes the size as well.
      bytes[12] ^= std::byte{1};
    } else {
      bytes.pop_back();
    }
    ASSERT_TRUE(real_files().write(path, bytes));
    ASSERT_TRUE(pass());
    EXPECT_EQ(server.request_count(), 0u);
    auto after = rig->on_disk(id);
    // Apart from the state, the record must come out exactly as it went in: no attempt counted and
    // no new due time.
    r.state = State::invalid;
    EXPECT_EQ(after, r) << altered;
  }
}

TEST_F(FlushTest, EmptyOrNotDue) {
  ASSERT_TRUE(pass());
  EXPECT_FALSE(rig->queue->pending);
  // Both records fall due one millisecond after the clock. Writing them does not touch the pending
  // flag, so the flag found true at the end was set by the pass that left them waiting.
  rig->put(record_for(id_n(1), kStart, State::pending, 1, kStart + 1));
  rig->put(record_for(id_n(2), kStart, State::delete_pending, 1, kStart + 1));
  ASSERT_TRUE(pass());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(rig->queue->pending);
}

TEST_F(FlushTest, DeleteTraceDuringTheUpload) {
  // After an accepted upload the same pass sends the deletion and forgets the record, so the state
  // in that row is not looked at. After a 503 the record stays and its deletion waits for the next
  // pass. After a 400 the server took nothing, so the record ends as invalid with no deletion
  // sent.
  struct Case {
    int upload_status;
    std::vector<std::string> methods;
    bool record_left;
    State state;
  } cases[] = {
      {200, {"POST", "DELETE"}, false, State::delete_pending},
      {503, {"POST"}, true, State::delete_pending},
      {400, {"POST"}, true, State::invalid},
  };
  for (const auto& c : cases) {
    fresh();
    const Uuid id = queued_trace();
    http.on_post = [&] {
      auto r = delete_trace(ctx, id.to_string());
      EXPECT_TRUE(r) << (r ? "" : r.error());
    };
    // The second reply answers the deletion: within the same pass after a 200, and in the next
    // pass after a 503.
    server.script({{c.upload_status}, {200}});
    ASSERT_TRUE(pass()) << c.upload_status;
    std::vector<std::string> methods;
    for (const auto& r : server.requests()) methods.push_back(r.method);
    EXPECT_EQ(methods, c.methods) << c.upload_status;
    EXPECT_EQ(rig->has_record(id), c.record_left) << c.upload_status;
    EXPECT_FALSE(rig->has_trace(id));
    if (!c.record_left) continue;
    const auto r = rig->on_disk(id);
    EXPECT_EQ(r.state, c.state) << c.upload_status;
    EXPECT_EQ(r.attempt_count, 0u) << c.upload_status;  // a failed upload reschedules nothing
    if (c.state == State::delete_pending) {
      // The next pass sends the deletion.
      server.clear_requests();
      // The clock has not moved since the first pass, so the deletion must have been due at once
      // and not after a backoff.
      ASSERT_TRUE(pass());
      ASSERT_EQ(server.request_count(), 1u);
      EXPECT_EQ(server.requests().at(0).method, "DELETE");
      EXPECT_FALSE(rig->has_record(id));
    }
  }
}

TEST_F(FlushTest, DeleteTraceBetweenLoadAndFileReadStillSendsTheDeletion) {
  const Uuid id = queued_trace();
  // Kept now because the record is gone by the time the request is checked.
  const auto token = rig->on_disk(id).delete_token;
  hooked.watched = rig->dir / trace_file_name(id);
  // The pass has already loaded the record as pending when this runs, and then finds the trace
  // file missing. Were it to act on its loaded copy, it would drop the record as in the case of a
  // lost file, and the token needed for the deletion would go with it.
  hooked.on_read = [&] {
    auto r = delete_trace(ctx, id.to_string());
    EXPECT_TRUE(r) << (r ? "" : r.error());
  };
  server.script({{200}});
  ASSERT_TRUE(pass());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests().at(0).method, "DELETE");
  EXPECT_EQ(server.requests().at(0).body,
            R"({"clientEventId":")" + id.to_string() + R"(","deleteToken":")" + token + R"("})");
  EXPECT_FALSE(rig->has_record(id));
  EXPECT_FALSE(rig->queue->pending);
}

TEST_F(FlushTest, NeverUploadedThenDeletedGetsItsDeletionAnd404Forgets) {
  const Uuid id = queued_trace();
  // The trace was never sent, yet deleting it still leaves a record that asks the server to
  // delete.
  ASSERT_TRUE(delete_trace(ctx, id.to_string()));
  server.script({{404}});
  ASSERT_TRUE(pass());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests().at(0).method, "DELETE");
  EXPECT_FALSE(rig->has_record(id));
}

TEST_F(FlushTest, BackoffEdges) {
  // The first two octets, 0a and 1b, give 0x1b0a = 6922. The remainder by 2001 is 919, so the
  // factor is 9919.
  const Uuid id = *Uuid::parse("0a1b0000-0000-4000-8000-000000000000");
  EXPECT_EQ(retry_factor_of(id), 9000u + (0x1b0au % 2001u));
  // The count is at the top of its 32 bits and must stay there, as a wrap to 0 would start the
  // backoff over. The longest wait is one day, here 86,400,000 * 9919 / 10,000 = 85,700,160 ms.
  auto r = record_for(id, kStart, State::delete_pending, 4'294'967'295u, kStart);
  const auto after = trace_record_after_retry(r, kStart);
  EXPECT_EQ(after.attempt_count, 4'294'967'295u);
  EXPECT_EQ(after.next_attempt_ms, kStart + 86'400'000ULL * retry_factor_of(id) / 10'000);
  // Five milliseconds before the largest time the sum would wrap round to a small number and be
  // due at once; it is held at the maximum instead.
  EXPECT_EQ(trace_record_after_retry(r, ~std::uint64_t{0} - 5).next_attempt_ms, ~std::uint64_t{0});
  // Over the wire: a failing deletion at the far end of time stays at the end.
  rig->put(record_for(id, ~std::uint64_t{0} - 5, State::delete_pending, 0, 0));
  server.script({{500}});
  // Called directly because `pass` would take its time from the rig's clock, which is still at
  // `kStart`.
  ASSERT_TRUE(flush_trace_outbox(*rig->queue, http, ~std::uint64_t{0} - 5, url, 10s));
  EXPECT_EQ(rig->on_disk(id).next_attempt_ms, ~std::uint64_t{0});
  EXPECT_EQ(rig->on_disk(id).attempt_count, 1u);
}

TEST_F(FlushTest, AReadErrorEndsThePassWithOneLine) {
  const Uuid first = queued_trace();
  // The second capture starts and ends later, so the load, which goes by creation time, puts
  // `first` ahead and its trace file is the first one read.
  rig->clock.advance_ms(10);
  const Uuid second = queued_trace();
  // Set by hand so that the last check on it shows a failed pass leaves the flag standing.
  rig->queue->pending = true;
  const auto untouched = rig->on_disk(second);
  auto running = std::make_shared<std::atomic<bool>>(true);
  TraceFlushJob job;
  job.queue = rig->queue;
  job.endpoint = std::make_shared<const std::string>(url);
  job.running = running;
  job.http = &http;
  job.clock = &rig->clock;
  job.diag = rig->diag.sink();
  // Reads of the pass: two records by the prune, two by the load, then the
  // first record's trace file.
  rig->files.reset_counts();
  rig->files.fail_nth(FileOp::read, 5);
  // Run in the test's own thread, so nothing has to be waited for before the checks.
  flush_trace_outbox_thread(job);
  EXPECT_EQ(rig->diag.lines(), std::vector<std::string>{"trace outbox flush failed: injected fault"});
  EXPECT_FALSE(*running);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(rig->on_disk(second), untouched);
  // A file that cannot be read is neither gone nor altered, so its record stays pending for a
  // later pass. The second record is not reached at all.
  EXPECT_EQ(rig->on_disk(first).state, State::pending);
  EXPECT_TRUE(rig->queue->pending);
  // Without a queue or endpoint the thread only clears its flag.
  *running = true;
  job.endpoint.reset();
  flush_trace_outbox_thread(job);
  EXPECT_FALSE(*running);
}

}  // namespace
}  // namespace calmhand::desktop
