// Fixtures that Win32 cannot make under Wine, made on the Unix side of the prefix: directory
// links (symbolic links inside a drive) and spare drive letters (links in dosdevices).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace support {

// Runs a command in the Unix shell; its exit status, or -1 when it could not be run or
// waited for. Under Wine only.
int RunUnixShell(const std::string& command);
// The command's text quoted for the shell.
std::string ShellQuote(const std::string& text);
// The Unix path of a Windows path (wine_get_unix_file_name), empty when there is none.
std::string UnixPath(const std::wstring& path);
// Starts a Python script on the Unix side, in the background, with these Windows paths (and
// words) as its arguments, each given as its Unix path where it has one. True when it started.
bool StartUnixPython(const std::wstring& script, const std::vector<std::wstring>& args);
// Makes `link` a second name (a hard link) of the file `target`, both Windows paths. True on success.
bool MakeUnixHardLink(const std::wstring& link, const std::wstring& target);
// Makes `link` a symbolic link to `target` (both Windows paths). True on success.
bool MakeUnixLink(const std::wstring& link, const std::wstring& target);

// A free drive letter standing for a Unix folder while the object lives.
class MappedDrive {
 public:
  // Maps a free letter to `unixFolder`, which must exist. ready() tells whether it worked.
  explicit MappedDrive(const std::string& unixFolder);
  ~MappedDrive();
  MappedDrive(const MappedDrive&) = delete;
  MappedDrive& operator=(const MappedDrive&) = delete;
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  wchar_t letter() const { return letter_; }
  std::wstring root() const { return std::wstring(1, letter_) + L":\\"; }

 private:
  bool ready_ = false;
  wchar_t letter_ = 0;
  std::string link_, why_;
};

// A 1 MiB tmpfs mounted as a drive of this prefix, for as long as the object lives (mounting
// needs root with CAP_SYS_ADMIN; ready() says whether it worked, why() why not).
class SmallDrive {
 public:
  SmallDrive();
  ~SmallDrive();
  SmallDrive(const SmallDrive&) = delete;
  SmallDrive& operator=(const SmallDrive&) = delete;
  bool ready() const { return drive_ && drive_->ready(); }
  const std::string& why() const { return why_; }
  std::wstring root() const { return drive_->root(); }
  // Fills it with files of 64 KiB, root() + "fill0", "fill1" ..., until a write fails.
  void Fill() const;

 private:
  std::string mount_, why_;
  bool mounted_ = false;
  std::unique_ptr<MappedDrive> drive_;
};

}  // namespace support
