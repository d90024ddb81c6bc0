/*
 * Computes SHA-256 through BCrypt functions looked up on first use. The function pointers and one
 * algorithm handle are shared by the whole process, while each Sha256 object owns a hash handle
 * that its destructor releases. Bytes go in through Add, in order and in as many calls as needed,
 * and Finish turns the result into text. Add reports no failure itself: it remembers it, and
 * Finish then answers an empty string.
 */
#include "win32/sha256.h"

#include <cwctype>

#include "win32/late_bound.h"

namespace win32 {

namespace {

// BCrypt's four calls for a hash, from bcrypt.dll in the system directory.
struct HashCalls {
  using Open = LONG(WINAPI*)(void**, LPCWSTR, LPCWSTR, ULONG);
  using Create = LONG(WINAPI*)(void*, void**, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
  using Data = LONG(WINAPI*)(void*, PUCHAR, ULONG, ULONG);
  using FinishHash = LONG(WINAPI*)(void*, PUCHAR, ULONG, ULONG);
  using Destroy = LONG(WINAPI*)(void*);
  Create create = nullptr;
  Data data = nullptr;
  FinishHash finish = nullptr;
  Destroy destroy = nullptr;
  void* algorithm = nullptr;  // opened once, for the life of the process
};

const HashCalls& Calls() {
  static const HashCalls calls = [] {
    HashCalls c;
    HMODULE bcrypt = LoadSystemLibrary(L"bcrypt.dll");
    if (!bcrypt) return c;
    auto find = [bcrypt](const char* name) { return reinterpret_cast<void*>(GetProcAddress(bcrypt, name)); };
    auto open = reinterpret_cast<HashCalls::Open>(find("BCryptOpenAlgorithmProvider"));
    c.create = reinterpret_cast<HashCalls::Create>(find("BCryptCreateHash"));
    c.data = reinterpret_cast<HashCalls::Data>(find("BCryptHashData"));
    c.finish = reinterpret_cast<HashCalls::FinishHash>(find("BCryptFinishHash"));
    c.destroy = reinterpret_cast<HashCalls::Destroy>(find("BCryptDestroyHash"));
    // A null algorithm stands for every kind of failure here, so the constructor tests that field
    // alone before it calls through the pointers.
    if (!open || !c.create || !c.data || !c.finish || !c.destroy || open(&c.algorithm, L"SHA256", nullptr, 0) < 0) {
      c.algorithm = nullptr;
    }
    return c;
  }();
  return calls;
}

}  // namespace

Sha256::Sha256() {
  const HashCalls& c = Calls();
  if (c.algorithm && c.create(c.algorithm, &hash_, nullptr, 0, nullptr, 0, 0) < 0) hash_ = nullptr;
}

Sha256::~Sha256() {
  if (hash_ && Calls().destroy) Calls().destroy(hash_);
}

void Sha256::Add(const void* data, std::size_t size) {
  if (!hash_ || failed_) return;
  // BCryptHashData takes a ULONG of bytes at a time.
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // At most 1 GiB a call: 0x50000000 bytes go in as 0x40000000 and then 0x10000000.
    ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (Calls().data(hash_, const_cast<PUCHAR>(bytes), piece, 0) < 0) failed_ = true;
    bytes += piece;
    size -= piece;
  }
}

std::string Sha256::Finish() {
  unsigned char digest[32];
  if (!hash_ || failed_ || Calls().finish(hash_, digest, sizeof(digest), 0) < 0) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xf];
  }
  return hex;
}

std::string Sha256Of(const void* data, std::size_t size) {
  Sha256 hash;
  hash.Add(data, size);
  return hash.Finish();
}

bool SameDigest(const std::string& digest, const std::wstring& hex) {
  // The length test also makes the empty digest of a failed hash equal to nothing, not even to an
  // empty text.
  if (digest.size() != 64 || hex.size() != 64) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    // Only the wide text is lowered, since Finish writes lowercase digits.
    if (static_cast<wchar_t>(digest[i]) != std::towlower(hex[i])) return false;
  }
  return true;
}

}  // namespace win32
