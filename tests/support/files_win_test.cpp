// The Win32 replace: the rename request it hands to the system is sized
// from the whole structure, and taking the older move is noted once.

#include <windows.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "calmhand/support/files.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "win32/win32_replace.hpp"

namespace calmhand {
namespace {

TEST(Win32Replace, TheRenameRequestHoldsTheStructureAndTheName) {
  for (std::size_t units : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{260}}) {
    SCOPED_TRACE(units);
    EXPECT_EQ(detail::rename_info_bytes(units), sizeof(FILE_RENAME_INFO) + units * sizeof(WCHAR));
  }
}

std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, f) != nullptr) out += buffer;
  return out;
}

TEST(Win32Replace, TheFallbackIsNotedOnceWithTheFirstReason) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  detail::FallbackNote note(out);
  EXPECT_FALSE(note.reason());
  note.note("first reason");
  note.note("second reason");
  EXPECT_EQ(note.reason(), std::optional<std::string>("first reason"));
  const std::string text = read_all(out);
  std::fclose(out);
  EXPECT_NE(text.find("first reason"), std::string::npos) << text;
  EXPECT_EQ(text.find("second reason"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// A read-only source cannot be opened for a rename by handle, so this
// replace always takes the older move: the process's note names why.
TEST(Win32Replace, AReplaceThatFallsBackLeavesItsReasonInTheProcessNote) {
  test::TempDir dir;
  dir.write("new", "new");
  dir.write("old", "old");
  const std::wstring source = (dir / "new").wstring();
  ASSERT_TRUE(::SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(real_files().replace(dir / "new", dir / "old"));
  EXPECT_EQ(dir.read("old"), "new");
  const auto reason = detail::replace_fallback_note().reason();
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("refused"), std::string::npos) << *reason;
  ::SetFileAttributesW((dir / "old").wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace calmhand
