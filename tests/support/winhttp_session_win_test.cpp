// The WinHTTP session asks for automatic proxy resolution first and takes
// the older proxy type only when the system refuses it.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "net/win32/winhttp_session.hpp"

namespace calmhand {
namespace {

TEST(WinHttpSession, AutomaticProxyFirstAndTheOlderTypeOnlyWhenRefused) {
  int session = 0;
  struct Case {
    const char* name;
    bool automatic_refused;
    std::vector<std::uint32_t> expected_calls;
    bool opened;
  };
  for (const Case& c : {Case{"taken", false, {detail::kWinHttpAutomaticProxy}, true},
                        Case{"refused", true, {detail::kWinHttpAutomaticProxy, detail::kWinHttpDefaultProxy}, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> calls;
    void* got = detail::open_winhttp_session([&](std::uint32_t type) -> void* {
      calls.push_back(type);
      if (type == detail::kWinHttpAutomaticProxy && c.automatic_refused) return nullptr;
      return &session;
    });
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(got != nullptr, c.opened);
  }
  // Both refused: no session, and nothing else is tried.
  std::vector<std::uint32_t> calls;
  EXPECT_EQ(detail::open_winhttp_session([&](std::uint32_t type) -> void* {
              calls.push_back(type);
              return nullptr;
            }),
            nullptr);
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace calmhand
