// The request and reply texts: the bounded formatter, forming a request text from a message, the
// dispatcher's grammar and its Unrecognized reply's cut, and the client's quoting against the
// platform's real word split.
#include <windows.h>
#include <shellapi.h>
#include <gtest/gtest.h>

#include <climits>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "win32/unique.h"
#include "trace/trace.h"
#include "pipe/dispatcher.h"
#include "pipe/connection.h"
#include "raw_helper.h"

TEST(FormatBounded, ConvertsOnlyItsOwnConversionsAndTakesTextAsArgument) {
  wchar_t out[128];
  FormatBounded(out, 128, L"*** ReadFile failed, errCode = %d (%08x)\n", 109, 109u);
  EXPECT_STREQ(out, L"*** ReadFile failed, errCode = 109 (0000006d)\n");
  FormatBounded(out, 128, L"%d (%08x)", -1, static_cast<unsigned>(-1));
  EXPECT_STREQ(out, L"-1 (ffffffff)");
  FormatBounded(out, 128, L"%d", INT_MIN);
  EXPECT_STREQ(out, L"-2147483648");
  // Text that looks like conversions is copied as it stands when it is an argument.
  FormatBounded(out, 128, L"[%s] %u", L"%s%n%x%d", 7u);
  EXPECT_STREQ(out, L"[%s%n%x%d] 7");
  // Conversions it does not know, and a lone % at the end, are copied literally.
  FormatBounded(out, 128, L"100%% %n %q %");
  EXPECT_STREQ(out, L"100% %n %q %");
}

TEST(FormatBounded, CutsAtTheBufferAndAlwaysTerminates) {
  wchar_t out[8];
  wmemset(out, L'#', 8);
  EXPECT_EQ(FormatBounded(out, 8, L"%s", L"abcdefghijk"), 7u);
  EXPECT_STREQ(out, L"abcdefg");
  EXPECT_EQ(FormatBounded(out, 8, L"abc%08x", 0xABCDu), 7u);
  EXPECT_STREQ(out, L"abc0000");
  EXPECT_EQ(FormatBounded(out, 1, L"abc"), 0u);
  EXPECT_EQ(out[0], L'\0');
}

TEST(FormRequestText, TakesUnitsUpToTheFirstNulAndDropsAnOddByte) {
  struct Case {
    std::wstring message;
    DWORD bytes;
    std::wstring text;
  };
  const Case cases[] = {
      {L"Copy a b", 16, L"Copy a b"},
      {std::wstring(L"Copy\0a b", 8), 16, L"Copy"},
      {std::wstring(L"\0Copy", 5), 10, L""},
      {L"Copy", 7, L"Cop"},  // the half unit is dropped
      {L"Copy", 1, L""},
      {L"Copy", 0, L""},
  };
  for (const Case& c : cases) {
    std::wstring text = L"old";
    FormRequestText(c.message.data(), c.bytes, text);
    EXPECT_EQ(text, c.text) << c.bytes;
  }
  // A full message with no NUL gives 2048 units, read no further than the message.
  std::vector<wchar_t> full(2049, L'A');
  full[2048] = L'Z';
  std::wstring text;
  FormRequestText(full.data(), 4096, text);
  EXPECT_EQ(text, std::wstring(2048, L'A'));
}

TEST(UnrecognizedReply, CutsTheQuotedTextSoTheWholeReplyFits) {
  EXPECT_EQ(FormatUnrecognizedReply(L""), L"FAILURE:  Unrecognized request \"\"");
  EXPECT_EQ(FormatUnrecognizedReply(L"").size(), 33u);
  for (std::size_t n : {2014u, 2015u, 2048u}) {
    std::wstring reply = FormatUnrecognizedReply(std::wstring(n, L'x'));
    EXPECT_EQ(reply.size(), n == 2014 ? 2047u : protocol::MaxReplyUnits) << n;
    EXPECT_EQ(reply.back(), L'"');
    EXPECT_EQ(reply.substr(0, 32), L"FAILURE:  Unrecognized request \"");
  }
}

TEST(HandleRequest, DisconnectOnlyForTheExactText) {
  std::wstring reply = L"untouched";
  EXPECT_FALSE(HandleRequest(L"Disconnect", 22, reply));
  EXPECT_EQ(reply, L"untouched");
  for (const wchar_t* text : {L"Disconnect x", L"DISCONNECT", L"\"Disconnect\"", L" Disconnect"}) {
    EXPECT_TRUE(HandleRequest(text, 0, reply));
    EXPECT_EQ(reply, FormatUnrecognizedReply(text));
  }
}

// The extension's words mean something only where they are asked for: "Cancel" is an unknown
// request in a plain session, and nothing at all (no reply) in an extended one.
TEST(ParseRequest, TheExtendedWords) {
  EXPECT_EQ(ParseRequest(L"ExtendedProtocol", 34, false).next, Next::StartExtended);
  EXPECT_EQ(ParseRequest(L"ExtendedProtocol", 34, false).reply, L"EXTENDED 1");
  EXPECT_EQ(ParseRequest(L"Cancel", 14, false).reply, FormatUnrecognizedReply(L"Cancel"));
  EXPECT_EQ(ParseRequest(L"Cancel", 14, true).next, Next::Nothing);
  EXPECT_EQ(ParseRequest(L"Cancel now", 22, true).reply, FormatUnrecognizedReply(L"Cancel now"));
  EXPECT_TRUE(ParseRequest(L"Copy a b", 18, true).longWork);
  EXPECT_TRUE(ParseRequest(L"DeleteDirectory a", 36, false).longWork);
  EXPECT_FALSE(ParseRequest(L"Delete a", 18, true).longWork);
}

namespace {

// The words the helper's split makes of "Cmd " + the quoted words.
std::vector<std::wstring> SplitRequest(const std::wstring& request) {
  int count = 0;
  win32::UniqueLocal<LPWSTR*> words(CommandLineToArgvW(request.c_str(), &count));
  std::vector<std::wstring> out;
  if (!words) return out;
  for (int i = 1; i < count; ++i) out.emplace_back(words.get()[i]);
  return out;
}

}  // namespace

TEST(QuoteWord, SplitGivesBackEveryGeneratedWordExactly) {
  // Spaces, tabs, quotes and runs of backslashes, before quotes and at the end, are what
  // the split treats specially; letters, non-ASCII and a lone surrogate ride along.
  const wchar_t alphabet[] = {L'a', L' ', L'\t', L'"', L'\\', L'\\', L'\\', L'\x00e9', L'\xd800', L'/', L'%'};
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> length(0, 12), pick(0, static_cast<int>(std::size(alphabet)) - 1), wordCount(1, 3);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::wstring> words(wordCount(random));
    for (std::wstring& w : words) {
      for (int n = length(random); n > 0; --n) w += alphabet[pick(random)];
    }
    std::wstring request = client::MakeRequest(L"Cmd", words);
    ASSERT_EQ(SplitRequest(request), words) << "request: " << request.size() << " units, round " << round;
  }
}

TEST(QuoteWord, LeavesPlainWordsAlone) {
  EXPECT_EQ(client::QuoteWord(L"C:\\dir\\file.txt"), L"C:\\dir\\file.txt");
  EXPECT_EQ(client::QuoteWord(L""), L"\"\"");
  EXPECT_EQ(client::QuoteWord(L"C:\\Program Files\\"), L"\"C:\\Program Files\\\\\"");
}
