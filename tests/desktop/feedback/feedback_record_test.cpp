// The feedback report's two JSON forms: exact bytes, the round trip, and
// the strict reader's table of accepted and refused records.

#include <gtest/gtest.h>

#include "calmhand/test/temp_dir.hpp"
#include "feedback_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace testing;

// Two texts are tested here: the event alone, which is what gets posted, and the record that wraps
// it with the queue's fields for the disk. The writer is held to exact bytes, the reader to tables
// of accepted and refused texts, and a round trip through a file joins the two. The reader is more
// lenient than the writer about key order, missing optional texts and unknown keys, but strict
// about types, number widths, repeated known keys and anything after the closing brace. Most
// reader cases start from record_text and change one fragment.
const Uuid kId = uuid("12345678-9abc-4def-8012-3456789abcde");

TEST(FeedbackRecord, GoldenBytes) {
  FeedbackEvent full = test_report(kId, "worse", true);
  full.name = "Åsa \"Q\" \\ \x01";
  full.message = "line\nnext 🙂";
  full.os = "10.0.22631.4602 x86_64";
  full.app_version = "0.4.4";
  const FeedbackOutboxRecord record{full, 1'700'000'000'000ULL, 3, 1'700'000'060'000ULL, Retention::critical};
  // Key order is part of the expected bytes. In the raw strings \n is a backslash and a letter, so
  // the message's line break must be written as an escape.
  EXPECT_EQ(feedback_record_json(record),
            R"({"event":{"clientFeedbackId":"12345678-9abc-4def-8012-3456789abcde",)"
            R"("clientSessionId":"11111111-2222-4333-8444-555555555555","name":"Åsa \"Q\" \\ \u0001",)"
            R"("launched":true,"cursorEffect":"worse","comparisonContext":"not_sure","frozeOrCrashed":true,)"
            R"("message":"line\nnext 🙂","os":"10.0.22631.4602 x86_64","appVersion":"0.4.4","diagnostics":null},)"
            R"("created_at_ms":1700000000000,"attempt_count":3,"next_attempt_ms":1700000060000,"retention":"critical"})");

  // Without name, message and diagnostics every key is still there.
  FeedbackEvent bare = test_report(kId);
  bare.name.reset();
  bare.message.reset();
  bare.launched = false;
  // An absent text is written as null and its key is kept, although the reader would also take a
  // record without the key.
  EXPECT_EQ(feedback_event_json(bare),
            R"({"clientFeedbackId":"12345678-9abc-4def-8012-3456789abcde",)"
            R"("clientSessionId":"11111111-2222-4333-8444-555555555555","name":null,"launched":false,)"
            R"("cursorEffect":"better","comparisonContext":"not_sure","frozeOrCrashed":false,"message":null,)"
            R"("os":null,"appVersion":null,"diagnostics":null})");
}

TEST(FeedbackRecord, WrittenRecordReadsBackUnchanged) {
  test::TempDir dir;
  FeedbackEvent e = test_report(kId, "no_change");
  e.diagnostics = "kept as read";
  // An empty text must come back as an empty text and not as an absent one, so the two must stay
  // distinct on disk.
  e.os = "";
  // The largest values of both widths have to survive. Passing UINT64_MAX through a signed integer
  // or a double would change it and fail the comparison.
  const FeedbackOutboxRecord record{e, UINT64_MAX, UINT32_MAX, 0, Retention::normal};
  ASSERT_TRUE(write_feedback_record(real_files(), dir / "r.json", record));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"r.json"});  // no temporary file left
  auto back = parse_feedback_record(dir.read("r.json"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, record);
}

// A valid record's text with one fragment replaced.
std::string record_text(std::string_view event_tail = R"("frozeOrCrashed":false)",
                        std::string_view tail = R"("retention":"normal")") {
  // Both fragments are placed right after a comma, so they must be non-empty and must not begin or
  // end with one. Passing a tail without retention is how a test drops that field.
  return std::string(R"({"event":{"clientFeedbackId":"12345678-9abc-4def-8012-3456789abcde",)") +
         R"("clientSessionId":"11111111-2222-4333-8444-555555555555","launched":true,)" +
         R"("cursorEffect":"better","comparisonContext":"not_sure",)" + std::string(event_tail) +
         R"(},"created_at_ms":5,"attempt_count":0,"next_attempt_ms":5,)" + std::string(tail) + "}";
}

TEST(FeedbackRecord, ReaderAccepts) {
  struct Case {
    const char* what;
    std::string text;
  };
  // The repeated "a" inside the unknown "extra" object is accepted: repeated keys are refused
  // among the known fields, while the content of an unknown key is skipped whatever its shape.
  const Case cases[] = {
      {"optional texts missing", record_text()},
      {"optional texts null", record_text(R"("frozeOrCrashed":false,"name":null,"os":null,"message":null)")},
      {"unknown keys of any shape", record_text(R"("frozeOrCrashed":false,"extra":{"a":[1,{"a":2,"a":3}]})",
                                                R"("retention":"normal","later":null)")},
      {"white space around", " \t\r\n" + record_text() + "\r\n\n"},
      {"keys in another order",
       R"({"retention":"normal","next_attempt_ms":5,"attempt_count":0,"created_at_ms":5,"event":{"frozeOrCrashed":false,)"
       R"("comparisonContext":"not_sure","cursorEffect":"better","launched":true,)"
       R"("clientSessionId":"11111111-2222-4333-8444-555555555555","clientFeedbackId":"12345678-9abc-4def-8012-3456789abcde"}})"},
  };
  for (const auto& c : cases) {
    auto r = parse_feedback_record(c.text);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->event.client_feedback_id, kId) << c.what;
    // Missing and null must both read as no value, which is why none of the cases gives a name or
    // an os.
    EXPECT_FALSE(r->event.name) << c.what;
    EXPECT_FALSE(r->event.os) << c.what;
  }
  // Upper-case and simple forms of the ids are UUIDs too.
  std::string upper = record_text();
  // The 36 characters with hyphens become 32 without them, and parsing must still give the same
  // kId.
  upper.replace(upper.find("12345678-9abc-4def-8012-3456789abcde"), 36, "123456789ABC4DEF80123456789ABCDE");
  auto r = parse_feedback_record(upper);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->event.client_feedback_id, kId);
}

TEST(FeedbackRecord, ReaderRefuses) {
  struct Case {
    const char* what;
    std::string text;
    const char* error_text;
  };
  std::string no_launched = record_text();
  // The erased fragment is 16 characters long including its comma, so the text stays valid JSON
  // and only the field is missing.
  no_launched.erase(no_launched.find(R"("launched":true,)"), 16);
  std::string bad_id = record_text();
  // Only the first four digits change, to zzzz5678-9abc and so on, which keeps the length and the
  // hyphens of a UUID.
  bad_id.replace(bad_id.find("12345678-9abc"), 4, "zzzz");
  // An empty expected text is found in any message, so the last two rows check only that the text
  // is refused. In the UTF-8 row, byte C3 opens a two-byte sequence that 28 cannot continue.
  const Case cases[] = {
      {"missing launched", no_launched, "missing field `launched`"},
      {"missing retention", record_text(R"("frozeOrCrashed":false)", R"("x":1)"), "missing field `retention`"},
      {"repeated record key", record_text(R"("frozeOrCrashed":false)", R"("retention":"normal","attempt_count":1)"),
       "duplicate field `attempt_count`"},
      {"repeated event key", record_text(R"("frozeOrCrashed":false,"name":"a","name":"b")"), "duplicate field `name`"},
      {"boolean as text", record_text(R"("frozeOrCrashed":"false")"), "invalid type"},
      {"name a number", record_text(R"("frozeOrCrashed":false,"name":5)"), "invalid type"},
      {"retention in another case", record_text(R"("frozeOrCrashed":false)", R"("retention":"Critical")"),
       "unknown variant"},
      {"retention null", record_text(R"("frozeOrCrashed":false)", R"("retention":null)"), "invalid type"},
      {"id not a UUID", bad_id, "UUID parsing failed"},
      {"event not an object",
       R"({"event":[],"created_at_ms":5,"attempt_count":0,"next_attempt_ms":5,"retention":"normal"})",
       "struct FeedbackEvent"},
      {"a second value after it", record_text() + "{}", "trailing characters"},
      {"text after it", record_text() + " x", "trailing characters"},
      {"invalid UTF-8 in a text", record_text("\"frozeOrCrashed\":false,\"name\":\"\xC3\x28\""), ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_feedback_record(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().text().find(c.error_text), std::string::npos) << c.what << ": " << r.error().text();
  }
  // The numbers' widths, checked on their own.
  const char* numbers[] = {
      R"("created_at_ms":-1,"attempt_count":0,"next_attempt_ms":5)",
      R"("created_at_ms":5,"attempt_count":4294967296,"next_attempt_ms":5)",
      R"("created_at_ms":5,"attempt_count":0,"next_attempt_ms":18446744073709551616)",
      R"("created_at_ms":5.5,"attempt_count":0,"next_attempt_ms":5)",
  };
  for (const char* n : numbers) {
    std::string text = record_text();
    const auto from = text.find(R"("created_at_ms")");
    const auto to = text.find(R"(,"retention")");
    // Replaces the three numbers together and stops before the comma in front of retention, so the
    // rest of the record stays valid and the number is the only reason for a refusal.
    text.replace(from, to - from, n);
    EXPECT_FALSE(parse_feedback_record(text)) << n;
  }
}

TEST(FeedbackRecord, EveryCutShortRecordIsRefused) {
  // What a torn write or a truncated copy leaves: never a record, never a throw.
  const std::string whole = feedback_record_json({test_report(kId), 1, 2, 3, Retention::critical});
  // The whole text must parse first, or the refusals below could have another cause than the cut.
  ASSERT_TRUE(parse_feedback_record(whole));
  // The lengths run from 0, an empty file, to one byte short, where only the final brace is
  // missing.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(parse_feedback_record(std::string_view(whole).substr(0, n))) << n;
  }
}

}  // namespace
}  // namespace calmhand::desktop
