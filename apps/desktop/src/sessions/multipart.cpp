/*
 * Builds the body of a session upload as two multipart/form-data parts, the metadata JSON followed
 * by the gzipped trace, and the Content-Type value that goes with it. Both take their boundary
 * from the session id, so a body must be sent with the content type made from the same id.
 */
#include "calmhand/desktop/sessions/multipart.hpp"

namespace calmhand::desktop {

namespace {
constexpr std::string_view kCrLf = "\r\n";
}

std::string session_upload_boundary(std::string_view session_id) {
  std::string b = "calmhand-telemetry-";
  b.append(session_id);
  return b;
}

std::string session_upload_content_type(std::string_view session_id) {
  return "multipart/form-data; boundary=" + session_upload_boundary(session_id);
}

void write_multipart_part_header(std::string_view boundary, std::string& body,
                                 std::string_view disposition, std::string_view content_type) {
  body.append("--").append(boundary).append(kCrLf);
  body.append("Content-Disposition: ").append(disposition).append(kCrLf);
  // The second line break is the empty line that ends the headers; without it the content would be
  // read as more headers.
  body.append("Content-Type: ").append(content_type).append(kCrLf).append(kCrLf);
}

std::string build_session_upload_body(std::string_view session_id, std::string_view metadata_json,
                                      std::string_view compressed_trace) {
  const std::string boundary = session_upload_boundary(session_id);
  std::string trace_disposition = "form-data; name=\"trace\"; filename=\"session-";
  trace_disposition.append(session_id).append(".jsonl.gz\"");

  std::string body;
  body.reserve(metadata_json.size() + compressed_trace.size() + 512);
  write_multipart_part_header(boundary, body, "form-data; name=\"metadata\"", "application/json");
  body.append(metadata_json).append(kCrLf);
  write_multipart_part_header(boundary, body, trace_disposition, "application/gzip");
  body.append(compressed_trace);
  // This first line break belongs to the closing delimiter, not to the gzip bytes before it.
  body.append(kCrLf).append("--").append(boundary).append("--").append(kCrLf);
  return body;
}

}  // namespace calmhand::desktop
