// The UTF-16 helpers of the Windows interface and its call table.

#include <gtest/gtest.h>

#include "calmhand/platform-windows/win_api.hpp"

namespace calmhand::host {
namespace {

TEST(WinApiText, RoundTripsAndReplacesInvalidSequences) {
  // The mouse symbol takes four bytes in UTF-8 and a surrogate pair in UTF-16, so both long forms
  // are covered.
  const std::string text = "CalmHand \xE2\x80\x94 Ready \xF0\x9F\x96\xB1 \xE2\x80\xA6";
  const std::u16string wide = to_utf16(text);
  EXPECT_EQ(wide, u"CalmHand \u2014 Ready \U0001F5B1 \u2026");
  EXPECT_EQ(to_utf8(wide), text);
  // The literal is split because a hex escape would otherwise take the b as another digit.
  EXPECT_EQ(to_utf16("a\xFF" "b"), u"a\uFFFDb");
  // Each rejected byte gets its own replacement character, so two bytes give two.
  EXPECT_EQ(to_utf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(to_utf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

TEST(WinApiText, CutKeepsSurrogatePairsWhole) {
  EXPECT_EQ(cut_utf16(u"abc", 127), u"abc");
  EXPECT_EQ(cut_utf16(u"abcdef", 3), u"abc");
  // The symbol fills units 3 and 4. A limit of 3 would keep half of it, so the cut falls back to
  // 2.
  EXPECT_EQ(cut_utf16(u"ab\U0001F5B1", 3), u"ab");
  EXPECT_EQ(cut_utf16(u"ab\U0001F5B1", 4), u"ab\U0001F5B1");
}

TEST(WinApiCalls, EveryCallHasANameAndThePumpingOnesAreMarked) {
  for (std::size_t i = 0; i < kWinCallCount; ++i) {
    EXPECT_NE(win_call_name(static_cast<WinCall>(i)), "unknown") << i;
  }
  // These calls can run window procedures or other code before they return, so no loop state may
  // be borrowed across them.
  for (const WinCall c : {WinCall::get_message, WinCall::peek_message, WinCall::dispatch_message,
                          WinCall::send_message, WinCall::notify_icon, WinCall::track_popup_menu,
                          WinCall::message_box, WinCall::create_window, WinCall::destroy_window}) {
    EXPECT_TRUE(call_can_pump(c)) << win_call_name(c);
  }
  for (const WinCall c : {WinCall::send_input, WinCall::call_next_hook, WinCall::async_key_state,
                          WinCall::tick_count64, WinCall::performance_counter, WinCall::cursor_pos,
                          WinCall::post_thread_message}) {
    EXPECT_FALSE(call_can_pump(c)) << win_call_name(c);
  }
}

}  // namespace
}  // namespace calmhand::host
