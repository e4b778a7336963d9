// The JSON writing forms: floats, strings, byte-ordered free objects and
// declared-order records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "calmhand/support/json.hpp"

namespace calmhand::json {
namespace {

// Compares the writers' output byte for byte with the expected text. format_f64 and append_string
// are tested on single numbers and strings, dump on free nlohmann values and ObjectWriter on
// records written field by field. The two object forms differ in order: dump sorts keys at every
// level, while ObjectWriter keeps the order of the calls. Some outputs are also read back, to show
// that they are still valid JSON or give the same value.
TEST(FormatF64, ShortestRoundTripWithAVisibleFraction) {
  // The cases pin where the form changes: 0.00001 is still plain and 0.000001 becomes 1e-6, while
  // 1e15 is plain with ".0" and 1e16 takes an exponent. NaN and the infinities have no JSON
  // number, so they become null.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text) << c.text;
    // The null cases are left out, as they do not read back as numbers. Since -0.0 equals 0.0, the
    // sign of zero is checked only by the text above.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text << " must read back unchanged";
    }
  }
}

TEST(AppendString, StandardEscapesOnly) {
  std::string out;
  append_string(out, "q\" b\\ \b\f\n\r\t \x01\x1f \x7f \xc3\xa5 /");
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xc3\xa5 /\"");
}

TEST(AppendString, InvalidUtf8BecomesReplacementCharactersSoTheRecordStaysReadable) {
  // EF BF BD is U+FFFD. In these cases each bad byte gets its own: the surrogate ED A0 80 turns
  // into three and the overlong C0 AF into two.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                      // cut short
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},         // overlong
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},        // valid 4-byte
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(parse_strict(out)) << out;
  }
}

TEST(Dump, FreeObjectsAreByteOrderedAtEveryLevel) {
  // Byte order puts capitals first and non-ASCII last: "B" (42), "a" (61), "b" (62), then C3 A5.
  // "_" (5F) therefore falls between "Alpha" and "alpha".
  nlohmann::json value = {
      {"zeta", 1},
      {"Alpha", {{"b", 2.0}, {"a", nullptr}, {"\xc3\xa5", true}, {"B", "x"}}},
      {"alpha", nlohmann::json::array({nlohmann::json{{"y", 1}, {"x", -1}}, 0.5})},
      {"_", std::numeric_limits<double>::quiet_NaN()},
  };
  EXPECT_EQ(dump(value),
            "{\"Alpha\":{\"B\":\"x\",\"a\":null,\"b\":2.0,\"\xc3\xa5\":true},\"_\":null,"
            "\"alpha\":[{\"x\":-1,\"y\":1},0.5],\"zeta\":1}");
}

// A key that is not UTF-8 prints with U+FFFD; it is ordered by what is
// printed, and two keys that print alike appear once (the first in raw byte
// order), so the output stays a valid, stable object.
TEST(Dump, KeysAreOrderedAndComparedAsPrinted) {
  // Three of the keys print as U+FFFD. In raw byte order EF BF BD comes before FE and FF, so its
  // value 3 is the one kept. The printed keys then sort by first byte: 7A, EF, F0.
  nlohmann::json value = {{"\xff", 1}, {"\xfe", 2}, {"\xef\xbf\xbd", 3}, {"\xf0\x9f\x98\x80", 4}, {"z", 5}};
  EXPECT_EQ(dump(value), "{\"z\":5,\"\xef\xbf\xbd\":3,\"\xf0\x9f\x98\x80\":4}");
  auto back = parse_value(dump(value));
  ASSERT_TRUE(back);
  EXPECT_EQ(dump(*back), dump(value));
}

TEST(ObjectWriter, FieldsInWrittenOrder) {
  std::string out;
  {
    // Nothing calls close here; the end of this scope destroys the writer, which adds the final
    // brace before out is compared.
    ObjectWriter w(out);
    // An empty optional is written as null, not left out.
    w.field("z", std::uint64_t{18446744073709551615ULL})
        .field("a", "text")
        .field("n", std::int32_t{-7})
        .field("f", 100.0)
        .field("absent", std::optional<std::uint32_t>{})
        .field("present", std::optional<double>{0.5})
        .field("id", Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value())
        .field("free", nlohmann::json{{"b", 1}, {"a", 2}})
        .raw_field("raw", "[1,2]")
        .object_field("nested", [](ObjectWriter& inner) { inner.field("y", true).field("x", false); })
        .array_field("list", [](ArrayWriter& a) {
          a.value(1).value("s").value(nullptr).object([](ObjectWriter& o) { o.field("k", 2.0); });
        });
    const std::uint64_t bounds[] = {125, 250};
    w.list_field("bounds", std::span<const std::uint64_t>(bounds));
  }
  EXPECT_EQ(out,
            "{\"z\":18446744073709551615,\"a\":\"text\",\"n\":-7,\"f\":100.0,\"absent\":null,\"present\":0.5,"
            "\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"free\":{\"a\":2,\"b\":1},\"raw\":[1,2],"
            "\"nested\":{\"y\":true,\"x\":false},\"list\":[1,\"s\",null,{\"k\":2.0}],\"bounds\":[125,250]}");
}

TEST(ObjectWriter, AClosedObjectRefusesFields) {
  std::string out;
  ObjectWriter w(out);
  w.close();
  EXPECT_FALSE(w.key("retention"));
  // After close, a late field writes nothing and the writer records the misuse, so the text stays
  // a complete object.
  w.field("late", 1);
  EXPECT_TRUE(w.misused());
  EXPECT_EQ(out, "{}");
}

}  // namespace
}  // namespace calmhand::json
