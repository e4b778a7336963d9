// Texts the Windows services make from and for the system: registry text
// values as the Run value is read, and the toast document.

#include <gtest/gtest.h>

#include "calmhand/desktop/program/windows_services.hpp"

namespace calmhand::desktop {
namespace {

TEST(RegistryText, TypesAndTerminators) {
  struct Case {
    std::uint32_t type;
    std::u16string data;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {kRegSz, std::u16string(u"\"C:\\a.exe\" --minimized\0", 24), "\"C:\\a.exe\" --minimized"},
      {kRegSz, std::u16string(u"x\0\0\0", 4), "x"},
      {kRegSz, u"no terminator", "no terminator"},
      {kRegExpandSz, std::u16string(u"%LOCALAPPDATA%\\a.exe\0", 21), "%LOCALAPPDATA%\\a.exe"},  // not expanded
      {kRegMultiSz, std::u16string(u"one\0two\0\0", 9), "one\ntwo"},
      {kRegSz, std::u16string(u"\xD800x\0", 3), "\xEF\xBF\xBDx"},  // an unpaired surrogate
      {kRegSz, u"", ""},
      {kRegSz, std::u16string(u"\u00E5\U0001F600\0", 4), "\xC3\xA5\xF0\x9F\x98\x80"},
      {kRegDword, u"ab", std::nullopt},
      {0 /* REG_NONE */, u"ab", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registry_text(c.type, c.data), c.text) << c.type << " " << c.text.value_or("<none>");
  }
}

TEST(ToastXml, TitleAndBodyAreEscapedText) {
  EXPECT_EQ(toast_xml("CalmHand", "still running"),
            "<toast><visual><binding template=\"ToastGeneric\"><text>CalmHand</text><text>still running</text>"
            "</binding></visual></toast>");
  const std::string xml = toast_xml("a<b>&\"c'", "</text><text>x\x01y");
  EXPECT_NE(xml.find("<text>a&lt;b&gt;&amp;&quot;c&apos;</text>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<text>&lt;/text&gt;&lt;text&gt;x y</text>"), std::string::npos) << xml;
  // Multi-byte text passes unchanged.
  EXPECT_NE(toast_xml("Stabilisering p\xC3\xA5", "").find("p\xC3\xA5</text>"), std::string::npos);
}

}  // namespace
}  // namespace calmhand::desktop
