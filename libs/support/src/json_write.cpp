// JSON writing: the float and string forms, free values with byte-ordered
// keys, and the declared-order object and list writers.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <algorithm>

#include "calmhand/support/json.hpp"
#include "calmhand/support/utf8.hpp"

namespace calmhand::json {

// Shortest round-trip digits from std::to_chars, laid out so that the text
// always shows it is a float: "1.0", "100.0", "0.001", "1e16", "1.5e-7".
// Up to 16 digits before the point are written out in full; larger and
// smaller magnitudes use an exponent without "+" or leading zeros.
void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // text: [-]d[.ddd]e(+|-)XX
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e_pos = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  // Strip trailing zeros of the mantissa (to_chars gives none except "0").
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;           // digits before the decimal point
  const int last_exponent = point - length;  // value = digits x 10^last_exponent
  if (last_exponent >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

// Text that is not valid UTF-8 (a name or system message taken over as
// bytes) would make the whole record unreadable to a strict reader; each
// byte of an invalid sequence is written as U+FFFD instead.
void append_string(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t len = support::decode_utf8(text, i).length;
      if (len == 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(i, len));
        i += len - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(hex[(static_cast<unsigned char>(c) >> 4) & 15]);
          out.push_back(hex[static_cast<unsigned char>(c) & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

namespace {

// A key as append_string prints it: each byte of an invalid sequence
// becomes U+FFFD.
std::string printed_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const std::size_t len = support::decode_utf8(key, i).length;
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(key.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

// Keys are ordered by the text that is printed: a key holding bytes that
// are not UTF-8 prints replaced, so ordering by its raw bytes would put it
// out of order, and two keys that print alike would appear twice (the first
// in byte order of the raw keys is kept). nlohmann::json keeps object
// members in a std::map with unsigned character comparison, so valid keys
// come in ascending byte order already.
void append_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary:
      out += "null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Type::number_float:
      append_f64(out, value.get<double>());
      return;
    case Type::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      std::vector<std::pair<std::string, const nlohmann::json*>> members;
      members.reserve(value.size());
      for (const auto& [key, item] : value.items()) members.emplace_back(printed_key(key), &item);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      members.erase(std::unique(members.begin(), members.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    members.end());
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_value(out, *item);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string dump(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

ObjectWriter::ObjectWriter(std::string& out) : out_(&out) { out_->push_back('{'); }

ObjectWriter::~ObjectWriter() { close(); }

Result<void> ObjectWriter::key(std::string_view name) {
  if (!open_) {
    misused_ = true;
    return fail(Error::invalid_input("a field was written outside an open JSON object"));
  }
  if (!first_) out_->push_back(',');
  first_ = false;
  append_string(*out_, name);
  out_->push_back(':');
  return {};
}

ObjectWriter& ObjectWriter::field(std::string_view name, std::string_view value) {
  if (key(name)) append_string(*out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view name, bool value) {
  if (key(name)) out_->append(value ? "true" : "false");
  return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view name, std::nullptr_t) {
  if (key(name)) out_->append("null");
  return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view name, double value) {
  if (key(name)) append_f64(*out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view name, const Uuid& value) {
  if (key(name)) append_string(*out_, value.to_string());
  return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view name, const nlohmann::json& value) {
  if (key(name)) append_value(*out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::raw_field(std::string_view name, std::string_view json_text) {
  if (key(name)) out_->append(json_text);
  return *this;
}

void ObjectWriter::close() {
  if (!open_) return;
  open_ = false;
  out_->push_back('}');
}

ArrayWriter::ArrayWriter(std::string& out) : out_(&out) { out_->push_back('['); }

ArrayWriter::~ArrayWriter() { close(); }

Result<void> ArrayWriter::next() {
  if (!open_) return fail(Error::invalid_input("an item was written outside an open JSON list"));
  if (!first_) out_->push_back(',');
  first_ = false;
  return {};
}

ArrayWriter& ArrayWriter::value(std::string_view text) {
  if (next()) append_string(*out_, text);
  return *this;
}

ArrayWriter& ArrayWriter::value(bool flag) {
  if (next()) out_->append(flag ? "true" : "false");
  return *this;
}

ArrayWriter& ArrayWriter::value(std::nullptr_t) {
  if (next()) out_->append("null");
  return *this;
}

ArrayWriter& ArrayWriter::value(double number) {
  if (next()) append_f64(*out_, number);
  return *this;
}

ArrayWriter& ArrayWriter::value(const Uuid& id) {
  if (next()) append_string(*out_, id.to_string());
  return *this;
}

ArrayWriter& ArrayWriter::value(const nlohmann::json& free) {
  if (next()) append_value(*out_, free);
  return *this;
}

void ArrayWriter::close() {
  if (!open_) return;
  open_ = false;
  out_->push_back(']');
}

}  // namespace calmhand::json
