#pragma once
// The session upload's multipart/form-data body: a JSON metadata part and the
// gzip-compressed session file. Pure functions over bytes, so the exact body
// can be checked without a network.

#include <string>
#include <string_view>

namespace calmhand::desktop {

// "calmhand-telemetry-" followed by the session id.
std::string session_upload_boundary(std::string_view session_id);

// "multipart/form-data; boundary=" followed by the boundary.
std::string session_upload_content_type(std::string_view session_id);

// Appends "--B\r\n", the Content-Disposition line and the Content-Type line
// followed by the blank line that ends the part's headers.
void write_multipart_part_header(std::string_view boundary, std::string& body,
                                 std::string_view disposition, std::string_view content_type);

// The whole request body. Bytes are carried in std::string: the compressed
// trace holds NUL bytes, so lengths are always explicit.
std::string build_session_upload_body(std::string_view session_id, std::string_view metadata_json,
                                      std::string_view compressed_trace);

}  // namespace calmhand::desktop
