// SHA-256 from the platform (BCrypt), bound late from the system directory.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace win32 {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the platform gave no hash object (bcrypt.dll missing, out of memory).
  bool ok() const { return hash_ != nullptr; }
  void Add(const void* data, std::size_t size);
  // The digest as 64 lowercase hex digits; the object is spent after it. Empty when !ok().
  std::string Finish();

 private:
  void* hash_ = nullptr;  // BCRYPT_HASH_HANDLE
  bool failed_ = false;
};

// The SHA-256 of a byte string, as 64 lowercase hex digits; empty where the platform has none.
std::string Sha256Of(const void* data, std::size_t size);

// True when `hex` is 64 hex digits (either case) equal to `digest`, which Finish gave.
bool SameDigest(const std::string& digest, const std::wstring& hex);

}  // namespace win32
