// The strict JSON reader: nlohmann's SAX parser builds a Node tree that
// keeps repeated keys, and declared-field readers walk it.

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "calmhand/support/json.hpp"

namespace calmhand::json {
namespace {

// Turns JSON text into a Node tree and the tree into typed values, with problems reported as
// invalid-input errors. parse_with screens the text, then nlohmann's SAX parser sends its events
// to a TreeBuilder, whose finish hands over the root or the error. The builder's stack and skip
// state decide where an event lands, so events must come in document order. read_fields then
// matches an object's members against declared fields and runs their readers. Because the tree
// keeps repeated keys, duplicates can be refused there.
std::string at_position(std::string_view text, std::size_t position) {
  // position counts the bytes read, so the offending byte is position - 1.
  std::size_t line = 1;
  std::size_t column = 0;
  const std::size_t end = std::min(position, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The texts of nlohmann's syntax errors look like "[json.exception.
// parse_error.101] parse error at line 1, column 2: syntax error while
// parsing value - invalid literal; last read: '<input>'; expected <token>".
// Only the fixed words are kept: what it was parsing and why. The position
// is added in this reader's own form; input bytes never appear in texts
// that end up in diagnostic lines and on the page.
std::string reason_of(const nlohmann::detail::exception& ex) {
  if (ex.id == 406) return "number out of range";  // "number overflow parsing '<literal>'"
  std::string_view text = ex.what();
  constexpr std::string_view syntax = "syntax error while parsing ";
  const auto at = text.find(syntax);
  if (at == std::string_view::npos) return "invalid JSON";
  text.remove_prefix(at);
  // For the sample above this leaves "syntax error while parsing value - invalid literal"; the cut
  // also drops the expected token, which follows the echo.
  if (const auto echo = text.find("; last read: "); echo != std::string_view::npos) text = text.substr(0, echo);
  return std::string(text);
}
// Builds the tree; stops at the first problem with its error text.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(std::string_view text, std::span<const std::string_view> kept, bool keep_all)
      : text_(text), kept_(kept), keep_all_(keep_all) {}

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node n;
    n.type = Node::Type::boolean;
    n.boolean = value;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t value) {
    Node n;
    // The literal -0 arrives as 0 and is stored as unsigned, so a signed_integer node built here
    // is below zero. read_signed relies on that when it checks only the lower bound.
    if (value < 0) {
      n.type = Node::Type::signed_integer;
      n.signed_integer = value;
    } else {
      n.type = Node::Type::unsigned_integer;
      n.unsigned_integer = static_cast<std::uint64_t>(value);
    }
    return add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node n;
    n.type = Node::Type::unsigned_integer;
    n.unsigned_integer = value;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    // A literal too large for a double (1e400) reads as infinity; no
    // stored value can mean that.
    if (!std::isfinite(value)) {
      error_ = "number out of range";
      return false;
    }
    Node n;
    n.type = Node::Type::floating;
    n.floating = value;
    return add(std::move(n));
  }
  bool string(json::string_t& value) {
    Node n;
    n.type = Node::Type::string;
    n.string = std::move(value);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return add(Node{}); }
  bool start_object(std::size_t) {
    Node n;
    n.type = Node::Type::object;
    return open(std::move(n));
  }
  bool key(json::string_t& name) {
    if (skip_depth_ > 0) return true;
    // Only members of a root object are filtered: at stack size 1 the root is the one open
    // container. A nested key is kept whatever its name, and under a root array the objects start
    // at size 2.
    if (!keep_all_ && stack_.size() == 1 && std::find(kept_.begin(), kept_.end(), name) == kept_.end()) {
      skipping_value_ = true;  // the next value (and all inside it) is dropped
      return true;
    }
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Node n;
    n.type = Node::Type::array;
    return open(std::move(n));
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (done_) {
      error_ = "trailing characters" + at_position(text_, position);
      return false;
    }
    const std::string detail = reason_of(ex);
    // Input that ends too early gets one fixed text, whether the parser reports a position past
    // the end or names the end as the unexpected token.
    if (position > text_.size() || detail.find("unexpected end of input") != std::string::npos) {
      error_ = "EOF while parsing a value" + at_position(text_, position);
    } else {
      error_ = detail + at_position(text_, position);
    }
    return false;
  }

  Result<Node> finish(bool parsed) {
    if (!parsed || !done_) {
      if (error_.empty()) error_ = "EOF while parsing a value" + at_position(text_, text_.size());
      return fail(Error::invalid_input(error_));
    }
    return std::move(root_);
  }

 private:
  // Stores the node as root, as a member under the pending key or as an array item, and returns
  // its address. open pushes that address, which holds because the parent's vector gains no
  // element until the child is closed.
  Node* place(Node&& node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node& parent = *stack_.back();
    if (parent.type == Node::Type::object) {
      parent.members.push_back(Member{std::move(pending_key_), std::move(node)});
      pending_key_.clear();
      return &parent.members.back().value;
    }
    parent.items.push_back(std::move(node));
    return &parent.items.back();
  }

  bool add(Node&& node) {
    if (skip_depth_ > 0) return true;
    // A dropped scalar is used up here; without clearing the flag the next member's value would
    // vanish too.
    if (skipping_value_) {
      skipping_value_ = false;
      return true;
    }
    place(std::move(node));
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool open(Node&& node) {
    // Dropped containers count too, so an unknown key's value cannot nest deeper than a kept one.
    // The test precedes the push: max_depth open containers are accepted, one more is refused.
    if (stack_.size() + skip_depth_ >= max_depth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    // For {"x":[[1]]} with x dropped, the first bracket clears the flag and makes the depth 1, the
    // second makes it 2, and the two closing brackets bring it back to 0.
    if (skip_depth_ > 0 || skipping_value_) {
      skipping_value_ = false;
      ++skip_depth_;
      return true;
    }
    stack_.push_back(place(std::move(node)));
    return true;
  }

  bool close() {
    // Dropped containers were never pushed, so their ends must lower the count and leave the stack
    // alone.
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::string_view text_;
  std::span<const std::string_view> kept_;
  bool keep_all_ = true;
  bool skipping_value_ = false;  // the value after a dropped key has not begun yet
  std::size_t skip_depth_ = 0;   // open containers inside a dropped value
  Node root_;
  std::vector<Node*> stack_;  // ancestors only: their containers do not grow while a child is open
  // Set by key and consumed by place. A nested object can reuse it because the outer name has
  // already moved into its member.
  std::string pending_key_;
  std::string error_;
  bool done_ = false;
};

template <typename T>
Result<void> read_unsigned(const Node& node, T& out, std::string_view name) {
  // For a u8, 300 is an invalid value, -1 is refused the same way further down, and 1.0 is an
  // invalid type because it arrives as floating. out is written only on success.
  if (node.type == Node::Type::unsigned_integer) {
    if (node.unsigned_integer > std::numeric_limits<T>::max()) return fail(invalid_value(node, name));
    out = static_cast<T>(node.unsigned_integer);
    return {};
  }
  if (node.type == Node::Type::signed_integer) return fail(invalid_value(node, name));
  return fail(invalid_type(node, name));
}

template <typename T>
Result<void> read_signed(const Node& node, T& out, std::string_view name) {
  if (node.type == Node::Type::unsigned_integer) {
    // The limit is cast to 64 bits so that both sides are unsigned: for i32, 2147483647 passes and
    // 2147483648 is refused.
    if (node.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail(invalid_value(node, name));
    }
    out = static_cast<T>(node.unsigned_integer);
    return {};
  }
  if (node.type == Node::Type::signed_integer) {
    if (node.signed_integer < std::numeric_limits<T>::min()) return fail(invalid_value(node, name));
    out = static_cast<T>(node.signed_integer);
    return {};
  }
  return fail(invalid_type(node, name));
}

// Members are read in the order of the text, so the first bad one there decides the error; missing
// fields are looked for only afterwards. Readers that ran before a failure are not undone.
template <typename Fields>
Result<void> read_fields(const Node& node, std::string_view expected, const Fields& fields) {
  if (node.type != Node::Type::object) return fail(invalid_type(node, expected));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, value] : node.members) {
    std::size_t index = 0;
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == name) {
        match = &f;
        break;
      }
      ++index;
    }
    if (match == nullptr) continue;  // unknown keys are skipped whatever they hold
    // Checked before reading, so a repeated key never overwrites the first value. Repeats of an
    // unknown key pass.
    if (seen[index]) return fail(Error::invalid_input("duplicate field `" + name + "`"));
    seen[index] = true;
    if (auto ok = match->read(value); !ok) return ok;
  }
  std::size_t index = 0;
  for (const auto& f : fields) {
    if (f.required && !seen[index]) {
      return fail(Error::invalid_input("missing field `" + std::string(f.key) + "`"));
    }
    ++index;
  }
  return {};
}

}  // namespace

// The last member of that name wins, the same choice to_nlohmann makes. Null means there is none.
// The pointer aims into this node's own members and must not outlive them.
const Node* Node::find(std::string_view name) const {
  const Node* found = nullptr;
  for (const auto& [key, value] : members) {
    if (key == name) found = &value;
  }
  return found;
}

namespace {

Result<Node> parse_with(std::string_view text, std::span<const std::string_view> kept, bool keep_all) {
  // nlohmann would skip a byte order mark silently; here it is an error.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail(Error::invalid_input("expected value at line 1 column 1"));
  }
  // nlohmann reads a NUL as the end of its input and would accept whatever
  // follows it.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(Error::invalid_input("NUL byte" + at_position(text, nul + 1)));
  }
  try {
    TreeBuilder builder(text, kept, keep_all);
    // The true makes the parser insist that only whitespace follows the value; the false makes
    // comments an error.
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                                  nlohmann::json::input_format_t::json, true, false);
    return builder.finish(parsed);
  } catch (const std::bad_alloc&) {
    return fail(Error::invalid_input("input too large to read"));
  } catch (const std::exception&) {
    return fail(Error::invalid_input("invalid JSON"));
  }
}

}  // namespace

Result<Node> parse_strict(std::string_view text) { return parse_with(text, {}, true); }

// Dropped members must still be well-formed and within the depth limit; only their storage is
// saved. The names in kept must stay valid during the call.
Result<Node> parse_strict_keeping(std::string_view text, std::span<const std::string_view> kept) {
  return parse_with(text, kept, false);
}

nlohmann::json to_nlohmann(const Node& node) {
  switch (node.type) {
    case Node::Type::null: return nullptr;
    case Node::Type::boolean: return node.boolean;
    case Node::Type::signed_integer: return node.signed_integer;
    case Node::Type::unsigned_integer: return node.unsigned_integer;
    case Node::Type::floating: return node.floating;
    case Node::Type::string: return node.string;
    case Node::Type::array: {
      auto out = nlohmann::json::array();
      for (const auto& item : node.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case Node::Type::object: {
      auto out = nlohmann::json::object();
      // Assigning through out[key] lets a later repeat replace the earlier one: {"a":1,"a":2}
      // becomes {"a":2}.
      for (const auto& [key, value] : node.members) out[key] = to_nlohmann(value);
      return out;
    }
  }
  return nullptr;
}

Result<nlohmann::json> parse_value(std::string_view text) {
  auto node = parse_strict(text);
  if (!node) return fail(node.error());
  return to_nlohmann(*node);
}

std::string describe(const Node& node) {
  switch (node.type) {
    case Node::Type::null: return "null";
    case Node::Type::boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Type::signed_integer: return "integer `" + std::to_string(node.signed_integer) + "`";
    case Node::Type::unsigned_integer: return "integer `" + std::to_string(node.unsigned_integer) + "`";
    case Node::Type::floating: return "floating point `" + format_f64(node.floating) + "`";
    case Node::Type::string: {
      std::string quoted;
      append_string(quoted, node.string);
      return "string " + quoted;
    }
    case Node::Type::array: return "sequence";
    case Node::Type::object: return "map";
  }
  return "value";
}

Error invalid_type(const Node& node, std::string_view expected) {
  return Error::invalid_input("invalid type: " + describe(node) + ", expected " + std::string(expected));
}

Error invalid_value(const Node& node, std::string_view expected) {
  return Error::invalid_input("invalid value: " + describe(node) + ", expected " + std::string(expected));
}

// Text x with variants a and b gives "unknown variant `x`, expected one of `a`, `b`". With a
// single variant the words "one of" are left out.
Error unknown_variant(std::string_view text, std::initializer_list<std::string_view> variants) {
  std::string message = "unknown variant `" + std::string(text) + "`, expected ";
  if (variants.size() == 1) {
    message += "`" + std::string(*variants.begin()) + "`";
  } else {
    message += "one of ";
    bool first = true;
    for (const auto v : variants) {
      if (!first) message += ", ";
      first = false;
      message += "`" + std::string(v) + "`";
    }
  }
  return Error::invalid_input(std::move(message));
}

Result<void> read_value(const Node& node, bool& out) {
  if (node.type != Node::Type::boolean) return fail(invalid_type(node, "a boolean"));
  out = node.boolean;
  return {};
}

Result<void> read_value(const Node& node, std::string& out) {
  if (node.type != Node::Type::string) return fail(invalid_type(node, "a string"));
  out = node.string;
  return {};
}

// The last argument is the name that closes a refusal, as in "invalid value: integer `300`,
// expected u8".
Result<void> read_value(const Node& node, std::uint8_t& out) { return read_unsigned(node, out, "u8"); }
Result<void> read_value(const Node& node, std::uint16_t& out) { return read_unsigned(node, out, "u16"); }
Result<void> read_value(const Node& node, std::uint32_t& out) { return read_unsigned(node, out, "u32"); }
Result<void> read_value(const Node& node, std::uint64_t& out) { return read_unsigned(node, out, "u64"); }
Result<void> read_value(const Node& node, std::int32_t& out) { return read_signed(node, out, "i32"); }
Result<void> read_value(const Node& node, std::int64_t& out) { return read_signed(node, out, "i64"); }

Result<void> read_value(const Node& node, double& out) {
  switch (node.type) {
    case Node::Type::floating: out = node.floating; return {};
    // Integers are accepted for a double, so 1 reads like 1.0. Above 2^53 they may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    case Node::Type::unsigned_integer: out = static_cast<double>(node.unsigned_integer); return {};
    case Node::Type::signed_integer: out = static_cast<double>(node.signed_integer); return {};
    default: return fail(invalid_type(node, "f64"));
  }
}

Result<void> read_value(const Node& node, Uuid& out) {
  if (node.type != Node::Type::string) return fail(invalid_type(node, "a UUID string"));
  auto parsed = Uuid::parse(node.string);
  if (!parsed) return fail(Error::invalid_input("UUID parsing failed: " + parsed.error().message));
  out = *parsed;
  return {};
}

// Takes a node of any type. Repeated keys collapse to the last one here, while the Node overload
// below keeps them.
Result<void> read_value(const Node& node, nlohmann::json& out) {
  out = to_nlohmann(node);
  return {};
}

Result<void> read_value(const Node& node, Node& out) {
  out = node;
  return {};
}

Result<void> read_object(const Node& node, std::string_view expected, std::initializer_list<Field> fields) {
  return read_fields(node, expected, fields);
}

Result<void> read_object(const Node& node, std::string_view expected, const std::vector<Field>& fields) {
  return read_fields(node, expected, fields);
}

namespace {

// Unknown top-level members are dropped during parsing, since read_fields would skip them anyway.
// The whole text is parsed before any reader runs, so malformed JSON leaves the targets unchanged.
template <typename Fields>
Result<void> parse_fields(std::string_view text, std::string_view expected, const Fields& fields) {
  std::vector<std::string_view> kept;
  kept.reserve(fields.size());
  for (const auto& f : fields) kept.push_back(f.key);
  auto node = parse_strict_keeping(text, kept);
  if (!node) return fail(node.error());
  return read_fields(*node, expected, fields);
}

}  // namespace

Result<void> parse_object(std::string_view text, std::string_view expected, std::initializer_list<Field> fields) {
  return parse_fields(text, expected, fields);
}

Result<void> parse_object(std::string_view text, std::string_view expected, const std::vector<Field>& fields) {
  return parse_fields(text, expected, fields);
}

}  // namespace calmhand::json
