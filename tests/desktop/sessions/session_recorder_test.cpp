// The session recorder: starting, the start record, event and verdict lines,
// the 8192-byte line buffer, ending, and the consent decision that starts
// and ends sessions.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "calmhand/desktop/local_state/consent_decision.hpp"
#include "calmhand/desktop/sessions/session_recorder.hpp"
#include "calmhand/desktop/sessions/session_summary.hpp"
#include "session_test_support.hpp"

namespace calmhand::desktop {
namespace {

using test_support::lines_of;
using test_support::make_context;

// The fixture puts real files under a temporary folder, with a fault injector in front of them and
// a clock that moves only when a test advances it. What a test sees on disk is therefore what the
// recorder wrote, and ids can be spelled out in full.
class SessionRecorderTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // With this start value the first session of a test gets the id 1700000000123-000000: the
  // clock's milliseconds, then the sequence number.
  FakeClock clock{1'700'000'000'123ULL};
  FaultInjectingFiles files{real_files()};
  std::filesystem::path sessions = dir.path() / "app" / "sessions";
  // Members are initialised in the order they are declared, so dir, clock, files and sessions have
  // to stay above context, which is built from them.
  SessionContext context = make_context(sessions, clock, nullptr, std::nullopt, files);

  // Reads what has reached the disk. Lines still in the recorder's buffer are absent, so a test
  // calls flush() first when it wants them.
  std::string file_of(const std::string& id) { return dir.read("app/sessions/session-" + id + ".jsonl"); }
  // A failed ASSERT in this helper leaves the helper and not the test that called it. The slot
  // stays locked until the return.
  void flush() {
    auto slot = context.slot->lock();
    ASSERT_TRUE(slot->has_value());
    ASSERT_TRUE((*slot)->writer.flush());
  }
  // Runs f on the live recorder with the slot locked throughout, so f must not call anything that
  // takes the slot itself. With an empty slot the test is marked as failed and f does not run.
  template <typename F>
  void with_recorder(F&& f) {
    auto slot = context.slot->lock();
    ASSERT_TRUE(slot->has_value());
    f(**slot);
  }
};

TEST_F(SessionRecorderTest, StartWritesTheStartRecordWithSortedKeys) {
  auto id = start_session(context, nlohmann::json{{"preset", "steady_smoother"}, {"enabled", false}});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "1700000000123-000000");
  EXPECT_EQ(file_of(*id), "");  // still in the buffer
  flush();
  // Object keys come out in byte order, so "enabled" precedes "preset" although the caller gave
  // them the other way round. captured_fields is an array and keeps its own order.
  EXPECT_EQ(file_of(*id),
            R"({"app_version":"0.4.4","captured_fields":["session_id","app_version","os_build","config_snapshot",)"
            R"("input_interval_histogram","processing_time_histogram","inject_to_echo_histogram","frames_over_5ms",)"
            R"("queue_health","verdict_transitions","degrade_and_watchdog_events","crash_flag",)"
            R"("derived_steadiness_aggregates"],"config":{"enabled":false,"preset":"steady_smoother"},)"
            R"("os_build":"10.0.22631.4460 x86_64","platform_kind":"windows","session_id":"1700000000123-000000",)"
            R"("started_at_ms":1700000000123,"type":"session_start"})"
            "\n");
  with_recorder([](SessionRecorder& r) {
    EXPECT_EQ(r.host, SessionHostFigures{});
    EXPECT_EQ(r.host.echo_us, standard_fixed_histogram());
    EXPECT_EQ(r.steadiness_count, 0u);
    EXPECT_FALSE(r.last_verdict.has_value());
  });
}

TEST_F(SessionRecorderTest, StartWhileActiveReturnsTheActiveIdAndChangesNothing) {
  auto first = start_session(context, nlohmann::json::object());
  ASSERT_TRUE(first);
  // Were a new session opened here, its id would begin with 1700000000128. An equal id, a sequence
  // still at 1 and a single file show that the second call opened nothing.
  clock.advance_ms(5);
  auto again = start_session(context, nlohmann::json::object());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(context.sequence->peek(), 1u);
  EXPECT_EQ(dir.names("app/sessions").size(), 1u);
}

TEST_F(SessionRecorderTest, SecondSessionOfARunGetsTheNextSequence) {
  ASSERT_TRUE(start_session(context, {}));
  end_session(context);
  auto second = start_session(context, {});
  ASSERT_TRUE(second);
  // The first 14 characters are the 13 digits of the time and the hyphen. The clock has not moved
  // between the two sessions, so the sequence number alone keeps their ids and file names apart.
  EXPECT_EQ(second->substr(14), "000001");
}

TEST_F(SessionRecorderTest, StartFailures) {
  // The folder is made before a sequence number is taken, so a failure here uses no number up.
  files.fail_nth(FileOp::create_folders, 1, Error::other("no folder"));
  auto no_folder = start_session(context, {});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text(), "no folder");
  EXPECT_EQ(context.sequence->peek(), 0u);  // not stepped

  // The session file is created after the number is taken. Number 0 is spent on this failed start,
  // which is why the file left behind at the end of the test carries 000001.
  files.fail_nth(FileOp::write, 1, Error::other("no file"));
  auto no_file = start_session(context, {});
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().text(), "no file");
  EXPECT_EQ(context.sequence->peek(), 1u);  // stepped
  EXPECT_FALSE(context.slot->lock()->has_value());

  // A start record that cannot be written (too long for the buffer, so it
  // goes straight to the file): the file stays, the slot stays empty.
  files.fail_all(FileOp::append, Error::storage_full("disk full"));
  // A short start record would wait in the buffer and the start would succeed even on a full disk.
  // 9000 characters exceed the 8192-byte buffer, so the append happens inside start_session and
  // its error can be returned.
  auto unwritten = start_session(context, nlohmann::json{{"note", std::string(9000, 'n')}});
  files.clear_faults();
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().text(), "disk full");
  EXPECT_FALSE(context.slot->lock()->has_value());
  EXPECT_EQ(dir.names("app/sessions"), std::vector<std::string>{"session-1700000000123-000001.jsonl"});
}

TEST_F(SessionRecorderTest, PoisonedSlot) {
  ASSERT_TRUE(start_session(context, {}));
  // Poisoning marks the slot as one in which a task failed while holding it. Starting then reports
  // an error, and ending leaves the recorder where it is. lock() still gives access, which the
  // last check relies on.
  context.slot->mark_poisoned();
  auto refused = start_session(context, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "poisoned lock: another task failed inside");
  end_session(context);  // does nothing
  EXPECT_TRUE(context.slot->lock()->has_value());
}

TEST_F(SessionRecorderTest, EventAndVerdictLinesAndTheirCounts) {
  ASSERT_TRUE(start_session(context, {}));
  with_recorder([](SessionRecorder& r) {
    append_session_event(r, 10, "degrade", std::nullopt);
    append_session_event(r, 11, "suspend", std::nullopt);
    // This kind raises neither the degrade nor the suspend count but still gets its line. The
    // quote in the detail has to be escaped, or the line would not be valid JSON.
    append_session_event(r, 12, "other", std::string_view("x\"y"));
    // A verdict counts as a transition when it differs from the last one, and the first verdict of
    // a session differs from none. Ready, ready, cant_confirm thus gives two transitions, and the
    // repeat at time 14 leaves no line.
    EXPECT_TRUE(record_verdict(r, 13, Verdict::ready));
    EXPECT_FALSE(record_verdict(r, 14, Verdict::ready));
    EXPECT_TRUE(record_verdict(r, 15, Verdict::cant_confirm));
    EXPECT_EQ(r.degrade_events, 1u);
    EXPECT_EQ(r.suspend_events, 1u);
    EXPECT_EQ(r.verdict_transitions, 2u);
    EXPECT_EQ(r.last_verdict, Verdict::cant_confirm);
  });
  flush();
  const auto lines = lines_of(file_of("1700000000123-000000"));
  // One start record, three events and two verdicts.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], R"({"detail":null,"kind":"degrade","t":10,"type":"event"})");
  EXPECT_EQ(lines[2], R"({"detail":null,"kind":"suspend","t":11,"type":"event"})");
  EXPECT_EQ(lines[3], R"({"detail":"x\"y","kind":"other","t":12,"type":"event"})");
  EXPECT_EQ(lines[4], R"({"from":null,"t":13,"to":"ready","type":"verdict"})");
  EXPECT_EQ(lines[5], R"({"from":"ready","t":15,"to":"cant_confirm","type":"verdict"})");
}

TEST_F(SessionRecorderTest, EventCountStandsWhenItsLineCannotBeWritten) {
  ASSERT_TRUE(start_session(context, {}));
  files.fail_all(FileOp::append, Error::storage_full("disk full"));
  with_recorder([](SessionRecorder& r) {
    const std::string detail(9000, 'd');  // longer than the buffer: written at once, and that fails
    // The count is raised whether or not the line gets out, so the session's totals stay right on
    // a full disk.
    append_session_event(r, 1, "degrade", std::string_view(detail));
    EXPECT_EQ(r.degrade_events, 1u);
  });
  files.clear_faults();
  flush();
  // The start record was still buffered when the append failed, and it stayed there until this
  // flush wrote it. The event's line is not tried again.
  EXPECT_EQ(lines_of(file_of("1700000000123-000000")).size(), 1u);
}

TEST_F(SessionRecorderTest, HostFiguresAndSteadinessReadings) {
  ASSERT_TRUE(start_session(context, {}));
  with_recorder([](SessionRecorder& r) {
    SessionHostFigures figures;
    figures.sample_count = 7;
    figures.queue_high_water = 3;
    figures.echo_us.counts[8] = 2;
    // Readings are limited to 0 to 100 before they are added: 150 counts as 100, -5 as 0 and 50 as
    // itself, which makes a sum of 150 over 3 readings. NaN and an absent reading change neither
    // figure, though the host figures are still stored.
    record_host_figures(r, figures, 150.0);
    record_host_figures(r, figures, -5.0);
    record_host_figures(r, figures, std::numeric_limits<double>::quiet_NaN());
    record_host_figures(r, figures, std::nullopt);
    record_host_figures(r, figures, 50.0);
    EXPECT_EQ(r.host, figures);
    EXPECT_EQ(r.steadiness_count, 3u);
    EXPECT_DOUBLE_EQ(r.steadiness_sum, 150.0);
  });
}

TEST(SessionLineWriter, BufferKeepsLineOrderAcrossFlushesAndDirectWrites) {
  test::TempDir dir;
  FaultInjectingFiles files(real_files());
  const auto path = dir / "s.jsonl";
  SessionLineWriter w(files, path);
  ASSERT_TRUE(w.write("a\n"));
  EXPECT_FALSE(dir.exists("s.jsonl"));  // nothing reached the file yet
  const std::string big(9000, 'b');
  // Had the large text gone out ahead of the buffered bytes, the file would hold the lines in the
  // wrong order.
  ASSERT_TRUE(w.write(big));  // too big for the buffer: buffered bytes first, then straight to the file
  EXPECT_EQ(w.buffered(), 0u);
  EXPECT_EQ(dir.read("s.jsonl"), "a\n" + big);

  const std::string most(8000, 'c'), rest(500, 'd');
  ASSERT_TRUE(w.write(most));
  EXPECT_EQ(w.buffered(), 8000u);
  // 8000 and 500 bytes make 8500, which is more than 8192. The buffer is emptied to make room, and
  // the new text alone stays behind.
  ASSERT_TRUE(w.write(rest));  // does not fit: the 8000 go out first, the 500 wait
  EXPECT_EQ(w.buffered(), 500u);
  EXPECT_EQ(dir.read("s.jsonl"), "a\n" + big + most);

  // fail_nth counts from the first call made through this object, so the next append is the number
  // made so far plus one.
  files.fail_nth(FileOp::append, files.calls(FileOp::append) + 1);
  EXPECT_FALSE(w.flush());
  EXPECT_EQ(w.buffered(), 500u);  // kept for the next flush
  {
    // The move takes the 500 waiting bytes along, and the end of this scope destroys their new
    // owner. The read below finds them once, after everything written earlier.
    SessionLineWriter moved(std::move(w));
  }  // releasing flushes
  EXPECT_EQ(dir.read("s.jsonl"), "a\n" + big + most + rest);
}

TEST(SessionLine, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  test::TempDir dir;
  SessionLineWriter w(real_files(), dir / "s.jsonl");
  // The byte FF cannot occur in UTF-8, and nlohmann's dump throws on it by default. Here it
  // becomes EF BF BD, the encoding of U+FFFD, so one bad byte does not cost the line.
  ASSERT_TRUE(append_session_line(w, nlohmann::json{{"k", "a\xFF"}}));
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(dir.read("s.jsonl"), "{\"k\":\"a\xEF\xBF\xBD\"}\n");
}

TEST_F(SessionRecorderTest, EndSessionHandsTheRecorderToTheUploadAndFreesTheSlot) {
  int launched = 0;
  auto inner = context.launch_upload;
  // The wrapper counts launches and passes the job on to the launcher that make_context supplied.
  // The index is read straight after end_session, so that launcher has to have finished the job by
  // the time it returns.
  context.launch_upload = [&](std::function<void()> job) {
    ++launched;
    inner(std::move(job));
  };
  end_session(context);  // no session: no thread
  EXPECT_EQ(launched, 0);

  ASSERT_TRUE(start_session(context, {}));
  end_session(context);
  EXPECT_EQ(launched, 1);
  EXPECT_FALSE(context.slot->lock()->has_value());
  const auto history = read_session_index(real_files(), sessions);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].upload_skipped);
}

TEST(SessionUploadLauncher, RunsTheUploadOnAnotherThread) {
  std::promise<std::thread::id> ran;
  auto done = ran.get_future();
  detached_thread_launcher()([&ran] { ran.set_value(std::this_thread::get_id()); });
  // The bounded wait turns a launcher that never runs its job into a failed test instead of one
  // that hangs.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
}

TEST_F(SessionRecorderTest, ConcurrentStartsEndsAndLinesLoseNoSession) {
  std::atomic<bool> stop{false};
  // The pump takes and releases the slot on every round, so its events fall between the starts and
  // ends of the other threads.
  std::thread pump([&] {
    std::uint64_t t = 0;
    while (!stop.load()) {
      auto slot = context.slot->lock();
      if (slot->has_value()) append_session_event(**slot, ++t, "degrade", std::string_view("x"));
    }
  });
  std::vector<std::thread> users;
  for (int u = 0; u < 4; ++u) {
    users.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        (void)start_session(context, {});
        end_session(context);
      }
    });
  }
  for (auto& u : users) u.join();
  stop.store(true);
  pump.join();
  end_session(context);
  // Every session that was started was finished and listed exactly once.
  const std::uint64_t started = context.sequence->peek();
  EXPECT_GE(started, 1u);
  EXPECT_EQ(read_session_index(real_files(), sessions).size(), started);
  // The clock stands still, so the sequence number is what gives each session a file of its own.
  EXPECT_EQ(dir.names("app/sessions").size(), started + 1);  // and index.jsonl
}

// ---- the consent decision ---------------------------------------------------

class ConsentDecisionTest : public SessionRecorderTest {
 protected:
  std::filesystem::path app = dir.path() / "app";
  // decide_consent works on the same files, clock and session context as the inherited helpers, so
  // faults set on files reach it and its session shows up in context.slot. The function at the end
  // supplies the config for the start record.
  ConsentDecisionContext decision{app, &files, &clock, &context,
                                  [] { return nlohmann::json{{"consent_copy_version", 3}}; }};

  std::size_t index_lines() { return read_session_index(real_files(), sessions).size(); }
};

TEST_F(ConsentDecisionTest, AcceptanceStoresTheAnswerAndStartsASession) {
  auto state = decide_consent(decision, true);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(*state, (ConsentState{true, true, 1'700'000'000'123ULL, 3}));
  EXPECT_EQ(load_consent(real_files(), app), *state);
  ASSERT_TRUE(context.slot->lock()->has_value());
  flush();
  EXPECT_NE(file_of("1700000000123-000000").find(R"("config":{"consent_copy_version":3})"), std::string::npos);
}

TEST_F(ConsentDecisionTest, AcceptanceWhoseWriteFailsStartsNothing) {
  // The first write is the consent file. No session may begin until the acceptance is stored.
  files.fail_nth(FileOp::write, 1, Error::other("read-only"));
  auto state = decide_consent(decision, true);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "read-only");
  EXPECT_FALSE(context.slot->lock()->has_value());
}

TEST_F(ConsentDecisionTest, AcceptanceWhoseSessionCannotStartKeepsTheFile) {
  // The first folder made is the one for the consent file and the second is the one for sessions.
  // The caller gets an error although the acceptance is already on disk, and it stays there.
  files.fail_nth(FileOp::create_folders, 2, Error::other("no sessions folder"));
  auto state = decide_consent(decision, true);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "no sessions folder");
  EXPECT_TRUE(load_consent(real_files(), app).accepted);
}

TEST_F(ConsentDecisionTest, RefusalEndsTheSessionEvenWhenTheAnswerCannotBeStored) {
  struct Case {
    const char* name;
    std::optional<FileOp> failing;
  };
  for (const Case c : {Case{"stored", std::nullopt}, Case{"write fails", FileOp::write},
                       Case{"folder fails", FileOp::create_folders}}) {
    ASSERT_TRUE(start_session(context, {})) << c.name;
    const std::size_t before = index_lines();
    // start_session has already made folders and written a file. Without the reset, call number 1
    // would lie in the past and the fault would not strike.
    files.reset_counts();
    if (c.failing) files.fail_nth(*c.failing, 1, Error::storage_full("disk full"));
    auto state = decide_consent(decision, false);
    EXPECT_EQ(state.has_value(), !c.failing) << c.name;
    if (c.failing) {
      EXPECT_EQ(state.error().text(), "disk full") << c.name;
    }
    // Recording stopped and the session was finished and listed.
    EXPECT_FALSE(context.slot->lock()->has_value()) << c.name;
    EXPECT_EQ(index_lines(), before + 1) << c.name;
    files.clear_faults();
  }
}

// When the plain write fails, the refusal goes to a temporary file that is moved into place. When
// that fails too, consent.json is removed, which reads back as undecided. Either way the earlier
// acceptance is gone.
TEST_F(ConsentDecisionTest, RefusalThatCannotBeWrittenNeverReadsBackAsAcceptance) {
  struct Case {
    const char* name;
    std::vector<FileOp> failing;  // on top of the plain write
    ConsentState expected;
  };
  const ConsentState refused{true, false, 1'700'000'000'123ULL, 3};
  for (const Case& c : {Case{"stored through a temporary file", {}, refused},
                        Case{"removed", {FileOp::durable_create}, undecided_consent()},
                        Case{"removed after a failed move", {FileOp::replace}, undecided_consent()}}) {
    // Faults from the previous case have to go first, because each case begins by storing an
    // acceptance for the refusal to replace.
    files.clear_faults();
    ASSERT_TRUE(decide_consent(decision, true)) << c.name;
    end_session(context);
    ASSERT_TRUE(load_consent(real_files(), app).accepted) << c.name;
    files.fail_all(FileOp::write, Error::other("sharing violation"));
    for (const FileOp op : c.failing) files.fail_all(op, Error::storage_full("disk full"));
    auto state = decide_consent(decision, false);
    ASSERT_FALSE(state) << c.name;
    // The later faults carry a different text, so this shows that the first error is the one
    // returned. It is returned even when the temporary file did store the refusal.
    EXPECT_EQ(state.error().text(), "sharing violation") << c.name;
    EXPECT_EQ(load_consent(real_files(), app), c.expected) << c.name;
  }
}

TEST_F(ConsentDecisionTest, RefusalStopsRecordingInAPoisonedSlotWithoutUploading) {
  ASSERT_TRUE(start_session(context, {}));
  context.slot->mark_poisoned();
  // end_session leaves a poisoned slot alone, but a refusal has to stop recording there as well.
  // It empties the slot without launching an upload, so no summary is added to the index.
  ASSERT_TRUE(decide_consent(decision, false));
  EXPECT_FALSE(context.slot->lock()->has_value());
  EXPECT_EQ(index_lines(), 0u);
  // What was recorded reached the file when the recorder was released.
  EXPECT_FALSE(file_of("1700000000123-000000").empty());
}

TEST_F(ConsentDecisionTest, ASecondAnswerReplacesTheFirst) {
  ASSERT_TRUE(decide_consent(decision, false));
  clock.advance_ms(1000);
  ASSERT_TRUE(decide_consent(decision, false));
  EXPECT_EQ(dir.read("app/consent.json"), consent_file_text({true, false, 1'700'000'001'123ULL, 3}));
}

}  // namespace
}  // namespace calmhand::desktop
