#pragma once
// JSON on nlohmann-json, in the forms the stored records and the service
// expect.
//
// Writing: records with declared fields are written compact in the order
// the fields are written (ObjectWriter); free objects (nlohmann::json) print
// their keys in ascending byte order at every level (dump). Floats are the
// shortest text that reads back unchanged, always with a fraction or an
// exponent ("1.0", "0.1", "1e21", "-0.0"), and null when not finite.
// Strings use the standard escapes; control characters other than \b \f \n
// \r \t become \u00XX in lower case; everything else passes unchanged.
//
// Reading is strict: one value with JSON white space around it and nothing
// after it, no leading byte-order mark, no NUL byte; record readers declare their fields
// and reject a repeated known key, a missing required key, a wrong type and
// an integer outside the field's width, and skip unknown keys whatever they
// hold (a repeated key inside a skipped value is fine). Error texts follow
// the usual shapes: "missing field `k`", "duplicate field `k`",
// "invalid type: string \"x\", expected u64", "invalid value: integer `300`,
// expected u8", "trailing characters at line 1 column 5".
//
// A record reader:
//
//   Result<Marker> read_marker(std::string_view text) {
//     Marker m;
//     auto ok = json::parse_object(text, "struct Marker", {
//         json::required("schema", m.schema),          // std::uint32_t
//         json::required("recovery_event_id", m.id),   // Uuid
//         json::optional("note", m.note),              // std::optional<std::string>
//         json::nested("context", true, m.context, read_context),
//     });
//     if (!ok) return fail(ok.error());
//     return m;
//   }

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "calmhand/support/result.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::json {

// ---------------------------------------------------------------- writing

// The float form described above ("null" when not finite).
std::string format_f64(double value);
void append_f64(std::string& out, double value);
// A quoted, escaped JSON string.
void append_string(std::string& out, std::string_view text);
// Free JSON, compact, keys in byte order at every level, floats and strings
// in the forms above.
void append_value(std::string& out, const nlohmann::json& value);
std::string dump(const nlohmann::json& value);

class ArrayWriter;

// Compact writer of one object whose fields appear in the order written.
// Construction writes "{", close() (or the destructor) writes "}". Using a
// closed writer writes nothing and sets misused().
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out);
  ~ObjectWriter();
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes "," unless this is the first field, then the key and ":"; the
  // caller appends the value to out(). Fails when the object is closed.
  // The building block of reusable field writers.
  Result<void> key(std::string_view name);

  ObjectWriter& field(std::string_view name, std::string_view value);
  ObjectWriter& field(std::string_view name, const char* value) { return field(name, std::string_view(value)); }
  ObjectWriter& field(std::string_view name, const std::string& value) { return field(name, std::string_view(value)); }
  ObjectWriter& field(std::string_view name, bool value);
  ObjectWriter& field(std::string_view name, std::nullptr_t);
  ObjectWriter& field(std::string_view name, double value);
  ObjectWriter& field(std::string_view name, const Uuid& value);
  ObjectWriter& field(std::string_view name, const nlohmann::json& value);  // free JSON via dump()
  template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool>)
  ObjectWriter& field(std::string_view name, T value) {
    if (key(name)) {
      if constexpr (std::is_signed_v<T>) {
        out_->append(std::to_string(static_cast<long long>(value)));
      } else {
        out_->append(std::to_string(static_cast<unsigned long long>(value)));
      }
    }
    return *this;
  }
  // Absent optionals are written as null; the key is still written.
  // GCC 12's sanitizer builds report the payload of an empty optional as
  // maybe uninitialised here, although it is only read when present.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  template <typename T>
  ObjectWriter& field(std::string_view name, const std::optional<T>& value) {
    if (value.has_value()) return field(name, *value);
    return field(name, nullptr);
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  // A value already in JSON form, written as it stands.
  ObjectWriter& raw_field(std::string_view name, std::string_view json_text);
  // A nested record: `write(ObjectWriter&)` writes its fields.
  template <typename F>
  ObjectWriter& object_field(std::string_view name, F&& write) {
    if (key(name)) {
      ObjectWriter inner(*out_);
      std::forward<F>(write)(inner);
    }
    return *this;
  }
  // A nested list: `write(ArrayWriter&)` writes its items.
  template <typename F>
  ObjectWriter& array_field(std::string_view name, F&& write);
  // A list of numbers or strings.
  template <typename T>
  ObjectWriter& list_field(std::string_view name, std::span<const T> items);

  void close();
  bool is_open() const { return open_; }
  bool misused() const { return misused_; }
  std::string& out() { return *out_; }

 private:
  std::string* out_;
  bool open_ = true;
  bool first_ = true;
  bool misused_ = false;
};

// Compact writer of one list. Construction writes "[", close() (or the
// destructor) writes "]".
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out);
  ~ArrayWriter();
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;

  // Writes "," unless this is the first item; the caller appends the value.
  Result<void> next();

  ArrayWriter& value(std::string_view text);
  ArrayWriter& value(const char* text) { return value(std::string_view(text)); }
  ArrayWriter& value(const std::string& text) { return value(std::string_view(text)); }
  ArrayWriter& value(bool flag);
  ArrayWriter& value(std::nullptr_t);
  ArrayWriter& value(double number);
  ArrayWriter& value(const Uuid& id);
  ArrayWriter& value(const nlohmann::json& free);
  template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool>)
  ArrayWriter& value(T number) {
    if (next()) {
      if constexpr (std::is_signed_v<T>) {
        out_->append(std::to_string(static_cast<long long>(number)));
      } else {
        out_->append(std::to_string(static_cast<unsigned long long>(number)));
      }
    }
    return *this;
  }
  template <typename F>
  ArrayWriter& object(F&& write) {
    if (next()) {
      ObjectWriter inner(*out_);
      std::forward<F>(write)(inner);
    }
    return *this;
  }

  void close();
  bool is_open() const { return open_; }
  std::string& out() { return *out_; }

 private:
  std::string* out_;
  bool open_ = true;
  bool first_ = true;
};

template <typename F>
ObjectWriter& ObjectWriter::array_field(std::string_view name, F&& write) {
  if (key(name)) {
    ArrayWriter inner(*out_);
    std::forward<F>(write)(inner);
  }
  return *this;
}

template <typename T>
ObjectWriter& ObjectWriter::list_field(std::string_view name, std::span<const T> items) {
  return array_field(name, [&](ArrayWriter& a) {
    for (const auto& item : items) a.value(item);
  });
}

// ---------------------------------------------------------------- reading

struct Member;

// A parsed JSON value that keeps every object member in document order,
// repeated keys included, so that record readers can reject repeats of the
// keys they know and ignore the rest. (Members are a struct of their own:
// a std::pair of the still incomplete Node is not valid C++, and clang's
// library checks say so.)
struct Node {
  enum class Type { null, boolean, signed_integer, unsigned_integer, floating, string, array, object };

  Type type = Type::null;
  bool boolean = false;
  std::int64_t signed_integer = 0;      // negative integers
  std::uint64_t unsigned_integer = 0;   // non-negative integers
  double floating = 0.0;                // numbers with a fraction or exponent, or too large
  std::string string;
  std::vector<Node> items;                              // array
  std::vector<Member> members;                          // object, document order

  bool is_null() const { return type == Type::null; }
  bool is_object() const { return type == Type::object; }
  // The value of the last member named `name`, or nullptr.
  const Node* find(std::string_view name) const;
};

struct Member {
  std::string key;
  Node value;
};

// Nesting deeper than this is rejected ("recursion limit exceeded").
inline constexpr std::size_t max_depth = 128;

// One JSON value, strictly: white space around it, nothing else after it,
// no byte-order mark, valid UTF-8, no NUL byte anywhere (a torn write can
// leave a NUL tail behind a complete record). Errors are invalid_input and
// carry the kind of problem and its position, never input bytes. Never
// throws: input that exhausts memory is invalid input too.
Result<Node> parse_strict(std::string_view text);
// The same, but the values of top-level object members whose key is not in
// `kept` are checked and dropped instead of built: the record readers skip
// them anyway, and a huge unknown value must not cost memory.
Result<Node> parse_strict_keeping(std::string_view text, std::span<const std::string_view> kept);

// Free JSON under the same syntax rules (a repeated key keeps the last
// value).
Result<nlohmann::json> parse_value(std::string_view text);
nlohmann::json to_nlohmann(const Node& node);

// What a value is, for error texts: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Node& node);
// "invalid type: <describe(node)>, expected <expected>".
Error invalid_type(const Node& node, std::string_view expected);
// "invalid value: <describe(node)>, expected <expected>".
Error invalid_value(const Node& node, std::string_view expected);
// "unknown variant `<text>`, expected one of `a`, `b`" (or "expected `a`").
Error unknown_variant(std::string_view text, std::initializer_list<std::string_view> variants);

// Readers of single values into typed targets. Unsigned targets take only
// non-negative integers up to their width; signed ones integers within
// their range; double takes any number; Uuid a string in a form
// Uuid::parse accepts ("UUID parsing failed: " + reason otherwise);
// optional<T> takes null as empty; nlohmann::json and Node take anything.
Result<void> read_value(const Node& node, bool& out);
Result<void> read_value(const Node& node, std::string& out);
Result<void> read_value(const Node& node, std::uint8_t& out);
Result<void> read_value(const Node& node, std::uint16_t& out);
Result<void> read_value(const Node& node, std::uint32_t& out);
Result<void> read_value(const Node& node, std::uint64_t& out);
Result<void> read_value(const Node& node, std::int32_t& out);
Result<void> read_value(const Node& node, std::int64_t& out);
Result<void> read_value(const Node& node, double& out);
Result<void> read_value(const Node& node, Uuid& out);
Result<void> read_value(const Node& node, nlohmann::json& out);
Result<void> read_value(const Node& node, Node& out);

template <typename T>
Result<void> read_value(const Node& node, std::optional<T>& out) {
  if (node.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  auto ok = read_value(node, value);
  if (!ok) return ok;
  out = std::move(value);
  return {};
}

template <typename T>
Result<void> read_value(const Node& node, std::vector<T>& out) {
  if (node.type != Node::Type::array) return fail(invalid_type(node, "a sequence"));
  std::vector<T> values;
  values.reserve(node.items.size());
  for (const auto& item : node.items) {
    T value{};
    auto ok = read_value(item, value);
    if (!ok) return ok;
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return {};
}

// One declared field of a record.
struct Field {
  std::string_view key;
  bool required = true;
  std::function<Result<void>(const Node&)> read;
};

// A field that must be present.
template <typename T>
Field required(std::string_view key, T& target) {
  return Field{key, true, [&target](const Node& n) { return read_value(n, target); }};
}
// A field that may be absent; the target keeps its value then.
template <typename T>
Field optional(std::string_view key, T& target) {
  return Field{key, false, [&target](const Node& n) { return read_value(n, target); }};
}
// A field read by the caller's own function (nested records, enums as text).
inline Field custom(std::string_view key, bool is_required, std::function<Result<void>(const Node&)> read) {
  return Field{key, is_required, std::move(read)};
}
// A field holding a nested record: `read` gives the record or the error that
// fails the whole read; the target changes only when it succeeds.
template <typename T>
Field nested(std::string_view key, bool is_required, T& target, Result<std::type_identity_t<T>> (*read)(const Node&)) {
  return custom(key, is_required, [&target, read](const Node& n) -> Result<void> {
    auto value = read(n);
    if (!value) return fail(value.error());
    target = std::move(*value);
    return {};
  });
}

// Reads an object's members in document order: a known key read twice
// fails with "duplicate field `k`", a value that does not fit its target
// fails with that error, unknown keys are skipped; then every required field
// not seen fails with "missing field `k`", checked in declared order. A
// value that is not an object fails with "invalid type: ..., expected
// <expected>" (e.g. "struct OutboxRecord").
Result<void> read_object(const Node& node, std::string_view expected, std::initializer_list<Field> fields);
Result<void> read_object(const Node& node, std::string_view expected, const std::vector<Field>& fields);
// parse_strict, then read_object.
Result<void> parse_object(std::string_view text, std::string_view expected, std::initializer_list<Field> fields);
Result<void> parse_object(std::string_view text, std::string_view expected, const std::vector<Field>& fields);

}  // namespace calmhand::json
