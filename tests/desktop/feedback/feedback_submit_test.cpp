// Submission: the form's reader, trimming and limits in UTF-16 units, the
// exact enumerations, the critical rule, which run a report names, and the
// answers of every failure of the enqueue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calmhand/test/temp_dir.hpp"
#include "feedback_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// A submission checks and trims the form, picks the run and the retention, writes one record under
// a new id, prunes the queue and then asks for a delivery pass; these tests look at each of those
// steps through the answer, the file, the pending flag and the requested jobs. The answer is null
// for success, "invalid" when the input is refused and "server" when the report could not be
// queued. No pass is ever run here, because start_delivery only stores the job, so an accepted
// record stays on disk to be read.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
const Uuid kNewId = uuid("abcdef01-2345-4678-89ab-cdef01234567");

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Gives each test its own folder and an outbox that works through a fault injector over the real
// files. The outbox is built from files, dir and diag, so those have to be declared before it.
class SubmitTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  DiagLines diag;
  FaultInjectingFiles files{real_files()};
  std::shared_ptr<Outbox> outbox = make_feedback_outbox(files, dir.path(), diag.sink());
  FakeClock clock{kNow};
  std::vector<FeedbackFlushJob> started;

  // Builds a complete context on each call, which a test can then change without touching the next
  // one. The id is always kNewId, so a second submission in a test meets the first one's file
  // unless that is removed or new_id is replaced.
  FeedbackSubmitContext context() {
    FeedbackSubmitContext c;
    c.queue = outbox;
    c.endpoint = std::make_shared<const std::string>("https://feedback.example/api/feedback");
    c.flush_running = std::make_shared<std::atomic<bool>>(false);
    c.current_session_id = kThisRun;
    c.os_build = "10.0.22631.4602 x86_64";
    c.app_version = "0.4.4";
    c.clock = &clock;
    c.new_id = [] { return kNewId; };
    c.diag = diag.sink();
    c.start_delivery = [this](FeedbackFlushJob job) { started.push_back(std::move(job)); };
    return c;
  }
  FeedbackAnswer submit(const FeedbackPayload& p) { return submit_feedback(p, context()); }
  // Returns nothing when the file is absent. A file that exists but cannot be parsed also fails
  // the test, so damage is not mistaken for absence.
  std::optional<FeedbackOutboxRecord> stored(const Uuid& id = kNewId) {
    if (!dir.exists(record_name(id))) return std::nullopt;
    auto r = parse_feedback_record(dir.read(record_name(id)));
    EXPECT_TRUE(r);
    return r ? std::optional(*r) : std::nullopt;
  }
  // Writes through real_files() so that seeding a record neither uses up an armed fault nor adds
  // to the injector's counts.
  void put(const Uuid& id, std::uint64_t created, Retention retention) {
    ASSERT_TRUE(write_feedback_record(real_files(), outbox->record_path(id),
                                      {test_report(id), created, 0, created, retention}));
  }
};

TEST(FeedbackPayloadReader, AllSevenKeysOfTheirTypes) {
  // The closing brace is left off so that each case can add keys before closing the object.
  const std::string good =
      R"({"name":"","launched":false,"cursorEffect":"worse","comparisonContext":"raw_mouse",)"
      R"("frozeOrCrashed":true,"message":"m","attachDiagnostics":true)";
  // An error from either step comes back the same way, so a case does not depend on whether the
  // JSON parser or the form reader refuses the text.
  auto read = [](const std::string& text) -> Result<FeedbackPayload> {
    auto node = json::parse_strict(text);
    if (!node) return fail(node.error());
    return read_feedback_payload(*node);
  };
  auto ok = read(good + R"(,"extra":[1]})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->cursor_effect, "worse");
  EXPECT_TRUE(ok->attach_diagnostics);

  // The form is stricter than the stored record: here name must be present and a string, and null
  // is refused, while a record may have it null or missing. A number is no boolean either, so 0 is
  // not read as false.
  const std::pair<std::string, const char*> refused[] = {
      {R"({"launched":false,"cursorEffect":"worse","comparisonContext":"raw_mouse","frozeOrCrashed":true,"message":"m","attachDiagnostics":true})",
       "missing field `name`"},
      {good + R"(,"launched":true})", "duplicate field `launched`"},
      {R"({"name":null,"launched":false,"cursorEffect":"worse","comparisonContext":"raw_mouse","frozeOrCrashed":true,"message":"m","attachDiagnostics":true})",
       "invalid type: null"},
      {R"({"name":"","launched":0,"cursorEffect":"worse","comparisonContext":"raw_mouse","frozeOrCrashed":true,"message":"m","attachDiagnostics":true})",
       "invalid type"},
      {"[]", "struct FeedbackPayload"},
  };
  for (const auto& [text, expected] : refused) {
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text().find(expected), std::string::npos) << r.error().text();
  }
}

// White space here means Unicode white space, not just ASCII, and a text with nothing else becomes
// no value. White space between words is kept.
TEST(FeedbackText, TrimmingAndUtf16Lengths) {
  EXPECT_EQ(trim_to_option("  \t "), std::nullopt);
  EXPECT_EQ(trim_to_option(""), std::nullopt);
  EXPECT_EQ(trim_to_option("\xC2\xA0 Ada\xE3\x80\x80\n"), "Ada");  // no-break and ideographic spaces
  EXPECT_EQ(trim_to_option(" a b "), "a b");
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("åäö"), 3u);     // two bytes each in UTF-8, one unit each
  EXPECT_EQ(utf16_length("€"), 1u);       // three bytes, one unit
  EXPECT_EQ(utf16_length("🙂🙂"), 4u);    // four bytes, two units each
  // FF can never occur in valid UTF-8. It still counts as one unit, so a broken text has a length
  // and the function does not fail.
  EXPECT_EQ(utf16_length("\xFF"), 1u);
}

TEST_F(SubmitTest, AcceptedReportIsStoredAndAPassRequested) {
  FeedbackPayload form = valid_form();
  form.name = "  Ada  ";
  // Only line breaks, so trimming leaves nothing and the record must hold no message instead of an
  // empty one.
  form.message = "\n\n";
  form.attach_diagnostics = true;
  // Cleared first so that finding it true below shows that this submission set it.
  outbox->pending = false;
  ASSERT_TRUE(submit(form));
  auto record = stored();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->event.client_session_id, kThisRun);
  EXPECT_EQ(record->event.name, "Ada");
  EXPECT_EQ(record->event.message, std::nullopt);
  EXPECT_EQ(record->event.os, "10.0.22631.4602 x86_64");
  EXPECT_EQ(record->event.app_version, "0.4.4");
  // Attaching diagnostics adds the os and version texts only; this field stays empty even then.
  EXPECT_EQ(record->event.diagnostics, std::nullopt);
  EXPECT_EQ(record->created_at_ms, kNow);
  // Equal to the creation time, so the report is due at once and the requested pass can already
  // deliver it.
  EXPECT_EQ(record->next_attempt_ms, kNow);
  EXPECT_EQ(record->attempt_count, 0u);
  EXPECT_EQ(record->retention, Retention::normal);
  EXPECT_TRUE(outbox->pending);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].outbox, outbox);
  EXPECT_EQ(*started[0].endpoint, "https://feedback.example/api/feedback");
  EXPECT_EQ(started[0].timeout, std::chrono::seconds(15));
  EXPECT_TRUE(diag.all().empty());

  // Without diagnostics attached neither text is sent.
  std::filesystem::remove(dir / record_name(kNewId));
  form.attach_diagnostics = false;
  ASSERT_TRUE(submit(form));
  EXPECT_EQ(stored()->event.os, std::nullopt);
  EXPECT_EQ(stored()->event.app_version, std::nullopt);
  EXPECT_EQ(answer_json(FeedbackAnswer{}), nullptr);
  EXPECT_EQ(answer_json(tl::unexpected(FeedbackErrorKind::invalid)), "invalid");
}

TEST_F(SubmitTest, LimitsCountUtf16Units) {
  const std::string emoji = "🙂";  // two units
  struct Case {
    const char* what;
    std::function<void(FeedbackPayload&, FeedbackSubmitContext&)> set;
    bool accepted;
  };
  // Rows sit at a limit or one step past it: 79 letters and an emoji make 81 units against 80, and
  // 1999 emoji and two letters make exactly 4000. The row with spaces holds 80 units in 160 bytes
  // once trimmed, so neither bytes nor outer spaces count. The os and version limits apply only
  // when diagnostics are attached.
  const Case cases[] = {
      {"name of 80 units", [](auto& p, auto&) { p.name = repeat("a", 80); }, true},
      {"79 letters and an emoji", [&](auto& p, auto&) { p.name = repeat("a", 79) + emoji; }, false},
      {"40 emoji", [&](auto& p, auto&) { p.name = repeat(emoji, 40); }, true},
      {"spaces do not count", [](auto& p, auto&) { p.name = "   " + repeat("ä", 80) + " \xE2\x80\x83"; }, true},
      {"message of 4000 units", [&](auto& p, auto&) { p.message = repeat(emoji, 1999) + "ab"; }, true},
      {"message of 4001 units", [&](auto& p, auto&) { p.message = repeat(emoji, 2000) + "a"; }, false},
      {"os of 160 units", [&](auto& p, auto& c) { p.attach_diagnostics = true; c.os_build = repeat(emoji, 80); }, true},
      {"os of 161 units", [](auto& p, auto& c) { p.attach_diagnostics = true; c.os_build = repeat("x", 161); }, false},
      {"long os not attached", [](auto& p, auto& c) { p.attach_diagnostics = false; c.os_build = repeat("x", 161); }, true},
      {"version of 161 units", [](auto& p, auto& c) { p.attach_diagnostics = true; c.app_version = repeat("1", 161); }, false},
  };
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    FeedbackPayload p = valid_form();
    FeedbackSubmitContext ctx = context();
    // Each case has its own id and so its own file, and an accepted case cannot hide a later one
    // that should store nothing.
    const Uuid id = nth_id(++n);
    ctx.new_id = [id] { return id; };
    c.set(p, ctx);
    auto answer = submit_feedback(p, ctx);
    EXPECT_EQ(answer.has_value(), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(answer_json(answer), "invalid") << c.what;
    }
    EXPECT_EQ(dir.exists(record_name(id)), c.accepted) << c.what;
  }
}

// A report is critical when the effect is "worse" or when the program froze or crashed; either is
// enough. The enumerated texts are not trimmed or changed in case as the free texts are, so "
// worse" is refused and not repaired.
TEST_F(SubmitTest, EnumerationsAreExactAndTheCriticalRule) {
  struct Case {
    const char* effect;
    const char* context;
    bool froze;
    std::optional<Retention> stored_as;  // empty: invalid
  };
  const Case cases[] = {
      {"worse", "not_sure", false, Retention::critical},
      {"better", "zeduziravud", false, Retention::normal},
      {"no_change", "raw_mouse", false, Retention::normal},
      {"better", "not_sure", true, Retention::critical},
      {"no_change", "raw_mouse", true, Retention::critical},
      {"Worse", "not_sure", false, std::nullopt},
      {" worse", "not_sure", false, std::nullopt},
      {"worse ", "not_sure", false, std::nullopt},
      {"nochange", "not_sure", false, std::nullopt},
      {"better", "Raw_mouse", false, std::nullopt},
      {"better", "not sure", false, std::nullopt},
      {"better", "", false, std::nullopt},
  };
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    FeedbackPayload p = valid_form();
    p.cursor_effect = c.effect;
    p.comparison_context = c.context;
    p.froze_or_crashed = c.froze;
    auto ctx = context();
    const Uuid id = nth_id(++n);
    ctx.new_id = [id] { return id; };
    auto answer = submit_feedback(p, ctx);
    // ASSERT is needed because the branch below reads the stored record without checking, which is
    // valid only if the submission was accepted.
    ASSERT_EQ(answer.has_value(), c.stored_as.has_value()) << c.effect << "/" << c.context;
    if (c.stored_as) {
      EXPECT_EQ(stored(id)->retention, *c.stored_as) << c.effect << "/" << c.context << "/" << c.froze;
      EXPECT_EQ(stored(id)->event.cursor_effect, c.effect);
    } else {
      EXPECT_EQ(answer.error(), FeedbackErrorKind::invalid);
      EXPECT_FALSE(dir.exists(record_name(id)));
    }
  }
}

// A freeze is reported for the crashed run if one is known, and otherwise for the current run.
// Without a freeze only the current run will do: when it is unreadable the answer is "server",
// even with a crashed run known, so that a report is not tied to the wrong run.
TEST_F(SubmitTest, WhichRunAReportNames) {
  struct Case {
    const char* what;
    bool froze;
    std::optional<Uuid> current;
    std::optional<Uuid> crashed;
    std::optional<Uuid> named;  // empty: "server"
  };
  const Case cases[] = {
      {"froze, crashed run known", true, kThisRun, kCrashedRun, kCrashedRun},
      {"froze, no crashed run", true, kThisRun, std::nullopt, kThisRun},
      {"not froze, crashed run known", false, kThisRun, kCrashedRun, kThisRun},
      {"froze, this run unreadable, crashed known", true, std::nullopt, kCrashedRun, kCrashedRun},
      {"not froze, this run unreadable", false, std::nullopt, kCrashedRun, std::nullopt},
      {"froze, nothing known", true, std::nullopt, std::nullopt, std::nullopt},
  };
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    FeedbackPayload p = valid_form();
    p.froze_or_crashed = c.froze;
    auto ctx = context();
    const Uuid id = nth_id(++n);
    ctx.new_id = [id] { return id; };
    ctx.current_session_id = c.current;
    ctx.crashed_session_id = c.crashed;
    auto answer = submit_feedback(p, ctx);
    if (c.named) {
      ASSERT_TRUE(answer) << c.what;
      EXPECT_EQ(stored(id)->event.client_session_id, *c.named) << c.what;
      EXPECT_EQ(stored(id)->retention, c.froze ? Retention::critical : Retention::normal) << c.what;
    } else {
      EXPECT_EQ(answer_json(answer), "server") << c.what;
      EXPECT_FALSE(dir.exists(record_name(id))) << c.what;
    }
  }
}

// The missing queue is noticed before the form is checked, so the invalid form gets "server" here
// as well and not "invalid".
TEST_F(SubmitTest, NoOutboxIsServerWhateverThePayload) {
  FeedbackPayload invalid = valid_form();
  invalid.cursor_effect = "Worse";
  for (const auto& p : {valid_form(), invalid}) {
    auto ctx = context();
    ctx.queue.reset();
    EXPECT_EQ(answer_json(submit_feedback(p, ctx)), "server");
  }
  EXPECT_TRUE(started.empty());
}

TEST_F(SubmitTest, AnExistingFileOfTheIdIsLeftAlone) {
  // This record is older and critical while the submission below is normal, so an overwrite would
  // show up in the bytes.
  put(kNewId, kNow - 5, Retention::critical);
  const std::string before = dir.read(record_name(kNewId));
  outbox->pending = false;
  ASSERT_TRUE(submit(valid_form()));
  EXPECT_EQ(dir.read(record_name(kNewId)), before);
  // Nothing was added to the queue, so the flag stays as it was although the answer is success.
  EXPECT_FALSE(outbox->pending);
  EXPECT_EQ(started.size(), 1u);  // a pass is still requested
}

TEST_F(SubmitTest, AFullQueueKeepsHigherPriorityReports) {
  auto small = std::make_shared<Outbox>(files, dir.path(), "feedback-", OutboxLimits{604'800'000, 3, 5'242'880},
                                        diag.sink());
  for (std::uint32_t i = 1; i <= 3; ++i) {
    // Created at kNow - 9, - 8 and - 7, which makes nth_id(1) the oldest. All three are critical
    // and fill the queue of three.
    ASSERT_TRUE(write_feedback_record(real_files(), small->record_path(nth_id(i)),
                                      {test_report(nth_id(i)), kNow - 10 + i, 0, kNow, Retention::critical}));
  }
  auto ctx = context();
  ctx.queue = small;
  // A normal report cannot push out a critical one, so the new record itself is what does not fit.
  // The user must then be told that it failed, and no pass is requested.
  EXPECT_EQ(answer_json(submit_feedback(valid_form(), ctx)), "server");
  EXPECT_FALSE(dir.exists(record_name(kNewId)));
  EXPECT_THAT(dir.names(), ElementsAre(record_name(nth_id(1)), record_name(nth_id(2)), record_name(nth_id(3))));
  EXPECT_TRUE(started.empty());

  FeedbackPayload worse = valid_form();
  worse.cursor_effect = "worse";
  // The same id can be used again because the refused attempt left no file. Now the priorities are
  // equal, and age decides which record goes.
  ASSERT_TRUE(submit_feedback(worse, ctx));
  EXPECT_TRUE(dir.exists(record_name(kNewId)));
  EXPECT_FALSE(dir.exists(record_name(nth_id(1))));  // the oldest critical one made room
}

TEST_F(SubmitTest, AnswersWhenTheFileWorkFails) {
  // The record was written durably but the prune failed: it is queued and a
  // later pass delivers it, so the user is told it was sent.
  files.fail_nth(FileOp::list, 1, Error::other("listing failed"));
  outbox->pending = false;
  EXPECT_TRUE(submit(valid_form()));
  EXPECT_TRUE(stored());
  EXPECT_TRUE(outbox->pending);
  EXPECT_THAT(diag.all(), ElementsAre("feedback queue prune failed: listing failed"));
  EXPECT_EQ(started.size(), 1u);

  struct Case {
    const char* what;
    FileOp op;
    Error error;
    const char* answer;
  };
  // The kind of error decides the answer: an invalid_input error from the file layer becomes
  // "invalid", while a full disk or a failed move becomes "server".
  const Case cases[] = {
      {"temporary file not written", FileOp::durable_write, Error::storage_full("disk full"), "server"},
      {"move over the target failed", FileOp::replace, Error::other("sharing violation"), "server"},
      {"write refused its input", FileOp::durable_create, Error::invalid_input("bad name"), "invalid"},
  };
  for (const auto& c : cases) {
    // The file of the submission before has to go, or this one would find its id taken and succeed
    // without reaching the write that is meant to fail.
    std::filesystem::remove(dir / record_name(kNewId));
    outbox->pending = false;
    started.clear();
    files.clear_faults();
    // The old fault and the old counts are dropped before a new fault is armed, so that call 1
    // means the first call of this submission.
    files.reset_counts();
    files.fail_nth(c.op, 1, c.error);
    EXPECT_EQ(answer_json(submit(valid_form())), c.answer) << c.what;
    // After a failure nothing may remain under the record's name, or a later pass would deliver a
    // report the user was told had failed.
    EXPECT_FALSE(dir.exists(record_name(kNewId))) << c.what;
    EXPECT_FALSE(outbox->pending) << c.what;
    EXPECT_TRUE(started.empty()) << c.what;
  }
}

}  // namespace
}  // namespace calmhand::desktop
