// Whole-file replacement and the start-up sweep, including every failing
// step of a write.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "calmhand/support/atomic_write.hpp"
#include "calmhand/test/durability_files.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand {
namespace {

using test::TempDir;

// "<prefix>" followed by a 36-character lower-case version 4 UUID.
bool is_prefix_and_v4_uuid(const std::string& name, const std::string& prefix) {
  // The length check comes first so that the fixed positions read below, up to id[23], exist.
  if (name.size() != prefix.size() + 36 || name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string id = name.substr(prefix.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails in both directions: a missing dash at one of the four positions, or a dash anywhere
    // else.
    if (dash != (id[i] == '-')) return false;
    if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  // Position 14 opens the third group and holds the version digit. Position 19 opens the fourth
  // and holds the variant, whose top two bits are 10, which leaves only 8, 9, a or b.
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

// Lists the names in the folder that hold the marker at any position, whatever follows it.
std::vector<std::string> temp_names(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& n : dir.names()) {
    if (n.find(".tmp-") != std::string::npos) out.push_back(n);
  }
  return out;
}

// Only the last extension goes, so "trace-ID.bin.gz" keeps ".bin". A leading dot, as in ".hidden",
// does not start an extension, and neither does a dot in a parent folder's name; in both cases the
// suffix is simply appended. A trailing dot counts as an empty extension and is dropped.
TEST(TempPathFor, ReplacesTheLastExtension) {
  const struct {
    const char* target;
    const char* temp;
  } cases[] = {
      {"event-ID.json", "event-ID.tmp-U"},
      {"active-session.json", "active-session.tmp-U"},
      {"trace-ID.bin.gz", "trace-ID.bin.tmp-U"},
      {"trace-ID.delivery.json", "trace-ID.delivery.tmp-U"},
      {"a.b.c", "a.b.tmp-U"},
      {"marker", "marker.tmp-U"},
      {".hidden", ".hidden.tmp-U"},
      {"name.", "name.tmp-U"},
      {"dir.d/file", "dir.d/file.tmp-U"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temp_path_for(std::filesystem::path("/x") / c.target, "U"), std::filesystem::path("/x") / c.temp)
        << c.target;
  }
}

// Two writes to one target: each writes a temporary of its own durably,
// moves it over the target and flushes the folder, in that order.
TEST(WriteFileAtomically, FlushesTheFileMovesItThenFlushesTheFolder) {
  test::TempDir dir;
  // The recorder passes its calls on to the real files, so the content can be checked at the end
  // as well as the order of operations.
  test::RecordingFiles files(real_files());
  ASSERT_TRUE(write_file_atomically(files, dir / "event-1.json", std::string_view("one")));
  ASSERT_TRUE(write_file_atomically(files, dir / "event-1.json", std::string_view("two")));
  const auto calls = files.calls();
  std::vector<std::string> ops;
  for (const auto& c : calls) ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"write_durably", "replace", "flush_folder", "write_durably", "replace",
                                           "flush_folder"}));
  ASSERT_EQ(calls.size(), 6u);
  // Each write makes three calls, so 0 and 3 are the two durable writes. Their paths must differ
  // because a temporary name is not reused, even for the same target.
  EXPECT_NE(calls[0].path, calls[3].path);
  EXPECT_EQ(files.atomic_write_violations(), std::vector<std::string>{});
  EXPECT_EQ(dir.read("event-1.json"), "two");
}

TEST(WriteFileAtomically, LeavesOnlyTheCompleteTarget) {
  TempDir dir;
  auto& files = real_files();
  ASSERT_TRUE(write_file_atomically(files, dir / "a.b.c", std::string_view("first version")));
  EXPECT_EQ(dir.read("a.b.c"), "first version");
  ASSERT_TRUE(write_file_atomically(files, dir / "a.b.c", std::string_view("2")));
  EXPECT_EQ(dir.read("a.b.c"), "2");
  // The length is given because the data starts with a zero byte; without it the string would end
  // there and be empty.
  const std::string binary("\0\x01gz\0", 5);
  ASSERT_TRUE(write_file_atomically(files, dir / "marker", as_bytes(binary)));
  EXPECT_EQ(dir.read("marker"), binary);
  // The exact list also proves that no temporary file is left after three successful writes.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.b.c", "marker"}));
}

// Each step of a write fails once; the target must hold exactly the old
// content (or stay absent) and any temporary file left must be swept.
TEST(WriteFileAtomically, AFailingStepLeavesTheOldFileAndASweepableTemp) {
  // What each failure leaves depends on how far the write got. A failed create leaves no
  // temporary, while a failed write, flush or move leaves one behind. By the time the folder is
  // flushed the move is done, so the new content is in place and the write still counts as a
  // success.
  const struct {
    FileOp op;
    bool leaves_temp;
    bool succeeds;
  } steps[] = {
      {FileOp::durable_create, false, false},
      {FileOp::durable_write, true, false},
      {FileOp::durable_flush, true, false},
      {FileOp::replace, true, false},
      {FileOp::flush_folder, false, true},
  };
  for (const bool had_old : {true, false}) {
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(to_string(step.op)) + (had_old ? " over an old file" : " on a new target"));
      TempDir dir;
      if (had_old) dir.write("event-1.json", "old content");
      FaultInjectingFiles files(real_files());
      // The same storage_full error is injected at the first call of whichever step is under test,
      // so differences in the result come from the step alone.
      files.fail_nth(step.op, 1, Error::storage_full("No space left on device (os error 28)"));

      auto written = write_file_atomically(files, dir / "event-1.json", std::string_view("new content"));
      EXPECT_EQ(written.has_value(), step.succeeds);
      if (step.succeeds) {
        EXPECT_EQ(dir.read("event-1.json"), "new content");
      } else if (had_old) {
        EXPECT_EQ(dir.read("event-1.json"), "old content");
      } else {
        EXPECT_FALSE(dir.exists("event-1.json"));
      }
      // A failed move is reported as other, with the message kept; the earlier steps pass
      // storage_full through unchanged.
      if (step.op == FileOp::replace) {
        EXPECT_EQ(written.error().kind, ErrorKind::other);
        EXPECT_EQ(written.error().message, "No space left on device (os error 28)");
      } else if (!step.succeeds) {
        EXPECT_EQ(written.error().kind, ErrorKind::storage_full);
      }

      const auto temps = temp_names(dir);
      ASSERT_EQ(temps.size(), step.leaves_temp ? 1u : 0u);
      if (step.leaves_temp) {
        EXPECT_TRUE(is_prefix_and_v4_uuid(temps[0], "event-1.tmp-")) << temps[0];
      }
      // The sweep runs on the real files, not on the fault-injecting ones.
      ASSERT_TRUE(sweep_stale_temp_files(real_files(), dir.path()));
      EXPECT_TRUE(temp_names(dir).empty());
    }
  }
}

TEST(WriteFileAtomically, AFolderInTheWayFailsAsOtherAndKeepsOneCompleteTemp) {
  TempDir dir;
  auto& files = real_files();
  // The target is a folder that is not empty, so a file cannot be moved over it. The temporary is
  // complete by then, because the move comes after the durable write.
  ASSERT_TRUE(files.create_folders(dir / "target.json" / "inside"));
  auto written = write_file_atomically(files, dir / "target.json", std::string_view("complete"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::other);
  const auto temps = temp_names(dir);
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(dir.read(temps[0]), "complete");
  ASSERT_TRUE(sweep_stale_temp_files(files, dir.path()));
  // The folder in the way survives the sweep, since its name lacks the marker.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"target.json"});
}

TEST(WriteFileAtomically, AReaderSeesOnlyWholeVersions) {
  TempDir dir;
  auto& files = real_files();
  const auto target = dir / "record.json";
  const std::string small = "{\"v\":1}";
  // The two versions differ greatly in length and share no content, so a partial or mixed read
  // matches neither.
  const std::string large(20000, 'x');
  // The target has to exist before the reader starts, because a missing file counts as torn.
  ASSERT_TRUE(write_file_atomically(files, target, std::string_view(small)));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto content = files.read(target);
      if (!content) {
        ++torn;  // the target must never be missing
        continue;
      }
      const auto text = to_text(*content);
      if (text != small && text != large) ++torn;
    }
  });
  for (int i = 0; i < 100; ++i) {
    // Even rounds write the large text and odd ones the small, so each write replaces a version of
    // the other size.
    ASSERT_TRUE(write_file_atomically(files, target, std::string_view(i % 2 == 0 ? large : small)));
  }
  // The reader loops until this is set, so it must come before the join.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(SweepStaleTempFiles, DeletesExactlyTheNamesWithTheMarker) {
  TempDir dir;
  // The bare marker ".tmp-" is enough for deletion. "tmp-x" stays because it lacks the dot, and
  // "event-1.TMP-x" because case matters.
  for (const char* name : {"event-1.tmp-0f", ".tmp-", "x.bin.tmp-y", "tmp-x", "event-1.json", "event-1.TMP-x",
                           "active-session.json"}) {
    dir.write(name, "data");
  }
  // The byte 0xff cannot occur in UTF-8. This name is expected to survive although it contains the
  // marker.
  const std::string not_unicode = "bad\xff.tmp-1";
  dir.write(not_unicode, "data");
  ASSERT_TRUE(real_files().create_folders(dir / "kept.d"));

  ASSERT_TRUE(sweep_stale_temp_files(real_files(), dir.path()));
  std::vector<std::string> expected{"active-session.json", not_unicode, "event-1.TMP-x", "event-1.json", "kept.d",
                                    "tmp-x"};
  // Sorting here gives the byte order that names() is compared in, where "event-1.TMP-x" comes
  // before "event-1.json".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.names(), expected);
}

TEST(SweepStaleTempFiles, FolderErrors) {
  TempDir dir;
  EXPECT_TRUE(sweep_stale_temp_files(real_files(), dir.path()));  // empty

  // An absent folder is an error, unlike an empty one, and the caller can tell it by its kind.
  auto missing = sweep_stale_temp_files(real_files(), dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);

  // A folder whose name carries the marker cannot be deleted as a file.
  ASSERT_TRUE(real_files().create_folders(dir / "old.tmp-1"));
  auto blocked = sweep_stale_temp_files(real_files(), dir.path());
  ASSERT_FALSE(blocked);
  // not_found is the one deletion error a sweep passes over, as the next test shows, so a blocked
  // deletion must carry another kind to be reported.
  EXPECT_NE(blocked.error().kind, ErrorKind::not_found);
  EXPECT_TRUE(dir.exists("old.tmp-1"));
}

TEST(SweepStaleTempFiles, AFileGoneBeforeItsDeletionIsFine) {
  TempDir dir;
  dir.write("a.tmp-1", "");
  dir.write("b.tmp-2", "");
  FaultInjectingFiles files(real_files());
  // The first removal answers not_found without deleting anything. The sweep must go on to the
  // second file and still succeed, hence two calls and one file left.
  files.fail_nth(FileOp::remove_file, 1, Error::not_found("No such file or directory (os error 2)"));
  ASSERT_TRUE(sweep_stale_temp_files(files, dir.path()));
  EXPECT_EQ(files.calls(FileOp::remove_file), 2u);
  EXPECT_EQ(temp_names(dir).size(), 1u);  // the one "already gone" was left by the injection

  // The count runs over the life of this object: two removals are done, so the third is the first
  // of the next sweep, aimed at the file left over. Any error but not_found comes back with its
  // message intact.
  files.fail_nth(FileOp::remove_file, 3, Error::other("Permission denied (os error 13)"));
  auto denied = sweep_stale_temp_files(files, dir.path());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace calmhand
