// The POSIX file seam and the fault-injecting decorator.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "calmhand/support/atomic_write.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/test/forwarding_files.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand {
namespace {

using test::TempDir;

TEST(Files, WriteReadAppendKeepEveryByte) {
  TempDir dir;
  auto& files = real_files();
  // The explicit length of 5 keeps the NUL and what follows it; built from the bare literal, the
  // string would end after "a". The 0xff and the newline would show up any text conversion on the
  // way to disk or back.
  const std::string binary("a\0b\xff\n", 5);
  ASSERT_TRUE(files.write(dir / "f.bin", as_bytes(binary)));
  ASSERT_TRUE(files.append(dir / "f.bin", as_bytes("tail")));
  auto content = files.read(dir / "f.bin");
  ASSERT_TRUE(content);
  EXPECT_EQ(to_text(*content), binary + "tail");

  ASSERT_TRUE(files.write(dir / "f.bin", as_bytes("x")));  // truncates
  EXPECT_EQ(to_text(*files.read(dir / "f.bin")), "x");
  // Appending to a path that does not exist creates the file, so callers need no write before the
  // first append.
  ASSERT_TRUE(files.append(dir / "new.txt", as_bytes("created")));
  EXPECT_EQ(dir.read("new.txt"), "created");
}

TEST(Files, ErrorsCarryKindAndSystemText) {
  TempDir dir;
  auto& files = real_files();
  auto missing = files.read(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  // The whole text is compared, so both the system's wording and the number in brackets are part
  // of what callers get. Changing the format breaks this line.
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  EXPECT_EQ(files.info(dir / "absent").error().kind, ErrorKind::not_found);
  EXPECT_EQ(files.remove_file(dir / "absent").error().kind, ErrorKind::not_found);
  EXPECT_EQ(files.list(dir / "absent").error().kind, ErrorKind::not_found);
  EXPECT_FALSE(files.exists(dir / "absent"));
}

// Both an empty and a filled folder are tried. The empty one matters most: std::filesystem::remove
// would delete it without complaint, so the seam cannot simply pass the call on to that function.
TEST(Files, RemoveFileNeverRemovesAFolder) {
  TempDir dir;
  auto& files = real_files();
  ASSERT_TRUE(files.create_folders(dir / "empty"));
  ASSERT_TRUE(files.create_folders(dir / "full" / "deeper"));
  for (const char* name : {"empty", "full"}) {
    auto removed = files.remove_file(dir / name);
    ASSERT_FALSE(removed) << name;
    // The kind must differ from not_found, because remove_file_if_present turns not_found into
    // success and would then report a folder that is still there as gone.
    EXPECT_NE(removed.error().kind, ErrorKind::not_found) << name;
    EXPECT_TRUE(files.is_folder(dir / name)) << name;
  }
  dir.write("file", "x");
  EXPECT_TRUE(files.remove_file(dir / "file"));
  EXPECT_FALSE(dir.exists("file"));
}

TEST(Files, CreateFoldersIsIdempotentAndRefusesAFileInTheWay) {
  TempDir dir;
  auto& files = real_files();
  EXPECT_TRUE(files.create_folders(dir / "a" / "b" / "c"));
  // The second call finds the whole chain in place and still succeeds, so callers need not check
  // first.
  EXPECT_TRUE(files.create_folders(dir / "a" / "b" / "c"));
  dir.write("plain", "x");
  // A plain file blocks the path both as its last part and, in the next call, as a parent of the
  // folder asked for.
  EXPECT_FALSE(files.create_folders(dir / "plain"));
  EXPECT_FALSE(files.create_folders(dir / "plain" / "sub"));
}

TEST(Files, ListAndInfoDescribeEntries) {
  TempDir dir;
  auto& files = real_files();
  dir.write("one.json", "12345");
  ASSERT_TRUE(files.create_folders(dir / "sub"));
  // The byte 0xff never occurs in UTF-8. The entry must still be listed, with valid_utf8 false,
  // rather than dropped or turned into an error for the whole folder.
  const std::string bad_name = "bad-\xff.json";
  dir.write(bad_name, "");

  auto entries = files.list(dir.path());
  ASSERT_TRUE(entries);
  // The three entries are one.json, sub and the badly named file; "." and ".." are not among them.
  ASSERT_EQ(entries->size(), 3u);
  for (const auto& e : *entries) {
    EXPECT_EQ(e.path, dir / e.name);
    EXPECT_EQ(e.valid_utf8, e.name != bad_name) << e.name;
  }

  auto file = files.info(dir / "one.json");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->is_file);
  EXPECT_FALSE(file->is_folder);
  EXPECT_EQ(file->size, 5u);
  // The bound lies in September 2020. It also catches a wrong unit: the same moment in seconds
  // would be about a thousand times too small to pass.
  EXPECT_GT(file->modified_unix_ms, 1'600'000'000'000u);
  auto folder = files.info(dir / "sub");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_folder);
  EXPECT_FALSE(folder->is_file);
}

TEST(Files, ReplaceMovesOverAnExistingFileAndFailsAsOther) {
  TempDir dir;
  auto& files = real_files();
  dir.write("new", "new");
  dir.write("old", "old");
  // The target already exists, so this is the overwriting case: afterwards the old name holds the
  // new content and the source name is gone.
  ASSERT_TRUE(files.replace(dir / "new", dir / "old"));
  EXPECT_EQ(dir.read("old"), "new");
  EXPECT_FALSE(dir.exists("new"));

  auto missing = files.replace(dir / "absent", dir / "old");
  ASSERT_FALSE(missing);
  // A missing source gives other here, although read, info, list and remove_file give not_found
  // for a missing path. Code that handles a failed replace therefore cannot look for not_found.
  EXPECT_EQ(missing.error().kind, ErrorKind::other);
}

TEST(Files, ReadWithinRefusesLargerAndSpecialFilesWithoutWaiting) {
  test::TempDir dir;
  dir.write("fits", std::string(100, 'x'));
  dir.write("over", std::string(101, 'x'));
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // read_within that opened it the plain way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::optional<ErrorKind> error;
  };
  for (const Case& c : {Case{"fits", std::nullopt}, Case{"over", ErrorKind::unusable_file},
                        Case{"pipe", ErrorKind::unusable_file}, Case{"folder", ErrorKind::unusable_file},
                        Case{"missing", ErrorKind::not_found}}) {
    // The null pointer is only a marker for the second round, in which the decorator takes the
    // place of the real files. Each case so runs once directly and once through the wrapper, which
    // has to give the same result.
    for (Files* files : {&real_files(), static_cast<Files*>(nullptr)}) {
      FaultInjectingFiles wrapped(real_files());
      Files& f = files != nullptr ? *files : wrapped;
      // The limit is inclusive: with 100 allowed, the 100-byte file is read whole and the 101-byte
      // one is refused, not cut short.
      auto bytes = f.read_within(dir / c.name, 100);
      EXPECT_EQ(bytes.has_value(), !c.error) << c.name;
      // Both conditions are needed: if a read succeeds where an error was expected, the line above
      // has already recorded it, and there is no error value to look at.
      if (c.error && !bytes) {
        EXPECT_EQ(bytes.error().kind, *c.error) << c.name << bytes.error().text();
      }
      if (bytes) {
        EXPECT_EQ(bytes->size(), 100u);
      }
    }
  }
}

// The end of a file, read by the system's seam and by the default that
// reads the whole file, for the doubles that do not have their own.
TEST(Files, ReadTailGivesTheLastBytesOnly) {
  struct WholeReadTail final : test::ForwardingFiles {
    using ForwardingFiles::ForwardingFiles;
    // The qualified call bypasses virtual dispatch, so the default in Files runs whatever
    // ForwardingFiles does for this method. Without the override the second round might not test
    // that default at all.
    Result<Bytes> read_tail(const std::filesystem::path& p, std::uint64_t n) override { return Files::read_tail(p, n); }
  };
  TempDir dir;
  // The file is 70,004 bytes long and its last four differ from the filler, so a tail taken from
  // the wrong offset shows up as an "x" or a missing character.
  dir.write("long", std::string(70'000, 'x') + "end\n");
  dir.write("short", "ab");
  dir.write("empty", "");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::uint64_t count;
    std::optional<std::string> want;  // nullopt: an error, of this kind where it is given
    std::optional<ErrorKind> error = std::nullopt;
  };
  // Edge cases of the count: asking for 5 bytes of a 2-byte file gives both bytes, and asking for
  // 0 bytes, or for 1 byte of an empty file, gives an empty result and not an error.
  const Case cases[] = {
      {"long", 1, "\n"},
      {"long", 4, "end\n"},
      {"short", 5, "ab"},
      {"empty", 1, ""},
      {"long", 0, ""},
      {"missing", 1, std::nullopt, ErrorKind::not_found},
      {"folder", 1, std::nullopt},  // unusable on POSIX, access denied on Windows
  };
  WholeReadTail whole(real_files());
  for (Files* files : {&real_files(), static_cast<Files*>(&whole)}) {
    for (const Case& c : cases) {
      auto tail = files->read_tail(dir / c.name, c.count);
      ASSERT_EQ(tail.has_value(), c.want.has_value()) << c.name << " " << c.count;
      if (tail) {
        EXPECT_EQ(to_text(*tail), *c.want) << c.name << " " << c.count;
      } else {
        if (c.error) {
          EXPECT_EQ(tail.error().kind, *c.error) << c.name << " " << tail.error().text();
        }
        // Only the folder row can fail here, as it expects an error without naming its kind.
        // Whatever the platform reports, it must not be not_found, since the folder does exist.
        EXPECT_FALSE(tail.error().is(ErrorKind::not_found) && !c.error) << c.name << " " << tail.error().text();
      }
    }
  }
}

TEST(FaultInjectingFiles, FailsOnlyTheChosenCallAndCounts) {
  TempDir dir;
  FaultInjectingFiles files(real_files());
  // Calls are numbered from 1, so the write of "a" passes, "b" gets the error and "c" passes
  // again. The fault fires once.
  files.fail_nth(FileOp::write, 2, Error::storage_full("disk full"));
  EXPECT_TRUE(files.write(dir / "a", as_bytes("1")));
  auto second = files.write(dir / "b", as_bytes("2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::storage_full);
  EXPECT_FALSE(dir.exists("b"));  // the inner implementation was never reached
  EXPECT_TRUE(files.write(dir / "c", as_bytes("3")));
  // The failed call is counted as well: three writes were asked for and one of them was made to
  // fail.
  EXPECT_EQ(files.calls(FileOp::write), 3u);
  EXPECT_EQ(files.failures_injected(), 1u);

  // Unlike fail_nth, this fault stays until clear_faults, so both reads fail and the third, after
  // clearing, succeeds.
  files.fail_all(FileOp::read);
  EXPECT_FALSE(files.read(dir / "a"));
  EXPECT_FALSE(files.read(dir / "a"));
  files.clear_faults();
  EXPECT_TRUE(files.read(dir / "a"));

  files.reset_counts();
  // One more call of any kind passes and all later ones fail: the first info succeeds, the second
  // info and the list do not. The counts were reset just before, so the total below is 3 and
  // leaves out the six earlier reads and writes.
  files.fail_after(1);
  EXPECT_TRUE(files.info(dir / "a"));
  EXPECT_FALSE(files.info(dir / "a"));
  EXPECT_FALSE(files.list(dir.path()));
  EXPECT_EQ(files.total_calls(), 3u);
}

TEST(RemoveFileIfPresent, MissingIsSuccessOtherErrorsPassThrough) {
  TempDir dir;
  auto& files = real_files();
  EXPECT_TRUE(remove_file_if_present(files, dir / "absent"));
  dir.write("present", "x");
  EXPECT_TRUE(remove_file_if_present(files, dir / "present"));
  EXPECT_FALSE(dir.exists("present"));

  ASSERT_TRUE(files.create_folders(dir / "folder"));
  auto folder = remove_file_if_present(files, dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(dir.exists("folder"));

  FaultInjectingFiles faulty(files);
  // The path is absent, so a helper that checked for existence first would return success here.
  // The error must come from the removal itself and reach the caller unchanged, as only not_found
  // is forgiven.
  faulty.fail_all(FileOp::remove_file, Error::other("Permission denied (os error 13)"));
  auto denied = remove_file_if_present(faulty, dir / "absent");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace calmhand
