#pragma once
// How the WinHTTP session is opened: with the system's automatic proxy
// resolution (the per-user and system settings, PAC files, failover), and
// with the older registry-only proxy type only on a system that refuses
// the automatic one (before Windows 8.1).

#include <cstdint>
#include <functional>

namespace calmhand::detail {

inline constexpr std::uint32_t kWinHttpAutomaticProxy = 4;  // WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
inline constexpr std::uint32_t kWinHttpDefaultProxy = 0;    // WINHTTP_ACCESS_TYPE_DEFAULT_PROXY

// `open` is WinHttpOpen with the given access type; its result, or null.
void* open_winhttp_session(const std::function<void*(std::uint32_t access_type)>& open);

}  // namespace calmhand::detail
