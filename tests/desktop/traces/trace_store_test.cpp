// The trace store: which samples a capture keeps, the finalisation with
// its duration, eviction and failures, the status record and its JSON,
// deletion of saved traces and the marked lock.

#include <gtest/gtest.h>

#include "calmhand/desktop/traces/trace_store.hpp"
#include "calmhand/support/crypto.hpp"
#include "trace_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace trace_testing;

// No host runs here: the tests offer samples to the store directly and read the control's fields
// to see what a start told the host.
struct StoreTest : ::testing::Test {
  TraceRig rig;
  host::HostControl& control = rig.control;

  // A failed start is recorded without ending the test, and an empty status is returned, so
  // callers need no check of their own.
  TraceStatus start(std::uint64_t now = kStart) {
    auto s = start_trace_capture(*rig.store, control, now);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : TraceStatus{};
  }
  // Times are relative to the capture's start. The result is empty both when no capture runs and
  // when one has kept nothing, so tests that care check the capture itself.
  std::vector<std::uint16_t> kept() {
    auto guard = rig.store->lock();
    std::vector<std::uint16_t> t;
    if (guard->capture) {
      for (const auto& s : guard->capture->samples) t.push_back(s.t_ms);
    }
    return t;
  }
  // The result has two layers: the outer one tells success from failure, the inner one is empty
  // when no capture was running. Both must hold before the trace is read.
  SavedTrace finish(std::uint64_t now) {
    auto guard = rig.store->lock();
    auto saved = write_trace_file(*guard, now);
    EXPECT_TRUE(saved && *saved);
    return saved && *saved ? **saved : SavedTrace{};
  }
};

TEST_F(StoreTest, WhichSamplesAreKept) {
  struct Case {
    const char* name;
    // Signed, so that a sample can be stamped before the start. In the row 0, 20, 15, 30 the 15 is
    // dropped because 20 was already kept, and 30 stays because the gap is measured from the last
    // kept sample: 30 - 20 = 10.
    std::vector<std::int64_t> offsets;  // sample time minus the start
    std::vector<std::uint16_t> kept;
  } cases[] = {
      {"stamped before the start counts as 0", {-50}, {0}},
      {"9 ms apart", {0, 9}, {0}},
      {"10 ms apart", {0, 10}, {0, 10}},
      {"older than the last kept", {0, 20, 15, 30}, {0, 20, 30}},
      {"at exactly 10000", {10'000}, {10'000}},
      {"at 10001", {10'001}, {}},
  };
  for (const auto& c : cases) {
    start();
    for (auto o : c.offsets) offer_trace_sample(*rig.store, host_sample(static_cast<std::uint64_t>(kStart + o)));
    EXPECT_EQ(kept(), c.kept) << c.name;
    // Dropping the capture directly writes no file and lets the next case start; otherwise its
    // start would be refused as already active.
    rig.store->lock()->capture.reset();
  }
}

TEST_F(StoreTest, TheThousandAndSecondSampleIsDropped) {
  start();
  // Samples at 0, 10, 20 and so on up to 10,000 ms make 1001, the most that a 10 ms gap allows in
  // a ten-second capture with both ends included.
  for (std::uint64_t i = 0; i < 1001; ++i) offer_trace_sample(*rig.store, host_sample(kStart + 10 * i));
  EXPECT_EQ(kept().size(), 1001u);
  EXPECT_EQ(kept().back(), 10'000);
  // This one repeats the time of the last kept sample, so the gap is 0 ms.
  offer_trace_sample(*rig.store, host_sample(kStart + 10'000));
  EXPECT_EQ(kept().size(), 1001u);
  // No sample is ever offered while idle.
  rig.store->lock()->capture.reset();
  offer_trace_sample(*rig.store, host_sample(kStart));
  EXPECT_FALSE(rig.store->lock()->capture);
}

TEST_F(StoreTest, StartResetsTheStampThenSetsTheSwitch) {
  // A leftover stamp from earlier sampling. The start must replace it with the largest 64-bit
  // value, which cannot be mistaken for a real sample time.
  control.last_trace_sample_ms = 5;
  const auto s = start();
  EXPECT_EQ(control.last_trace_sample_ms.load(), ~std::uint64_t{0});
  EXPECT_EQ(control.sample_trace_enabled.load(), 1);
  // The first 57 characters end just before the trace id, which differs on each run.
  EXPECT_EQ(trace_status_json(s).substr(0, 57), R"({"available":true,"unavailableReason":null,"active":true,)");
  ASSERT_TRUE(s.trace_id);
  EXPECT_EQ(s.trace_id->version(), 4);
  EXPECT_EQ(s.remaining_ms, 10'000u);
  auto again = start_trace_capture(*rig.store, control, kStart + 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "trace_already_active");
}

TEST_F(StoreTest, StopAfter3250msRecordsThatDuration) {
  start();
  offer_trace_sample(*rig.store, host_sample(kStart + 5, 1.1, 2.2, 1));
  offer_trace_sample(*rig.store, host_sample(kStart + 3000, 3.3, 4.4));
  const auto saved = finish(kStart + 3250);
  // The duration runs from start to stop, 3250 ms, and not to the last sample at 3000 ms.
  EXPECT_EQ(saved.duration_ms, 3250u);
  EXPECT_EQ(saved.ended_at_ms, kStart + 3250);
  EXPECT_EQ(saved.started_at_ms, kStart);
  EXPECT_EQ(saved.sample_count, 2u);
  EXPECT_EQ(saved.path, rig.dir / ("trace-" + saved.trace_id.to_string() + ".bin.gz"));
  const auto bytes = *real_files().read(saved.path);
  EXPECT_EQ(saved.byte_size, bytes.size());
  EXPECT_EQ(saved.sha256, sha256_hex(bytes));
  const auto decoded = decode_trace(bytes);
  EXPECT_EQ(decoded.duration_ms, 3250u);
  ASSERT_EQ(decoded.samples.size(), 2u);
  // Values are narrowed to float in the file. The filtered pair differs from the raw pair on both
  // axes, so swapped fields would show up here.
  EXPECT_EQ(decoded.samples[0], (CapturedSample{5, 1.1f, 2.2f, 1.6f, 1.7f, 1}));
  EXPECT_EQ(decoded.samples[1].t_ms, 3000);
  EXPECT_FALSE(rig.store->lock()->capture);
  // A capture stopped long after its end still records 10 000 ms.
  start(kStart + 20'000);
  // The stop comes 79,000 ms after the start, and the duration is capped at the capture's full
  // length.
  EXPECT_EQ(finish(kStart + 99'000).duration_ms, 10'000u);
}

TEST_F(StoreTest, TheSixthSaveDeletesTheOldest) {
  std::vector<SavedTrace> saved;
  for (int i = 0; i < 6; ++i) {
    // No samples are offered: an empty capture is still saved and counts towards the five.
    start(kStart + 100 * i);
    saved.push_back(finish(kStart + 100 * i + 50));
  }
  EXPECT_FALSE(std::filesystem::exists(saved[0].path));
  auto guard = rig.store->lock();
  ASSERT_EQ(guard->saved_traces.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // The oldest entry left the front of the list, so position i now holds save i + 1.
    EXPECT_EQ(guard->saved_traces[i], saved[i + 1]);
    EXPECT_TRUE(std::filesystem::exists(saved[i + 1].path));
  }
}

TEST_F(StoreTest, StatusRecords) {
  EXPECT_EQ(trace_status_json(trace_status(*rig.store->lock(), kStart)),
            R"({"available":true,"unavailableReason":null,"active":false,"traceId":null,"remainingMs":0,)"
            R"("sampleCount":0,"saved":false,"byteSize":0,"deliveryState":null})");
  start();
  offer_trace_sample(*rig.store, host_sample(kStart));
  auto active = trace_status(*rig.store->lock(), kStart + 2500);
  EXPECT_EQ(active.remaining_ms, 7500u);
  EXPECT_EQ(active.sample_count, 1u);
  // 400 ms past the end the remaining time stays at 0 instead of wrapping round as an unsigned
  // difference would.
  EXPECT_EQ(trace_status(*rig.store->lock(), kStart + 10'400).remaining_ms, 0u);
  const auto saved = finish(kStart + 4000);
  // With no capture running, the status describes the saved trace: its id, sample count and size.
  const auto idle = trace_status(*rig.store->lock(), kStart + 5000);
  EXPECT_EQ(trace_status_json(idle), R"({"available":true,"unavailableReason":null,"active":false,"traceId":")" +
                                         saved.trace_id.to_string() + R"(","remainingMs":0,"sampleCount":1,)"
                                         R"("saved":true,"byteSize":)" + std::to_string(saved.byte_size) +
                                         R"(,"deliveryState":null})");
  rig.store->lock()->storage_available = false;
  EXPECT_FALSE(trace_status(*rig.store->lock(), kStart).unavailable_reason);  // a saved trace is still shown
  rig.store->lock()->saved_traces.clear();
  EXPECT_EQ(trace_status(*rig.store->lock(), kStart).unavailable_reason, "trace_storage_unavailable");
  // The earlier start had set the switch. It is cleared by hand so that the last check can show
  // that a refused start leaves it alone.
  control.sample_trace_enabled = 0;
  auto refused = start_trace_capture(*rig.store, control, kStart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "trace_storage_unavailable");
  EXPECT_EQ(control.sample_trace_enabled.load(), 0);
}

TEST_F(StoreTest, FailedFinalisationLosesOnlyTheCapture) {
  start();
  const auto kept_trace = finish(kStart + 10);
  // Round 0 fails at the size limit, round 1 at the final replace of the file. Each round can
  // start a new capture only because the failed one before it was discarded.
  for (int failing : {0, 1}) {
    start(kStart + 100);
    // Forty samples with changing values compress to more than the 64 bytes allowed in round 0.
    for (int i = 0; i < 40; ++i) offer_trace_sample(*rig.store, host_sample(kStart + 100 + 10 * i, i * 37.7, i * 13.1));
    auto guard = rig.store->lock();
    if (failing == 0) {
      guard->max_compressed_bytes = 64;
    } else {
      // The normal limit is put back so that this round gets past compression and reaches the
      // replace.
      guard->max_compressed_bytes = kTraceMaxCompressedBytes;
      // The count already includes the replace made by the first save, so the next call is the one
      // after it.
      rig.files.fail_nth(FileOp::replace, rig.files.calls(FileOp::replace) + 1);
    }
    auto r = write_trace_file(*guard, kStart + 1000);
    ASSERT_FALSE(r) << failing;
    if (failing == 0) {
      EXPECT_EQ(r.error().text(), "trace_compressed_size_limit");
    }
    EXPECT_FALSE(guard->capture);
    ASSERT_EQ(guard->saved_traces.size(), 1u);
    EXPECT_EQ(guard->saved_traces.back(), kept_trace);
  }
  // Nothing ran: nothing written.
  auto guard = rig.store->lock();
  // Finalising without a capture is a success with an empty result, not an error.
  auto none = write_trace_file(*guard, kStart);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(StoreTest, DeleteRemovesEveryFileOfTheTraceAndNeverTheCapture) {
  start();
  const auto saved = finish(kStart + 10);
  // The scan also lists a copy named with the upper-case id.
  std::string upper = saved.trace_id.to_string();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto other_path = rig.dir / ("trace-" + upper + ".bin.gz");
  std::filesystem::copy_file(saved.path, other_path);
  {
    auto guard = rig.store->lock();
    // The list now holds two entries with one id and different paths; deleting by id has to remove
    // both files.
    SavedTrace copy = saved;
    copy.path = other_path;
    guard->saved_traces.push_back(copy);
  }
  const auto running = start(kStart + 20);
  // The id is compared as a parsed value, not as text, so braces and upper case still match the
  // lower-case file name.
  auto r = delete_saved_trace(*rig.store, "{" + upper + "}", kStart + 30);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(std::filesystem::exists(saved.path));
  EXPECT_FALSE(std::filesystem::exists(other_path));
  EXPECT_TRUE(rig.store->lock()->saved_traces.empty());
  EXPECT_TRUE(r->active);
  // The running capture's own id: it keeps running.
  auto same = delete_saved_trace(*rig.store, running.trace_id->to_string(), kStart + 40);
  // An id that matches no saved trace is not an error, unlike the malformed text below.
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->active);
  EXPECT_EQ(same->trace_id, running.trace_id);
  EXPECT_TRUE(rig.store->lock()->capture);
  auto bad = delete_saved_trace(*rig.store, "abc", kStart);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid_trace_id");
}

TEST_F(StoreTest, MarkedLockAnswersThePoisonedText) {
  start();
  rig.store->mark_poisoned();
  EXPECT_EQ(start_trace_capture(*rig.store, control, kStart).error(), "poisoned lock: another task failed inside");
  // This text is not a valid id, yet the lock's error is the one returned: the mark is checked
  // before the id is judged.
  EXPECT_EQ(delete_saved_trace(*rig.store, "abc", kStart).error(), "poisoned lock: another task failed inside");
  offer_trace_sample(*rig.store, host_sample(kStart));
  // Twice the capture's length has passed, but a marked lock answers that nothing has expired.
  EXPECT_FALSE(trace_capture_expired(*rig.store, kStart + 20'000));
  rig.store->clear_poison();
  // The sample offered under the mark was dropped for good, not held back until the mark was
  // cleared. The capture itself survived.
  EXPECT_TRUE(kept().empty());
  // The capture counts as expired from exactly 10,000 ms, the same moment at which a sample is
  // still accepted.
  EXPECT_TRUE(trace_capture_expired(*rig.store, kStart + 10'000));
  EXPECT_FALSE(trace_capture_expired(*rig.store, kStart + 9'999));
}

}  // namespace
}  // namespace calmhand::desktop
