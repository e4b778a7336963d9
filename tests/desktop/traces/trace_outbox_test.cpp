// Trace delivery records: the record's JSON and its strict reader, loading
// and its order, the room check, expiry by age and state, queueing and the
// delivery state shown in a status.

#include <gtest/gtest.h>

#include "calmhand/desktop/traces/trace_outbox.hpp"
#include "calmhand/support/json.hpp"
#include "trace_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace trace_testing;
using State = TraceDeliveryState;

// Seven days in milliseconds: 7 * 86,400,000.
constexpr std::uint64_t kWeek = 604'800'000;

struct OutboxTest : ::testing::Test {
  TraceRig rig;
  // This is the fault seam and not the real files, and both references depend on `rig`, which
  // therefore has to be declared first.
  Files& files = rig.files;
  const std::filesystem::path& dir = rig.dir.path();

  // Describes a finished trace without writing its file. The size of 321, the 7 samples and the
  // hash of `a` differ from those of `record_for`, so a value taken from the wrong place is
  // noticed.
  SavedTrace saved_trace(const Uuid& id) {
    SavedTrace s;
    s.path = dir / trace_file_name(id);
    s.sha256 = std::string(64, 'a');
    s.trace_id = id;
    s.started_at_ms = kStart - 3250;
    s.ended_at_ms = kStart;
    s.duration_ms = 3250;
    s.byte_size = 321;
    s.sample_count = 7;
    return s;
  }
};

TEST_F(OutboxTest, RecordJsonKeepsItsKeyOrderAndReadsBack) {
  auto r = record_for(*Uuid::parse("0a1b2c3d-0000-4000-8000-000000000001"), kStart, State::delete_pending, 3, kStart + 9);
  const std::string text = trace_delivery_record_json(r);
  // The context's text is cut out of the output itself. It starts at 11, the length of the opening
  // brace, the quoted key and the colon. With the closing brace at position p, the length p - 10
  // includes that brace.
  const std::string context_json = text.substr(11, text.find("},\"trace_id\"") - 10);
  EXPECT_EQ(text, "{\"context\":" + context_json +
                      R"(,"trace_id":"0a1b2c3d-0000-4000-8000-000000000001",)"
                      R"("delete_token":"0123456789abcdef0123456789abcdef","started_at_ms":1700000000000,)"
                      R"("ended_at_ms":1700000003250,"duration_ms":3250,"sample_count":2,"byte_size":0,"sha256":")" +
                      std::string(64, '0') +
                      R"(","created_at_ms":1700000000000,"attempt_count":3,"next_attempt_ms":1700000000009,)"
                      R"("state":"delete_pending"})");
  EXPECT_TRUE(context_json.starts_with(R"({"clientSessionId":"f47ac10b-58cc-4372-a567-0e02b2c3d479","appVersion")"));
  // Equality spans the whole record, context included, so a field that is written but not read
  // back fails here.
  EXPECT_EQ(parse_trace_delivery_record(text), r);
}

TEST_F(OutboxTest, UnparseableRecordsAreDeletedAndNotCounted) {
  const auto good = record_for(id_n(1), kStart, State::pending);
  // Starts from a valid record and makes one change, so each entry is refused for that single
  // defect.
  auto edited = [&](auto change) {
    auto j = *json::parse_value(trace_delivery_record_json(good));
    change(j);
    return j.dump();
  };
  // 4294967296 is one more than 32 bits can hold. The duplicate key is inserted into the text
  // right after the opening brace, because a parsed object keeps one value per key and could not
  // express it.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"unknown state", edited([](auto& j) { j["state"] = "sent"; })},
      {"no sha256", edited([](auto& j) { j.erase("sha256"); })},
      {"sample_count over u32", edited([](auto& j) { j["sample_count"] = 4294967296ULL; })},
      {"negative size", edited([](auto& j) { j["byte_size"] = -1; })},
      {"context without a key", edited([](auto& j) { j["context"].erase("osBuild"); })},
      {"trace id no UUID", edited([](auto& j) { j["trace_id"] = "abc"; })},
      {"duplicate key", trace_delivery_record_json(good).insert(1, R"("state":"pending",)")},
      {"not json", "{\"context\":"},
  };
  int n = 10;
  // The prefix and the `.delivery.json` ending make the loader treat these as records.
  // `trace-other.txt` below lacks the ending and must be left in place.
  for (const auto& [name, text] : bad) rig.dir.write("trace-bad" + std::to_string(n++) + ".delivery.json", text);
  rig.put(good);
  rig.dir.write("trace-other.txt", "kept");
  auto loaded = load_trace_delivery_records(files, dir);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front(), good);
  EXPECT_EQ(rig.dir.names(), (std::vector<std::string>{"trace-" + id_n(1).to_string() + ".delivery.json",
                                                        "trace-other.txt"}));
  // Unknown keys are skipped; other forms of the id are accepted.
  auto extra = edited([](auto& j) {
    // The unknown key holds an inner `state` of the wrong type, which has to be skipped with its
    // parent and not taken for the record's own state.
    j["note"] = {{"state", 1}};
    j["trace_id"] = "{" + j["trace_id"].template get<std::string>() + "}";
  });
  EXPECT_TRUE(parse_trace_delivery_record(extra));
}

TEST_F(OutboxTest, LoadOrderIsCreationTimeThenName) {
  // Written out of order. Ids 1 and 2 share a creation time, so the name decides between them,
  // while id 4 comes before id 3 because it is four milliseconds older, against the order of their
  // names.
  rig.put(record_for(id_n(3), kStart + 5, State::pending));
  rig.put(record_for(id_n(2), kStart, State::uploaded));
  rig.put(record_for(id_n(1), kStart, State::invalid));
  // A record under another name is loaded and counted like any other, and
  // moves to its own name so that later steps find it.
  auto stray = record_for(id_n(4), kStart + 1, State::delete_pending);
  rig.dir.write("trace-anything.delivery.json", trace_delivery_record_json(stray));
  auto loaded = load_trace_delivery_records(files, dir);
  ASSERT_TRUE(loaded);
  std::vector<Uuid> ids;
  for (const auto& r : *loaded) ids.push_back(r.trace_id);
  EXPECT_EQ(ids, (std::vector<Uuid>{id_n(1), id_n(2), id_n(4), id_n(3)}));
  EXPECT_FALSE(rig.dir.exists("trace-anything.delivery.json"));
  EXPECT_EQ(rig.on_disk(id_n(4)), stray);
}

TEST_F(OutboxTest, CopiesAndDamagedFilesGo) {
  const auto own = record_for(id_n(1), kStart, State::uploaded);
  rig.put(own);
  // A copy under another name of a record that has its own file.
  auto copy = own;
  // The copy claims an earlier state than the record's own file. If it won, a trace already
  // uploaded would be sent again.
  copy.state = State::pending;
  rig.dir.write("trace-copy.delivery.json", trace_delivery_record_json(copy));
  // A stray whose own file is damaged takes that file's place.
  const auto stray = record_for(id_n(2), kStart, State::delete_pending);
  // The damaged file must not count as the record's own, or the stray would be thrown away as a
  // copy and its pending deletion lost.
  rig.dir.write("trace-" + id_n(2).to_string() + ".delivery.json", "{damaged");
  rig.dir.write("trace-0-stray.delivery.json", trace_delivery_record_json(stray));
  // Far larger than any record, and a folder under a record's name.
  rig.dir.write("trace-big.delivery.json", std::string(kTraceRecordFileMaxBytes + 1, ' '));
  std::filesystem::create_directory(rig.dir / "trace-folder.delivery.json");
  auto loaded = load_trace_delivery_records(files, dir);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  // Ties are broken by the name a record was found under, not the one it moves to: by its final
  // name, id 2 would follow id 1.
  EXPECT_EQ((*loaded)[0], stray);  // equal times: the stray's name came first
  EXPECT_EQ((*loaded)[1], own);
  EXPECT_EQ(rig.on_disk(id_n(1)), own);
  EXPECT_EQ(rig.on_disk(id_n(2)), stray);
  EXPECT_EQ(rig.dir.names(), (std::vector<std::string>{"trace-" + id_n(1).to_string() + ".delivery.json",
                                                        "trace-" + id_n(2).to_string() + ".delivery.json",
                                                        "trace-folder.delivery.json"}));
}

TEST_F(OutboxTest, RoomForNineNotTen) {
  const State states[] = {State::pending, State::uploaded, State::delete_pending, State::invalid};
  // The index i % 4 runs through all four states, so uploaded, invalid and deletion records take
  // up room just as pending ones do. All were created at the present time, so none can make room
  // by expiring.
  for (std::uint8_t i = 1; i <= 9; ++i) rig.put(record_for(id_n(i), kStart, states[i % 4]));
  EXPECT_TRUE(check_trace_queue_room(files, dir, kStart));
  rig.put(record_for(id_n(10), kStart, State::delete_pending));
  // The tenth record fills the queue. The check looks at what is already there, so nine records
  // leave room for one more and ten leave none.
  auto full = check_trace_queue_room(files, dir, kStart);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "trace_delivery_queue_full");
  EXPECT_TRUE(full.error().is(ErrorKind::other));
}

TEST_F(OutboxTest, ExpiryByAgeAndState) {
  // An age of exactly 604,800,000 ms is kept and one more expires. A creation time ahead of the
  // clock counts as young, although an unsigned difference would wrap to a huge age. An expired
  // upload loses its file but turns into a deletion, since the server still has the trace. A
  // deletion never expires, because its token would be lost.
  struct Case {
    const char* name;
    std::uint64_t created;
    State state;
    bool record_stays;
    bool trace_stays;
    State after;
  } cases[] = {
      {"exactly seven days", kStart - kWeek, State::pending, true, true, State::pending},
      {"created in the future", kStart + 5 * kWeek, State::invalid, true, true, State::invalid},
      {"pending one ms older", kStart - kWeek - 1, State::pending, false, false, State::pending},
      {"invalid one ms older", kStart - kWeek - 1, State::invalid, false, false, State::invalid},
      {"uploaded one ms older", kStart - kWeek - 1, State::uploaded, true, false, State::delete_pending},
      {"delete_pending never expires", kStart - 50 * kWeek, State::delete_pending, true, true, State::delete_pending},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    const Uuid id = id_n(n++);
    // Four attempts and a due time of `kStart` + 77 serve as marks: a record left alone keeps
    // both, and one turned into a deletion starts again at 0 attempts and is due now.
    rig.put(record_for(id, c.created, c.state, 4, kStart + 77));
    rig.dir.write(trace_file_name(id), "bytes");
  }
  // A trace file already gone does not stop the prune.
  rig.put(record_for(id_n(50), kStart - kWeek - 1, State::pending));
  ASSERT_TRUE(prune_trace_outbox(files, dir, kStart));
  EXPECT_FALSE(rig.has_record(id_n(50)));
  // Counts again from 1 so that each case meets the id it was written under.
  n = 1;
  for (const auto& c : cases) {
    const Uuid id = id_n(n++);
    EXPECT_EQ(rig.has_record(id), c.record_stays) << c.name;
    EXPECT_EQ(rig.has_trace(id), c.trace_stays) << c.name;
    if (!c.record_stays) continue;
    const auto r = rig.on_disk(id);
    EXPECT_EQ(r.state, c.after) << c.name;
    // Turning into a deletion does not renew the record's age.
    EXPECT_EQ(r.created_at_ms, c.created) << c.name;
    const bool turned = c.after != c.state;
    EXPECT_EQ(r.attempt_count, turned ? 0u : 4u) << c.name;
    EXPECT_EQ(r.next_attempt_ms, turned ? kStart : kStart + 77) << c.name;
  }
}

TEST_F(OutboxTest, EnqueueWritesOnceAndKeepsTheToken) {
  const Uuid id = id_n(7);
  // Cleared first so that the enqueue itself must be what raises it.
  rig.queue->pending = false;
  ASSERT_TRUE(enqueue_trace_delivery(*rig.queue, saved_trace(id), run_context(), kStart + 5));
  EXPECT_TRUE(rig.queue->pending);
  const auto r = rig.on_disk(id);
  EXPECT_EQ(r.state, State::pending);
  EXPECT_EQ(r.created_at_ms, kStart + 5);
  EXPECT_EQ(r.next_attempt_ms, kStart + 5);
  EXPECT_EQ(r.attempt_count, 0u);
  EXPECT_EQ(r.context, run_context());
  EXPECT_EQ(r.sample_count, 7u);
  EXPECT_EQ(r.byte_size, 321u);
  EXPECT_EQ(r.duration_ms, 3250u);
  EXPECT_EQ(r.started_at_ms, kStart - 3250);
  EXPECT_EQ(r.sha256, std::string(64, 'a'));
  // The token is a random version 4 UUID without hyphens.
  ASSERT_EQ(r.delete_token.size(), 32u);
  EXPECT_EQ(r.delete_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Without hyphens the version digit follows 8 + 4 = 12 others and the variant digit 16. The
  // variant's two fixed bits leave only 8, 9, a or b there.
  EXPECT_EQ(r.delete_token[12], '4');
  EXPECT_NE(std::string("89ab").find(r.delete_token[16]), std::string::npos);
  EXPECT_NE(make_delete_token(), make_delete_token());

  // Again, with a later state on disk: nothing changes, pending untouched.
  auto changed = r;
  // Stands for a record that a pass has moved on since. Enqueueing the same trace again succeeds
  // without writing: a new token would not match the one the server was given, and a return to
  // pending would upload the trace twice.
  changed.state = State::uploaded;
  rig.put(changed);
  rig.queue->pending = false;
  ASSERT_TRUE(enqueue_trace_delivery(*rig.queue, saved_trace(id), run_context(), kStart + 99));
  EXPECT_EQ(rig.on_disk(id), changed);
  EXPECT_FALSE(rig.queue->pending);

  // A full queue refuses and writes nothing.
  for (std::uint8_t i = 20; i < 29; ++i) rig.put(record_for(id_n(i), kStart, State::delete_pending));
  auto full = enqueue_trace_delivery(*rig.queue, saved_trace(id_n(40)), run_context(), kStart);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "trace_delivery_queue_full");
  EXPECT_FALSE(rig.has_record(id_n(40)));
  // A refusal leaves the flag down, since nothing new waits to be delivered.
  EXPECT_FALSE(rig.queue->pending);
}

TEST_F(OutboxTest, DeliveryStateOfAStatus) {
  rig.put(record_for(id_n(1), kStart, State::uploaded));
  rig.dir.write("trace-" + id_n(2).to_string() + ".delivery.json", "{broken");
  TraceStatus status;
  // A missing record and an unreadable one both give an empty state and no error. A status without
  // a trace id is passed through as it came.
  struct Case {
    std::optional<Uuid> id;
    std::optional<std::string> expected;
  } cases[] = {{id_n(1), "uploaded"}, {id_n(2), std::nullopt}, {id_n(3), std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    status.trace_id = c.id;
    // Set anew for each case so that a state that was cleared can be told from one that was not
    // touched.
    status.delivery_state = "stale";
    auto filled = fill_delivery_state(status, rig.queue.get());
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->delivery_state, c.id ? c.expected : std::optional<std::string>("stale"));
  }
  status.trace_id = id_n(1);
  status.delivery_state.reset();
  // Without a queue there is nowhere to look, so the state stays empty and the call still
  // succeeds.
  EXPECT_FALSE(fill_delivery_state(status, nullptr)->delivery_state);
  // An error given in place of a status comes back unchanged, even with a queue at hand.
  EXPECT_EQ(fill_delivery_state(tl::unexpected(std::string("x")), rig.queue.get()).error(), "x");
}

}  // namespace
}  // namespace calmhand::desktop
