// Finishing a session: closing record, the compressed trace and its size
// rule, the one request and its outcome texts, the index line and the
// retention of session files.

#include <gtest/gtest.h>

#include <random>

#include "calmhand/desktop/sessions/session_upload.hpp"
#include "session_test_support.hpp"

namespace calmhand::desktop {
namespace {

using test_support::gunzip;
using test_support::lines_of;
using test_support::make_context;
using test_support::ScriptedHttps;
using test_support::status;

TEST(SessionGzip, FixedHeaderAndRoundTrip) {
  const std::string text = "{\"type\":\"session_start\"}\n" + std::string(3000, 'x');
  auto gz = gzip_bytes(text);
  ASSERT_TRUE(gz);
  // Fatal on purpose: the loop below indexes the first ten bytes and needs them to exist.
  ASSERT_GE(gz->size(), 18u);
  const unsigned char want[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};
  // The cast matters where char is signed: 0x8b would otherwise be negative and never equal the
  // expected value.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(static_cast<unsigned char>((*gz)[i]), want[i]) << "byte " << i;
  EXPECT_EQ(gunzip(*gz), text);
  // Empty input must still give a complete gzip member; zero bytes of output would make gunzip()
  // return its error text.
  EXPECT_EQ(gunzip(*gzip_bytes("")), "");
}

// Text of random base64 characters after a start line, whose gzip form is
// exactly `target` bytes long. Random characters compress to about 3/4, so
// stepping the length by one moves the size by at most a byte or two; the
// search tries nearby lengths and seeds.
std::string file_compressing_to(std::size_t target, std::string_view start_line) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint32_t seed = 1; seed < 20; ++seed) {
    std::mt19937 rng(seed);
    std::string noise;
    for (std::size_t i = 0; i < 40000; ++i) noise.push_back(alphabet[rng() % 64]);
    // For a target of 24576 this tries lengths 32368 to 33167, well inside the 40000 characters of
    // noise. A target below 300 would wrap the unsigned subtraction and skip the loop, and one
    // much above 29000 would run out of noise.
    for (std::size_t len = target * 4 / 3 - 400; len < target * 4 / 3 + 400; ++len) {
      std::string text = std::string(start_line) + noise.substr(0, len) + "\n";
      auto gz = gzip_bytes(text);
      if (gz && gz->size() == target) return text;
    }
  }
  // Does not stop the caller: the test is marked as failed and goes on with an empty text.
  ADD_FAILURE() << "no text compresses to " << target;
  return {};
}

// The limit is inclusive: 24576 compressed bytes are kept whole, and one byte more cuts the trace
// to its first line, line feed included. Both inputs have to hit their size exactly, or an
// off-by-one in the comparison would go unnoticed.
TEST(SessionTrace, SizeRuleAtTheBoundary) {
  const std::string start = "{\"type\":\"session_start\"}\n";
  const std::string whole = file_compressing_to(24576, start);
  auto kept = compress_session_trace(whole);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->cut);
  EXPECT_EQ(kept->bytes.size(), 24576u);

  const std::string over = file_compressing_to(24577, start);
  auto cut = compress_session_trace(over);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->cut);
  EXPECT_EQ(gunzip(cut->bytes), start);

  // Without any line feed the whole file is compressed again and still cut.
  std::string no_newline = over;
  // Spaces keep the length unchanged while removing the place to cut. The result shows that `cut`
  // reports a passed limit, not that the text became shorter.
  std::replace(no_newline.begin(), no_newline.end(), '\n', ' ');
  auto again = compress_session_trace(no_newline);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cut);
  EXPECT_EQ(gunzip(again->bytes), no_newline);
}

// Member order matters: the context is built last because it takes the folder path and pointers to
// the clock, client and files declared above it. Those are also destroyed after it.
class SessionUploadTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  FakeClock clock{1'700'000'000'000ULL};
  ScriptedHttps https;
  FaultInjectingFiles files{real_files()};
  std::filesystem::path sessions = dir.path() / "sessions";
  SessionContext context = make_context(sessions, clock, &https, "https://telemetry.example/v1/sessions", files);

  // Moves the recorder out and empties the slot, so the test owns the session and can finish it
  // through upload() instead of end_session().
  SessionRecorder take() {
    auto slot = context.slot->lock();
    SessionRecorder r = std::move(**slot);
    slot->reset();
    return r;
  }
  // Gives a session with one verdict and the readings 80 and 90, hence a mean of 85. Noise, when
  // asked for, goes in as one extra event and comes from a fixed seed, so its text is the same on
  // every run.
  SessionRecorder started(std::size_t noise_bytes = 0) {
    EXPECT_TRUE(start_session(context, nlohmann::json{{"preset", "steady_smoother"}}));
    {
      auto slot = context.slot->lock();
      SessionRecorder& r = **slot;
      if (noise_bytes > 0) {
        std::mt19937 rng(7);
        std::string noise;
        for (std::size_t i = 0; i < noise_bytes; ++i) noise.push_back(static_cast<char>('a' + rng() % 26));
        append_session_event(r, 1, "note", std::string_view(noise));
      }
      record_verdict(r, 2, Verdict::helping);
      record_host_figures(r, SessionHostFigures{}, 80.0);
      record_host_figures(r, SessionHostFigures{}, 90.0);
    }
    return take();
  }
  // Calls upload_session() directly, so the endpoint and the 3 second time-out come from here and
  // the endpoint in the context plays no part.
  SessionSummary upload(SessionRecorder r, std::optional<std::string> endpoint) {
    return upload_session(std::move(r), false, endpoint, std::chrono::seconds(3), clock, &https);
  }
  // The name carries the start time, so this finds the first session started while the clock still
  // shows the fixture's initial value.
  std::string session_file() { return dir.read("sessions/session-1700000000000-000000.jsonl"); }
};

// The metadata part of a recorded body.
nlohmann::json metadata_of(const std::string& body) {
  // The metadata must be the first part: its headers end at the first blank line, and the 4 skips
  // that CRLF pair. JSON escapes line breaks inside strings, so the search for the next delimiter
  // cannot stop within a value.
  const std::size_t start = body.find("\r\n\r\n") + 4;
  const std::size_t end = body.find("\r\n--", start);
  return nlohmann::json::parse(body.substr(start, end - start));
}

std::string trace_of(const std::string& body) {
  // The 20 is the length of the marker: 16 characters of "application/gzip" plus two CRLF pairs.
  const std::size_t header = body.find("application/gzip\r\n\r\n") + 20;
  // Searches from the end because compressed bytes may happen to contain the same four characters.
  // This relies on the trace being the last part.
  const std::size_t end = body.rfind("\r\n--");
  return body.substr(header, end - header);
}

TEST_F(SessionUploadTest, SendsOneMultipartRequestAndRecordsTheSummary) {
  SessionRecorder r = started();
  // Moves the clock between start and upload, so the end time and the duration of 60000 ms have
  // one exact expected value.
  clock.advance_ms(60'000);
  const SessionSummary s = upload(std::move(r), "https://telemetry.example/v1/sessions");

  const auto calls = https.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, "https://telemetry.example/v1/sessions");
  EXPECT_EQ(calls[0].content_type, "multipart/form-data; boundary=calmhand-telemetry-1700000000000-000000");
  EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(3000));
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(calls[0].body.rfind("--calmhand-telemetry-1700000000000-000000\r\n", 0), 0u);

  const nlohmann::json meta = metadata_of(calls[0].body);
  EXPECT_EQ(meta["session_id"], "1700000000000-000000");
  EXPECT_EQ(meta["started_at_ms"], 1'700'000'000'000ULL);
  EXPECT_EQ(meta["ended_at_ms"], 1'700'000'060'000ULL);
  EXPECT_EQ(meta["app_version"], "0.4.4");
  EXPECT_FALSE(meta["aggregates"].contains("trace_omitted"));
  EXPECT_EQ(meta["aggregates"]["duration_ms"], 60'000u);
  EXPECT_EQ(meta["aggregates"]["verdict_transitions"], 1u);

  // The trace part is the whole file, closing record included.
  const std::string file = session_file();
  // Equality with the finished file shows that the closing record was written before the file was
  // read for compression.
  EXPECT_EQ(gunzip(trace_of(calls[0].body)), file);
  const auto lines = lines_of(file);
  // Start, verdict and closing record. The two readings leave no line of their own and show up
  // only in the mean, (80 + 90) / 2 = 85.0.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind(R"({"aggregates":{"crash":false,"degrade_events":0,)", 0), 0u);
  EXPECT_NE(lines[2].find(R"("mean_steadiness_pct":85.0,)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"(},"crash":false,"ended_at_ms":1700000060000,"type":"session_end"})"),
            std::string::npos);

  EXPECT_TRUE(s.uploaded);
  EXPECT_FALSE(s.upload_error);
  EXPECT_FALSE(s.upload_skipped);
  EXPECT_EQ(s.file, "session-1700000000000-000000.jsonl");
  EXPECT_DOUBLE_EQ(s.aggregates.mean_steadiness_pct, 85.0);
  const auto history = read_session_index(real_files(), sessions);
  ASSERT_EQ(history.size(), 1u);
  // Reading the index back must reproduce the returned summary, so the upload outcome has to be
  // known before the index line is written.
  EXPECT_EQ(history[0], s);
}

TEST_F(SessionUploadTest, OutcomeTexts) {
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
    bool uploaded;
    std::optional<std::string> error;
  };
  // A status outside the accepted ones is reported with its number, while a request without a
  // response passes on the client's own error text with no prefix.
  const Case cases[] = {
      {"200", status(200), true, std::nullopt},
      {"204", status(204), true, std::nullopt},
      {"302 is not taken", status(302), false, "telemetry status 302"},
      {"404", status(404), false, "telemetry status 404"},
      {"500", status(500), false, "telemetry status 500"},
      {"no response", fail(Error::other("connect: connection refused")), false, "connect: connection refused"},
  };
  for (const auto& c : cases) {
    // Only one answer is queued. A second attempt would receive the default 200 and could turn a
    // failing case into an uploaded one.
    https.script({c.answer});
    // The client's record grows across the cases, so each case compares with the count before its
    // own upload.
    const std::size_t before = https.calls().size();
    const SessionSummary s = upload(started(), "https://telemetry.example/v1/sessions");
    EXPECT_EQ(https.calls().size(), before + 1) << c.name << ": exactly one attempt";
    EXPECT_EQ(s.uploaded, c.uploaded) << c.name;
    EXPECT_EQ(s.upload_error, c.error) << c.name;
  }
}

// Ending a session in the running program (not at exit) allows the upload
// the long time-out and never marks it as a crash.
TEST_F(SessionUploadTest, EndSessionUploadsOnceWithTheLongTimeOut) {
  ASSERT_TRUE(start_session(context, nlohmann::json::object()));
  end_session(context);  // the fixture's launcher runs the upload at once
  const auto calls = https.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(30'000));
  // The crash flag is stored twice, inside the aggregates and at the top level of the closing
  // record; this line and the next check one each.
  EXPECT_EQ(metadata_of(calls[0].body)["aggregates"]["crash"], false);
  EXPECT_NE(lines_of(session_file()).back().find(R"(},"crash":false,"ended_at_ms":)"), std::string::npos);
  const auto history = read_session_index(real_files(), sessions);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].uploaded);
  EXPECT_FALSE(history[0].aggregates.crash);
}

TEST_F(SessionUploadTest, WithoutEndpointTheSessionIsStillClosedListedAndRetained) {
  // These names sort below that of the new session, so retention picks its victims among them and
  // leaves the session under test alone.
  for (int i = 0; i < 51; ++i) dir.write("sessions/session-0000000000001-" + std::to_string(100000 + i) + ".jsonl", "");
  clock.set_unix_ms(1'700'000'000'000ULL);
  SessionRecorder r = started();
  clock.set_unix_ms(1'600'000'000'000ULL);  // the clock went back: duration 0
  const SessionSummary s = upload(std::move(r), std::nullopt);
  EXPECT_TRUE(https.calls().empty());
  EXPECT_FALSE(s.uploaded);
  EXPECT_TRUE(s.upload_skipped);
  EXPECT_FALSE(s.upload_error);
  // The end lies 100,000,000,000 ms before the start; the duration must stop at zero instead of
  // going negative or wrapping.
  EXPECT_EQ(s.aggregates.duration_ms, 0u);
  EXPECT_EQ(lines_of(session_file()).back().find(R"("type":"session_end")") != std::string::npos, true);
  // One entry beside dozens of session files: the index lists finished sessions and is not rebuilt
  // from the folder.
  EXPECT_EQ(read_session_index(real_files(), sessions).size(), 1u);
  // 52 session files: the two smallest names went.
  const auto names = dir.names("sessions");
  EXPECT_EQ(names.size(), 51u);  // 50 session files and index.jsonl
  EXPECT_FALSE(dir.exists("sessions/session-0000000000001-100000.jsonl"));
  EXPECT_FALSE(dir.exists("sessions/session-0000000000001-100001.jsonl"));
  EXPECT_TRUE(dir.exists("sessions/session-0000000000001-100002.jsonl"));
  EXPECT_TRUE(dir.exists("sessions/index.jsonl"));
}

TEST_F(SessionUploadTest, NoReadingsGiveAZeroMean) {
  // Starts the session without started(), which would add readings. The mean then has nothing to
  // divide by and must be written as 0.0.
  ASSERT_TRUE(start_session(context, {}));
  const SessionSummary s = upload(take(), std::nullopt);
  EXPECT_EQ(s.aggregates.mean_steadiness_pct, 0.0);
  EXPECT_NE(lines_of(session_file()).back().find(R"("mean_steadiness_pct":0.0,)"), std::string::npos);
}

TEST_F(SessionUploadTest, LargeTraceIsCutInTheUploadOnly) {
  SessionRecorder r = started(40'000);  // random letters: far more than 24576 bytes compressed
  const SessionSummary s = upload(std::move(r), "https://telemetry.example/v1/sessions");
  const auto calls = https.calls();
  ASSERT_EQ(calls.size(), 1u);
  const nlohmann::json meta = metadata_of(calls[0].body);
  // The flag belongs to the request alone. The checks below make sure that neither the session
  // file nor the printed summary carries it, since the local file stays complete.
  EXPECT_EQ(meta["aggregates"]["trace_omitted"], true);
  // Between "suspend_events" and "verdict_transitions" in the printed metadata.
  const std::string body = calls[0].body;
  EXPECT_NE(body.find(R"("suspend_events":0,"trace_omitted":true,"verdict_transitions":1)"), std::string::npos);

  const std::string file = session_file();
  // lines_of() drops the line feed, so it is put back to match the first line as it was sent.
  EXPECT_EQ(gunzip(trace_of(body)), lines_of(file)[0] + "\n");
  EXPECT_EQ(file.find("trace_omitted"), std::string::npos);
  std::string line;
  write_session_summary(s, line);
  EXPECT_EQ(line.find("trace_omitted"), std::string::npos);
  // A shortened trace still counts as a successful upload.
  EXPECT_TRUE(s.uploaded);
}

TEST_F(SessionUploadTest, UnreadableFileSendsNothing) {
  SessionRecorder r = started();
  // Set after started(), so that the fault can only affect finishing the session. The error text
  // below shows the "gzip: " prefix put before the file error.
  files.fail_all(FileOp::read, Error::other("locked"));
  const SessionSummary s = upload(std::move(r), "https://telemetry.example/v1/sessions");
  EXPECT_TRUE(https.calls().empty());
  EXPECT_EQ(s.upload_error, "gzip: locked");
  EXPECT_FALSE(s.uploaded);
  files.clear_faults();
  // A session that could not be sent still gets its index line.
  EXPECT_EQ(read_session_index(real_files(), sessions).size(), 1u);
}

TEST_F(SessionUploadTest, IndexFailureIsDroppedAndTheSummaryStillReturned) {
  SessionRecorder r = started();
  // Fails every append from here on, so both the closing record and the index line are lost, yet
  // the caller must still receive a summary.
  files.fail_all(FileOp::append, Error::storage_full("full"));
  const SessionSummary s = upload(std::move(r), std::nullopt);
  EXPECT_TRUE(s.upload_skipped);
  files.clear_faults();
  EXPECT_FALSE(dir.exists("sessions/index.jsonl"));
}

// Runs twelve sessions in one folder, failing the first, second or third call of each operation in
// turn. Just one run loses its index line, so the index ends with eleven entries.
TEST_F(SessionUploadTest, AnySingleFileFailureStillReturnsTheSummaryAndKeepsTheIndexWhole) {
  // More files than retention keeps, so that the list and remove_file faults have calls to hit.
  for (int i = 0; i < 51; ++i) dir.write("sessions/session-0000000000001-" + std::to_string(100000 + i) + ".jsonl", "");
  std::size_t expected_lines = 0;
  for (FileOp op : {FileOp::append, FileOp::read, FileOp::list, FileOp::remove_file}) {
    for (std::uint64_t n = 1; n <= 3; ++n) {
      SessionRecorder r = started();
      // Starting a session may use files too; resetting here makes n count from the beginning of
      // the upload. If fewer than n calls follow, the fault does not fire and the run must end
      // like an undisturbed one.
      files.reset_counts();
      files.fail_nth(op, n, Error::other("injected"));
      const SessionSummary s = upload(std::move(r), "https://telemetry.example/v1/sessions");
      files.clear_faults();
      // Appends: 1 flushes the closing record, 2 is the index line.
      const bool index_failed = op == FileOp::append && n == 2;
      if (!index_failed) ++expected_lines;
      const auto history = read_session_index(real_files(), sessions);
      ASSERT_EQ(history.size(), expected_lines) << to_string(op) << " " << n;
      if (!index_failed) {
        // Exactly one match means that the entry was neither lost nor written twice, and that
        // earlier sessions at the same clock time remain distinct from it.
        EXPECT_EQ(std::count(history.begin(), history.end(), s), 1) << to_string(op) << " " << n;
      }
      // Only a failed read of the session file stops the request.
      EXPECT_EQ(s.uploaded, !(op == FileOp::read && n == 1)) << to_string(op) << " " << n;
    }
  }
}

TEST(SessionRetention, KeepsTheFiftyLargestNamesAndIgnoresOtherFiles) {
  struct Case {
    int session_files;
    int deleted;
  };
  for (const Case c : {Case{50, 0}, Case{51, 1}, Case{53, 3}}) {
    test::TempDir dir;
    // Numbers from 1000 up all have four digits, so name order equals number order. With 53 files,
    // 1000 to 1002 go and 1003 is the first to stay.
    for (int i = 0; i < c.session_files; ++i) dir.write("session-" + std::to_string(1000 + i) + ".jsonl", "");
    dir.write("index.jsonl", "");
    dir.write("notes.txt", "");
    // Has the prefix but not the ending. If it counted as a session file it would sort above the
    // numbered ones and push out one more of them, which the total below would reveal.
    dir.write("session-x.jsonl.bak", "");
    apply_session_retention(real_files(), dir.path());
    // The 3 stands for the index, the notes and the .bak file, which must survive in each case.
    EXPECT_EQ(dir.names().size(), static_cast<std::size_t>(c.session_files - c.deleted + 3)) << c.session_files;
    for (int i = 0; i < c.deleted; ++i) EXPECT_FALSE(dir.exists("session-" + std::to_string(1000 + i) + ".jsonl"));
    EXPECT_TRUE(dir.exists("session-" + std::to_string(1000 + c.deleted) + ".jsonl"));
    EXPECT_TRUE(dir.exists("index.jsonl"));
  }
}

}  // namespace
}  // namespace calmhand::desktop
