// Small owners for platform handles: each closes its handle once, on every path, and keeps the
// caller's last-error code intact while doing so.
#pragma once

#include <windows.h>
#include <aclapi.h>

namespace win32 {

template <class Traits>
class Unique {
 public:
  using T = typename Traits::Type;
  Unique() = default;
  explicit Unique(T v) : v_(v) {}
  ~Unique() { reset(); }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  Unique(Unique&& o) noexcept : v_(o.release()) {}
  Unique& operator=(Unique&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  T get() const { return v_; }
  T* put() {  // for out-parameters
    reset();
    return &v_;
  }
  T release() {
    T v = v_;
    v_ = Traits::invalid();
    return v;
  }
  void reset(T v = Traits::invalid()) {
    if (Traits::valid(v_) && v_ != v) {  // closing must not disturb the caller's error code
      DWORD e = GetLastError();
      Traits::close(v_);
      SetLastError(e);
    }
    v_ = v;
  }
  explicit operator bool() const { return Traits::valid(v_); }

 private:
  T v_ = Traits::invalid();
};

struct FileTraits {
  using Type = HANDLE;
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { CloseHandle(h); }
};
struct FindTraits {
  using Type = HANDLE;
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { FindClose(h); }
};
struct KeyTraits {
  using Type = HKEY;
  static HKEY invalid() { return nullptr; }
  static bool valid(HKEY k) { return k != nullptr; }
  static void close(HKEY k) { RegCloseKey(k); }
};
template <class P>
struct LocalTraits {
  using Type = P;
  static P invalid() { return nullptr; }
  static bool valid(P p) { return p != nullptr; }
  static void close(P p) { LocalFree(reinterpret_cast<HLOCAL>(p)); }
};
struct HeapTraits {
  using Type = void*;
  static void* invalid() { return nullptr; }
  static bool valid(void* p) { return p != nullptr; }
  static void close(void* p) { HeapFree(GetProcessHeap(), 0, p); }
};
struct SidTraits {
  using Type = PSID;
  static PSID invalid() { return nullptr; }
  static bool valid(PSID p) { return p != nullptr; }
  static void close(PSID p) { FreeSid(p); }
};
struct ModuleTraits {
  using Type = HMODULE;
  static HMODULE invalid() { return nullptr; }
  static bool valid(HMODULE m) { return m != nullptr; }
  static void close(HMODULE m) { FreeLibrary(m); }
};

using UniqueHandle = Unique<FileTraits>;  // kernel objects: files, pipes, processes, threads
using UniqueFind = Unique<FindTraits>;
using UniqueKey = Unique<KeyTraits>;
template <class P>
using UniqueLocal = Unique<LocalTraits<P>>;
using UniqueHeap = Unique<HeapTraits>;
using UniqueSid = Unique<SidTraits>;
using UniqueModule = Unique<ModuleTraits>;  // a module loaded for a while, such as an image read as data

}  // namespace win32
