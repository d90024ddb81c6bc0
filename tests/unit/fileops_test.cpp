// File operations called directly: path helpers, the read-only guard, copy and move, delete and
// create. Every test works in a fresh temp directory and reads the results back from disk.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "win32/unique.h"
#include "fileops/fileops.h"
#include "fileops/full_path.h"
#include "fileops/read_only_guard.h"
#include "harness/harness.h"

namespace {

using harness::Locked;
using harness::TempDir;

constexpr DWORD kReadOnly = FILE_ATTRIBUTE_READONLY;
constexpr DWORD kHidden = FILE_ATTRIBUTE_HIDDEN;
constexpr DWORD kMissing = INVALID_FILE_ATTRIBUTES;

// Attributes without ARCHIVE, which the platform sets on files by itself.
DWORD Bits(const std::wstring& path) {
  DWORD a = harness::Attributes(path);
  return a == kMissing ? a : a & ~DWORD{FILE_ATTRIBUTE_ARCHIVE};
}

bool HasBit(const std::wstring& path, DWORD bit) {
  DWORD a = harness::Attributes(path);
  return a != kMissing && (a & bit) != 0;
}

bool IsDir(const std::wstring& path) { return HasBit(path, FILE_ATTRIBUTE_DIRECTORY); }

using harness::Put;

// The time of the last metadata change: any attribute write moves it, even one that writes the
// same value back, so an unchanged time shows that nothing was written.
LONGLONG ChangeTime(const std::wstring& path) {
  win32::UniqueHandle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  EXPECT_TRUE(h) << harness::Narrow(path);
  FILE_BASIC_INFO info{};
  GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof(info));
  Sleep(20);  // so that a write after this reading gets a later time
  return info.ChangeTime.QuadPart;
}

using harness::ListingOrder;

int Copy(const std::wstring& source, const std::wstring& target) { return CopyFileOrTree(source, target); }
int Move(const std::wstring& source, const std::wstring& target) { return MoveEntry(source, target); }

}  // namespace

// ---- path helpers ----

TEST(PathHelpers, RemoveTrailingBackslash) {
  struct Case {
    const wchar_t* in;
    const wchar_t* want;
  };
  const Case kCases[] = {
      {L"a\\", L"a"},           {L"a\\\\", L"a\\"}, {L"a/", L"a/"},     {L"", L""},     {L"\\", L""},
      {L"C:\\dir", L"C:\\dir"}, {L"C:\\", L"C:"},   {L"a\\/", L"a\\/"}, {L"/\\", L"/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(harness::Narrow(c.in));
    std::wstring s = c.in;
    RemoveTrailingBackslash(s);
    EXPECT_EQ(s, c.want);
  }
}

TEST(PathHelpers, PathExistsAndIsDirectory) {
  TempDir t;
  harness::MakeDirectory(t / L"d");
  Put(t / L"f.txt", "x");
  struct Case {
    std::wstring path;
    bool exists;
    bool directory;  // asked only when exists
  };
  const Case kCases[] = {
      {t / L"d", true, true},
      {t / L"d\\", true, true},
      {t.path() + L"\\", true, true},
      {t / L"f.txt", true, false},
      {t / L"f.txt\\", true, false},  // the trimmed name is tested
      {t / L"missing", false, false},
      {t / L"missing\\", false, false},
      {t / L"missing\\f.txt", false, false},
      {L"\\", false, false},  // trimmed to the empty string
      {L"", false, false},
      {L"C:\\", true, true},  // tested as "C:", the drive's current directory
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(harness::Narrow(c.path));
    const std::wstring before = c.path;
    EXPECT_EQ(PathExists(c.path), c.exists);
    if (c.exists) {
      EXPECT_EQ(IsDirectory(c.path), c.directory);
    }
    EXPECT_EQ(c.path, before);
  }
}

TEST(PathHelpers, SetReadOnlyChangesOnlyThatBit) {
  TempDir t;
  const std::wstring f = t / L"f.txt";
  Put(f, "x", kHidden);

  EXPECT_EQ(SetReadOnly(f, true), 0);
  EXPECT_EQ(Bits(f), kHidden | kReadOnly);
  EXPECT_EQ(SetReadOnly(f, false), 0);
  EXPECT_EQ(Bits(f), kHidden);
  EXPECT_EQ(harness::ReadFileText(f), "x");
}

TEST(PathHelpers, SetReadOnlyWritesNothingWhenTheBitIsAlreadyRight) {
  TempDir t;
  const std::wstring f = t / L"f.txt";
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "already set" : "already clear");
    Put(f, "x", on ? (kHidden | kReadOnly) : kHidden);
    const DWORD before = Bits(f);
    const LONGLONG changed = ChangeTime(f);
    EXPECT_EQ(SetReadOnly(f, on), 0);
    EXPECT_EQ(ChangeTime(f), changed);
    EXPECT_EQ(Bits(f), before);
    SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST(PathHelpers, SetReadOnlyOnAMissingPathReturnsThePlatformCode) {
  TempDir t;
  Put(t / L"f.txt", "x");
  for (bool on : {true, false}) {
    EXPECT_EQ(SetReadOnly(t / L"missing", on), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetReadOnly(t / L"missing\\f.txt", on), ERROR_PATH_NOT_FOUND);
    EXPECT_NE(SetReadOnly(t / L"f.txt\\", on), 0);  // not trimmed: the platform refuses it for a file
  }
  EXPECT_FALSE(harness::FileExists(t / L"missing"));
  EXPECT_EQ(Bits(t / L"f.txt"), 0u);
}

TEST(FullPath, EveryFormBecomesTheVerbatimFormOnce) {
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  std::wstring here = cwd;
  if (here.back() == L'\\') here.pop_back();
  struct Case {
    std::wstring in;
    std::wstring full;
  };
  const Case kCases[] = {
      {L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
      {L"C:/a/./x/../b\\", L"\\\\?\\C:\\a\\b\\"},
      {L"rel\\x", L"\\\\?\\" + here + L"\\rel\\x"},
      {L"\\\\.\\C:\\a", L"\\\\?\\C:\\a"},
      {L"\\\\server\\share\\a", L"\\\\?\\UNC\\server\\share\\a"},
      // Already verbatim: kept exactly, trailing dot and all (resolving it again would drop it).
      {L"\\\\?\\C:\\a\\dd.", L"\\\\?\\C:\\a\\dd."},
      {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(harness::Narrow(c.in));
    std::wstring full;
    EXPECT_EQ(MakeFullPath(c.in, full), 0);
    EXPECT_EQ(full, c.full);
  }
  std::wstring full;
  EXPECT_NE(MakeFullPath(L"", full), 0);
}

TEST(FullPath, RootsAndWildcardsAreTold) {
  struct Case {
    const wchar_t* full;
    bool root;
  };
  const Case kRoots[] = {
      {L"\\\\?\\C:", true},
      {L"\\\\?\\C:\\", true},
      {L"\\\\?\\Volume{0b1c}\\", true},
      {L"\\\\?\\UNC\\server\\share", true},
      {L"\\\\?\\UNC\\server\\share\\", true},
      {L"\\\\?\\UNC\\server", true},
      {L"\\\\?\\C:\\a", false},
      {L"\\\\?\\UNC\\server\\share\\a", false},
      {L"\\\\?\\Volume{0b1c}\\a", false},
      {L"C:\\", false},  // only the verbatim form is judged
  };
  for (const Case& c : kRoots) {
    SCOPED_TRACE(harness::Narrow(c.full));
    EXPECT_EQ(NamesVolumeOrShare(c.full), c.root);
  }
  struct Wild {
    const wchar_t* path;
    bool wild;
  };
  const Wild kWild[] = {{L"C:\\a?c", true}, {L"C:\\w\\*", true},    {L"C:\\w\\*.txt", true},
                        {L"C:/w/a*", true}, {L"C:\\a*b\\c", false}, {L"C:\\plain", false},
                        {L"", false}};
  for (const Wild& w : kWild) {
    SCOPED_TRACE(harness::Narrow(w.path));
    EXPECT_EQ(HasWildcard(w.path), w.wild);
  }
}

// ---- the read-only guard ----

TEST(ReadOnlyGuard, ClearsForTheOperationAndDoesNotRestoreAfterSuccess) {
  TempDir t;
  const std::wstring f = t / L"f.txt";
  Put(f, "x", kHidden | kReadOnly);
  ReadOnlyGuard guard(f);
  EXPECT_TRUE(guard.armed());
  EXPECT_EQ(Bits(f), kHidden);
  EXPECT_EQ(guard.Finish(TRUE), 0);
  EXPECT_EQ(Bits(f), kHidden);
}

TEST(ReadOnlyGuard, RestoresAfterFailureAndReturnsTheOperationsCode) {
  // What the guarded call left behind, and what the failure reads as: a call that failed without
  // leaving a code is still a failure, never 0.
  const struct {
    DWORD left;
    int code;
  } kFailures[] = {{ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION}, {0, ERROR_FUNCTION_FAILED}};
  for (const auto& failure : kFailures) {
    SCOPED_TRACE(failure.left);
    TempDir t;
    const std::wstring f = t / L"f.txt";
    Put(f, "x", kHidden | kReadOnly);
    ReadOnlyGuard guard(f);
    ASSERT_TRUE(guard.armed());
    SetLastError(failure.left);
    EXPECT_EQ(guard.Finish(FALSE), failure.code);
    EXPECT_EQ(Bits(f), kHidden | kReadOnly);
  }
}

TEST(ReadOnlyGuard, LeavesTargetsAloneThatItNeedNotTouch) {
  TempDir t;
  const std::wstring plain = t / L"plain.txt";
  Put(plain, "x", kHidden);
  const std::wstring file = t / L"file.txt";
  Put(file, "x", kReadOnly);

  struct Case {
    const char* name;
    std::wstring target;
  };
  const Case kCases[] = {
      {"not read-only", plain},
      {"missing", t / L"missing.txt"},
      {"trailing backslash on a file: exists, but its own name has no attributes", file + L"\\"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const LONGLONG plainChanged = ChangeTime(plain), fileChanged = ChangeTime(file);
    ReadOnlyGuard guard(c.target);
    EXPECT_FALSE(guard.armed());
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(guard.Finish(FALSE), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ChangeTime(plain), plainChanged);
    EXPECT_EQ(ChangeTime(file), fileChanged);
  }
  EXPECT_EQ(Bits(plain), kHidden);
  EXPECT_EQ(Bits(file), kReadOnly);
  EXPECT_FALSE(harness::FileExists(t / L"missing.txt"));
}

TEST(ReadOnlyGuard, RestoreWritesNothingWhenTheTargetIsGoneOrReadOnlyAgain) {
  TempDir t;
  const std::wstring f = t / L"f.txt";
  {
    Put(f, "x", kReadOnly);
    ReadOnlyGuard guard(f);
    ASSERT_TRUE(guard.armed());
    ASSERT_TRUE(DeleteFileW(f.c_str()));
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(guard.Finish(FALSE), ERROR_ACCESS_DENIED);  // the restore's failure is not reported
    EXPECT_FALSE(harness::FileExists(f));
  }
  {
    Put(f, "x", kHidden | kReadOnly);
    ReadOnlyGuard guard(f);
    ASSERT_TRUE(guard.armed());
    ASSERT_TRUE(SetFileAttributesW(f.c_str(), kHidden | kReadOnly));
    const LONGLONG changed = ChangeTime(f);
    SetLastError(ERROR_SHARING_VIOLATION);
    EXPECT_EQ(guard.Finish(FALSE), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ChangeTime(f), changed);
    EXPECT_EQ(Bits(f), kHidden | kReadOnly);
  }
}

// ---- copy of one file ----

TEST(FileCopy, ReplacesAReadOnlyTarget) {
  TempDir t;
  Put(t / L"src.txt", "new");
  Put(t / L"dst.txt", "old", kReadOnly);
  EXPECT_EQ(Copy(t / L"src.txt", t / L"dst.txt"), 0);
  EXPECT_EQ(harness::ReadFileText(t / L"dst.txt"), "new");
  // Root may overwrite a read-only file anyway, and Wine keeps the replaced file's attributes:
  // a clear bit shows that it was lifted and not put back.
  EXPECT_FALSE(HasBit(t / L"dst.txt", kReadOnly));
  EXPECT_EQ(Bits(t / L"src.txt"), 0u);
}

TEST(FileCopy, FailureOnALockedReadOnlyTargetRestoresItsBits) {
  TempDir t;
  Put(t / L"src.txt", "new");
  // Not hidden: on Windows a hidden target fails a copy with 5 of its own.
  Put(t / L"dst.txt", "old", kReadOnly);
  {
    Locked lock(t / L"dst.txt");
    EXPECT_EQ(Copy(t / L"src.txt", t / L"dst.txt"), ERROR_SHARING_VIOLATION);
  }
  EXPECT_EQ(Bits(t / L"dst.txt"), kReadOnly);
  EXPECT_EQ(harness::ReadFileText(t / L"dst.txt"), "old");
}

TEST(FileCopy, PlatformErrorsPassThrough) {
  TempDir t;
  Put(t / L"src.txt", "new");
  harness::MakeDirectory(t / L"dir");
  EXPECT_EQ(Copy(t / L"src.txt", t / L"dir"), ERROR_ACCESS_DENIED);  // not put inside the directory
  EXPECT_FALSE(harness::FileExists(t / L"dir\\src.txt"));
  EXPECT_EQ(Copy(t / L"src.txt", t / L"nodir\\dst.txt"), ERROR_PATH_NOT_FOUND);
  {
    Locked lock(t / L"src.txt");
    EXPECT_EQ(Copy(t / L"src.txt", t / L"dst.txt"), ERROR_SHARING_VIOLATION);
  }
  // The existence test trims the backslash, the copy does not: the platform's code, not -1.
  int code = Copy(t / L"src.txt\\", t / L"dst.txt");
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  EXPECT_FALSE(harness::FileExists(t / L"dst.txt"));
}

// ---- copy of a tree ----

TEST(CopyTree, MergesOntoAnExistingTreeAndSkipsDotDirectories) {
  TempDir t;
  const std::wstring s = t / L"src", d = t / L"dst";
  for (const wchar_t* dir : {L"", L"\\sub", L"\\sub\\deep", L"\\empty", L"\\.git", L"\\sub\\.cache",
                             L"\\sub\\deep\\.svn", L"\\.git\\objects"}) {
    harness::MakeDirectory(s + dir);
  }
  Put(s + L"\\a.txt", "new a");
  Put(s + L"\\ro.txt", "new ro", kReadOnly);
  Put(s + L"\\hid.txt", "hidden", kHidden);
  Put(s + L"\\both.txt", "both", kHidden | kReadOnly);
  Put(s + L"\\.dotfile", "dot");
  Put(s + L"\\sub\\b.txt", "new b");
  Put(s + L"\\sub\\.env", "env");
  Put(s + L"\\sub\\deep\\c.txt", "c");
  Put(s + L"\\.git\\config", "skip");
  Put(s + L"\\.git\\objects\\o", "skip");
  Put(s + L"\\sub\\.cache\\x", "skip");
  Put(s + L"\\sub\\deep\\.svn\\y", "skip");

  harness::MakeDirectory(d);
  harness::MakeDirectory(d + L"\\sub");
  Put(d + L"\\a.txt", "old a", kReadOnly);
  Put(d + L"\\ro.txt", "old ro", kReadOnly);
  Put(d + L"\\sub\\b.txt", "old b", kReadOnly);
  Put(d + L"\\only.txt", "stays", kReadOnly);
  Put(d + L"\\sub\\onlyhere.txt", "stays too");

  const harness::TreeDigest before = harness::DigestOf(s);
  EXPECT_EQ(Copy(s, d), 0);
  EXPECT_EQ(harness::DigestOf(s), before);

  struct Want {
    const wchar_t* name;
    const char* content;
    DWORD bits;  // read-only and hidden only; kMissing: not checked
  };
  const Want kWant[] = {
      {L"\\a.txt", "new a", 0},  // replaced, and the read-only bit is not put back
      // Windows gives a replaced file the source's attributes, Wine keeps the old file's: not checked.
      {L"\\ro.txt", "new ro", kMissing},
      {L"\\hid.txt", "hidden", kHidden},
      {L"\\both.txt", "both", kHidden | kReadOnly},  // a new file carries the source's attributes
      {L"\\sub\\b.txt", "new b", 0},
      {L"\\sub\\deep\\c.txt", "c", 0},
      {L"\\only.txt", "stays", kReadOnly},
      {L"\\sub\\onlyhere.txt", "stays too", 0},
  };
  for (const Want& w : kWant) {
    SCOPED_TRACE(harness::Narrow(w.name));
    EXPECT_EQ(harness::ReadFileText(d + w.name), w.content);
    if (w.bits != kMissing) {
      EXPECT_EQ(Bits(d + w.name) & (kReadOnly | kHidden), w.bits);
    }
  }
  // Dot-files are copied (the platform may report them hidden), dot-directories are not.
  EXPECT_EQ(harness::ReadFileText(d + L"\\.dotfile"), "dot");
  EXPECT_EQ(harness::ReadFileText(d + L"\\sub\\.env"), "env");
  EXPECT_TRUE(IsDir(d + L"\\empty"));
  for (const wchar_t* skipped : {L"\\.git", L"\\sub\\.cache", L"\\sub\\deep\\.svn"}) {
    EXPECT_FALSE(harness::FileExists(d + skipped)) << harness::Narrow(skipped);
  }
}

TEST(CopyTree, CreatesTheTargetOfAnEmptyDirectory) {
  TempDir t;
  harness::MakeDirectory(t / L"src");
  EXPECT_EQ(Copy(t / L"src", t / L"dst"), 0);
  EXPECT_TRUE(IsDir(t / L"dst"));
  EXPECT_TRUE(ListingOrder(t / L"dst").empty());
}

TEST(CopyTree, TrailingSeparatorsOnTheSource) {
  struct Case {
    const wchar_t* sourceEnd;
    const wchar_t* targetEnd;
  };
  const Case kCases[] = {{L"\\", L""}, {L"/", L""}, {L"", L"\\"}, {L"/", L"/"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(harness::Narrow(std::wstring(c.sourceEnd) + L" | " + c.targetEnd));
    TempDir t;
    harness::MakeDirectory(t / L"src");
    harness::MakeDirectory(t / L"src\\sub");
    Put(t / L"src\\a.txt", "a");
    Put(t / L"src\\sub\\b.txt", "b");
    EXPECT_EQ(Copy(t / L"src" + c.sourceEnd, t / L"dst" + c.targetEnd), 0);
    EXPECT_EQ(harness::ReadFileText(t / L"dst\\a.txt"), "a");
    EXPECT_EQ(harness::ReadFileText(t / L"dst\\sub\\b.txt"), "b");
  }
}

TEST(CopyTree, OwnFailuresReturnMinusOne) {
  TempDir t;
  harness::MakeDirectory(t / L"src");
  // A name no other test uses: an empty target must not send the files to the drive's root.
  const std::wstring unique = L"pi_fileops_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  Put(t / L"src\\" + unique, "x");

  EXPECT_EQ(Copy(t / L"missing", t / L"dst"), -1);
  EXPECT_EQ(Copy(t / L"missing\\", t / L"dst"), -1);
  EXPECT_EQ(Copy(L"", t / L"dst"), -1);
  // A lone backslash is asked of PathExists only: a copy that took it for a directory would walk
  // the whole drive.
  EXPECT_FALSE(harness::FileExists(t / L"dst"));

  // The walk still runs, and every file copy under it fails.
  EXPECT_EQ(Copy(t / L"src", t / L"noparent\\dst"), -1);
  EXPECT_FALSE(harness::FileExists(t / L"noparent"));

  EXPECT_EQ(Copy(t / L"src", L""), -1);
  for (const std::wstring& stray : {L"\\" + unique, unique}) {
    EXPECT_FALSE(harness::FileExists(stray)) << harness::Narrow(stray);
    DeleteFileW(stray.c_str());
  }
  EXPECT_EQ(ListingOrder(t.path()), std::vector<std::wstring>{L"src"});
}

TEST(CopyTree, ATargetInsideTheSourceIsRefusedHoweverItIsWritten) {
  TempDir t;
  harness::MakeDirectory(t / L"src");
  Put(t / L"src\\f.txt", "f");
  std::wstring forward = t.path();
  for (wchar_t& c : forward) c = c == L'\\' ? L'/' : c;
  const std::wstring inside[] = {t / L"src\\in", t / L"src\\in\\deeper", forward + L"/src/in",
                                 t / L"SRC\\in", t / L"src\\.\\in",      t / L"other\\..\\src\\in"};
  for (const std::wstring& target : inside) {
    SCOPED_TRACE(harness::Narrow(target));
    EXPECT_EQ(Copy(t / L"src", target), -1);
    EXPECT_EQ(Copy(t / L"src\\", target), -1);
  }
  EXPECT_EQ(ListingOrder(t / L"src"), std::vector<std::wstring>{L"f.txt"}) << "nothing was made in the source";

  // A sibling whose name merely begins with the source's name is no subtree.
  EXPECT_EQ(Copy(t / L"src", t / L"src2"), 0);
  EXPECT_EQ(harness::ReadFileText(t / L"src2\\f.txt"), "f");
}

TEST(CopyTree, TwoLockedTargetsFailButTheWalkGoesOn) {
  TempDir t;
  harness::MakeDirectory(t / L"src");
  harness::MakeDirectory(t / L"dst");
  for (const wchar_t* name : {L"a.txt", L"b.txt", L"c.txt"}) Put(t / L"src\\" + name, "new");
  Put(t / L"dst\\a.txt", "old a", kReadOnly);
  Put(t / L"dst\\c.txt", "old c", kReadOnly);
  {
    Locked a(t / L"dst\\a.txt"), c(t / L"dst\\c.txt");
    EXPECT_EQ(Copy(t / L"src", t / L"dst"), ERROR_SHARING_VIOLATION);
  }
  EXPECT_EQ(harness::ReadFileText(t / L"dst\\b.txt"), "new");
  EXPECT_EQ(harness::ReadFileText(t / L"dst\\a.txt"), "old a");
  EXPECT_EQ(harness::ReadFileText(t / L"dst\\c.txt"), "old c");
  EXPECT_TRUE(HasBit(t / L"dst\\a.txt", kReadOnly));
  EXPECT_TRUE(HasBit(t / L"dst\\c.txt", kReadOnly));
}

TEST(CopyTree, TheFirstFailureInListingOrderIsReported) {
  TempDir t;
  const std::wstring s = t / L"src", d = t / L"dst";
  harness::MakeDirectory(s);
  harness::MakeDirectory(s + L"\\sub");
  harness::MakeDirectory(d);
  Put(s + L"\\dir.txt", "x");
  Put(s + L"\\locked.txt", "x");
  Put(s + L"\\sub\\f.txt", "x");
  Put(s + L"\\fine.txt", "x");
  harness::MakeDirectory(d + L"\\dir.txt");  // a directory where the file goes
  Put(d + L"\\locked.txt", "old");
  Put(d + L"\\sub", "a file where the directory goes");  // used unchanged as the target
  const std::map<std::wstring, int> kCode = {
      {L"dir.txt", ERROR_ACCESS_DENIED}, {L"locked.txt", ERROR_SHARING_VIOLATION}, {L"sub", ERROR_PATH_NOT_FOUND}};

  int want = 0;
  for (const std::wstring& name : ListingOrder(s)) {
    auto it = kCode.find(name);
    if (it != kCode.end()) {
      want = it->second;
      break;
    }
  }
  Locked lock(d + L"\\locked.txt");
  EXPECT_EQ(Copy(s, d), want);
  EXPECT_EQ(harness::ReadFileText(d + L"\\fine.txt"), "x");
  EXPECT_EQ(harness::ReadFileText(d + L"\\sub"), "a file where the directory goes");
}

// ---- move ----

TEST(FileMove, ReplacesExistingTargets) {
  TempDir t;
  for (DWORD bits : {DWORD{0}, kReadOnly}) {
    SCOPED_TRACE(bits);
    Put(t / L"src.txt", "new");
    Put(t / L"dst.txt", "old", bits);
    EXPECT_EQ(Move(t / L"src.txt", t / L"dst.txt"), 0);
    EXPECT_FALSE(harness::FileExists(t / L"src.txt"));
    EXPECT_EQ(harness::ReadFileText(t / L"dst.txt"), "new");
    // The platform may replace a read-only file anyway; pinned: the bit is not put back.
    EXPECT_FALSE(HasBit(t / L"dst.txt", kReadOnly));
  }
}

TEST(FileMove, FailureRestoresTheReadOnlyTarget) {
  TempDir t;
  Put(t / L"src.txt", "new");
  Put(t / L"dst.txt", "old", kHidden | kReadOnly);
  {
    Locked lock(t / L"src.txt");
    EXPECT_EQ(Move(t / L"src.txt", t / L"dst.txt"), ERROR_SHARING_VIOLATION);
  }
  EXPECT_EQ(Bits(t / L"dst.txt"), kHidden | kReadOnly);
  EXPECT_EQ(harness::ReadFileText(t / L"dst.txt"), "old");
  EXPECT_EQ(harness::ReadFileText(t / L"src.txt"), "new");
}

TEST(FileMove, PlatformCodesAndOneCallForADirectory) {
  TempDir t;
  // A missing source is the platform's not-found, not the copy's -1.
  EXPECT_EQ(Move(t / L"missing.txt", t / L"dst.txt"), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(harness::FileExists(t / L"dst.txt"));

  Put(t / L"src.txt", "x");
  harness::MakeDirectory(t / L"dir");
  EXPECT_EQ(Move(t / L"src.txt", t / L"dir"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(harness::ReadFileText(t / L"src.txt"), "x");

  // One rename, no walk: the dot-directory inside goes along.
  harness::MakeDirectory(t / L"tree");
  harness::MakeDirectory(t / L"tree\\.git");
  Put(t / L"tree\\.git\\config", "c");
  EXPECT_EQ(Move(t / L"tree", t / L"moved"), 0);
  EXPECT_FALSE(harness::FileExists(t / L"tree"));
  EXPECT_EQ(harness::ReadFileText(t / L"moved\\.git\\config"), "c");
}

// ---- delete one file ----

TEST(DeleteOneFile, ReadOnlyFileIsDeleted) {
  TempDir t;
  Put(t / L"f.txt", "x", kHidden | kReadOnly);
  EXPECT_EQ(DeleteOneFile(t / L"f.txt"), 0);
  EXPECT_FALSE(harness::FileExists(t / L"f.txt"));
}

TEST(DeleteOneFile, LockedReadOnlyFileStaysReadOnly) {
  TempDir t;
  Put(t / L"f.txt", "x", kHidden | kReadOnly);
  {
    Locked lock(t / L"f.txt");
    EXPECT_EQ(DeleteOneFile(t / L"f.txt"), ERROR_SHARING_VIOLATION);
  }
  EXPECT_EQ(Bits(t / L"f.txt"), kHidden | kReadOnly);
}

TEST(DeleteOneFile, PlatformCodes) {
  TempDir t;
  harness::MakeDirectory(t / L"dir");
  Put(t / L"dir\\inside.txt", "x");
  // Directories do not keep a read-only bit on every platform: only the code and the survival
  // of the directory are checked.
  SetFileAttributesW((t / L"dir").c_str(), FILE_ATTRIBUTE_DIRECTORY | kReadOnly);
  const DWORD dirBits = Bits(t / L"dir");
  EXPECT_EQ(DeleteOneFile(t / L"dir"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Bits(t / L"dir"), dirBits);
  EXPECT_EQ(harness::ReadFileText(t / L"dir\\inside.txt"), "x");

  EXPECT_EQ(DeleteOneFile(t / L"missing.txt"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeleteOneFile(t / L"missing\\f.txt"), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(harness::FileExists(t / L"missing.txt"));
}

// ---- create one directory ----

TEST(CreateOneDirectory, OneLevelAndMinusOneForEveryFailure) {
  TempDir t;
  EXPECT_EQ(CreateOneDirectory(t / L"a\\b"), -1);
  EXPECT_FALSE(harness::FileExists(t / L"a"));
  EXPECT_EQ(CreateOneDirectory(t / L"a"), 0);
  EXPECT_EQ(CreateOneDirectory(t / L"a\\b"), 0);
  EXPECT_TRUE(IsDir(t / L"a\\b"));

  EXPECT_EQ(CreateOneDirectory(t / L"a"), -1);
  Put(t / L"f.txt", "x");
  EXPECT_EQ(CreateOneDirectory(t / L"f.txt"), -1);
  EXPECT_EQ(harness::ReadFileText(t / L"f.txt"), "x");
  EXPECT_EQ(CreateOneDirectory(t / L"bad<name"), -1);
}

// ---- delete a tree ----

TEST(DeleteDirectoryTree, DeletesTheWholeTree) {
  TempDir t;
  const std::wstring d = t / L"tree";
  for (const wchar_t* dir : {L"", L"\\sub", L"\\sub\\deep", L"\\.git", L"\\empty"}) harness::MakeDirectory(d + dir);
  Put(d + L"\\ro.txt", "x", kReadOnly);
  Put(d + L"\\both.txt", "x", kHidden | kReadOnly);
  Put(d + L"\\sub\\deep\\f.txt", "x");
  Put(d + L"\\.git\\config", "x");
  // Not kept on a directory by every platform; where it is, it must be cleared first.
  SetFileAttributesW(d.c_str(), FILE_ATTRIBUTE_DIRECTORY | kReadOnly);
  EXPECT_EQ(DeleteDirectoryTree(d), 0);
  EXPECT_FALSE(harness::FileExists(d));
}

TEST(DeleteDirectoryTree, AFilePathIsDeletedToo) {
  TempDir t;
  Put(t / L"f.txt", "x");
  EXPECT_EQ(DeleteDirectoryTree(t / L"f.txt"), 0);
  EXPECT_FALSE(harness::FileExists(t / L"f.txt"));
  // The classic deletion refuses a read-only file, so this passes only if the bit is handled.
  Put(t / L"ro.txt", "x", kHidden | kReadOnly);
  EXPECT_EQ(DeleteDirectoryTree(t / L"ro.txt"), 0);
  EXPECT_FALSE(harness::FileExists(t / L"ro.txt"));
}

TEST(DeleteDirectoryTree, FailureLeavesTheReadOnlyBitCleared) {
  TempDir t;
  Put(t / L"ro.txt", "x", kHidden | kReadOnly);
  {
    Locked lock(t / L"ro.txt");
    EXPECT_NE(DeleteDirectoryTree(t / L"ro.txt"), 0);
  }
  EXPECT_EQ(Bits(t / L"ro.txt"), kHidden);
}

TEST(DeleteDirectoryTree, MissingPathFailsAndCreatesNothing) {
  TempDir t;
  EXPECT_NE(DeleteDirectoryTree(t / L"missing"), 0);
  EXPECT_NE(DeleteDirectoryTree(t / L"missing\\deeper"), 0);
  EXPECT_TRUE(ListingOrder(t.path()).empty());
}
