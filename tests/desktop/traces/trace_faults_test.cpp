// Fault injection through the file seam: each file call of stop, enqueue,
// the delivery pass and delete fails once in turn. Whatever fails, no record
// is lost or half-written, no trace is uploaded twice and no deletion is
// lost once the faults clear.

#include <gtest/gtest.h>

#include <map>

#include "calmhand/desktop/traces/trace_flush.hpp"
#include "calmhand/support/json.hpp"
#include "trace_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace trace_testing;
using namespace std::chrono_literals;
using State = TraceDeliveryState;

// Accepts everything and counts what it got per trace id.
class CountingClient final : public HttpsClient {
 public:
  // Looking up an id that was never sent inserts it with a count of 0, so the checks can expect 0
  // without testing for the key first.
  std::map<std::string, int> uploads;
  std::map<std::string, int> deletions;

  Result<HttpResponse> post(const std::string&, const std::string&, ByteView body, const HttpHeaders&,
                            std::chrono::milliseconds) override {
    // The body has to be JSON whose clientEventId is the trace id as text, since the tests look
    // the counts up by that text.
    ++uploads[(*json::parse_value(to_text(body)))["clientEventId"].get<std::string>()];
    return HttpResponse{200};
  }
  Result<HttpResponse> del(const std::string&, const HttpHeaders&, std::chrono::milliseconds) override {
    // Trace deletions are expected to come with a body. One sent through this call would get a 500
    // and not be counted, so the deletion checks would fail.
    return HttpResponse{500};
  }
  Result<HttpResponse> del_with_body(const std::string&, const std::string&, ByteView body, const HttpHeaders&,
                                     std::chrono::milliseconds) override {
    ++deletions[(*json::parse_value(to_text(body)))["clientEventId"].get<std::string>()];
    return HttpResponse{200};
  }
};

constexpr const char* kUrl = "https://telemetry.example/api/telemetry/session";

// Each run gets its own World, so nothing left by one fault can affect the next. `rig` must come
// before `ctx`, which is built from it.
struct World {
  TraceRig rig;
  CountingClient http;
  TraceCommandContext ctx = rig.context();
  Uuid subject;   // the trace the operation is about
  Uuid deleting;  // a trace whose deletion is queued
};

using Setup = std::function<void(World&)>;
using Act = std::function<std::string(World&)>;  // "" on success, else the error
using Check = std::function<void(World&, const std::string& outcome, const std::string& label)>;

// Every record file in the folder parses: nothing half-written.
void expect_records_whole(World& w, const std::string& label) {
  for (const auto& name : w.rig.dir.names()) {
    // Other names are skipped, so a temporary file left by a failed write is not mistaken for a
    // broken record.
    if (!name.ends_with(".delivery.json")) continue;
    EXPECT_TRUE(parse_trace_delivery_record(w.rig.dir.read(name))) << label << " " << name;
  }
}

// Passes with the faults cleared until nothing more is due.
void drain(World& w) {
  // Each pass comes 25 hours after the last, so waiting retries fall due. Several are needed
  // because an expired upload may first turn into a deletion and only then be sent. Four passes
  // add up to 360,000,000 ms, under the 700,000,000 ms the tests use for an expired upload; many
  // more could expire the records they expect to stay uploaded.
  for (int i = 0; i < 4; ++i) {
    w.rig.clock.advance_ms(90'000'000);
    ASSERT_TRUE(flush_trace_outbox(*w.rig.queue, w.http, w.rig.clock.unix_ms(), kUrl, 1s));
  }
}

// The clean run counts how often `act` makes each kind of file call; each of those calls then
// fails once in a fresh World. If `act` made two replaces and one removal, there would be three
// faulty runs. The setup and act must therefore behave the same every time, or the counted calls
// would not match the replayed ones.
void every_single_fault(const Setup& setup, const Act& act, const Check& check) {
  constexpr auto kinds = static_cast<std::size_t>(FileOp::count_);
  std::array<std::uint64_t, kinds> counts{};
  {
    World clean;
    setup(clean);
    // Counting starts after the setup, so only the calls of the operation under test are given
    // faults.
    clean.rig.files.reset_counts();
    const auto outcome = act(clean);
    ASSERT_EQ(outcome, "") << "the clean run fails";
    for (std::size_t k = 0; k < kinds; ++k) counts[k] = clean.rig.files.calls(static_cast<FileOp>(k));
    check(clean, outcome, "clean");
  }
  std::uint64_t runs = 0;
  for (std::size_t k = 0; k < kinds; ++k) {
    for (std::uint64_t n = 1; n <= counts[k]; ++n) {
      const auto op = static_cast<FileOp>(k);
      const std::string label = std::string(to_string(op)) + " #" + std::to_string(n);
      World w;
      setup(w);
      w.rig.files.reset_counts();
      w.rig.files.fail_nth(op, n);
      const auto outcome = act(w);
      // The fault is lifted before the check, which reads records and may run further passes that
      // must not fail themselves.
      w.rig.files.clear_faults();
      check(w, outcome, label);
      ++runs;
    }
  }
  // Without this, an operation that made no counted file calls would run no faults and still pass.
  EXPECT_GT(runs, 5u);
}

TEST(TraceFaults, Stop) {
  every_single_fault(
      [](World& w) {
        ASSERT_TRUE(start_trace(w.ctx));
        w.subject = w.rig.store->lock()->capture->trace_id;
        pump_trace_sample(w.ctx, host_sample(kStart + 1));
        w.rig.clock.advance_ms(2000);
      },
      [](World& w) {
        auto r = stop_trace(w.ctx);
        return r ? std::string() : r.error();
      },
      [](World& w, const std::string& outcome, const std::string& label) {
        expect_records_whole(w, label);
        // The capture is gone whichever call failed, so a failed stop can't be repeated to save
        // the same samples.
        EXPECT_FALSE(w.rig.store->lock()->capture) << label;
        const bool saved = !w.rig.store->lock()->saved_traces.empty();
        // The store's list and the folder must agree: neither a listed trace without its file nor
        // a file the list doesn't know.
        EXPECT_EQ(saved, w.rig.has_trace(w.subject)) << label;
        if (outcome.empty()) {
          EXPECT_TRUE(saved && w.rig.has_record(w.subject)) << label;
        }
        // This is read before the drain and decides the expected count. A stop may fail after
        // saving but before queueing, and such a trace stays local.
        const bool queued = w.rig.has_record(w.subject);
        if (queued) {
          EXPECT_TRUE(saved) << label;
          EXPECT_EQ(w.rig.on_disk(w.subject).state, State::pending) << label;
        }
        drain(w);
        // A queued trace goes out exactly once; an unqueued one never.
        EXPECT_EQ(w.http.uploads[w.subject.to_string()], queued ? 1 : 0) << label;
      });
}

TEST(TraceFaults, Enqueue) {
  every_single_fault(
      [](World& w) {
        // These uploads are 1, 2 and 3 seconds old, so clearing out expired ones must leave them
        // alone.
        for (std::uint8_t i = 1; i <= 3; ++i) w.rig.put(record_for(id_n(i), kStart - 1000 * i, State::uploaded));
        w.rig.put(record_for(id_n(9), kStart - 700'000'000, State::uploaded));  // expires now
        w.subject = id_n(42);
      },
      [](World& w) {
        // Only a record is queued here. No trace file is written for this id, and the digest is
        // just 64 characters, the length of a SHA-256 in hex.
        SavedTrace t;
        t.trace_id = w.subject;
        t.sha256 = std::string(64, 'b');
        auto r = enqueue_trace_delivery(*w.rig.queue, t, run_context(), kStart);
        return r ? std::string() : r.error().text();
      },
      [](World& w, const std::string& outcome, const std::string& label) {
        expect_records_whole(w, label);
        // This holds in both directions: an error means that no record was left, so a caller can
        // rely on the answer.
        EXPECT_EQ(w.rig.has_record(w.subject), outcome.empty()) << label;
        for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(w.rig.has_record(id_n(i))) << label;
        // The expired upload is either still uploaded or already turned into a deletion.
        ASSERT_TRUE(w.rig.has_record(id_n(9))) << label;
        const auto state = w.rig.on_disk(id_n(9)).state;
        EXPECT_TRUE(state == State::uploaded || state == State::delete_pending) << label;
      });
}

TEST(TraceFaults, Pass) {
  every_single_fault(
      [](World& w) {
        auto r = w.rig.record(2);
        ASSERT_TRUE(r);
        w.subject = *r->trace_id;
        w.deleting = id_n(7);
        w.rig.put(record_for(w.deleting, kStart - 5, State::delete_pending));
        w.rig.put(record_for(id_n(8), kStart - 700'000'000, State::uploaded));  // expires in this pass
      },
      [](World& w) {
        auto r = flush_trace_outbox(*w.rig.queue, w.http, w.rig.clock.unix_ms(), kUrl, 1s);
        return r ? std::string() : r.error().text();
      },
      [](World& w, const std::string&, const std::string& label) {
        // The pass's own outcome is ignored, because only the state after the later passes
        // matters.
        expect_records_whole(w, label);
        drain(w);
        // An upload must happen exactly once, even when the fault strikes around the request. A
        // deletion may be repeated, so the next checks ask for at least one.
        EXPECT_EQ(w.http.uploads[w.subject.to_string()], 1) << label;
        EXPECT_GE(w.http.deletions[w.deleting.to_string()], 1) << label;
        EXPECT_GE(w.http.deletions[id_n(8).to_string()], 1) << label;
        EXPECT_FALSE(w.rig.has_record(w.deleting)) << label;
        EXPECT_FALSE(w.rig.has_record(id_n(8))) << label;
        EXPECT_EQ(w.rig.on_disk(w.subject).state, State::uploaded) << label;
      });
}

TEST(TraceFaults, Delete) {
  every_single_fault(
      [](World& w) {
        auto r = w.rig.record(2);
        ASSERT_TRUE(r);
        w.subject = *r->trace_id;
        auto uploaded = w.rig.on_disk(w.subject);
        uploaded.state = State::uploaded;
        w.rig.put(uploaded);
      },
      [](World& w) {
        auto r = delete_trace(w.ctx, w.subject.to_string());
        return r ? std::string() : r.error();
      },
      [](World& w, const std::string& outcome, const std::string& label) {
        expect_records_whole(w, label);
        ASSERT_TRUE(w.rig.has_record(w.subject)) << label;
        // The state is read before the drain, since a deletion that has been sent loses its
        // record. It then decides the count: one request if the mark was written, none if the
        // record still says uploaded.
        const auto state = w.rig.on_disk(w.subject).state;
        // The local copy never goes before the remote deletion is queued.
        if (!w.rig.has_trace(w.subject)) {
          EXPECT_EQ(state, State::delete_pending) << label;
        }
        if (outcome.empty()) {
          EXPECT_FALSE(w.rig.has_trace(w.subject)) << label;
          EXPECT_TRUE(w.rig.store->lock()->saved_traces.empty()) << label;
        }
        drain(w);
        EXPECT_EQ(w.http.deletions[w.subject.to_string()], state == State::delete_pending ? 1 : 0) << label;
        EXPECT_EQ(w.http.uploads[w.subject.to_string()], 0) << label;
      });
}

}  // namespace
}  // namespace calmhand::desktop
