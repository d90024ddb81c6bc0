// The text that the Path writer stores for a value. The real write through the pipe is in
// e2e/registry_test.
#include <gtest/gtest.h>

#include <string>

#include "syspath/syspath.h"

TEST(MakeSystemPathText, EndsInExactlyTheBackslashItHadOrGetsOne) {
  struct Case {
    const wchar_t* value;
    const wchar_t* stored;
  };
  const Case cases[] = {
      {L"C:\\a;C:\\b", L"C:\\a;C:\\b\\"},
      {L"C:\\a;C:\\b\\", L"C:\\a;C:\\b\\"},
      {L"C:\\a\\\\", L"C:\\a\\\\"},  // two kept, none added
      {L"C:\\a\\\\\\", L"C:\\a\\\\\\"},
      {L"\\", L"\\"},
      {L"C:/a/", L"C:/a/\\"},  // a slash is not a backslash
      {L"C:\\a b;C:\\c", L"C:\\a b;C:\\c\\"},
      {L"%SystemRoot%\\system32;%SystemRoot%", L"%SystemRoot%\\system32;%SystemRoot%\\"},
      // A list ending in a separator is kept as received: no lone backslash entry after it.
      {L"C:\\a;", L"C:\\a;"},
      {L"C:\\a\\;", L"C:\\a\\;"},
      {L"C:\\a;;", L"C:\\a;;"},
      {L";", L";"},
      {L"C:\\a; ", L"C:\\a; \\"},  // only a semicolon at the very end counts
      {L"", L"\\"},                // the text rule alone; SetSystemPath refuses an empty value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.value)));
    EXPECT_EQ(MakeSystemPathText(c.value), c.stored);
  }
}

TEST(HasPathEntry, OnlySeparatorsBlanksFormatCharactersDotsAndSlashesHoldNone) {
  struct Case {
    const wchar_t* value;
    bool entry;
  };
  const Case cases[] = {
      {L"", false},
      {L";", false},
      {L" ", false},
      {L"   ", false},
      {L" ; ; ", false},
      {L"\t;\t", false},
      {L";;;", false},
      {L"\x3000", false},  // ideographic space
      {L"\r\n", false},
      {L"\x00a0;\x00a0", false},  // no-break spaces
      {L"\\", false},             // a lone backslash
      {L" \\ ;\\;\t", false},
      {L"\x0085\x1680\x2000\x200a\x2028\x2029\x202f\x205f\x000b\x000c\x001f\x007f\x009f", false},
      {L"a", true},
      {L"a;;b", true},
      {L" ;x; ", true},
      {L"\x3000;C:\\x;\x00a0", true},  // one real entry among blanks
      // Full stops and slashes alone name the current folder or drive's root, no folder anyone meant.
      {L"/", false},
      {L".", false},
      {L"\\.", false},
      {L"\\\\", false},
      {L".\\;/\\;\\.\\", false},
      {L" . ;\x200b/", false},
      // Format characters (Cf) are invisible: alone they are no entry either.
      {L"\x200b", false},
      {L"\xfeff", false},
      {L"\x200b\xfeff;\x2060 \x00ad", false},
      {L"\xdb40\xdc01", false},  // U+E0001, a tag: a format character beyond the BMP
      {L"\\a", true},
      {L"..\\x", true},
      {L"\x200b"
       L"C:\\x",
       true},  // a real entry with a format character in it is stored as received
      {L"C:\\a;", true},
      {L"%X%", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.value)));
    EXPECT_EQ(HasPathEntry(c.value), c.entry);
  }
}
