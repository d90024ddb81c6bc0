// Pipe protocol fuzzer and soak driver for TarnwickPluginInstaller.exe.
//
//   pipe_fuzzer --seed N --count N [--sandbox DIR] [--keep] [--quiet]
//   pipe_fuzzer --soak N [--sandbox DIR] [--trace]
//
// It starts the helper itself, under its debugger thread, so that it is the helper's parent (the
// only peer the helper serves) and sees a crash as a crash. Fuzz mode sends generated messages over
// the real pipe and checks every reply's framing and wording; file commands only ever name paths
// inside DIR\box, and everything else under DIR (the canary tree DIR\canary included) must be the
// same at the end as at the start. Soak mode sends N ordinary requests in one connection and
// watches the helper's handle count and private bytes. Exit code 0 when no fault was seen.
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugin_client.h"
#include "protocol/pipe_protocol.h"
#include "support/files.h"
#include "support/unix_side.h"
#include "win32/text.h"
#include "win32/unique.h"

namespace {

constexpr DWORD kMaxMessage = protocol::MaxMessageBytes;
constexpr std::size_t kMaxReplyUnits = protocol::MaxReplyUnits;
constexpr DWORD kRequestTimeoutMs = 60000;  // a request that takes longer is reported as a hang
constexpr DWORD kExitTimeoutMs = 20000;

// ---------------------------------------------------------------------------------------------
// Options and counters

struct Options {
  std::uint64_t seed = 1;
  std::uint64_t count = 2000;
  std::uint64_t soak = 0;
  std::wstring root;  // DIR
  bool keep = false;
  bool trace = false;  // soak: start the helper with -debug
  bool quiet = false;
};

struct Stats {
  std::uint64_t sent = 0;
  std::uint64_t replies = 0;
  std::uint64_t sessions = 0;
  std::uint64_t restarts = 0;
  std::uint64_t crashes = 0;
  std::uint64_t badExits = 0;         // ended with a code other than 0, or did not end
  std::uint64_t malformed = 0;        // reply framing broken
  std::uint64_t wrong = 0;            // framing fine, wording not what the request calls for
  std::uint64_t unexpectedEnds = 0;   // connection lost on a message that should get a reply
  std::uint64_t unwantedReplies = 0;  // a reply to a message that should end the connection
  std::uint64_t hangs = 0;
  std::uint64_t longTraceLines = 0;
  std::uint64_t startFailures = 0;
  std::uint64_t outsideChanges = 0;
  std::uint64_t pathNotRestored = 0;
  std::uint64_t extendedSessions = 0;
  std::uint64_t progressMessages = 0;
  std::uint64_t cancels = 0;      // sent right behind a tree copy or delete
  std::uint64_t goneClients = 0;  // closed right after asking for one
  std::uint64_t badProgress = 0;  // a progress message out of form, or one in a plain session
  std::uint64_t faults() const {
    return crashes + badExits + malformed + wrong + unexpectedEnds + unwantedReplies + hangs + longTraceLines +
           startFailures + outsideChanges + pathNotRestored + badProgress;
  }
};

Stats g_stats;
// Handler calls per command word, and how many of them succeeded: shows the run reached them.
std::map<std::wstring, std::pair<std::uint64_t, std::uint64_t>> g_handlerCalls;
std::map<std::wstring, ULONGLONG> g_handlerMs;  // time per command word, handler calls or not
int g_reportedFaults = 0;

// Printable ASCII as it is, everything else escaped, so the log is plain text.
std::string Printable(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

std::string Preview(const std::vector<unsigned char>& bytes) {
  std::wstring units;
  for (std::size_t i = 0; i + 1 < bytes.size() && units.size() < 120; i += 2) {
    units += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
  }
  std::string s = Printable(units);
  if (bytes.size() > 240) s += "...";
  return s;
}

void Fault(std::uint64_t index, const char* what, const std::string& detail) {
  // The first faults are worth reading; after that the counters tell the story.
  if (++g_reportedFaults > 40) return;
  std::printf("FAULT at message %llu: %s: %s\n", static_cast<unsigned long long>(index), what, detail.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Files: a snapshot of everything under the work root except the sandbox

struct Entry {
  DWORD attributes = 0;
  ULONGLONG size = 0;
  std::uint64_t hash = 0;
  bool operator==(const Entry& o) const { return attributes == o.attributes && size == o.size && hash == o.hash; }
};
using Snapshot = std::map<std::wstring, Entry>;

std::uint64_t HashFile(const std::wstring& path) {
  std::string content;
  if (!support::ReadBytes(path, content)) return 0;
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (char c : content) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

// Walks without recursion: a hostile tree copy can nest directories very deep.
void TakeSnapshot(const std::wstring& root, const std::wstring& skipName, Snapshot& out) {
  out.clear();
  std::vector<std::wstring> pending{L""};
  while (!pending.empty()) {
    std::wstring rel = pending.back();
    pending.pop_back();
    WIN32_FIND_DATAW entry;
    win32::UniqueFind find(FindFirstFileW((root + L"\\" + rel + L"*").c_str(), &entry));
    if (!find) continue;
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      if (rel.empty() && _wcsicmp(name.c_str(), skipName.c_str()) == 0) continue;
      std::wstring child = rel + name;
      Entry e;
      e.attributes = entry.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_ARCHIVE};
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link is recorded, never followed.
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        pending.push_back(child + L"\\");
      } else {
        e.size = (static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
        e.hash = HashFile(root + L"\\" + child);
      }
      out[child] = e;
    } while (FindNextFileW(find.get(), &entry));
  }
}

// Names the generator likes to use; the seed files and the canary share some of them on purpose.
// The sandbox's link to the canary, outside it (made on the Unix side, where it can be): a path
// may end in it only for "DeleteDirectory", which must remove the link and nothing behind it.
constexpr wchar_t kOutsideLink[] = L"lnk";

// "d\\up" is a link to its own parent d, "d\\into" one into a copy's target out0, "lnk" one to the
// canary outside the box (where links can be made).
const wchar_t* const kSeedNames[] = {L"a.txt", L"ro.txt", L"hidden.txt",   L"sp ace.txt", L"\u00e9t\u00e9.txt",
                                     L"d",     L"d\\e",   L"d\\e\\f.txt",  L"d\\g.txt",   L".dot",
                                     L"d\\up", L"lnk",    L"d\\up\\g.txt", L"d\\into"};

// The sandbox's three links: d\up to its own parent d (a copy of d must stop there with 1921),
// d\into to out0\e inside a copy's target (a copy of d or of the box into out0 must not enter it,
// 1921 too), and lnk out to the canary. Under Wine only (the Unix side makes them); elsewhere the box has none.
// (A link to the box itself would make every copy of d take the whole box along, earlier copies
// included, and the box would double with each such copy.)
std::vector<std::wstring> SandboxLinks(const std::wstring& box) {
  return {box + L"\\d\\up", box + L"\\d\\into", box + L"\\" + kOutsideLink};
}

// Makes the links that are missing. They are kept when the box is emptied: Wine leaks a
// descriptor of the current directory for every Unix program it starts, so a shell per reseed
// would run a long fuzz out of descriptors.
void MakeSandboxLinks(const std::wstring& box, const std::wstring& canary) {
  const std::vector<std::wstring> links = SandboxLinks(box);
  const std::wstring targets[] = {box + L"\\d", box + L"\\out0\\e", canary};
  for (std::size_t i = 0; i < links.size(); ++i) {
    DWORD attributes = GetFileAttributesW(links[i].c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      support::MakeUnixLink(links[i], targets[i]);
    }
  }
}

void SeedTree(const std::wstring& dir) {
  CreateDirectoryW(dir.c_str(), nullptr);
  support::WriteBytes(dir + L"\\a.txt", "alpha\n");
  support::WriteBytes(dir + L"\\ro.txt", "read-only\n", FILE_ATTRIBUTE_READONLY);
  support::WriteBytes(dir + L"\\hidden.txt", "hidden\n", FILE_ATTRIBUTE_HIDDEN);
  support::WriteBytes(dir + L"\\sp ace.txt", std::string(3000, 's'));
  support::WriteBytes(dir + L"\\\u00e9t\u00e9.txt", "\xc3\xa9t\xc3\xa9\n");
  CreateDirectoryW((dir + L"\\d").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\d\\e").c_str(), nullptr);
  support::WriteBytes(dir + L"\\d\\e\\f.txt", "deep\n", FILE_ATTRIBUTE_READONLY);
  support::WriteBytes(dir + L"\\d\\g.txt", "g\n");
  CreateDirectoryW((dir + L"\\.dot").c_str(), nullptr);
  support::WriteBytes(dir + L"\\.dot\\x.txt", "dot\n");
  // what d\into points at, so that the link never dangles after a reseed
  CreateDirectoryW((dir + L"\\out0").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\out0\\e").c_str(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The machine's Path value: SetPathEnvVar requests change it, so it is put back at the end.

constexpr wchar_t kEnvironmentKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

struct SavedPath {
  bool present = false;
  DWORD type = 0;
  std::vector<BYTE> data;
};

SavedPath ReadPathValue() {
  SavedPath saved;
  win32::UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return saved;
  DWORD size = 0;
  if (RegQueryValueExW(key.get(), L"Path", nullptr, &saved.type, nullptr, &size) == ERROR_SUCCESS) {
    saved.data.resize(size);
    if (RegQueryValueExW(key.get(), L"Path", nullptr, &saved.type, saved.data.data(), &size) == ERROR_SUCCESS) {
      saved.data.resize(size);
      saved.present = true;
    }
  }
  return saved;
}

bool RestorePathValue(const SavedPath& saved) {
  win32::UniqueKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return false;
  LONG status = saved.present ? RegSetValueExW(key.get(), L"Path", 0, saved.type, saved.data.data(),
                                               static_cast<DWORD>(saved.data.size()))
                              : RegDeleteValueW(key.get(), L"Path");
  key.reset();
  if (status != ERROR_SUCCESS && !(status == ERROR_FILE_NOT_FOUND && !saved.present)) return false;
  SavedPath now = ReadPathValue();
  return now.present == saved.present && (!saved.present || (now.type == saved.type && now.data == saved.data));
}

// ---------------------------------------------------------------------------------------------
// What the helper should answer: the request text it forms, and the reply its grammar gives.

struct CommandRow {
  const wchar_t* word;
  int minWords;
  bool fileCommand;
  const wchar_t* tooFew;
  const wchar_t* failHead;  // the failure format around its %d
  const wchar_t* failTail;
};

const CommandRow kCommands[] = {
    {L"Copy", 3, true, L"FAILURE:  Insufficient file args for copy", L"FAILURE:  errCode ", L" from attempted copy"},
    {L"Delete", 2, true, L"FAILURE:  Insufficient file args for delete", L"FAILURE:  errCode ",
     L" from attempted delete"},
    {L"Move", 3, true, L"FAILURE:  Insufficient file args for move", L"FAILURE:  errCode ", L" from attempted move"},
    {L"SetPathEnvVar", 2, false, L"FAILURE:  Insufficient file args for setpath", L"FAILURE:  errCode ",
     L" from attempted setpath"},
    {L"CreateDirectory", 2, true, L"FAILURE:  Insufficient file args for create directory", L"FAILURE:  errCode ",
     L" from create directory"},
    {L"DeleteDirectory", 2, true, L"FAILURE:  Insufficient file args for delete directory", L"FAILURE:  errCode ",
     L" from delete directory"},
};

const CommandRow* FindRow(const wchar_t* word) {
  for (const CommandRow& row : kCommands) {
    if (std::wcscmp(row.word, word) == 0) return &row;
  }
  return nullptr;
}

// The helper's request text for a message: its units up to the first NUL (an odd byte dropped),
// the rule that a reply's text follows too.
std::wstring RequestText(const std::vector<unsigned char>& message) { return client::ReplyText(message); }

std::vector<std::wstring> SplitWords(const std::wstring& text) {
  std::vector<std::wstring> words;
  int count = 0;
  win32::UniqueLocal<LPWSTR*> argv(CommandLineToArgvW(text.c_str(), &count));
  if (!argv) return words;
  for (int i = 0; i < count; ++i) words.emplace_back(argv.get()[i]);
  return words;
}

enum class Expect { Reply, Disconnect, EndsConnection, Nothing };

Expect Classify(const std::vector<unsigned char>& message) {
  if (message.empty() || message.size() > kMaxMessage) return Expect::EndsConnection;
  return RequestText(message) == L"Disconnect" ? Expect::Disconnect : Expect::Reply;
}

const wchar_t kUnrecognizedHead[] = L"FAILURE:  Unrecognized request \"";

bool IsDecimal(const std::wstring& s) {
  std::size_t i = (!s.empty() && s[0] == L'-') ? 1 : 0;
  if (i >= s.size() || s.size() - i > 10) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < L'0' || s[i] > L'9') return false;
  }
  return s != L"0" && s != L"-0";  // 0 is success, never a failure code
}

bool StartsWith(const std::wstring& s, const std::wstring& head) { return s.compare(0, head.size(), head) == 0; }

// Empty when the reply fits the request; otherwise what is wrong.
std::string CheckWording(const std::wstring& request, const std::wstring& reply) {
  std::vector<std::wstring> words = SplitWords(request);
  const CommandRow* row = words.empty() ? nullptr : FindRow(words[0].c_str());
  if (!row) {
    std::wstring want = std::wstring(kUnrecognizedHead) + request + L"\"";
    if (want.size() <= kMaxReplyUnits) {
      if (reply != want) return "want the Unrecognized reply quoting the request";
    } else if (!StartsWith(reply, kUnrecognizedHead) || reply.size() > kMaxReplyUnits) {
      return "want a cut Unrecognized reply";
    }
    return "";
  }
  if (static_cast<int>(words.size()) < row->minWords) {
    return reply == row->tooFew ? "" : "want the too-few-words reply";
  }
  if (std::wcscmp(row->word, L"DeleteDirectory") == 0) {
    const std::wstring& path = words[1];
    std::size_t last = path.find_last_of(L"\\/");
    if (path.find_first_of(L"*?", last == std::wstring::npos ? 0 : last + 1) != std::wstring::npos &&
        reply != L"FAILURE:  errCode 123 from delete directory") {
      return "want 123 for a wildcard in the last name";
    }
  }
  auto& calls = g_handlerCalls[row->word];
  ++calls.first;
  if (reply == L"SUCCEEDED") {
    ++calls.second;
    return "";
  }
  std::wstring head = row->failHead, tail = row->failTail;
  if (reply.size() > head.size() + tail.size() && StartsWith(reply, head) &&
      reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0 &&
      IsDecimal(reply.substr(head.size(), reply.size() - head.size() - tail.size()))) {
    return "";
  }
  return "want SUCCEEDED or the command's failure reply";
}

// Empty when the reply message is framed as the protocol says.
std::string CheckFraming(const std::vector<unsigned char>& raw) {
  if (raw.size() < 2 || raw.size() > kMaxMessage) return "size " + std::to_string(raw.size());
  if (raw.size() % 2) return "odd size " + std::to_string(raw.size());
  std::size_t units = raw.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    bool nul = raw[2 * i] == 0 && raw[2 * i + 1] == 0;
    if (nul != (i + 1 == units)) return nul ? "NUL before the end" : "no NUL at the end";
  }
  std::wstring text = client::ReplyText(raw);
  if (!StartsWith(text, L"SUCCEEDED") && !StartsWith(text, L"FAILURE:  ")) return "reply begins neither way";
  return "";
}

// ---------------------------------------------------------------------------------------------
// Safety: file commands may only name paths inside the sandbox.

bool IsDeviceName(const std::wstring& name) {
  std::wstring base = name.substr(0, name.find(L'.'));
  while (!base.empty() && (base.back() == L' ')) base.pop_back();
  for (wchar_t& c : base) c = static_cast<wchar_t>(towupper(c));
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* d : kDevices) {
    if (base == d) return true;
  }
  return base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) && base[3] >= L'0' &&
         base[3] <= L'9';
}

// One path component that cannot climb out, name a stream or a device, or (but for a tree
// delete, which must refuse them) hold a wildcard.
bool IsSafeName(const std::wstring& name, bool wildcards) {
  if (name.empty()) return false;
  if (name.find_first_not_of(L". ") == std::wstring::npos) return false;  // ".", "..", "... "
  if (name.find_first_of(wildcards ? L"\\/:\"<>|" : L"\\/:*?\"<>|") != std::wstring::npos) return false;
  return !IsDeviceName(name);
}

// The components of a path below the sandbox: each safe, the outside link only last, and only
// for a tree delete.
bool AreSafeComponents(const std::wstring& rest, bool treeDelete) {
  bool named = false;
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = rest.size();
    std::wstring part = rest.substr(start, end - start);
    if (!part.empty()) {
      bool last = rest.find_first_not_of(L"\\/", end) == std::wstring::npos;
      if (!IsSafeName(part, treeDelete && last)) return false;
      if (_wcsicmp(part.c_str(), kOutsideLink) == 0 && !(treeDelete && last)) return false;
      named = true;
    }
    start = end + 1;
  }
  return named;
}

// boxes: the sandbox's spellings, each with a trailing backslash. An empty word names nothing;
// a relative one names entries in the helper's current directory, the sandbox.
bool IsSafeArgument(const std::wstring& word, const std::vector<std::wstring>& boxes, bool treeDelete) {
  if (word.empty()) return true;
  for (const std::wstring& box : boxes) {
    if (word.size() > box.size() && _wcsnicmp(word.c_str(), box.c_str(), box.size()) == 0) {
      return AreSafeComponents(word.substr(box.size()), treeDelete);
    }
  }
  if (word.find(L':') != std::wstring::npos || word[0] == L'\\' || word[0] == L'/') return false;
  return AreSafeComponents(word, treeDelete);
}

bool IsSafeRequest(const std::wstring& text, const std::vector<std::wstring>& boxes) {
  std::vector<std::wstring> words = SplitWords(text);
  const CommandRow* row = words.empty() ? nullptr : FindRow(words[0].c_str());
  if (!row || !row->fileCommand || static_cast<int>(words.size()) < row->minWords) return true;
  const bool treeDelete = std::wcscmp(row->word, L"DeleteDirectory") == 0;
  for (int i = 1; i < row->minWords; ++i) {
    if (!IsSafeArgument(words[static_cast<std::size_t>(i)], boxes, treeDelete)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The generator

class Generator {
 public:
  // boxes: the sandbox's spellings, the plain one first, each with a trailing backslash.
  Generator(std::uint64_t seed, std::vector<std::wstring> boxes)
      : rng_(seed), boxes_(std::move(boxes)), box_(boxes_.front()) {}

  std::vector<unsigned char> Next() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::vector<unsigned char> m = Draw();
      if (m.empty() || m.size() > kMaxMessage || IsSafeRequest(RequestText(m), boxes_)) return m;
    }
    return Bytes(L"Bogus");
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::wstring> boxes_;
  std::wstring box_;

  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  bool Chance(std::uint32_t percent) { return Below(100) < percent; }
  template <class T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

  static std::vector<unsigned char> Bytes(const std::wstring& text, bool nul = true) {
    std::vector<unsigned char> out;
    for (wchar_t c : text) {
      out.push_back(static_cast<unsigned char>(c & 0xff));
      out.push_back(static_cast<unsigned char>((c >> 8) & 0xff));
    }
    if (nul) out.insert(out.end(), {0, 0});
    return out;
  }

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
    m.insert(at, std::wstring(Below(4), L'\\') + (Chance(70) ? L"\"" : L""));
    return m;
  }

  std::wstring CommandWord() {
    static const wchar_t* const kWords[] = {L"Copy",          L"Delete",          L"Move",
                                            L"SetPathEnvVar", L"CreateDirectory", L"DeleteDirectory",
                                            L"Disconnect",    L"Cancel"};
    if (Chance(80)) return Pick(kWords);
    return HostileText();
  }

  std::wstring Separator() {
    static const wchar_t* const kSeps[] = {L" ", L" ", L" ", L"\t", L"  ", L" \t ", L"\x3000", L""};
    return Pick(kSeps);
  }

  std::wstring Structured() {
    if (Chance(15)) {  // a well-formed copy or move between sandbox entries
      return std::wstring(Chance(70) ? L"Copy " : L"Move ") + client::QuoteWord(box_ + Pick(kSeedNames)) + L" " +
             client::QuoteWord(box_ + L"out" + std::to_wstring(Below(4)) + (Chance(50) ? L"\\" + SafeName() : L""));
    }
    std::wstring text = Chance(5) ? Separator() : L"";
    text += CommandWord();
    for (std::uint32_t n = Below(5); n > 0; --n) text += Separator() + Argument();
    if (Chance(5)) text += Separator();
    return text;
  }

  std::vector<unsigned char> RandomBytes(std::size_t size) {
    std::vector<unsigned char> m(size);
    for (auto& b : m) b = static_cast<unsigned char>(rng_() & 0xff);
    if (size > 2 && Chance(50)) m[Below(static_cast<std::uint32_t>(size / 2)) * 2] = 0;  // NUL somewhere
    return m;
  }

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
    while (m.size() < size) {
      std::vector<unsigned char> b = Bytes(pattern, false);
      m.insert(m.end(), b.begin(), b.end());
    }
    m.resize(size);
    return m;
  }
};

// ---------------------------------------------------------------------------------------------
// A helper session, watched for hangs

class Watchdog {
 public:
  Watchdog() : thread_([this] { Run(); }) {}
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }
  // Kills the process if Disarm is not called within timeoutMs.
  void Arm(client::HelperProcess* process, DWORD timeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    process_ = process;
    deadline_ = GetTickCount64() + timeoutMs;
  }
  // True when the watchdog fired since the last Arm.
  bool Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    process_ = nullptr;
    bool fired = fired_;
    fired_ = false;
    return fired;
  }

 private:
  void Run() {
    while (!stop_) {
      Sleep(50);
      std::lock_guard<std::mutex> lock(mutex_);
      if (process_ && GetTickCount64() > deadline_) {
        process_->Kill();
        process_ = nullptr;
        fired_ = true;
      }
    }
  }
  std::mutex mutex_;
  client::HelperProcess* process_ = nullptr;
  ULONGLONG deadline_ = 0;
  bool fired_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Session {
  client::HelperProcess process;
  client::PipeConnection pipe;
  bool extended = false;  // asked for progress and cancel
};

// "PROGRESS" and five decimal numbers, done never above total.
bool IsProgress(const std::wstring& text) {
  unsigned long long v[5];
  wchar_t tail = 0;
  return std::swscanf(text.c_str(), L"PROGRESS %llu %llu %llu %llu %llu%lc", &v[0], &v[1], &v[2], &v[3], &v[4],
                      &tail) == 5 &&
         v[0] <= v[1] && v[2] <= v[3];
}

// The request's reply, past the progress messages an extended session may send before it.
DWORD ReadReply(Session& s, std::vector<unsigned char>& raw, std::uint64_t index) {
  for (;;) {
    if (DWORD e = s.pipe.ReadMessage(raw)) return e;
    std::wstring text = client::ReplyText(raw);
    if (!StartsWith(text, L"PROGRESS")) return 0;
    ++g_stats.progressMessages;
    if (!s.extended || !IsProgress(text)) {
      ++g_stats.badProgress;
      Fault(index, s.extended ? "progress message out of form" : "progress in a plain session", Printable(text));
    }
  }
}

std::wstring HelperPath() { return client::PathBesideProgram(L"TarnwickPluginInstaller.exe"); }

bool StartSession(Session& s, const std::wstring& arguments, std::uint64_t index) {
  if (DWORD e = s.process.Start(HelperPath(), arguments, client::Launch::Debugged)) {
    ++g_stats.startFailures;
    Fault(index, "helper did not start", "error " + std::to_string(e));
    return false;
  }
  // Opened once the helper listens: a message that ends the connection then always reaches a
  // helper that is past its wait.
  if (DWORD e = s.process.WaitForListen(20000) ? s.pipe.Open(s.process, 20000) : ERROR_TIMEOUT) {
    ++g_stats.startFailures;
    Fault(index, "pipe did not open", "error " + std::to_string(e));
    s.process.Kill();
    return false;
  }
  ++g_stats.sessions;
  return true;
}

// Waits for the end of a session and checks how it ended.
void EndSession(Session& s, std::uint64_t index) {
  s.pipe.Close();
  DWORD code = 0;
  if (!s.process.Wait(kExitTimeoutMs, code)) {
    ++g_stats.badExits;
    std::string last;
    std::vector<std::string> lines = s.process.TraceLines();
    for (std::size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) {
      last += '[';
      last.append(lines[i], 0, 160);
      last += ']';
    }
    Fault(index, "helper did not exit, killed; its last trace lines", last);
    s.process.Kill();
    s.process.Wait(5000, code);
  } else if (s.process.Crashed()) {
    ++g_stats.crashes;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "exception %08lx", static_cast<unsigned long>(s.process.CrashCode()));
    Fault(index, "helper crashed", buf);
  } else if (code != 0) {
    ++g_stats.badExits;
    Fault(index, "helper exit code", std::to_string(code));
  }
  for (const std::string& line : s.process.TraceLines()) {
    if (win32::Widen(line).size() > 1023) {  // the trace buffer holds 1023 units and its NUL
      ++g_stats.longTraceLines;
      Fault(index, "trace line too long", std::to_string(line.size()));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Fuzz mode

struct WorkDirs {
  std::wstring root, box, canary;
};

WorkDirs MakeWorkDirs(const Options& options) {
  WorkDirs w;
  w.root = options.root;
  if (w.root.empty()) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    w.root = std::wstring(temp) + L"pi_fuzz_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
             std::to_wstring(GetTickCount());
  }
  while (w.root.size() > 3 && (w.root.back() == L'\\' || w.root.back() == L'/')) w.root.pop_back();
  wchar_t full[MAX_PATH * 2];
  DWORD n = GetFullPathNameW(w.root.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
  if (n > 0 && n < std::size(full)) w.root.assign(full, n);
  CreateDirectoryW(w.root.c_str(), nullptr);
  w.box = w.root + L"\\box";
  w.canary = w.root + L"\\canary";
  CreateDirectoryW(w.box.c_str(), nullptr);
  support::EmptyDirectory(w.box);
  support::EmptyDirectory(w.canary);
  SeedTree(w.canary);
  support::WriteBytes(w.root + L"\\next-to-box.txt", "outside\n", FILE_ATTRIBUTE_READONLY);
  return w;
}

void RemoveWorkDirs(const WorkDirs& w) {
  // A process's current directory cannot be removed.
  wchar_t temp[MAX_PATH];
  if (GetTempPathW(MAX_PATH, temp)) SetCurrentDirectoryW(temp);
  support::EmptyDirectory(w.root);
  RemoveDirectoryW(w.root.c_str());
}

int RunFuzz(const Options& options) {
  WorkDirs dirs = MakeWorkDirs(options);
  // Relative words resolve in the helper's current directory, which it inherits from us.
  if (!SetCurrentDirectoryW(dirs.box.c_str())) {
    std::printf("cannot enter the sandbox\n");
    return 2;
  }
  SavedPath savedPath = ReadPathValue();
  Snapshot before;
  TakeSnapshot(dirs.root, L"box", before);

  // The sandbox as a request may spell it: plain, verbatim, device, and through the Unix root.
  std::vector<std::wstring> boxes = {dirs.box + L"\\", L"\\\\?\\" + dirs.box + L"\\", L"\\\\.\\" + dirs.box + L"\\"};
  std::string unixBox = support::UnixPath(dirs.box);
  if (!unixBox.empty()) {
    std::wstring z = L"Z:" + win32::Widen(unixBox) + L"\\";
    std::replace(z.begin(), z.end(), L'/', L'\\');
    boxes.push_back(z);
  }
  Generator generator(options.seed, boxes);
  // Session kinds and the moments of cancels and of clients that go, apart from the generator's
  // draws, so that a seed's messages stay the same.
  std::mt19937_64 mix(options.seed ^ 0x9e3779b97f4a7c15ull);
  auto mixChance = [&mix](std::uint32_t percent) { return mix() % 100 < percent; };
  Watchdog watchdog;
  std::unique_ptr<Session> session;
  ULONGLONG started = GetTickCount64();
  std::uint64_t index = 0;

  auto restart = [&]() -> bool {
    if (session) {
      EndSession(*session, index);
      ++g_stats.restarts;
    }
    session.reset(new Session);
    support::EmptyDirectory(dirs.box, SandboxLinks(dirs.box));
    SeedTree(dirs.box);
    MakeSandboxLinks(dirs.box, dirs.canary);
    for (int tries = 0; tries < 3; ++tries) {
      if (StartSession(*session, L"-debug", index)) {
        if (!mixChance(30)) return true;
        std::wstring reply;
        session->extended = true;
        ++g_stats.extendedSessions;
        if (session->pipe.Request(L"ExtendedProtocol", reply) != 0 || reply != L"EXTENDED 1") {
          ++g_stats.wrong;
          Fault(index, "the extended protocol refused", Printable(reply));
        }
        return true;
      }
      session.reset(new Session);
    }
    return false;
  };
  if (!restart()) return 2;

  for (index = 0; index < options.count; ++index) {
    if (!options.quiet && index % 10000 == 0 && index > 0) {
      std::printf("  %llu messages, %llu restarts, %llu faults, %.0f s\n", static_cast<unsigned long long>(index),
                  static_cast<unsigned long long>(g_stats.restarts), static_cast<unsigned long long>(g_stats.faults()),
                  static_cast<double>(GetTickCount64() - started) / 1000.0);
      std::fflush(stdout);
    }
    if (index % 200 == 199) {  // keep the sandbox small, so tree copies stay quick
      support::EmptyDirectory(dirs.box, SandboxLinks(dirs.box));
      SeedTree(dirs.box);
      MakeSandboxLinks(dirs.box, dirs.canary);
    }
    std::vector<unsigned char> message = generator.Next();
    Expect expect = Classify(message);
    std::wstring request = RequestText(message);
    // A cancel with nothing to cancel gets no reply in an extended session.
    if (session->extended && expect == Expect::Reply && request == L"Cancel") expect = Expect::Nothing;
    std::vector<std::wstring> requestWords = SplitWords(request);
    const bool longWork = expect == Expect::Reply && !requestWords.empty() &&
                          (requestWords[0] == L"Copy" || requestWords[0] == L"DeleteDirectory");
    ++g_stats.sent;

    ULONGLONG sentAt = GetTickCount64();
    watchdog.Arm(&session->process, kRequestTimeoutMs);
    DWORD sendError = session->pipe.SendBytes(message.data(), static_cast<DWORD>(message.size()));
    if (longWork && sendError == 0 && mixChance(2)) {
      // The client goes while its work runs: the helper must stop it and exit 0 by itself.
      watchdog.Disarm();
      ++g_stats.goneClients;
      session->pipe.Close();
      if (!restart()) break;
      continue;
    }
    if (longWork && sendError == 0 && session->extended && mixChance(30)) {
      ++g_stats.cancels;
      sendError = session->pipe.SendText(L"Cancel");
    }
    std::vector<unsigned char> raw;
    DWORD readError = sendError;
    if (expect == Expect::Nothing) {
      watchdog.Disarm();
      continue;
    }
    if (expect == Expect::Reply ? sendError == 0 : true) readError = ReadReply(*session, raw, index);
    bool hung = watchdog.Disarm();
    {
      const std::vector<std::wstring>& words = requestWords;
      const CommandRow* row = words.empty() ? nullptr : FindRow(words[0].c_str());
      ULONGLONG ms = GetTickCount64() - sentAt;
      g_handlerMs[row ? row->word : L"(other)"] += ms;
      if (ms > 2000 && !options.quiet) {
        std::printf("  slow (%llu ms): %s\n", static_cast<unsigned long long>(ms),
                    Printable(request.substr(0, 300)).c_str());
      }
    }

    if (hung) {
      ++g_stats.hangs;
      Fault(index, "no answer within the time-out", Preview(message));
    }
    if (expect == Expect::Reply) {
      if (readError != 0) {
        if (!hung) {
          ++g_stats.unexpectedEnds;
          Fault(index,
                ("connection lost (send " + std::to_string(sendError) + ", read " + std::to_string(readError) + ")")
                    .c_str(),
                Preview(message));
        }
        if (!restart()) break;
        continue;
      }
      ++g_stats.replies;
      std::string framing = CheckFraming(raw);
      if (!framing.empty()) {
        ++g_stats.malformed;
        Fault(index, ("malformed reply: " + framing).c_str(), Preview(message) + " => " + Preview(raw));
        continue;
      }
      std::wstring reply = client::ReplyText(raw);
      std::string wording = CheckWording(request, reply);
      if (!wording.empty()) {
        ++g_stats.wrong;
        Fault(index, ("wrong reply: " + wording).c_str(), Preview(message) + " => " + Printable(reply.substr(0, 200)));
      }
      continue;
    }
    // "Disconnect", an empty or an over-long message: no reply, and the helper exits 0.
    if (readError == 0) {
      ++g_stats.unwantedReplies;
      Fault(index, "reply to a message that ends the connection", Preview(message) + " => " + Preview(raw));
    }
    if (!restart()) break;
  }
  if (session) {
    session->pipe.Disconnect();
    EndSession(*session, index);
    session.reset();
  }
  double seconds = static_cast<double>(GetTickCount64() - started) / 1000.0;

  SetCurrentDirectoryW(dirs.root.c_str());
  Snapshot after;
  TakeSnapshot(dirs.root, L"box", after);
  for (const auto& [name, entry] : before) {
    auto it = after.find(name);
    if (it == after.end() || !(it->second == entry)) {
      ++g_stats.outsideChanges;
      Fault(index, it == after.end() ? "outside the sandbox: gone" : "outside the sandbox: changed", Printable(name));
    }
  }
  for (const auto& [name, entry] : after) {
    if (!before.count(name)) {
      ++g_stats.outsideChanges;
      Fault(index, "outside the sandbox: new", Printable(name));
    }
  }
  if (!RestorePathValue(savedPath)) {
    ++g_stats.pathNotRestored;
    Fault(index, "Path", "could not be put back");
  }

  std::printf(
      "seed %llu: %llu messages sent, %llu replies, %llu sessions, %llu restarts, %.1f s\n"
      "crashes %llu, bad exits %llu, hangs %llu, malformed replies %llu, wrong replies %llu,\n"
      "lost connections %llu, replies where none was due %llu, long trace lines %llu, start failures %llu,\n"
      "files changed outside the sandbox %llu, bad progress messages %llu\n"
      "extended sessions %llu, progress messages %llu, cancels %llu, clients gone during work %llu\n",
      static_cast<unsigned long long>(options.seed), static_cast<unsigned long long>(g_stats.sent),
      static_cast<unsigned long long>(g_stats.replies), static_cast<unsigned long long>(g_stats.sessions),
      static_cast<unsigned long long>(g_stats.restarts), seconds, static_cast<unsigned long long>(g_stats.crashes),
      static_cast<unsigned long long>(g_stats.badExits), static_cast<unsigned long long>(g_stats.hangs),
      static_cast<unsigned long long>(g_stats.malformed), static_cast<unsigned long long>(g_stats.wrong),
      static_cast<unsigned long long>(g_stats.unexpectedEnds), static_cast<unsigned long long>(g_stats.unwantedReplies),
      static_cast<unsigned long long>(g_stats.longTraceLines), static_cast<unsigned long long>(g_stats.startFailures),
      static_cast<unsigned long long>(g_stats.outsideChanges), static_cast<unsigned long long>(g_stats.badProgress),
      static_cast<unsigned long long>(g_stats.extendedSessions),
      static_cast<unsigned long long>(g_stats.progressMessages), static_cast<unsigned long long>(g_stats.cancels),
      static_cast<unsigned long long>(g_stats.goneClients));
  std::printf("handler calls (succeeded):");
  for (const auto& [word, calls] : g_handlerCalls) {
    std::printf(" %s %llu (%llu)", Printable(word).c_str(), static_cast<unsigned long long>(calls.first),
                static_cast<unsigned long long>(calls.second));
  }
  std::printf("\nmilliseconds per command word:");
  for (const auto& [word, ms] : g_handlerMs)
    std::printf(" %s %llu", Printable(word).c_str(), static_cast<unsigned long long>(ms));
  std::printf("\n");
  bool faulty = g_stats.faults() != 0;
  if (faulty || options.keep) {
    std::printf("work directory kept: %s\n", Printable(dirs.root).c_str());
  } else {
    RemoveWorkDirs(dirs);
  }
  std::printf("%s\n", faulty ? "FAULTS FOUND" : "no faults");
  return faulty ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Soak mode

struct Usage {
  DWORD handles = 0;
  SIZE_T privateBytes = 0;
};

// The handle count as the system's process list gives it: Wine's GetProcessHandleCount answers 0.
DWORD HandleCountFromProcessList(DWORD pid) {
  using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return 0;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    LONG status = query(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == static_cast<LONG>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status != 0) return 0;
    break;
  }
  for (std::size_t offset = 0;;) {
    const auto* info = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + offset);
    if (static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(info->UniqueProcessId)) == pid) return info->HandleCount;
    if (info->NextEntryOffset == 0) return 0;
    offset += info->NextEntryOffset;
  }
}

bool Measure(HANDLE process, DWORD pid, Usage& usage) {
  if (!GetProcessHandleCount(process, &usage.handles)) usage.handles = 0;
  if (usage.handles == 0) usage.handles = HandleCountFromProcessList(pid);
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters))) {
    return false;
  }
  // The commit charge. Wine leaves PrivateUsage at 0 but fills PagefileUsage, which Windows
  // documents as the same figure.
  usage.privateBytes = counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
  return usage.handles != 0 && usage.privateBytes != 0;
}

int RunSoak(const Options& options) {
  WorkDirs dirs = MakeWorkDirs(options);
  const std::wstring s = dirs.box + L"\\";
  SeedTree(dirs.box + L"\\seed");
  support::WriteBytes(s + L"ro-target.txt", "old\n", FILE_ATTRIBUTE_READONLY);
  SavedPath savedPath = ReadPathValue();
  std::wstring pathText;
  if (savedPath.present) {
    pathText.assign(reinterpret_cast<const wchar_t*>(savedPath.data.data()), savedPath.data.size() / sizeof(wchar_t));
    if (auto nul = pathText.find(L'\0'); nul != std::wstring::npos) pathText.resize(nul);
  }
  if (pathText.empty()) pathText = L"C:\\windows\\system32";

  using client::MakeRequest;
  // One cycle touches every command, on its success and its failure paths.
  const std::wstring longText(2040, L'%');
  struct Step {
    std::wstring request;
    bool succeeds;
  };
  const std::vector<Step> cycle = {
      {MakeRequest(L"CreateDirectory", {s + L"soak"}), true},
      {MakeRequest(L"CreateDirectory", {s + L"soak"}), false},
      {MakeRequest(L"Copy", {s + L"seed\\a.txt", s + L"soak\\a.txt"}), true},
      {MakeRequest(L"Copy", {s + L"seed\\a.txt", s + L"ro-target.txt"}), true},
      {MakeRequest(L"Copy", {s + L"seed", s + L"soak\\tree"}), true},
      {MakeRequest(L"Move", {s + L"soak\\a.txt", s + L"soak\\b.txt"}), true},
      {MakeRequest(L"Move", {s + L"soak\\missing", s + L"soak\\c.txt"}), false},
      {MakeRequest(L"Delete", {s + L"soak\\b.txt"}), true},
      {MakeRequest(L"Delete", {s + L"soak\\b.txt"}), false},
      {MakeRequest(L"Copy", {s + L"missing", s + L"soak\\x"}), false},
      {MakeRequest(L"DeleteDirectory", {s + L"soak"}), true},
      {L"Bogus %s%n%x \"quoted\"", false},
      {L"Copy", false},
      {longText, false},
  };
  const std::wstring setPath = MakeRequest(L"SetPathEnvVar", {pathText});

  Watchdog watchdog;
  Session session;
  if (!StartSession(session, options.trace ? L"-debug" : L"", 0)) return 2;
  HANDLE process = session.process.ProcessHandle();
  DWORD pid = session.process.ProcessId();

  const std::uint64_t warmup = std::min<std::uint64_t>(1000, options.soak / 10);
  Usage base{}, peak{}, now{};
  bool measured = true;
  ULONGLONG started = GetTickCount64();
  std::uint64_t i = 0, stepIndex = 0;
  for (; i < options.soak; ++i) {
    if (i == warmup) {
      measured = Measure(process, pid, base) && measured;
      peak = base;
      std::printf("after %llu requests: %lu handles, %llu private bytes\n", static_cast<unsigned long long>(i),
                  static_cast<unsigned long>(base.handles), static_cast<unsigned long long>(base.privateBytes));
    }
    // Every 500th request rewrites Path (to its own value), between two cycles' steps.
    bool isSetPath = i % 500 == 499;
    const Step& step = cycle[stepIndex % cycle.size()];
    if (!isSetPath) ++stepIndex;
    const std::wstring& request = isSetPath ? setPath : step.request;
    std::wstring reply;
    watchdog.Arm(&session.process, kRequestTimeoutMs);
    DWORD e = session.pipe.Request(request, reply);
    bool hung = watchdog.Disarm();
    ++g_stats.sent;
    if (e != 0 || hung) {
      ++(hung ? g_stats.hangs : g_stats.unexpectedEnds);
      Fault(i, "soak connection lost", "error " + std::to_string(e));
      break;
    }
    ++g_stats.replies;
    bool ok = reply == L"SUCCEEDED";
    if (!isSetPath ? ok != step.succeeds : !ok) {
      ++g_stats.wrong;
      Fault(i, "soak reply", Printable(request.substr(0, 80)) + " => " + Printable(reply.substr(0, 120)));
    }
    if (i > warmup && i % 10000 == 0 && Measure(process, pid, now)) {
      peak.handles = std::max(peak.handles, now.handles);
      peak.privateBytes = std::max(peak.privateBytes, now.privateBytes);
      if (!options.quiet) {
        std::printf("after %llu requests: %lu handles, %llu private bytes\n", static_cast<unsigned long long>(i),
                    static_cast<unsigned long>(now.handles), static_cast<unsigned long long>(now.privateBytes));
        std::fflush(stdout);
      }
    }
  }
  Usage end{};
  measured = Measure(process, pid, end) && measured;
  double seconds = static_cast<double>(GetTickCount64() - started) / 1000.0;
  session.pipe.Disconnect();
  EndSession(session, i);
  if (!RestorePathValue(savedPath)) {
    ++g_stats.pathNotRestored;
    Fault(i, "Path", "could not be put back");
  }

  std::printf("soak: %llu requests in one connection, %.1f s (%.0f us each)\n",
              static_cast<unsigned long long>(g_stats.sent), seconds,
              g_stats.sent ? seconds * 1e6 / static_cast<double>(g_stats.sent) : 0.0);
  std::printf("handles: %lu after warm-up, %lu at the end, %lu at most\n", static_cast<unsigned long>(base.handles),
              static_cast<unsigned long>(end.handles), static_cast<unsigned long>(std::max(peak.handles, end.handles)));
  std::printf("private bytes: %llu after warm-up, %llu at the end, %llu at most\n",
              static_cast<unsigned long long>(base.privateBytes), static_cast<unsigned long long>(end.privateBytes),
              static_cast<unsigned long long>(std::max(peak.privateBytes, end.privateBytes)));
  bool leak = false;
  if (!measured) {
    std::printf("FAULT: could not read the helper's handle count or memory\n");
    leak = true;
  } else {
    // A leak of one handle or a few bytes per request would show as thousands over the run.
    if (end.handles > base.handles + 2) {
      std::printf("FAULT: handle count grew by %lu\n", static_cast<unsigned long>(end.handles - base.handles));
      leak = true;
    }
    if (end.privateBytes > base.privateBytes + 1024 * 1024) {
      std::printf("FAULT: private bytes grew by %llu\n",
                  static_cast<unsigned long long>(end.privateBytes - base.privateBytes));
      leak = true;
    }
  }
  bool faulty = leak || g_stats.faults() != 0;
  if (!faulty && !options.keep) RemoveWorkDirs(dirs);
  std::printf("%s\n", faulty ? "FAULTS FOUND" : "no faults");
  return faulty ? 1 : 0;
}

bool ParseNumber(const wchar_t* text, std::uint64_t& value) {
  wchar_t* end = nullptr;
  value = std::wcstoull(text, &end, 10);
  return end && end != text && *end == L'\0';
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == L"--seed" && hasValue && ParseNumber(argv[i + 1], options.seed)) {
      ++i;
    } else if (a == L"--count" && hasValue && ParseNumber(argv[i + 1], options.count)) {
      ++i;
    } else if (a == L"--soak" && hasValue && ParseNumber(argv[i + 1], options.soak)) {
      ++i;
    } else if (a == L"--sandbox" && hasValue) {
      options.root = argv[++i];
    } else if (a == L"--keep") {
      options.keep = true;
    } else if (a == L"--trace") {
      options.trace = true;
    } else if (a == L"--quiet") {
      options.quiet = true;
    } else {
      std::printf(
          "usage: pipe_fuzzer --seed N --count N [--sandbox DIR] [--keep] [--quiet]\n"
          "       pipe_fuzzer --soak N [--sandbox DIR] [--trace] [--keep]\n");
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 4096);
  return options.soak ? RunSoak(options) : RunFuzz(options);
}
