#include "calmhand/desktop/local_state/consent.hpp"

#include "calmhand/support/json.hpp"
#include "calmhand/support/utf8.hpp"

namespace calmhand::desktop {

Result<ConsentState> parse_consent_state(std::string_view text) {
  ConsentState s;
  auto ok = json::parse_object(text, "struct ConsentState",
                               {
                                   json::required("decided", s.decided),
                                   json::required("accepted", s.accepted),
                                   json::required("decided_at_ms", s.decided_at_ms),
                                   json::required("copy_version", s.copy_version),
                               });
  if (!ok) return fail(ok.error());
  return s;
}

ConsentState load_consent(Files& files, const std::filesystem::path& app_data_dir) {
  auto bytes = read_file_within(files, app_data_dir / consent_file_name, consent_file_max_bytes);
  if (!bytes) return undecided_consent();
  const std::string text = to_text(*bytes);
  auto parsed = parse_consent_state(support::without_byte_order_mark(text));
  return parsed ? *parsed : undecided_consent();
}

std::string write_consent_compact(const ConsentState& state) {
  std::string out;
  {
    json::ObjectWriter o(out);
    o.field("decided", state.decided);
    o.field("accepted", state.accepted);
    o.field("decided_at_ms", state.decided_at_ms);
    o.field("copy_version", state.copy_version);
  }
  return out;
}

Result<std::string> serialize_consent_state(const Result<ConsentState>& result) {
  if (!result) return fail(result.error());
  return write_consent_compact(*result);
}

PrettyJsonObjectWriter::PrettyJsonObjectWriter(std::string& out) : out_(&out) { out_->push_back('{'); }

void PrettyJsonObjectWriter::indent() { out_->append(static_cast<std::size_t>(depth_) * 2, ' '); }

void PrettyJsonObjectWriter::begin_member(std::string_view key) {
  out_->append(has_member_ ? ",\n" : "\n");
  has_member_ = true;
  indent();
  json::append_string(*out_, key);
  out_->append(": ");
}

void PrettyJsonObjectWriter::write_pretty_bool_field(std::string_view key, bool value) {
  begin_member(key);
  out_->append(value ? "true" : "false");
}

void PrettyJsonObjectWriter::write_pretty_decided_at(std::uint64_t value) {
  begin_member("decided_at_ms");
  out_->append(std::to_string(value));
}

void PrettyJsonObjectWriter::write_pretty_copy_version(std::uint32_t value) {
  begin_member("copy_version");
  out_->append(std::to_string(value));
}

void PrettyJsonObjectWriter::end_pretty_json_object() {
  depth_ -= 1;
  if (has_member_) {
    out_->push_back('\n');
    indent();
  }
  out_->push_back('}');
}

std::string consent_file_text(const ConsentState& state) {
  std::string out;
  PrettyJsonObjectWriter w(out);
  w.write_pretty_bool_field("decided", state.decided);
  w.write_pretty_bool_field("accepted", state.accepted);
  w.write_pretty_decided_at(state.decided_at_ms);
  w.write_pretty_copy_version(state.copy_version);
  w.end_pretty_json_object();
  return out;
}

}  // namespace calmhand::desktop
