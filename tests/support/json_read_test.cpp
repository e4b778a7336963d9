// The strict reader: syntax rules, and the declared-field rules of records.

#include <gtest/gtest.h>

#include "calmhand/support/json.hpp"

namespace calmhand::json {
namespace {

// Feeds literal JSON to the strict reader and checks the values read or the error given.
// parse_strict yields a Node tree, parse_object reads a text straight into declared fields, and
// parse_value yields a free nlohmann value. Sample gathers scalar, optional and Uuid members, and
// read_sample binds them, so many record tests share one field list. Nested records and fields
// with their own checks go through callbacks that take a Node and pass their error up to the outer
// parse.
struct Sample {
  std::uint64_t started_at_ms = 0;
  std::uint8_t small = 0;
  std::uint32_t count = 0;
  std::int32_t delta = 0;
  double mean = 0.0;
  std::string name;
  bool flag = false;
  std::optional<std::string> note;
  Uuid id;
};

// The field list binds to the members of the local s, which is handed out only when the whole
// parse succeeds, so a caller never gets a half-filled record. An optional field that is absent
// keeps the default from Sample. The name "struct Sample" turns up in the error when the text is
// not an object.
Result<Sample> read_sample(std::string_view text) {
  Sample s;
  auto ok = parse_object(text, "struct Sample",
                         {
                             required("started_at_ms", s.started_at_ms),
                             required("small", s.small),
                             optional("count", s.count),
                             optional("delta", s.delta),
                             optional("mean", s.mean),
                             optional("name", s.name),
                             optional("flag", s.flag),
                             optional("note", s.note),
                             optional("id", s.id),
                         });
  if (!ok) return fail(ok.error());
  return s;
}

TEST(StrictReader, AcceptsKeysInAnyOrderAndSkipsUnknownOnes) {
  // Repeats are allowed where no declared field is involved: "x" inside the unknown value and the
  // unknown key "other" both occur twice. The numbers sit at the edges of their types: 255 for u8,
  // 2^64-1 for u64 and -2^31 for i32.
  auto s = read_sample(
      " \t\r\n{\"small\":255,\"unknown\":{\"deep\":[1,{\"x\":1,\"x\":2}]},\"started_at_ms\":18446744073709551615,"
      "\"mean\":3,\"delta\":-2147483648,\"note\":null,\"name\":\"\\u00e5\\n\",\"id\":\"{67E55044-10B1-426F-9247-"
      "BB680E5FE0C8}\",\"other\":null,\"other\":1} \n");
  ASSERT_TRUE(s) << s.error().message;
  // A detour through double would round this value up to 2^64.
  EXPECT_EQ(s->started_at_ms, 18446744073709551615ULL);
  EXPECT_EQ(s->small, 255);
  EXPECT_EQ(s->delta, -2147483648);
  // A whole number is accepted for a double field.
  EXPECT_EQ(s->mean, 3.0);
  EXPECT_EQ(s->name, "\xc3\xa5\n");
  // null is accepted for an optional member and leaves it empty; for a plain number such as
  // started_at_ms it is a type error.
  EXPECT_FALSE(s->note.has_value());
  EXPECT_EQ(s->id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST(StrictReader, RejectsWhatARecordCannotUse) {
  // Where both required fields are missing, the one declared first is reported. An integer out of
  // range for its field is an invalid value, but 18446744073709551616 is 2^64, too big for any
  // integer form, so it is read and reported as floating point. Columns count from 1: the complete
  // record is 29 characters long, so a "{}" right behind it is at column 30 and an x after a space
  // at column 31. At the end of the input the column is the number of characters read, 0 for an
  // empty text.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"small\":1}", "missing field `started_at_ms`"},
      {"{}", "missing field `started_at_ms`"},
      {"{\"started_at_ms\":1}", "missing field `small`"},
      {"{\"started_at_ms\":1,\"small\":1,\"small\":2}", "duplicate field `small`"},
      {"{\"started_at_ms\":1,\"small\":1,\"note\":null,\"note\":\"x\"}", "duplicate field `note`"},
      {"{\"started_at_ms\":\"1\",\"small\":1}", "invalid type: string \"1\", expected u64"},
      {"{\"started_at_ms\":1.0,\"small\":1}", "invalid type: floating point `1.0`, expected u64"},
      {"{\"started_at_ms\":-1,\"small\":1}", "invalid value: integer `-1`, expected u64"},
      {"{\"started_at_ms\":null,\"small\":1}", "invalid type: null, expected u64"},
      {"{\"started_at_ms\":18446744073709551616,\"small\":1}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"{\"started_at_ms\":1,\"small\":256}", "invalid value: integer `256`, expected u8"},
      {"{\"started_at_ms\":1,\"small\":1,\"count\":4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"started_at_ms\":1,\"small\":1,\"delta\":2147483648}", "invalid value: integer `2147483648`, expected i32"},
      {"{\"started_at_ms\":1,\"small\":1,\"delta\":-2147483649}", "invalid value: integer `-2147483649`, expected i32"},
      {"{\"started_at_ms\":1,\"small\":1,\"name\":5}", "invalid type: integer `5`, expected a string"},
      {"{\"started_at_ms\":1,\"small\":1,\"flag\":\"true\"}", "invalid type: string \"true\", expected a boolean"},
      {"{\"started_at_ms\":1,\"small\":1,\"mean\":[]}", "invalid type: sequence, expected f64"},
      {"{\"started_at_ms\":1,\"small\":1,\"id\":\"nope\"}",
       "UUID parsing failed: invalid length: expected length 32 for simple format or 36 for hyphenated format, "
       "found 4"},
      {"[]", "invalid type: sequence, expected struct Sample"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample"},
      {"{\"started_at_ms\":1,\"small\":1} x", "trailing characters at line 1 column 31"},
      {"{\"started_at_ms\":1,\"small\":1}{}", "trailing characters at line 1 column 30"},
      {"\xEF\xBB\xBF{\"started_at_ms\":1,\"small\":1}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{\"started_at_ms\":1,", "EOF while parsing a value at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.text);
    ASSERT_FALSE(s) << c.text;
    // The whole message is compared, so a change of wording in the reader fails here.
    EXPECT_EQ(s.error().message, c.error) << c.text;
    EXPECT_EQ(s.error().kind, ErrorKind::invalid_input) << c.text;
  }
}

TEST(StrictReader, SyntaxErrorsAreRejected) {
  for (const char* text : {"{\"a\":1,}", "{'a':1}", "{\"a\":01}", "{\"a\":NaN}", "{\"a\":1 /* c */}",
                           "{\"a\":\"\xff\"}", "{\"a\":1e400}", "{\"a\":\"\\ud800\"}", "{\"a\":\"\x01\"}", "[1,2", "{\"a\" 1}", "nul"}) {
    auto node = parse_strict(text);
    ASSERT_FALSE(node) << text;
    // A reason and a position, without an echo of the input.
    EXPECT_NE(node.error().message.find(" at line 1 column "), std::string::npos) << node.error().message;
    // "last read" and a leading bracket are marks of the JSON library's own exception text, which
    // quotes the input; neither may come through.
    EXPECT_EQ(node.error().message.find("last read"), std::string::npos) << node.error().message;
    EXPECT_NE(node.error().message.front(), '[') << node.error().message;
  }
}

// A torn write on Windows can leave NULs behind a complete record; the
// JSON library would read a NUL as the end of the input.
TEST(StrictReader, ANulByteAnywhereRejectsTheText) {
  // Valid by itself, so in the texts built from it only the NUL or what follows it can be the
  // cause of failure.
  const std::string good = R"({"started_at_ms":1,"small":2})";
  // The NUL is added as a counted string because a plain literal would end at it. It stands before
  // junk, at the very end, inside a string value and alone.
  for (const std::string& text : {good + std::string(1, '\0') + "junk", good + std::string(4, '\0'),
                                  R"({"started_at_ms":1,"small":2,"name":"a)" + std::string(1, '\0') + R"(b"})",
                                  std::string(1, '\0')}) {
    EXPECT_FALSE(read_sample(text)) << text.size();
    auto node = parse_strict(text);
    ASSERT_FALSE(node);
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(node.error().message.rfind("NUL byte at line 1 column ", 0), 0u) << node.error().message;
  }
}

// Error texts reach diagnostic lines and the page: the kind of problem and
// where, never the input itself (which may be huge, or private).
TEST(StrictReader, ErrorTextsNeverCarryInputBytes) {
  // The message is searched for two separate pieces of this text, so an echo that begins or ends
  // partway through can still be caught.
  const std::string secret = "s3cr3t; more; text";
  // With the exponent e999 the number overflows, and an echo of its 100,000 digits would break the
  // 200-byte bound below.
  const std::string digits(100'000, '9');
  for (const std::string& text :
       {"{\"a\":" + digits + "e999}", "{\"a\":-" + digits + "e999}", "{\"a\":tru" + secret + "}",
        "{\"a\":\"" + secret + "\x01\"}", "{\"" + secret + "\" 1}", "[" + secret + "]", "{\"a\":1}" + secret}) {
    auto node = parse_strict(text);
    ASSERT_FALSE(node) << text.substr(0, 40);
    const std::string& message = node.error().message;
    EXPECT_LT(message.size(), 200u) << message.substr(0, 200);
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
    EXPECT_EQ(message.find("more"), std::string::npos) << message;
    EXPECT_EQ(message.find("999"), std::string::npos) << message.substr(0, 200);
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
}

// Unknown keys of a record are checked for syntax but never built: a huge
// value there costs no memory, and a repeat of an unknown key is fine.
TEST(StrictReader, UnknownTopLevelValuesAreCheckedButNotBuilt) {
  // An array of 50,001 elements, nearly all of them objects, under a key the record does not
  // declare.
  std::string huge = "[0";
  for (int i = 0; i < 50'000; ++i) huge += ",{\"k\":[0,\"x\"]}";
  huge += "]";
  const std::string text = R"({"junk":)" + huge + R"(,"started_at_ms":7,"junk":{"a":[[]]},"small":2})";
  // Only these keys may become members of the node; both "junk" entries are dropped, and their
  // repeat is no duplicate error.
  const std::vector<std::string_view> kept = {"started_at_ms", "small"};
  auto node = parse_strict_keeping(text, kept);
  ASSERT_TRUE(node) << node.error().message;
  ASSERT_EQ(node->members.size(), 2u);
  EXPECT_EQ(node->members[0].key, "started_at_ms");
  EXPECT_EQ(node->members[1].key, "small");
  // parse_object reads the same text, so records get the same leniency for undeclared keys.
  auto sample = read_sample(text);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->started_at_ms, 7u);
  // Dropped values are still checked: broken syntax or depth inside them fails.
  EXPECT_FALSE(read_sample(R"({"junk":[1,,2],"started_at_ms":7,"small":2})"));
  // The brackets are balanced, so only their depth of 200 can make this fail.
  EXPECT_FALSE(read_sample(R"({"junk":)" + std::string(200, '[') + std::string(200, ']') + R"(,"started_at_ms":7,"small":2})"));
  // Known keys keep every rule.
  EXPECT_FALSE(read_sample(R"({"small":1,"junk":0,"small":2,"started_at_ms":7})"));
}

TEST(StrictReader, DeepNestingIsRefusedNotRecursedInto) {
  // Well formed too, so the refusal is about depth alone. A parser that recursed once per bracket
  // could run out of stack here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto node = parse_strict(deep);
  ASSERT_FALSE(node);
  // Unlike the syntax errors above, this message carries no position.
  EXPECT_EQ(node.error().message, "recursion limit exceeded");
  // 100 levels must still be accepted, which keeps the limit from being set too low.
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_strict(fine));
}

TEST(StrictReader, NestedRecordsAndCustomFields) {
  struct Inner {
    std::uint32_t x = 0;
  } inner;
  std::string kind;
  std::vector<std::uint64_t> counts;
  nlohmann::json free;
  auto ok = parse_object(
      "{\"inner\":{\"x\":7,\"junk\":{}},\"kind\":\"critical\",\"counts\":[1,2,3],\"free\":{\"b\":[1.5],\"a\":\"t\"}}",
      "struct Outer",
      {
          custom("inner", true, [&](const Node& n) { return read_object(n, "struct Inner", {required("x", inner.x)}); }),
          custom("kind", true,
                 [&](const Node& n) -> Result<void> {
                   // The type is checked first, so a value that is not a string gets the message
                   // of read_value; only a string is then compared with the two allowed variants.
                   if (auto r = read_value(n, kind); !r) return r;
                   if (kind != "normal" && kind != "critical") return fail(unknown_variant(kind, {"normal", "critical"}));
                   return {};
                 }),
          required("counts", counts),
          required("free", free),
      });
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(inner.x, 7u);
  EXPECT_EQ(kind, "critical");
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 3}));
  // The input had "b" before "a"; dump sorts the keys of a free value.
  EXPECT_EQ(dump(free), "{\"a\":\"t\",\"b\":[1.5]}");

  // The duplicate rule holds for declared keys of an inner record as well, and its error comes out
  // of the outer parse unchanged, without the name of the outer field.
  auto bad = parse_object("{\"inner\":{\"x\":7,\"x\":8}}", "struct Outer",
                          {custom("inner", true, [&](const Node& n) {
                            return read_object(n, "struct Inner", {required("x", inner.x)});
                          })});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "duplicate field `x`");
  EXPECT_EQ(unknown_variant("odd", {"normal", "critical"}).message,
            "unknown variant `odd`, expected one of `normal`, `critical`");
}

struct Point2 {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Fills a local and returns it by value, so a failed read yields an error and no partly filled
// point.
Result<Point2> read_point(const Node& node) {
  Point2 p;
  auto ok = read_object(node, "struct Point2", {required("x", p.x), required("y", p.y)});
  if (!ok) return fail(ok.error());
  return p;
}

TEST(StrictReader, NestedFieldKeepsItsTargetUnlessTheRecordReads) {
  Point2 at{1, 1};
  Point2 to{2, 2};
  // The lambda captures at and to by reference, so the three reads below share them and each
  // starts from what the last one left.
  auto read = [&](std::string_view text) {
    // The flag after the key says whether it is required: "at" is, "to" is not.
    return parse_object(text, "struct Move", {nested("at", true, at, read_point), nested("to", false, to, read_point)});
  };
  ASSERT_TRUE(read("{\"at\":{\"x\":5,\"y\":-6}}"));
  EXPECT_EQ(at.x, 5);
  EXPECT_EQ(at.y, -6);
  EXPECT_EQ(to.x, 2);  // absent: untouched

  // Here "at" has an x of 9 but no y, so read_point fails and the 5 from the first read stays in
  // place.
  auto half = read("{\"at\":{\"x\":9},\"to\":{\"x\":3,\"y\":4}}");
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message, "missing field `y`");
  EXPECT_EQ(at.x, 5);  // a record that failed is not half copied in

  // A well-formed "to" does not make up for the missing required key.
  auto missing = read("{\"to\":{\"x\":3,\"y\":4}}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `at`");
}

TEST(ParseValue, FreeJsonUnderTheSameSyntaxRules) {
  // A free value takes a repeated key and keeps the last one, so "b" ends as 2; a declared field
  // of a record would be refused.
  auto v = parse_value("{\"b\":1,\"a\":[true,null,-3,2.5],\"b\":2}");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), "{\"a\":[true,null,-3,2.5],\"b\":2}");
  EXPECT_FALSE(parse_value("1 2"));
  // The literal is split because the hex escape \xBF would otherwise take in the 1 as another
  // digit.
  EXPECT_FALSE(parse_value("\xEF\xBB\xBF" "1"));
}

}  // namespace
}  // namespace calmhand::json
