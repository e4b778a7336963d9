// The four trace commands and the status pump's automatic end, with their
// error precedence, the flush they start and the records they leave.

#include <gtest/gtest.h>

#include "calmhand/desktop/traces/trace_commands.hpp"
#include "trace_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace trace_testing;
using State = TraceDeliveryState;

// Tests compare this text exactly with what the commands answer, and StopFailures also uses it to
// work out whether a capture should remain, so a change of wording has to be made here and in the
// commands together.
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// GoogleTest builds a new fixture for each test, so the flush count, queue folder and store start
// fresh. `rig` has to stay declared before `ctx`, because members are initialised in order and
// `ctx` is made from `rig`.
struct CommandsTest : ::testing::Test {
  TraceRig rig;
  TraceCommandContext ctx = rig.context();

  // Both helpers use the locked store only through a temporary that ends with the expression and
  // return a plain value, so nothing still refers into the store afterwards.
  std::size_t saved_count() { return rig.store->lock()->saved_traces.size(); }
  bool capturing() { return rig.store->lock()->capture.has_value(); }
};

TEST_F(CommandsTest, StartChecksTheQueueFirst) {
  // Ten records with different ids are enough to have a start refused. All of them are deletions
  // still waiting to be sent.
  for (std::uint8_t i = 1; i <= 10; ++i) rig.put(record_for(id_n(i), kStart, State::delete_pending));
  auto full = start_trace(ctx);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "trace_delivery_queue_full");
  // The refused start still asks for a flush, since sending waiting deletions is how room comes
  // back.
  EXPECT_EQ(rig.flushes, 1);
  EXPECT_FALSE(capturing());
  // The sampling switch must stay off after a refusal, or the host would go on sampling with no
  // capture to take the samples.
  EXPECT_EQ(rig.control.sample_trace_enabled.load(), 0);
  // The queue's refusal comes before the store's own answers.
  rig.store->mark_poisoned();
  EXPECT_EQ(start_trace(ctx).error(), "trace_delivery_queue_full");
}

TEST_F(CommandsTest, StartTwice) {
  auto first = start_trace(ctx);
  ASSERT_TRUE(first);
  // The whole string is compared, so key order and the explicit nulls are part of the contract.
  // The remaining time is the full 10000 because the clock has not moved since the start.
  EXPECT_EQ(trace_status_json(*first), R"({"available":true,"unavailableReason":null,"active":true,"traceId":")" +
                                           first->trace_id->to_string() +
                                           R"(","remainingMs":10000,"sampleCount":0,"saved":false,"byteSize":0,)"
                                           R"("deliveryState":null})");
  // The second start is refused first with a queue and then without one, so this answer must not
  // depend on the queue being there. Neither the good start nor this refusal asks for a flush.
  EXPECT_EQ(start_trace(ctx).error(), "trace_already_active");
  EXPECT_EQ(rig.flushes, 0);
  ctx.queue.reset();
  EXPECT_EQ(start_trace(ctx).error(), "trace_already_active");
}

TEST_F(CommandsTest, StopSavesQueuesAndStartsAFlush) {
  auto stopped = rig.record(3, 3250);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(rig.control.sample_trace_enabled.load(), 0);
  EXPECT_FALSE(stopped->active);
  EXPECT_TRUE(stopped->saved);
  EXPECT_EQ(stopped->sample_count, 3u);
  EXPECT_EQ(stopped->delivery_state, "pending");
  ASSERT_TRUE(stopped->trace_id);
  // The saved trace is copied, so the later comparisons need no lock on the store.
  const auto saved = rig.store->lock()->saved_traces.back();
  EXPECT_EQ(stopped->byte_size, saved.byte_size);
  const auto r = rig.on_disk(*stopped->trace_id);
  EXPECT_EQ(r.duration_ms, 3250u);
  EXPECT_EQ(r.sha256, saved.sha256);
  // The record is dated by the end of the capture, not its start: 3250 ms after kStart.
  EXPECT_EQ(r.created_at_ms, kStart + 3250);
  EXPECT_EQ(rig.flushes, 1);
  // Nothing running: nothing written, the newest saved trace, a flush all the same.
  auto again = stop_trace(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->trace_id, stopped->trace_id);
  EXPECT_EQ(rig.flushes, 2);
  EXPECT_EQ(saved_count(), 1u);
}

// Each case builds its own rig in the loop, so a mark, fault or full queue from one case can't
// reach the next.
TEST(TraceCommands, StopFailures) {
  struct Case {
    const char* name;
    std::function<void(TraceRig&)> arrange;
    std::string answer;
    // True when the trace file must be kept even though the stop answers with an error: saving
    // comes before queueing, so a failure in the later step doesn't undo it.
    bool saved;
  } cases[] = {
      {"store lock marked", [](TraceRig& r) { r.store->mark_poisoned(); }, std::string(kPoisoned), false},
      {"health lock marked", [](TraceRig& r) { r.run_context_poisoned = true; }, std::string(kPoisoned), true},
      {"size limit", [](TraceRig& r) { r.store->lock()->max_compressed_bytes = 20; }, "trace_compressed_size_limit",
       false},
      {"write fails", [](TraceRig& r) { r.files.fail_all(FileOp::durable_write); }, "injected fault", false},
      {"queue full",
       [](TraceRig& r) {
         for (std::uint8_t i = 1; i <= 10; ++i) r.put(record_for(id_n(i), kStart + 99, State::delete_pending));
       },
       "trace_delivery_queue_full", true},
  };
  for (auto& c : cases) {
    TraceRig rig;
    auto ctx = rig.context();
    ASSERT_TRUE(start_trace(ctx));
    // The id is read before the case is arranged, because a successful save takes the capture out
    // of the store and one case marks the store's lock.
    const auto id = rig.store->lock()->capture->trace_id;
    // The obstacle goes in only after the start has succeeded. With ten deletions already queued,
    // for example, the start itself would be refused and the stop never reached.
    c.arrange(rig);
    auto r = stop_trace(ctx);
    rig.files.clear_faults();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.answer) << c.name;
    // Whatever made the stop fail, the host must be told to end sampling.
    EXPECT_EQ(rig.control.sample_trace_enabled.load(), 0) << c.name;
    EXPECT_EQ(rig.flushes, 0) << c.name;
    EXPECT_FALSE(rig.has_record(id)) << c.name;
    EXPECT_EQ(rig.has_trace(id), c.saved) << c.name;
    rig.store->clear_poison();
    EXPECT_EQ(rig.store->lock()->saved_traces.size(), c.saved ? 1u : 0u) << c.name;
    // Only the marked store keeps its capture. It answers kPoisoned with nothing saved, so the
    // expression is true; the marked health lock gives the same answer but has saved, so it is
    // false; the other cases have a different answer.
    EXPECT_EQ(rig.store->lock()->capture.has_value(), c.answer == kPoisoned && !c.saved) << c.name;
  }
}

// With no queue there is nowhere to put a record, so the delivery state stays empty instead of
// "pending", yet the stop counts as a success.
TEST_F(CommandsTest, StopWithoutAQueueStillSavesAndFlushes) {
  ctx.queue.reset();
  ASSERT_TRUE(start_trace(ctx));
  auto r = stop_trace(ctx);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->saved);
  EXPECT_FALSE(r->delivery_state);
  EXPECT_EQ(rig.flushes, 1);
}

TEST_F(CommandsTest, DeleteMarksTheRecordThenDeletesTheFile) {
  auto older = rig.record(1);
  // The second's gap gives the two traces different times, so which one is newest is not left to
  // chance.
  rig.clock.advance_ms(1000);
  auto newer = rig.record(2);
  ASSERT_TRUE(older && newer);
  const Uuid id = *newer->trace_id;
  auto uploaded = rig.on_disk(id);
  // These values are chosen to differ from a fresh deletion: three attempts used and a retry
  // almost 1000 seconds away. If the mark failed to reset them, the deletion would wait for a time
  // meant for something else.
  uploaded.state = State::uploaded;
  uploaded.attempt_count = 3;
  uploaded.next_attempt_ms = kStart + 999'999;
  rig.put(uploaded);
  // Recording two traces has already set the flag and started flushes. Both are cleared so the
  // checks below can only be met by the delete.
  rig.queue->pending = false;
  rig.flushes = 0;
  // Moving the clock by 7 ms makes the delete's own time distinct, so the check on the next
  // attempt shows that it is due at once.
  rig.clock.advance_ms(7);
  std::string upper = "{" + id.to_string() + "}";
  // Braces and capitals make the argument differ from the stored spelling, so the delete has to
  // parse the id and not match it as text. The cast is needed because std::toupper is undefined
  // for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = delete_trace(ctx, upper);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(rig.has_trace(id));
  const auto marked = rig.on_disk(id);
  EXPECT_EQ(marked.state, State::delete_pending);
  EXPECT_EQ(marked.attempt_count, 0u);
  EXPECT_EQ(marked.next_attempt_ms, rig.clock.unix_ms());
  // The attempts and due time start afresh, but the token is carried over unchanged from the
  // uploaded record.
  EXPECT_EQ(marked.delete_token, uploaded.delete_token);
  EXPECT_TRUE(rig.queue->pending);
  EXPECT_EQ(rig.flushes, 1);
  // The answer shows the newest remaining trace, still waiting for its upload.
  EXPECT_EQ(r->trace_id, older->trace_id);
  EXPECT_EQ(r->delivery_state, "pending");
  // A pending record turns into a deletion too; then nothing is left.
  auto last = delete_trace(ctx, older->trace_id->to_string());
  ASSERT_TRUE(last);
  EXPECT_EQ(rig.on_disk(*older->trace_id).state, State::delete_pending);
  EXPECT_FALSE(last->trace_id);
  EXPECT_FALSE(last->saved);
}

TEST_F(CommandsTest, DeleteRefusals) {
  auto saved = rig.record(1);
  ASSERT_TRUE(saved);
  const Uuid id = *saved->trace_id;
  rig.flushes = 0;
  // A malformed id is refused before any record or file is touched.
  EXPECT_EQ(delete_trace(ctx, "abc").error(), "invalid_trace_id");
  EXPECT_TRUE(rig.has_trace(id));
  EXPECT_EQ(rig.on_disk(id).state, State::pending);

  // A record that cannot be read: the page learns why, never what it holds.
  const std::string path_name = "trace-" + id.to_string() + ".delivery.json";
  // One case below cuts the last 10 characters, `"pending"}`, and puts an unknown state there.
  // That works only while the state is the last field written.
  const auto good = trace_delivery_record_json(rig.on_disk(id));
  struct Bad {
    std::string text;
    std::string answer;
  } bads[] = {
      {R"({"delete_token":"s3cr3t-t0ken",)", "trace_delete_queue_failed: EOF while parsing a value at line 1 column 31"},
      {R"({"delete_token":7,"state":"s3cr3t"})", "trace_delete_queue_failed: invalid type: integer, expected a string"},
      {good.substr(0, good.size() - 10) + R"("s3cr3t"})",
       "trace_delete_queue_failed: unknown variant, expected one of `pending`, `uploaded`, `delete_pending`, "
       "`invalid`"},
      {R"({"state":"pending"})", "trace_delete_queue_failed: missing field `context`"},
  };
  // In the first case the text breaks off after 31 characters, which is the column the message
  // gives. The planted word and the digit 7 must not come back in any message, so parse errors may
  // name types and positions but not values.
  for (const auto& bad : bads) {
    rig.dir.write(path_name, bad.text);
    auto failed = delete_trace(ctx, id.to_string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), bad.answer);
    EXPECT_EQ(failed.error().find("s3cr3t"), std::string::npos) << failed.error();
    EXPECT_EQ(failed.error().find("7"), std::string::npos) << failed.error();
    EXPECT_TRUE(rig.has_trace(id));
    EXPECT_EQ(rig.flushes, 0);
  }

  // A failed write of the mark leaves the local file too.
  rig.put(record_for(id, kStart, State::pending));
  // The mark reaches the disk by a replace, so failing that call stops the delete before it gets
  // to the trace file.
  rig.files.fail_all(FileOp::replace);
  auto write_failed = delete_trace(ctx, id.to_string());
  rig.files.clear_faults();
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error(), "trace_delete_queue_failed: injected fault");
  EXPECT_TRUE(rig.has_trace(id));

  // A failed local deletion keeps the mark for the next flush and starts none.
  rig.files.fail_all(FileOp::remove_file);
  auto remove_failed = delete_trace(ctx, id.to_string());
  rig.files.clear_faults();
  ASSERT_FALSE(remove_failed);
  EXPECT_TRUE(rig.has_trace(id));
  EXPECT_EQ(rig.on_disk(id).state, State::delete_pending);
  EXPECT_EQ(rig.flushes, 0);
  // The record goes back to pending so that finding it marked again below proves that the next
  // delete did it.
  rig.put(record_for(id, kStart, State::pending));

  // The record is marked before the store is looked at.
  rig.store->mark_poisoned();
  EXPECT_EQ(delete_trace(ctx, id.to_string()).error(), kPoisoned);
  EXPECT_EQ(rig.on_disk(id).state, State::delete_pending);
  EXPECT_TRUE(rig.has_trace(id));
}

TEST_F(CommandsTest, DeletingTheRunningCaptureLeavesItRunning) {
  auto started = start_trace(ctx);
  ASSERT_TRUE(started);
  // The running capture is not yet a saved trace, so the delete succeeds with nothing to remove.
  // It must also leave no mark behind that would turn the later stop's record into a deletion.
  auto r = delete_trace(ctx, started->trace_id->to_string());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->active);
  EXPECT_EQ(r->trace_id, started->trace_id);
  auto stopped = stop_trace(ctx);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->saved);
  EXPECT_EQ(stopped->delivery_state, "pending");
}

TEST_F(CommandsTest, StatusAndAMarkedStore) {
  auto r = get_trace_status(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, TraceStatus{});
  rig.store->mark_poisoned();
  EXPECT_EQ(get_trace_status(ctx).error(), kPoisoned);
}

TEST_F(CommandsTest, AutomaticEndAfterTenSeconds) {
  EXPECT_FALSE(end_expired_trace_capture(ctx, kStart + 20'000));  // nothing running
  auto started = start_trace(ctx);
  ASSERT_TRUE(started);
  pump_trace_sample(ctx, host_sample(kStart + 1));
  // The limit is 10,000 ms: at 9,999 the capture goes on, and the next call, at 10,400, ends it.
  // The saved trace is then cut to 10,000 ms and ends at kStart + 10,000, not at the moment the
  // pump noticed.
  EXPECT_FALSE(end_expired_trace_capture(ctx, kStart + 9'999));
  EXPECT_TRUE(end_expired_trace_capture(ctx, kStart + 10'400));
  EXPECT_EQ(rig.control.sample_trace_enabled.load(), 0);
  EXPECT_FALSE(capturing());
  const auto saved = rig.store->lock()->saved_traces.back();
  EXPECT_EQ(saved.duration_ms, 10'000u);
  EXPECT_EQ(saved.ended_at_ms, kStart + 10'000);
  EXPECT_EQ(rig.on_disk(*started->trace_id).state, State::pending);
  EXPECT_EQ(rig.flushes, 1);
  EXPECT_TRUE(rig.diag.lines().empty());
  // With the switch already clear the pump leaves a capture alone.
  ASSERT_TRUE(start_trace(ctx));
  rig.control.sample_trace_enabled = 0;
  EXPECT_FALSE(end_expired_trace_capture(ctx, kStart + 50'000));
  EXPECT_TRUE(capturing());
}

TEST_F(CommandsTest, AutomaticEndFailuresBecomeLines) {
  ASSERT_TRUE(start_trace(ctx));
  // A gzip header and trailer alone take 18 bytes, so a limit of 20 can't hold a trace and the
  // save has to fail.
  rig.store->lock()->max_compressed_bytes = 20;
  // True means that the capture was ended, not that it was saved. The failure shows only as a
  // diagnostic line.
  EXPECT_TRUE(end_expired_trace_capture(ctx, kStart + 10'000));
  EXPECT_EQ(rig.diag.lines(), std::vector<std::string>{"trace finalization failed: trace_compressed_size_limit"});
  EXPECT_EQ(rig.flushes, 0);
  EXPECT_FALSE(capturing());

  rig.store->lock()->max_compressed_bytes = kTraceMaxCompressedBytes;
  for (std::uint8_t i = 1; i <= 10; ++i) rig.put(record_for(id_n(i), kStart + 20'000, State::delete_pending));
  rig.clock.set_unix_ms(kStart + 20'000);
  ASSERT_TRUE(start_trace(ctx).error() == "trace_delivery_queue_full");
  // The capture is started directly on the store, because start_trace has just refused on account
  // of the full queue.
  ASSERT_TRUE(start_trace_capture(*rig.store, rig.control, kStart + 20'000));
  // Here the automatic end differs from stop_trace, which starts no flush when the queue is full:
  // the trace is saved, the failure is logged and the flush starts anyway.
  EXPECT_TRUE(end_expired_trace_capture(ctx, kStart + 30'000));
  EXPECT_EQ(rig.diag.lines().back(), "automatic trace enqueue failed: trace_delivery_queue_full");
  EXPECT_EQ(rig.flushes, 2);  // the refused start's and the automatic end's
  EXPECT_EQ(saved_count(), 1u);

  // A marked health lock skips the queueing silently; the flush still starts.
  rig.run_context_poisoned = true;
  ASSERT_TRUE(start_trace_capture(*rig.store, rig.control, kStart + 40'000));
  EXPECT_TRUE(end_expired_trace_capture(ctx, kStart + 50'000));
  EXPECT_EQ(rig.diag.lines().size(), 2u);
  EXPECT_EQ(rig.flushes, 3);
}

}  // namespace
}  // namespace calmhand::desktop
