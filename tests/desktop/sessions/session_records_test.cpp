// Pure session records: ids, the multipart body, summaries and their
// reader, the index's appends and reading rules, and the consent record.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calmhand/desktop/local_state/consent.hpp"
#include "calmhand/desktop/sessions/multipart.hpp"
#include "calmhand/desktop/sessions/session_id.hpp"
#include "calmhand/desktop/sessions/session_summary.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/test/forwarding_files.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::desktop {
namespace {

// Milliseconds are padded to 13 digits. The sequence is cut to its low 24 bits and then padded to
// at least six digits, so larger values simply take more: 16777215 keeps its eight digits, while
// 16777216, which is 2 to the power 24, becomes 000000.
TEST(SessionId, FormatsPaddedMillisecondsAndMaskedSequence) {
  struct Case {
    std::uint64_t ms, seq;
    const char* want;
  };
  const Case cases[] = {
      {1'700'000'000'123ULL, 0, "1700000000123-000000"},
      {1'700'000'000'123ULL, 1, "1700000000123-000001"},
      {1'700'000'000'123ULL, 1'000'000, "1700000000123-1000000"},
      {1'700'000'000'123ULL, 16'777'216, "1700000000123-000000"},  // wraps at 24 bits
      {1'700'000'000'123ULL, 16'777'215, "1700000000123-16777215"},
      {999'999'999'999ULL, 5, "0999999999999-000005"},  // below 10^12: a leading zero
      {0, 0, "0000000000000-000000"},
      {12'345'678'901'234ULL, 7, "12345678901234-000007"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_session_id(c.ms, c.seq), c.want) << c.ms << " " << c.seq;
}

// take() returns the current number and then steps, so the first session of a run gets 0. peek()
// leaves the number alone, which lets other tests use it as a count of the numbers taken.
TEST(SessionId, SequenceStartsAtZeroAndSteps) {
  SessionSequence seq;
  EXPECT_EQ(seq.take(), 0u);
  EXPECT_EQ(seq.take(), 1u);
  EXPECT_EQ(seq.peek(), 2u);
}

TEST(Multipart, BodyIsExactBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes, since a plain literal turned into a string would end at the
  // first one.
  const std::string trace = "\x1f\x8b\x08\x00"s + "\0\0"s + "\r\nZ"s;  // NUL and CR LF inside the part
  const std::string body = build_session_upload_body("1700000000000-000003", R"({"a":1})", trace);
  const std::string want =
      "--calmhand-telemetry-1700000000000-000003\r\n"
      "Content-Disposition: form-data; name=\"metadata\"\r\n"
      "Content-Type: application/json\r\n"
      "\r\n"
      "{\"a\":1}\r\n"
      "--calmhand-telemetry-1700000000000-000003\r\n"
      "Content-Disposition: form-data; name=\"trace\"; filename=\"session-1700000000000-000003.jsonl.gz\"\r\n"
      "Content-Type: application/gzip\r\n"
      "\r\n"s +
      trace +
      "\r\n--calmhand-telemetry-1700000000000-000003--\r\n"s;
  // The trace's own CR LF comes through unchanged. The CR LF after the trace belongs to the
  // closing boundary, as multipart bodies require, and not to the gzip data.
  EXPECT_EQ(body, want);
  EXPECT_EQ(session_upload_content_type("1700000000000-000003"),
            "multipart/form-data; boundary=calmhand-telemetry-1700000000000-000003");
}

// A summary shared by many tests, which change its start time to tell records apart. Two
// histograms stay empty and the third has two bounds and three counts, the last count being for
// values above the last bound. queue_high_water is the largest 32-bit value.
SessionSummary sample_summary() {
  SessionSummary s;
  s.session_id = "1700000000000-000000";
  s.app_version = "0.4.4";
  s.os_build = "10.0.22631.4460 x86_64";
  s.platform_kind = "windows";
  s.started_at_ms = 1'700'000'000'000ULL;
  s.ended_at_ms = 1'700'000'060'000ULL;
  s.aggregates.sample_count = 42;
  s.aggregates.duration_ms = 60'000;
  s.aggregates.mean_steadiness_pct = 87.25;
  s.aggregates.verdict_transitions = 3;
  s.aggregates.degrade_events = 1;
  s.aggregates.suspend_events = 2;
  s.aggregates.input_interval_us = {{125, 250}, {1, 2, 3}};
  s.aggregates.queue_high_water = 4'294'967'295u;
  s.upload_error = "telemetry status 500";
  s.file = "session-1700000000000-000000.jsonl";
  return s;
}

TEST(SessionSummaryJson, WritesDeclaredOrderCompact) {
  std::string out;
  write_session_summary(sample_summary(), out);
  // The keys follow the order written here and not byte order, so session_id comes first. An
  // absent upload error would still be written, as null.
  EXPECT_EQ(out,
            R"({"session_id":"1700000000000-000000","app_version":"0.4.4","os_build":"10.0.22631.4460 x86_64",)"
            R"("platform_kind":"windows","started_at_ms":1700000000000,"ended_at_ms":1700000060000,)"
            R"("aggregates":{"sample_count":42,"duration_ms":60000,"mean_steadiness_pct":87.25,)"
            R"("verdict_transitions":3,"degrade_events":1,"watchdog_events":0,"suspend_events":2,)"
            R"("input_interval_us":{"bounds":[125,250],"counts":[1,2,3]},"processing_us":{"bounds":[],"counts":[]},)"
            R"("echo_us":{"bounds":[],"counts":[]},"frames_over_5ms":0,"queue_high_water":4294967295,)"
            R"("dropped_observations":0,"inject_queue_high_water":0,"inject_queue_drops":0,"crash":false},)"
            R"("uploaded":false,"upload_error":"telemetry status 500","upload_skipped":false,)"
            R"("file":"session-1700000000000-000000.jsonl"})");
  // And it reads back to the same record, histogram lengths as they were.
  auto back = read_session_summary(out);
  ASSERT_TRUE(back) << back.error().text();
  // The empty histograms have to come back empty. A reader that filled in standard bounds would
  // break the equality.
  EXPECT_EQ(*back, sample_summary());
}

TEST(SessionSummaryJson, WholeMeanKeepsFractionAndNonFiniteIsNullAndUnreadable) {
  SessionSummary s = sample_summary();
  // A whole number is written as 100.0 and not as 100, so the field keeps the look of a fraction.
  s.aggregates.mean_steadiness_pct = 100.0;
  s.upload_error.reset();
  std::string out;
  write_session_summary(s, out);
  EXPECT_NE(out.find(R"("mean_steadiness_pct":100.0,)"), std::string::npos);
  EXPECT_NE(out.find(R"("upload_error":null,)"), std::string::npos);

  // JSON has no NaN, so null is written in its place. The reader insists on a number for this key,
  // so such a line cannot be read back.
  s.aggregates.mean_steadiness_pct = std::numeric_limits<double>::quiet_NaN();
  out.clear();
  write_session_summary(s, out);
  EXPECT_NE(out.find(R"("mean_steadiness_pct":null,)"), std::string::npos);
  EXPECT_FALSE(read_session_summary(out));
}

TEST(SessionSummaryJson, AggregatesAsFreeObjectPrintInByteOrder) {
  // The free object is a nlohmann::json, which keeps its keys sorted. Its text therefore differs
  // from the declared order that write_session_summary uses for the same figures.
  const nlohmann::json v = aggregates_to_json_value(sample_summary().aggregates);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"crash", "degrade_events", "dropped_observations", "duration_ms",
                                            "echo_us", "frames_over_5ms", "inject_queue_drops",
                                            "inject_queue_high_water", "input_interval_us", "mean_steadiness_pct",
                                            "processing_us", "queue_high_water", "sample_count", "suspend_events",
                                            "verdict_transitions", "watchdog_events"}));
}

// A minimal summary line whose aggregates hold only the required keys.
std::string line(std::uint64_t started, std::string_view extra_aggregates = "", std::string_view extra = "") {
  // The id is the letter s and the start time, so line(5) has the id s5. extra_aggregates lands
  // after crash inside the aggregates and extra after file in the outer object, so both have to
  // begin with a comma.
  return R"({"session_id":"s)" + std::to_string(started) + R"(","app_version":"v","os_build":"o",)"
         R"("platform_kind":"windows","started_at_ms":)" +
         std::to_string(started) + R"(,"ended_at_ms":9,"aggregates":{"sample_count":1,"duration_ms":2,)"
         R"("mean_steadiness_pct":0.0,"verdict_transitions":0,"degrade_events":0,"watchdog_events":0,"crash":false)" +
         std::string(extra_aggregates) + R"(},"uploaded":true,"upload_skipped":false,"file":"f")" +
         std::string(extra) + "}";
}

TEST(SessionSummaryReader, OptionalKeysDefaultAndRequiredOnesAreRequired) {
  // The minimal line has no upload_error, suspend_events, histograms or queue figures. Their
  // absence has to read as none, zero or empty.
  auto minimal = read_session_summary(line(5));
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_FALSE(minimal->upload_error.has_value());
  EXPECT_EQ(minimal->aggregates.suspend_events, 0u);
  EXPECT_EQ(minimal->aggregates.input_interval_us, TimingHistogram{});
  EXPECT_EQ(minimal->aggregates.queue_high_water, 0u);

  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string full = line(5);
  // The caller passes the comma along with the key, a leading one for a last key and a trailing
  // one for a first key, so that what remains is valid JSON. A text that is not in the line would
  // make erase throw.
  auto without = [&](std::string_view key_and_value) {
    std::string t = full;
    t.erase(t.find(key_and_value), key_and_value.size());
    return t;
  };
  // An unknown key is skipped with everything in it, even an object that repeats a key of its own.
  // A known key given twice makes the line unreadable. 4294967296 is one more than 32 bits can
  // hold, and it is refused rather than cut down.
  const Case cases[] = {
      {"extra unknown key", line(5, "", R"(,"later":{"x":[1,{"x":2,"x":3}]})"), true},
      {"missing crash", without(R"(,"crash":false)"), false},
      {"missing sample_count", without(R"("sample_count":1,)"), false},
      {"missing file", without(R"(,"file":"f")"), false},
      {"queue_high_water over u32", line(5, R"(,"queue_high_water":4294967296)"), false},
      {"queue_high_water at u32 max", line(5, R"(,"queue_high_water":4294967295)"), true},
      {"negative sample_count", [&] {
         std::string t = full;
         // 16 is the length of the replaced text, from the opening quote of the key to the digit
         // 1.
         t.replace(t.find(R"("sample_count":1)"), 16, R"("sample_count":-1)");
         return t;
       }(), false},
      {"repeated key", line(5, "", R"(,"uploaded":false)"), false},
      {"histogram lacks counts", line(5, R"(,"echo_us":{"bounds":[1]})"), false},
      {"trailing text", full + "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_session_summary(c.text).has_value(), c.ok) << c.name;
}

// The list is sorted by start time, newest first, while the file is in the order of the appends. A
// line that does not parse costs itself alone, but the text is checked for valid UTF-8 as a whole,
// so one bad byte costs every line.
TEST(SessionIndex, ReadingRules) {
  const std::string a = line(1000), b = line(3000), c = line(2000);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> starts;  // expected started_at_ms, in list order
  };
  const Case cases[] = {
      {"three lines with a blank one, newest first", a + "\n\n" + b + "\n" + c + "\n", {3000, 2000, 1000}},
      {"CRLF endings", a + "\r\n" + b + "\r\n", {3000, 1000}},
      {"last line without line feed", a + "\n" + b, {3000, 1000}},
      {"white-space-only lines, Unicode too", a + "\n \t\n\xC2\xA0\xE3\x80\x80\n" + b + "\n", {3000, 1000}},
      {"a bad line in the middle costs only that line", a + "\n{\"broken\n" + b + "\n", {3000, 1000}},
      {"one invalid UTF-8 byte empties the history", a + "\n\xFF\n" + b + "\n", {}},
      {"equal starts keep file order", line(7, "", "") + "\n" + line(7, ",\"suspend_events\":9") + "\n", {7, 7}},
      {"empty text", "", {}},
  };
  for (const auto& cs : cases) {
    const auto list = parse_session_index(cs.text);
    std::vector<std::uint64_t> starts;
    for (const auto& s : list) starts.push_back(s.started_at_ms);
    EXPECT_EQ(starts, cs.starts) << cs.name;
  }
  // The loop above compares start times, and 7, 7 looks the same in either order. The suspend
  // counts, 0 and 9, show that the sort keeps equal starts as they stood in the file.
  const auto tie = parse_session_index(line(7) + "\n" + line(7, ",\"suspend_events\":9") + "\n");
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0].aggregates.suspend_events, 0u);
  EXPECT_EQ(tie[1].aggregates.suspend_events, 9u);
}

TEST(SessionIndex, FileAppendAndReadBackAndListForm) {
  test::TempDir dir;
  EXPECT_TRUE(read_session_index(real_files(), dir.path()).empty());  // no index.jsonl yet
  EXPECT_EQ(write_session_list({}), "[]");

  SessionSummary older = sample_summary();
  SessionSummary newer = sample_summary();
  // The newer record is appended second and has to be listed first, so the list cannot simply
  // follow the file.
  newer.started_at_ms += 5;
  ASSERT_TRUE(append_session_index(real_files(), dir.path(), older));
  ASSERT_TRUE(append_session_index(real_files(), dir.path(), newer));
  const std::string text = dir.read("index.jsonl");
  // One line feed for each append, and no CR on any platform: the bytes must not pass through a
  // text mode that translates line ends.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.find('\r'), std::string::npos);

  const auto list = read_session_index(real_files(), dir.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], newer);
  std::string first, second;
  write_session_summary(newer, first);
  write_session_summary(older, second);
  // Each array element has the same bytes that write_session_summary gives for the record on its
  // own.
  EXPECT_EQ(write_session_list(list), "[" + first + "," + second + "]");
}

// Whatever the index ends with, one append adds a summary that reads back,
// and every whole line before it stays as it was.
TEST(SessionIndex, AnAppendAfterALineWithoutItsLineFeedStartsALineOfItsOwn) {
  const std::string whole = line(1000) + "\n";
  // The bytes one append adds for the sample, without the line feed, so that the cases can state
  // the whole file.
  const std::string written = [] {
    std::string out;
    write_session_summary(sample_summary(), out);
    return out;
  }();
  struct Case {
    const char* name;
    std::string before;             // index.jsonl before the append
    std::vector<std::uint64_t> starts;  // expected afterwards, newest first
    std::string after;              // the file afterwards
    bool end_unreadable = false;    // reading the file's end fails (not as a missing file)
  };
  const std::uint64_t added = sample_summary().started_at_ms;
  // The append looks at the end of the file and writes a line feed first when the last byte is not
  // one. Without it, the new summary would be glued to the broken line and lost with it. The first
  // 296 bytes of the sample stop in the middle of its JSON.
  const Case cases[] = {
      {"half a summary", whole + written.substr(0, 296), {added, 1000},
       whole + written.substr(0, 296) + "\n" + written + "\n"},
      {"stray bytes", whole + "\x01\x7f}{ \xC3\xA5x", {added, 1000}, whole + "\x01\x7f}{ \xC3\xA5x\n" + written + "\n"},
      {"a line of the wrong shape", whole + "[1,2,3]", {added, 1000}, whole + "[1,2,3]\n" + written + "\n"},
      {"an empty file", "", {added}, written + "\n"},
      {"whole lines only", whole, {added, 1000}, whole + written + "\n"},
      {"a line ended by CR LF", line(1000) + "\r\n", {added, 1000}, line(1000) + "\r\n" + written + "\n"},
      // Where the end cannot be read, the line feed is written all the same.
      {"half a summary, its end unreadable", whole + written.substr(0, 296), {added, 1000},
       whole + written.substr(0, 296) + "\n" + written + "\n", true},
      {"whole lines only, the end unreadable: a blank line", whole, {added, 1000}, whole + "\n" + written + "\n",
       true},
  };
  for (const auto& cs : cases) {
    test::TempDir dir;
    dir.write("index.jsonl", cs.before);
    FaultInjectingFiles files(real_files());
    // With the end unknown, a needless line feed costs a blank line, which the reader skips, while
    // a missing one could cost the new summary.
    if (cs.end_unreadable) files.fail_all(FileOp::read_tail, Error::other("Input/output error (os error 5)"));
    ASSERT_TRUE(append_session_index(files, dir.path(), sample_summary())) << cs.name;
    EXPECT_EQ(dir.read("index.jsonl"), cs.after) << cs.name;
    std::vector<std::uint64_t> starts;
    // The result is read through real_files(), so the injected fault plays no part in the check.
    for (const auto& s : read_session_index(real_files(), dir.path())) starts.push_back(s.started_at_ms);
    EXPECT_EQ(starts, cs.starts) << cs.name;
  }
}

// An append that a full disk stops part-way leaves half a line; the next
// session's summary, once there is room again, still reads back.
TEST(SessionIndex, ASummaryAfterAnAppendStoppedPartWayReadsBack) {
  // Stands in for a disk that fills up during a write: part of the bytes arrive and the call still
  // reports failure.
  struct FullDiskFiles final : test::ForwardingFiles {
    using ForwardingFiles::ForwardingFiles;
    // The room holds for each append separately and does not shrink, so the test sets it anew
    // before every step.
    std::size_t room = 0;  // bytes an append still writes before the disk is full
    Result<void> append(const std::filesystem::path& p, ByteView b) override {
      if (b.size() <= room) return inner_.append(p, b);
      (void)inner_.append(p, b.first(room));
      // The first room bytes have been written by now. The caller learns of the failure, but the
      // torn line stays in the file.
      return fail(Error::storage_full("No space left on device (os error 28)"));
    }
  };
  test::TempDir dir;
  FullDiskFiles disk(real_files());
  disk.room = 4096;
  SessionSummary first = sample_summary();
  ASSERT_TRUE(append_session_index(disk, dir.path(), first));

  SessionSummary torn = sample_summary();
  torn.started_at_ms += 10;
  // 296 bytes are less than one summary, so this append leaves the start of a line with no line
  // feed.
  disk.room = 296;
  EXPECT_FALSE(append_session_index(disk, dir.path(), torn));

  SessionSummary next = sample_summary();
  next.started_at_ms += 20;
  disk.room = 4096;
  ASSERT_TRUE(append_session_index(disk, dir.path(), next));

  const auto list = read_session_index(real_files(), dir.path());
  // The torn record, which starts 10 ms after the first, is missing from the list. The records on
  // both sides of it are there, the later one first.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], next);
  EXPECT_EQ(list[1], first);
}

// Two uploads of one process can end at once. A seam that holds the first
// append at one point (once it has read the file's end, or half-way through
// its write, as where appends are not atomic) lets a second append in while
// the first is there, unless the appends take turns. The first goes on as
// soon as a second has written its line, or after kHold: where they take
// turns no second one can come in, so each case then waits kHold. Appends
// that do not take turns let the second in within a few milliseconds (16 ms
// at most seen on two cores kept busy), so kHold is wide and still short.
class HoldingTheFirstAppend final : public test::ForwardingFiles {
 public:
  // At the first point, two appends that both saw an unfinished line would each add a line feed.
  // At the second, another summary could land between the two halves of this one.
  enum class Where { after_reading_the_end, half_way_through_the_write };
  static constexpr std::chrono::milliseconds kHold{500};

  HoldingTheFirstAppend(Files& inner, Where where) : ForwardingFiles(inner), where_(where) {}

  Result<Bytes> read_tail(const std::filesystem::path& p, std::uint64_t max_bytes) override {
    // The arrival is noted before the file is touched, so a second caller counts as overlapping
    // even if its own call then fails.
    entered();
    // The end is read before the hold, so the held caller goes on with what it saw earlier. If
    // another append came in meanwhile, that knowledge would be out of date.
    auto tail = inner_.read_tail(p, max_bytes);
    if (where_ == Where::after_reading_the_end && take_the_hold()) hold();
    return tail;
  }
  Result<void> append(const std::filesystem::path& p, ByteView bytes) override {
    entered();
    if (where_ == Where::half_way_through_the_write && take_the_hold()) {
      const std::size_t half = bytes.size() / 2;
      auto first = inner_.append(p, bytes.first(half));
      hold();
      // The first half's result is looked at after the hold, so the hold runs its course even when
      // that write failed. The second half is then left out.
      if (!first) return first;
      return inner_.append(p, bytes.subspan(half));
    }
    auto whole = inner_.append(p, bytes);
    // The flags are looked at after the bytes are in the file, so the held append wakes to a file
    // that has the second line. The held caller cannot set second_written_ itself, because hold()
    // clears holding_ before it goes on.
    std::lock_guard lock(mutex_);
    if (holding_) {
      second_written_ = true;
      changed_.notify_all();
    }
    return whole;
  }

  // Waits (with a bound) until the first append is held.
  bool wait_until_holding() {
    std::unique_lock lock(mutex_);
    // The wait is for taken_, which stays true, and not for holding_. A hold that has already
    // ended by the time this is called is therefore still seen.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return taken_; });
  }
  // Whether another call reached the file while the first append was held.
  bool overlapped() {
    std::lock_guard lock(mutex_);
    return overlapped_;
  }

 private:
  void entered() {
    std::lock_guard lock(mutex_);
    // The thread that holds cannot trip this, since it sleeps in hold() and holding_ is false
    // again when it leaves.
    if (holding_) overlapped_ = true;
  }
  // The test and the setting of taken_ happen under one lock, so a single caller gets the hold
  // even when two arrive together. Later calls pass straight through.
  bool take_the_hold() {
    std::lock_guard lock(mutex_);
    if (taken_) return false;
    taken_ = holding_ = true;
    changed_.notify_all();
    return true;
  }
  void hold() {
    std::unique_lock lock(mutex_);
    // wait_for gives up the mutex while it sleeps, which is what lets entered() and append() run
    // in another thread. It takes the mutex again before it returns, so holding_ is cleared under
    // the lock.
    changed_.wait_for(lock, kHold, [&] { return second_written_; });
    holding_ = false;
  }

  const Where where_;
  // Guards the four flags below. It is not held during the reads and writes of the file itself, or
  // the seam would make the appends take turns on its own.
  std::mutex mutex_;
  std::condition_variable changed_;
  // taken_ stays set after the one hold, holding_ is true just while it lasts, and overlapped_ is
  // not reset. Each case therefore needs a new object.
  bool taken_ = false, holding_ = false, second_written_ = false, overlapped_ = false;
};

TEST(SessionIndex, TwoAppendsAtOnceTakeTurns) {
  using Where = HoldingTheFirstAppend::Where;
  const std::string whole = line(1000) + "\n";
  SessionSummary first = sample_summary(), second = sample_summary();
  first.started_at_ms += 1;
  second.started_at_ms += 2;
  std::string first_line, second_line;
  write_session_summary(first, first_line);
  write_session_summary(second, second_line);
  // The broken end makes a line feed necessary, so two appends that both saw it would leave a
  // blank line between the summaries.
  const std::string broken = first_line.substr(0, 296);  // an append a full disk stopped part-way
  for (const Where where : {Where::after_reading_the_end, Where::half_way_through_the_write}) {
    const char* name = where == Where::after_reading_the_end ? "held after reading the end" : "held inside the write";
    test::TempDir dir;
    dir.write("index.jsonl", whole + broken);
    HoldingTheFirstAppend files(real_files(), where);
    bool first_ok = false;
    // first_ok is written in this thread and read after join(), so it needs no lock.
    std::thread first_upload([&] { first_ok = append_session_index(files, dir.path(), first).has_value(); });
    // This is an EXPECT because leaving the test here would destroy a thread that has not been
    // joined, and that ends the whole program.
    EXPECT_TRUE(files.wait_until_holding()) << name;
    // The first append is being held by now, so this call has to wait for it. That fixes the order
    // of the two lines in the file: first, then second.
    const bool second_ok = append_session_index(files, dir.path(), second).has_value();
    first_upload.join();
    EXPECT_TRUE(first_ok) << name;
    EXPECT_TRUE(second_ok) << name;
    EXPECT_FALSE(files.overlapped()) << name << ": the second append reached the file while the first was there";
    // One line feed ends the broken line, and each summary is a line of its own.
    EXPECT_EQ(dir.read("index.jsonl"), whole + broken + "\n" + first_line + "\n" + second_line + "\n") << name;
    std::vector<std::uint64_t> starts;
    for (const auto& s : read_session_index(real_files(), dir.path())) starts.push_back(s.started_at_ms);
    // The starts are the sample's plus 2, the sample's plus 1 and 1000. The broken line between
    // them drops out.
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{second.started_at_ms, first.started_at_ms, 1000})) << name;
  }
}

// ---- consent ----------------------------------------------------------------

TEST(Consent, LoadTable) {
  // Loading has no error to return. Anything other than one complete and well-formed record reads
  // as undecided, so a damaged file can never pass for an acceptance.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // absent: no consent.json
    ConsentState want;
  };
  const ConsentState undecided = undecided_consent();
  // Unknown keys and white space are allowed, while a missing, repeated or out-of-range known key
  // is not. One byte-order mark is skipped and a second one counts as junk. The last record would
  // be valid but for its length of over 70,000 bytes.
  const Case cases[] = {
      {"no file", std::nullopt, undecided},
      {"empty file", "", undecided},
      {"null", "null", undecided},
      {"broken JSON", "{\"decided\":tru", undecided},
      {"all keys and an extra one",
       R"({"decided":true,"accepted":true,"decided_at_ms":17,"copy_version":3,"x":[1]})", {true, true, 17, 3}},
      {"white space around, pretty form", "\n {\n  \"decided\": true,\n  \"accepted\": false,\n"
                                          "  \"decided_at_ms\": 5,\n  \"copy_version\": 3\n} \n",
       {true, false, 5, 3}},
      {"without decided_at_ms", R"({"decided":true,"accepted":true,"copy_version":3})", undecided},
      {"older copy loads as stored", R"({"decided":true,"accepted":true,"decided_at_ms":1,"copy_version":2})",
       {true, true, 1, 2}},
      {"copy_version over u32", R"({"decided":true,"accepted":true,"decided_at_ms":1,"copy_version":4294967296})",
       undecided},
      {"negative decided_at_ms", R"({"decided":true,"accepted":true,"decided_at_ms":-1,"copy_version":3})",
       undecided},
      {"decided twice",
       R"({"decided":true,"decided":false,"accepted":true,"decided_at_ms":1,"copy_version":3})", undecided},
      {"trailing text", R"({"decided":true,"accepted":true,"decided_at_ms":1,"copy_version":3} x)", undecided},
      // A person may have saved it with an editor that writes a byte-order mark.
      {"one byte-order mark", "\xEF\xBB\xBF" R"({"decided":true,"accepted":false,"decided_at_ms":1,"copy_version":3})",
       {true, false, 1, 3}},
      {"two byte-order marks",
       "\xEF\xBB\xBF\xEF\xBB\xBF" R"({"decided":true,"accepted":true,"decided_at_ms":1,"copy_version":3})", undecided},
      // A torn write can leave NULs behind a complete record.
      {"NUL tail", std::string(R"({"decided":true,"accepted":true,"decided_at_ms":1,"copy_version":3})") +
                       std::string(3, '\0') + "junk",
       undecided},
      {"over the size limit",
       R"({"decided":true,"accepted":true,"decided_at_ms":1,"copy_version":3,"x":")" + std::string(70'000, 'x') + "\"}",
       undecided},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.file) dir.write("consent.json", *c.file);
    EXPECT_EQ(load_consent(real_files(), dir.path()), c.want) << c.name;
  }
  // The undecided state carries the current copy version, 3, and not 0.
  EXPECT_EQ(undecided.copy_version, 3u);
  // What matters is which copy was answered and not what the answer was. An acceptance of copy 2
  // does not count, while a refusal of copy 3 does.
  EXPECT_FALSE(answered_current_copy({true, true, 1, 2}));
  EXPECT_TRUE(answered_current_copy({true, false, 1, 3}));
}

TEST(Consent, FileBytesAndCompactForm) {
  // The file has two-space indents and no line feed after the closing brace. The bytes are
  // compared in full, so a change of layout shows up here.
  EXPECT_EQ(consent_file_text({true, false, 1700000000123ULL, 3}),
            "{\n  \"decided\": true,\n  \"accepted\": false,\n  \"decided_at_ms\": 1700000000123,\n"
            "  \"copy_version\": 3\n}");
  EXPECT_EQ(write_consent_compact({true, true, 9, 3}),
            R"({"decided":true,"accepted":true,"decided_at_ms":9,"copy_version":3})");
  // A default state is the undecided one: both flags false, time 0 and the current copy version.
  auto answer = serialize_consent_state(ConsentState{});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"decided":false,"accepted":false,"decided_at_ms":0,"copy_version":3})");
  // A failed result passes through with its error text unchanged, and no JSON is made for it.
  auto failed = serialize_consent_state(Result<ConsentState>(fail(Error::other("disk full"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "disk full");

  std::string empty;
  // With no members there is nothing to indent, so the closing brace follows the opening one
  // directly.
  PrettyJsonObjectWriter w(empty);
  w.end_pretty_json_object();
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace calmhand::desktop
