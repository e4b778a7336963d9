// diag.jsonl: the host line, the event texts, the 256-line tail rule, what
// is left alone, and the panic line.

#include <gtest/gtest.h>

#include <fstream>

#include "calmhand/platform-windows/diag.hpp"
#include "calmhand/platform-windows/sim/diag_reader.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::host {
namespace {

std::string host_line(std::uint64_t ts, std::string_view text) {
  return "{\"ts\":" + std::to_string(ts) + ",\"event\":\"" + std::string(text) + "\"}";
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(Diag, EventTexts) {
  const std::pair<DiagEvent, std::string_view> cases[] = {
      {DiagEvent::host_started(), "host-started"},
      {DiagEvent::host_stopped(), "host-stopped"},
      {DiagEvent::tray_built(), "tray-built"},
      {DiagEvent::tray_failed(), "tray-failed"},
      {DiagEvent::hotkey_registered(), "hotkey-registered"},
      {DiagEvent::hotkey_unavailable(), "hotkey-unavailable"},
      {DiagEvent::timer_failed(), "timer-failed"},
      {DiagEvent::dpi_awareness_ok(), "dpi-awareness-ok"},
      {DiagEvent::dpi_awareness_failed(), "dpi-awareness-failed"},
      {DiagEvent::hook_installed(), "hook-installed"},
      {DiagEvent::hook_removed(), "hook-removed"},
      {DiagEvent::events_flowing(), "events-flowing"},
      {DiagEvent::hook_rehooked(), "hook-rehooked"},
      {DiagEvent::hook_reinstall_failed("auto"), "hook-reinstall-failed:auto"},
      {DiagEvent::echo_mismatch(3), "echo-mismatch:3"},
      {DiagEvent::armed(), "armed"},
      {DiagEvent::disarmed("echo-gate"), "disarmed:echo-gate"},
      {DiagEvent::self_test_restarted("displaychange"), "self-test-restarted:displaychange"},
      {DiagEvent::suspended(18446744073709551615ULL), "suspended:18446744073709551615"},
      {DiagEvent::verdict_changed("Can't confirm"), "verdict-changed:Can't confirm"},
      {DiagEvent::virtual_screen(-1920, 0, 3840, 1080), "virtual-screen:-1920,0,3840x1080"},
      {DiagEvent::monitor(0, -1080, 1920, 1080), "monitor:0,-1080,1920x1080"},
      {DiagEvent::geometry_virtualized(1536, 864, 1920, 1080), "geometry-virtualized:reported=1536x864,true=1920x1080"},
      {DiagEvent::injects_issued(37), "injects-issued:37"},
      {DiagEvent::echoes_seen(0), "echoes-seen:0"},
      {DiagEvent::send_input_failures(5, 17), "sendinput-failed:err=5,total=17"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(event.text(), text);
  // Written as they are, apostrophe and space included.
  EXPECT_EQ(diag_line(0, DiagEvent::verdict_changed("Can't confirm")),
            R"({"ts":0,"event":"verdict-changed:Can't confirm"})");
}

TEST(Diag, SplitLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_diag_lines(""), V{});
  EXPECT_EQ(split_diag_lines("a\n"), (V{"a"}));
  EXPECT_EQ(split_diag_lines("a\n\n"), (V{"a", ""}));
  EXPECT_EQ(split_diag_lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(split_diag_lines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(split_diag_lines("a\r"), (V{"a\r"}));  // a CR without LF stays
  EXPECT_EQ(split_diag_lines("\n"), (V{""}));
}

struct TailCase {
  const char* name;
  std::optional<std::string> before;  // none: no file
  std::string after_without_new;      // the kept old lines, LF-terminated
};

TEST(Diag, TailRuleTable) {
  const TailCase cases[] = {
      {"no file", std::nullopt, ""},
      {"empty file", "", ""},
      {"CRLF line ends", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"last line without LF", "one\ntwo", "one\ntwo\n"},
      {"empty line survives", "a\n\n", "a\n\n"},
      {"255 lines stay", numbered(0, 255), numbered(0, 255)},
      {"256 lines lose the oldest", numbered(0, 256), numbered(1, 256)},
      {"300 desktop lines", numbered(0, 300), numbered(45, 300)},
      {"other forms kept", "{\"event\":\"x\",\"t\":1}\nnot json\n", "{\"event\":\"x\",\"t\":1}\nnot json\n"},
      {"valid UTF-8 kept", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x96\xB1\n", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x96\xB1\n"},
  };
  for (const TailCase& c : cases) {
    test::TempDir dir;
    const auto path = dir / "CalmHand" / "diag.jsonl";
    if (c.before) dir.write("CalmHand/diag.jsonl", *c.before);
    ASSERT_TRUE(append_diag_line(path, 1234, DiagEvent::armed())) << c.name;
    EXPECT_EQ(dir.read("CalmHand/diag.jsonl"), c.after_without_new + host_line(1234, "armed") + "\n") << c.name;
  }
}

TEST(Diag, FileStaysAt256LinesWithTheNewestLast) {
  test::TempDir dir;
  const auto path = dir / "diag.jsonl";
  for (std::uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(append_diag_line(path, i, DiagEvent::echo_mismatch(i)));
  const std::string text = dir.read("diag.jsonl");
  const auto lines = split_diag_lines(text);
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines.front(), host_line(44, "echo-mismatch:44"));
  EXPECT_EQ(lines.back(), host_line(299, "echo-mismatch:299"));
}

TEST(Diag, ContentThatIsNotUtf8IsLeftUntouched) {
  for (const std::string& bad : {std::string("ok\n\xFF\n"), std::string("\xC0\xAF\n"), std::string("\xED\xA0\x80\n"),
                                std::string("cut \xE2\x82")}) {
    test::TempDir dir;
    dir.write("diag.jsonl", bad);
    EXPECT_FALSE(append_diag_line(dir / "diag.jsonl", 1, DiagEvent::armed()));
    EXPECT_EQ(dir.read("diag.jsonl"), bad);
    write_diag_event(dir / "diag.jsonl", DiagEvent::armed());  // dropped without a word
    EXPECT_EQ(dir.read("diag.jsonl"), bad);
  }
}

// The rewrite is an atomic replace: a failure at any of its steps (as an
// exit or a crash there would) leaves the old lines, and no temporary file.
TEST(Diag, FailuresAreReturnedAndNothingIsWritten) {
  test::TempDir dir;
  dir.write("diag.jsonl", "old\n");
  for (const FileOp op : {FileOp::read, FileOp::create_folders, FileOp::durable_create, FileOp::durable_write,
                          FileOp::durable_flush, FileOp::replace}) {
    FaultInjectingFiles files(real_files());
    files.fail_all(op);
    EXPECT_FALSE(append_diag_line(files, dir / "diag.jsonl", 1, DiagEvent::armed())) << to_string(op);
    EXPECT_EQ(dir.read("diag.jsonl"), "old\n") << to_string(op);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << to_string(op);
  }
}

// Lines stay in the order they were written, whatever their stamps say (a
// clock set back, desktop lines appended while host lines waited): host
// lines go at the end, the trim drops the oldest, and the new line is
// always kept, last.
TEST(Diag, HostLinesGoLastInTheOrderWritten) {
  const std::string desktop_late = "{\"event\":\"health outbox flush failed: x\",\"t\":500}";
  const std::string desktop_early = "{\"event\":\"early\",\"t\":150}";
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::uint64_t> host_stamps;
    std::string after;
  };
  const Case cases[] = {
      {"after a later desktop line", host_line(50, "armed") + "\n" + desktop_late + "\n", {100, 200},
       host_line(50, "armed") + "\n" + desktop_late + "\n" + host_line(100, "armed") + "\n" +
           host_line(200, "armed") + "\n"},
      {"not merged between desktop lines", desktop_early + "\n" + desktop_late + "\n", {100, 200},
       desktop_early + "\n" + desktop_late + "\n" + host_line(100, "armed") + "\n" + host_line(200, "armed") + "\n"},
      {"host lines keep their own order", desktop_late + "\n", {600, 100},
       desktop_late + "\n" + host_line(600, "armed") + "\n" + host_line(100, "armed") + "\n"},
      {"after an earlier host line stamped later", host_line(900, "armed") + "\n", {100},
       host_line(900, "armed") + "\n" + host_line(100, "armed") + "\n"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    dir.write("diag.jsonl", c.before);
    std::vector<std::string> batch;
    for (const std::uint64_t ts : c.host_stamps) batch.push_back(diag_line(ts, DiagEvent::armed()));
    ASSERT_TRUE(append_diag_lines(real_files(), dir / "diag.jsonl", batch)) << c.name;
    EXPECT_EQ(dir.read("diag.jsonl"), c.after) << c.name;
  }
}

// 300 desktop lines stamped later than the host line (the clock was set
// back): the host line is still kept, as the last line.
TEST(Diag, AHostLineIsNeverTrimmedAway) {
  test::TempDir dir;
  std::string later;
  for (int i = 0; i < 300; ++i) later += "{\"event\":\"d" + std::to_string(i) + "\",\"t\":" + std::to_string(9'000 + i) + "}\n";
  dir.write("diag.jsonl", later);
  ASSERT_TRUE(append_diag_line(dir / "diag.jsonl", 100, DiagEvent::armed()));
  const std::string text = dir.read("diag.jsonl");
  const auto lines = split_diag_lines(text);
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines.back(), host_line(100, "armed"));
  EXPECT_EQ(lines.front(), "{\"event\":\"d45\",\"t\":9045}");

  // The same through the writer's batch: all 256 waiting lines are kept.
  dir.write("diag.jsonl", later);
  std::vector<std::string> batch;
  for (std::uint64_t i = 0; i < 256; ++i) batch.push_back(diag_line(i, DiagEvent::echo_mismatch(i)));
  ASSERT_TRUE(append_diag_lines(real_files(), dir / "diag.jsonl", batch));
  const std::string after_batch = dir.read("diag.jsonl");
  EXPECT_EQ(split_diag_lines(after_batch), std::vector<std::string_view>(batch.begin(), batch.end()));
}

TEST(Diag, StampedWithTheSystemClock) {
  test::TempDir dir;
  const std::uint64_t before = diag_now_unix_ms();
  write_diag_event(dir / "diag.jsonl", DiagEvent::host_started());
  const std::uint64_t after = diag_now_unix_ms();
  const std::string text = dir.read("diag.jsonl");
  const std::uint64_t ts = std::stoull(text.substr(6));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(unix_ms_from_file_time(kFileTimeUnixEpoch - 1), 0u);
  EXPECT_EQ(unix_ms_from_file_time(kFileTimeUnixEpoch + 12'345'678), 1234u);
}

TEST(Diag, DesktopAppendAddsWithoutTrimming) {
  test::TempDir dir;
  dir.write("diag.jsonl", numbered(0, 300));
  ASSERT_TRUE(append_to_diag_file(real_files(), dir / "diag.jsonl", "{\"event\":\"x\",\"t\":5}\n"));
  EXPECT_EQ(dir.read("diag.jsonl"), numbered(0, 300) + "{\"event\":\"x\",\"t\":5}\n");
}

TEST(Diag, EventTextsReadBack) {
  test::TempDir dir;
  const auto path = dir / "diag.jsonl";
  ASSERT_TRUE(append_diag_line(path, 1, DiagEvent::verdict_changed("Can't confirm")));
  ASSERT_TRUE(append_to_diag_file(real_files(), path, "{\"event\":\"health outbox unavailable: x\",\"t\":2}\n"));
  ASSERT_TRUE(append_to_diag_file(real_files(), path, "garbage\n"));
  EXPECT_EQ(sim::diag_event_texts(path),
            (std::vector<std::string>{"verdict-changed:Can't confirm", "health outbox unavailable: x", ""}));
  EXPECT_TRUE(sim::diag_event_texts(dir / "missing.jsonl").empty());
}

TEST(Diag, PanicLine) {
  test::TempDir dir;
  write_panic_line(dir / "diag.jsonl");
  const std::string text = dir.read("diag.jsonl");
  EXPECT_NE(text.find(",\"event\":\"disarmed:panic\"}\n"), std::string::npos);

  // Lines still waiting come first, the panic line last.
  const std::vector<std::string> waiting{diag_line(7, DiagEvent::armed()), diag_line(8, DiagEvent::hook_removed())};
  write_panic_line(real_files(), dir / "diag.jsonl", waiting);
  const std::string more = dir.read("diag.jsonl");
  const auto lines = split_diag_lines(more);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], waiting[0]);
  EXPECT_EQ(lines[2], waiting[1]);
  EXPECT_NE(lines[3].find("disarmed:panic"), std::string_view::npos);
}

void previous_handler() {
  std::fputs("previous handler ran\n", stderr);
  std::abort();
}

TEST(DiagDeathTest, PanicHookWritesItsLineAndHandsOver) {
  test::TempDir dir;
  const auto path = dir / "diag.jsonl";
  EXPECT_DEATH(
      {
        std::set_terminate(previous_handler);
        install_host_panic_hook(path);
        install_host_panic_hook(dir / "other.jsonl");  // once per process
        std::terminate();
      },
      "previous handler ran");
  EXPECT_NE(dir.read("diag.jsonl").find("disarmed:panic"), std::string::npos);
  EXPECT_FALSE(dir.exists("other.jsonl"));
}

}  // namespace
}  // namespace calmhand::host
