// The start-up scan of the traces folder: retention of the five newest
// files, the checks of each kept file, the saved traces rebuilt from them,
// and the queue opened whatever the scan found.

#include <gtest/gtest.h>

#include <chrono>

#include "calmhand/desktop/traces/trace_startup.hpp"
#include "calmhand/support/crypto.hpp"
#include "trace_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace trace_testing;
namespace fs = std::filesystem;

// The paths are built from root, which is declared first so that it exists before them. Only the
// scan under test goes through files; the helpers write through real_files(), so arranging a test
// neither trips an injected fault nor adds to the call counts that fail_nth relies on.
struct StartupTest : ::testing::Test {
  test::TempDir root;
  fs::path sessions = root / "sessions";
  fs::path traces = root / "traces";
  FaultInjectingFiles files{real_files()};
  DiagLines diag;

  // A valid trace file of `n` samples whose last write is `age_s` seconds ago.
  fs::path put_trace(const std::string& name, int age_s, std::uint32_t duration = 4000, std::size_t n = 2) {
    std::vector<CapturedSample> samples(n);
    fs::create_directories(traces);
    const auto path = traces / name;
    EXPECT_TRUE(real_files().write(path, *encode_trace_file(duration, samples)));
    // The age is set after the write, because writing stamps the file with the current time.
    // Explicit ages keep the newest-first choice independent of how fast the test creates its
    // files.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    return path;
  }
  static std::string nth_name(std::uint8_t n) { return trace_file_name(id_n(n)); }
  // The ids come back in the store's own order, so comparing them checks the oldest-first order as
  // well as the selection.
  std::vector<Uuid> saved_ids(const TraceStorage& s) {
    std::vector<Uuid> ids;
    for (const auto& t : s.store->lock()->saved_traces) ids.push_back(t.trace_id);
    return ids;
  }
};

TEST_F(StartupTest, TracesFolderSitsBesideSessions) {
  EXPECT_EQ(traces_dir_for("/a/b/sessions"), fs::path("/a/b/traces"));
  // A bare name has no parent folder to hold a sibling, so the traces folder lands below it
  // instead.
  EXPECT_EQ(traces_dir_for("sessions"), fs::path("sessions/traces"));
}

TEST_F(StartupTest, KeepsTheFiveNewestOldestFirst) {
  // Higher numbers are newer: file 1 is 900 s old and file 7 is 300 s old. With room for five,
  // files 1 and 2 are the ones to go.
  for (std::uint8_t i = 1; i <= 7; ++i) put_trace(nth_name(i), 1000 - 100 * i);
  // Neither a delivery record nor a temporary leftover is a trace file.
  root.write("traces/trace-" + id_n(1).to_string() + ".delivery.json", "{}");
  root.write("traces/trace-x.bin.tmp-1", "t");
  auto s = open_trace_storage(files, sessions, diag.sink());
  EXPECT_TRUE(diag.lines().empty());
  EXPECT_EQ(saved_ids(s), (std::vector<Uuid>{id_n(3), id_n(4), id_n(5), id_n(6), id_n(7)}));
  EXPECT_FALSE(fs::exists(traces / nth_name(1)));
  EXPECT_FALSE(fs::exists(traces / nth_name(2)));
  // The delivery record outlives the trace it belongs to: trace 1 was just deleted by retention,
  // yet its record must stay. The temporary leftover is removed.
  EXPECT_TRUE(root.exists("traces/trace-" + id_n(1).to_string() + ".delivery.json"));
  EXPECT_FALSE(root.exists("traces/trace-x.bin.tmp-1"));
  auto guard = s.store->lock();
  EXPECT_TRUE(guard->storage_available);
  EXPECT_FALSE(guard->capture);
  const SavedTrace& t = guard->saved_traces.front();
  const auto bytes = *real_files().read(traces / nth_name(3));
  EXPECT_EQ(t.path, traces / nth_name(3));
  EXPECT_EQ(t.sha256, sha256_hex(bytes));
  EXPECT_EQ(t.byte_size, bytes.size());
  EXPECT_EQ(t.sample_count, 2u);
  EXPECT_EQ(t.duration_ms, 4000u);
  // The file holds a duration but no wall-clock time, so the end is taken from its last write and
  // the start is that minus the 4000 ms duration.
  EXPECT_EQ(t.ended_at_ms, real_files().info(t.path)->modified_unix_ms);
  EXPECT_EQ(t.started_at_ms, t.ended_at_ms - 4000);
  ASSERT_TRUE(s.queue);
  EXPECT_TRUE(s.queue->pending);
  EXPECT_EQ(s.queue->traces_dir(), traces);
}

TEST_F(StartupTest, FilesThatFailACheckStayOnDiskUnlisted) {
  // Retention picks by age alone, before the content checks. The two files written below without
  // an age are the newest, followed by those aged 5, 10 and 700 s; these five stay, and the files
  // aged 800 and 900 s are deleted although both are valid.
  put_trace(nth_name(1), 900);
  put_trace(nth_name(2), 800);
  put_trace(nth_name(3), 700);
  put_trace("trace-not-a-uuid.bin.gz", 10);  // counted by retention, never listed
  const auto big = traces / nth_name(4);
  EXPECT_TRUE(real_files().write(big, Bytes(20'481, std::byte{1})));
  const auto damaged = traces / nth_name(5);
  EXPECT_TRUE(real_files().write(damaged, to_bytes("not gzip")));
  std::string upper = id_n(6).to_string();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  put_trace("trace-" + upper + ".bin.gz", 5);
  auto s = open_trace_storage(files, sessions, diag.sink());
  EXPECT_TRUE(diag.lines().empty());
  // Seven files: the two oldest go, the odd ones stay unlisted.
  EXPECT_FALSE(fs::exists(traces / nth_name(1)));
  EXPECT_FALSE(fs::exists(traces / nth_name(2)));
  // Of the five kept files, the oversized one, the one that is not gzip and the one without a
  // valid id are left out of the list. The upper-case name still parses to the same id.
  EXPECT_EQ(saved_ids(s), (std::vector<Uuid>{id_n(3), id_n(6)}));
  EXPECT_TRUE(fs::exists(big));
  EXPECT_TRUE(fs::exists(damaged));
  EXPECT_TRUE(fs::exists(traces / "trace-not-a-uuid.bin.gz"));
  // The path keeps the spelling found on disk; rebuilding it from the parsed id would give the
  // lower-case name.
  EXPECT_EQ(s.store->lock()->saved_traces.back().path, traces / ("trace-" + upper + ".bin.gz"));
}

// A valid trace grown to `size` bytes inside its own gzip header (an extra
// field), so that it stays one valid member whatever its length.
Bytes trace_of_size(std::size_t size) {
  const Bytes plain = *encode_trace_file(4000, std::vector<CapturedSample>(2));
  // The 2 is the extra field's own length prefix. Were the plain file 60 bytes, a size of 20,480
  // would need 20,418 filler bytes: 10 + 2 + 20,418 + 50. The size must be at least the plain
  // length plus 2, or the unsigned subtraction wraps, and the filler must fit the 16-bit length.
  const std::size_t extra = size - plain.size() - 2;
  // The fixed gzip header is ten bytes long and optional fields follow it directly, so the filler
  // has to go in exactly here.
  Bytes out(plain.begin(), plain.begin() + 10);
  out[3] = std::byte{0x04};  // FEXTRA
  // Gzip stores the length of the extra field with its low byte first.
  out.push_back(static_cast<std::byte>(extra & 0xFF));
  out.push_back(static_cast<std::byte>(extra >> 8));
  out.insert(out.end(), extra, std::byte{0});
  // The compressed data and trailer are copied unchanged. The trailer's checksum and length
  // describe the uncompressed data, so they still match.
  out.insert(out.end(), plain.begin() + 10, plain.end());
  return out;
}

TEST_F(StartupTest, AFileOfMoreThanTwentyKibibytesIsPassedOver) {
  fs::create_directories(traces);
  // One file sits exactly on the limit and the other is a single byte over it. Both must pass
  // validate_trace_file first, so that size is the only thing left to tell them apart.
  for (auto [n, size] : {std::pair{std::uint8_t{1}, std::size_t{20'480}}, std::pair{std::uint8_t{2}, std::size_t{20'481}}}) {
    const Bytes file = trace_of_size(size);
    ASSERT_EQ(file.size(), size);
    ASSERT_TRUE(validate_trace_file(file));
    ASSERT_TRUE(real_files().write(traces / nth_name(n), file));
  }
  auto s = open_trace_storage(files, sessions, diag.sink());
  EXPECT_EQ(saved_ids(s), (std::vector<Uuid>{id_n(1)}));
  EXPECT_TRUE(fs::exists(traces / nth_name(2)));
}

TEST_F(StartupTest, UnreadableMetadataSortsFirst) {
  for (std::uint8_t i = 1; i <= 6; ++i) put_trace(nth_name(i), 100 + i);  // 1 is the newest
  // The sort reads the metadata of the listed files in listing order.
  const auto listing = *real_files().list(traces);
  const auto first = trace_file_paths(listing).front();
  // The helpers and the listing above use real_files(), so the first info call counted here is the
  // scan's own. The file it concerns is treated as the oldest and deleted, whatever its real age;
  // the other five are listed.
  files.fail_nth(FileOp::info, 1);
  auto s = open_trace_storage(files, sessions, diag.sink());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(saved_ids(s).size(), 5u);
}

TEST_F(StartupTest, BeforeNineteenSeventyTheStartIsZero) {
  const auto path = put_trace(nth_name(1), 0, 2500);
  // 80 years of 365 days reach back past 1970, where the time in Unix milliseconds cannot go below
  // 0. The start is then held at 0 and the end becomes 0 + 2500, so the end still equals start
  // plus duration.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 80));
  auto s = open_trace_storage(files, sessions, diag.sink());
  ASSERT_EQ(s.store->lock()->saved_traces.size(), 1u);
  EXPECT_EQ(s.store->lock()->saved_traces[0].started_at_ms, 0u);
  EXPECT_EQ(s.store->lock()->saved_traces[0].ended_at_ms, 2500u);
}

TEST_F(StartupTest, FolderFailuresTurnOneFeatureOff) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Left empty when the reason comes from the real file system and its wording can vary; the
    // loop then expects two lines and compares just their prefixes.
    std::vector<std::string> lines;
    bool queue;
  } cases[] = {
      {"old file cannot be deleted",
       [&] {
         for (std::uint8_t i = 1; i <= 6; ++i) put_trace(nth_name(i), 100 * i);
         files.fail_all(FileOp::remove_file);
       },
       {"optional trace storage unavailable: injected fault"}, true},
      {"stale temporary that cannot be deleted",
       [&] { fs::create_directories(traces / "trace-a.bin.tmp-1"); },
       {}, false},
      {"folder cannot be listed", [&] { files.fail_nth(FileOp::list, 2); },
       {"optional trace storage unavailable: injected fault"}, true},
      {"folder cannot be created", [&] { files.fail_all(FileOp::create_folders); },
       {"optional trace storage unavailable: injected fault", "trace delivery outbox unavailable: injected fault"},
       false},
  };
  for (auto& c : cases) {
    // Each case begins with no folder, no faults and counts at zero. The reset must come before
    // arrange(), which sets the new faults, and the listing case needs its second call counted
    // from here.
    fs::remove_all(traces);
    files.clear_faults();
    files.reset_counts();
    DiagLines lines;
    c.arrange();
    auto s = open_trace_storage(files, sessions, lines.sink());
    files.clear_faults();
    const auto got = lines.lines();
    if (!c.lines.empty()) {
      EXPECT_EQ(got, c.lines) << c.name;
    } else {
      ASSERT_EQ(got.size(), 2u) << c.name;
      EXPECT_TRUE(got[0].starts_with("optional trace storage unavailable: ")) << c.name;
      EXPECT_TRUE(got[1].starts_with("trace delivery outbox unavailable: ")) << c.name;
    }
    EXPECT_EQ(s.queue != nullptr, c.queue) << c.name;
    // The store exists even when storage is off, and it still knows its folder. Its list stays
    // empty too, also in the first case, where six valid files remain on disk.
    ASSERT_TRUE(s.store) << c.name;
    auto guard = s.store->lock();
    EXPECT_FALSE(guard->storage_available) << c.name;
    EXPECT_TRUE(guard->saved_traces.empty()) << c.name;
    EXPECT_EQ(guard->traces_dir, traces) << c.name;
  }
}

}  // namespace
}  // namespace calmhand::desktop
