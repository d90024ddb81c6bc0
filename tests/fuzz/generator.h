// The generator: messages drawn from a seed, every file command naming paths inside the sandbox.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "oracle.h"
#include "plugin_installer/client.h"
#include "sandbox.h"

namespace fuzz {

// True when every path word of a file command lies inside one of the sandbox's spellings
// (boxes, each with a trailing backslash); requests of other kinds are always safe.
bool IsSafeRequest(const std::wstring& text, const std::vector<std::wstring>& boxes);

// ---------------------------------------------------------------------------------------------
// The generator

class Generator {
 public:
  // boxes: the sandbox's spellings, the plain one first, each with a trailing backslash.
  Generator(std::uint64_t seed, std::vector<std::wstring> boxes)
      : rng_(seed), boxes_(std::move(boxes)), box_(boxes_.front()) {}

  // Draws again, at most 50 times, until a message may be sent. Empty and over-long messages skip
  // the path check, since the oracle expects them to end the connection. Rejected draws use up
  // random numbers too, so the sequence still follows from the seed and the boxes.
  std::vector<unsigned char> Next() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::vector<unsigned char> m = Draw();
      if (m.empty() || m.size() > kMaxMessage || IsSafeRequest(RequestText(m), boxes_)) return m;
    }
    return Bytes(L"Bogus");
  }
  // Its random engine, for a checkpoint.
  std::mt19937_64& engine() { return rng_; }

 private:
  // The one source of randomness here. A draw added, dropped or moved changes the messages that
  // follow for the same seed, and a checkpoint written before the change would go on differently.
  std::mt19937_64 rng_;
  std::vector<std::wstring> boxes_;
  // Declared after boxes_ because members are initialised in declaration order and this one copies
  // boxes_.front(); the list must not be empty.
  std::wstring box_;

  // From 0 to n - 1; n must not be 0. The plain remainder gives the same numbers with any standard
  // library, which std::uniform_int_distribution does not promise.
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  bool Chance(std::uint32_t percent) { return Below(100) < percent; }
  template <class T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

  // Writes each UTF-16 unit low byte first, with no check of surrogates: 0x4e2d becomes 2d 4e.
  static std::vector<unsigned char> Bytes(const std::wstring& text, bool nul = true) {
    std::vector<unsigned char> out;
    for (wchar_t c : text) {
      out.push_back(static_cast<unsigned char>(c & 0xff));
      out.push_back(static_cast<unsigned char>((c >> 8) & 0xff));
    }
    if (nul) out.insert(out.end(), {0, 0});
    return out;
  }

  // Joins one to three parts. Of 100 parts about 20 are a run of backslashes or quotes, 12 (15 %
  // of the other 80) random units and 68 a table entry. No part is empty, which the filling loops
  // in Draw need to come to an end.
  std::wstring HostileText() {
    static const wchar_t* const kTexts[] = {
        L"%s%n%x",
        L"%s%s%s%s%s%s%s%s",
        L"%n%n%n%n",
        L"%08x%08x%08x%p",
        L"%1000000d",
        L"%*s%-*s%.*s",
        L"%ls%S%hs",
        L"%",
        L"%%",
        L"%d%d%d%d",
        L"\\\\\\",
        L"\\\"",
        L"\\\\\"",
        L"\"\"\"",
        L"\"",
        L"\" \"",
        L"a\\\"b",
        L"\\\\\\\\\"x y\"",
        L"\xD800",
        L"\xDFFF",
        L"\xDBFF\xDFFF",
        L"\xD83D\xDE00",
        L"x\xDC00y",
        L"\x00e9\x00df\x4e2d\x6587",
        L"\xFEFF",
        L"\x202E"
        L"txt.exe",
        L"\xFFFF\xFFFE",
        L"\x3000",
        L"\x0085",
        L"\t",
        L"\r\n",
        L"\x7f\x01\x1b[31m",
        L"\\\\?\\",
        L"Disconnect",
        L"disconnect",
        L"DISCONNECT",
        L"\"Disconnect\"",
        L"Disconnect\t",
        L"copy",
        L"COPY",
        L"Copy",
        L"SetPathEnvVar",
        L"-debug",
        L"-checkRegistry",
        L"-fixRegistry",
        L"*.*",
        L"?",
        L"<>|",
    };
    std::wstring s;
    int parts = 1 + static_cast<int>(Below(3));
    for (int i = 0; i < parts; ++i) {
      if (Chance(20)) {
        s.append(1 + Below(40), Chance(50) ? L'\\' : L'"');
      } else if (Chance(15)) {
        for (std::uint32_t n = 1 + Below(12); n > 0; --n) s += static_cast<wchar_t>(1 + Below(0xFFFE));
      } else {
        s += Pick(kTexts);
      }
    }
    return s;
  }

  // Names with a wildcard, such as "a?c", pass IsSafeName only as the last name of a
  // DeleteDirectory; in a checked path of another command they make Next draw again.
  std::wstring SafeName() {
    static const wchar_t* const kNames[] = {
        L"n",          L"new.txt", L"x y",     L"%s%n%x", L"\x00e9t\x00e9", L"\x4e2d\x6587",
        L"\xD800lone", L"tr ",     L"dots...", L".hid",   L"UPPER.TXT",     L"ro.txt",
        L"a.txt",      L"d",       L"e",       L"f.txt",  L"sub",           L"\\\\",
        L"%%",         L"f.",      L"g ",      L"dd.",    L"lnk",           L"a?c",
        L"*",          L"*.txt"};
    std::wstring n = Pick(kNames);
    if (n == L"\\\\") n = std::wstring(1 + Below(200), L'q');  // long names
    return n;
  }

  // 70 % start from the plain spelling, the rest from a draw over the whole list, the plain one
  // included. Twists 0 to 4 then alter the path; 5 to 9 leave it as it is.
  std::wstring SandboxPath() {
    const std::wstring& prefix = Chance(70) ? box_ : boxes_[Below(static_cast<std::uint32_t>(boxes_.size()))];
    std::wstring p = prefix;
    if (Chance(60)) {
      p += Pick(kSeedNames);
      if (Chance(40)) p += L"\\" + SafeName();
    } else {
      p += SafeName();
      for (std::uint32_t n = Below(3); n > 0; --n) p += L"\\" + SafeName();
    }
    std::uint32_t twist = Below(10);
    if (twist == 0) p += L"\\";
    if (twist == 1 && p.rfind(L"\\\\", 0) != 0) std::replace(p.begin() + 3, p.end(), L'\\', L'/');
    if (twist == 2) p += L"\\\\";
    if (twist == 3) p.insert(prefix.size(), L"\\");
    if (twist == 4) p += L"\\d";
    return p;
  }

  // Of 10 arguments about 3 are a seeded entry, 3 a sandbox path, 2 a bare name and 2 hostile
  // text. All but the first kind go through the quoting draw, where an unquoted "x y" becomes two
  // words.
  std::wstring Argument() {
    std::uint32_t kind = Below(10);
    std::wstring w;
    if (kind < 3) return client::QuoteWord(box_ + Pick(kSeedNames));  // an existing entry, plainly
    if (kind < 6) {
      w = SandboxPath();
    } else if (kind < 8) {
      w = SafeName();  // relative to the helper's current directory, the sandbox
    } else {
      w = HostileText();
    }
    std::uint32_t quoting = Below(10);
    if (quoting < 6) return client::QuoteWord(w);
    if (quoting < 8) return w;
    // Mangled quoting: quotes and backslashes where they change the split.
    std::wstring m = w;
    std::size_t at = Below(static_cast<std::uint32_t>(m.size() + 1));
    // By CommandLineToArgvW's rules one backslash before a quote makes the quote literal, while
    // two make one backslash and a quote that opens or closes a quoted part.
    m.insert(at, std::wstring(Below(4), L'\\') + (Chance(70) ? L"\"" : L""));
    return m;
  }

  std::wstring CommandWord() {
    static const wchar_t* const kWords[] = {
        L"Copy",       L"Delete", L"Move",    L"SetPathEnvVar",  L"CreateDirectory", L"DeleteDirectory",
        L"Disconnect", L"Cancel", L"Install", L"RecoverInstall", L"ExtendedProtocol"};
    if (Chance(80)) return Pick(kWords);
    return HostileText();
  }

  // CommandLineToArgvW splits at spaces and tabs only, so U+3000 leaves its neighbours one word.
  std::wstring Separator() {
    static const wchar_t* const kSeps[] = {L" ", L" ", L" ", L"\t", L"  ", L" \t ", L"\x3000", L""};
    return Pick(kSeps);
  }

  std::wstring Structured() {
    if (Chance(4)) {  // a well-formed install of a sandbox folder, with or without its options
      std::wstring text = L"Install " + client::QuoteWord(box_ + Pick(kSeedNames)) + L" " +
                          client::QuoteWord(box_ + L"out" + std::to_wstring(Below(4)));
      if (Chance(30)) text += L" --keep-extra";
      if (Chance(30)) {
        text += L" --manifest " + Argument() + L" " + (Chance(50) ? std::wstring(64, L'0') : HostileText());
      }
      if (Chance(10)) text += L" " + Argument();  // a word no install knows: 87
      return text;
    }
    if (Chance(15)) {  // a well-formed copy or move between sandbox entries
      return std::wstring(Chance(70) ? L"Copy " : L"Move ") + client::QuoteWord(box_ + Pick(kSeedNames)) + L" " +
             client::QuoteWord(box_ + L"out" + std::to_wstring(Below(4)) + (Chance(50) ? L"\\" + SafeName() : L""));
    }
    std::wstring text = Chance(5) ? Separator() : L"";
    text += CommandWord();
    // 0 to 4 arguments: a Copy with fewer than two must get the too-few-words reply.
    for (std::uint32_t n = Below(5); n > 0; --n) text += Separator() + Argument();
    if (Chance(5)) text += Separator();
    return text;
  }

  std::vector<unsigned char> RandomBytes(std::size_t size) {
    std::vector<unsigned char> m(size);
    for (auto& b : m) b = static_cast<unsigned char>(rng_() & 0xff);
    // An even offset is a unit's low byte: for size 5, Below(2) leads to offset 0 or 2. The size
    // test also keeps Below from being called with 0.
    if (size > 2 && Chance(50)) m[Below(static_cast<std::uint32_t>(size / 2)) * 2] = 0;  // NUL somewhere
    return m;
  }

  // Of 1000 draws about 600 are structured requests, 140 random bytes, 120 long texts, 40
  // Disconnect, 15 empty, 20 over-long and 65 edge sizes. The bounds are running sums, so changing
  // one share means shifting the later bounds.
  std::vector<unsigned char> Draw() {
    std::uint32_t kind = Below(1000);
    if (kind < 600) {
      std::wstring text = Structured();
      std::vector<unsigned char> m = Bytes(text, !Chance(10));
      if (Chance(8)) {  // a NUL and further text: only the text before it counts
        std::vector<unsigned char> tail = Bytes(std::wstring(1, L'\0') + HostileText() + L" Copy a b", false);
        m.insert(m.end(), tail.begin(), tail.end());
      }
      if (Chance(8)) m.push_back(static_cast<unsigned char>(rng_() & 0xff));  // half a unit at the end
      return m;
    }
    if (kind < 740) {
      std::size_t size = Chance(80) ? 1 + Below(64) : 1 + Below(6000);
      return RandomBytes(size);
    }
    if (kind < 860) {  // long texts around the 2048-unit limit; some are over it
      std::wstring text = Chance(50) ? CommandWord() + L" " : L"";
      std::size_t units = 900 + Below(1250);
      if (Chance(50)) {
        std::wstring path = box_ + std::wstring(units, L'p');
        text += client::QuoteWord(path);
      } else {
        while (text.size() < units) text += HostileText() + Separator();
        text.resize(units);
      }
      return Bytes(text, !Chance(30));
    }
    if (kind < 900) {
      std::vector<unsigned char> m = Bytes(L"Disconnect", !Chance(20));
      // After a kept NUL the tail follows the end of the text; without the NUL it runs straight on
      // from the word.
      if (Chance(30)) {
        std::vector<unsigned char> tail = RandomBytes(1 + Below(100));
        m.insert(m.end(), tail.begin(), tail.end());
      }
      return m;
    }
    if (kind < 915) return {};                                          // 0 bytes
    if (kind < 935) return RandomBytes(kMaxMessage + 1 + Below(1904));  // over-long
    // Exact sizes at the edges.
    static const std::size_t kSizes[] = {1, 2, 3, 4094, 4095, 4096, 4097};
    std::size_t size = Pick(kSizes);
    std::vector<unsigned char> m;
    std::wstring pattern = Chance(50) ? L"Copy " : HostileText();
    // Repeats the pattern until it reaches the size, then cuts it: "Copy " is 10 bytes, so size
    // 4095 takes 410 copies, 4100 bytes, and ends in half a unit.
    while (m.size() < size) {
      std::vector<unsigned char> b = Bytes(pattern, false);
      m.insert(m.end(), b.begin(), b.end());
    }
    m.resize(size);
    return m;
  }
};

}  // namespace fuzz
