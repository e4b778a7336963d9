#pragma once
// The fixed phrases that open a transport error's text, one per class,
// shared by every HttpsClient implementation.

#include <string_view>

namespace calmhand::detail {

inline constexpr std::string_view refused_url_prefix = "refused URL: ";
inline constexpr std::string_view connect_prefix = "connection failed: ";
inline constexpr std::string_view tls_prefix = "TLS failed: ";
inline constexpr std::string_view timeout_prefix = "timed out: ";
inline constexpr std::string_view other_prefix = "request failed: ";

}  // namespace calmhand::detail
