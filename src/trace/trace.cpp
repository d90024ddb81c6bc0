/*
 * Formats text into a caller's buffer without allocating, and sends trace lines to the debugger.
 * Both variadic functions hand their arguments to FormatBoundedV, which walks the format once and
 * puts its output through BoundedWriter, where the space left is checked unit by unit.
 */
#include "trace/trace.h"

#include <windows.h>

bool TraceEnabled = false;

namespace {

// Appends to a fixed buffer, dropping whatever does not fit before the terminating NUL.
struct BoundedWriter {
  wchar_t* out;
  std::size_t capacity;
  std::size_t length = 0;

  void Put(wchar_t c) {
    if (length + 1 < capacity) out[length++] = c;
  }
  void PutText(const wchar_t* text) {
    if (!text) text = L"(null)";
    for (; *text; ++text) Put(*text);
  }
  void PutUnsigned(unsigned long long value, unsigned base, std::size_t width) {
    // Digits come out lowest first and are put in reverse: 255 in base 16 with width 4 gives 00ff.
    // 24 units hold any 64-bit value in base 8 or above.
    wchar_t digits[24];
    std::size_t n = 0;
    do {
      unsigned d = static_cast<unsigned>(value % base);
      digits[n++] = static_cast<wchar_t>(d < 10 ? L'0' + d : L'a' + (d - 10));
      value /= base;
    } while (value != 0);
    for (std::size_t i = n; i < width; ++i) Put(L'0');
    while (n > 0) Put(digits[--n]);
  }
};

}  // namespace

std::size_t FormatBoundedV(wchar_t* out, std::size_t capacity, const wchar_t* format, va_list args) {
  if (capacity == 0) return 0;
  BoundedWriter w{out, capacity};
  for (const wchar_t* p = format; *p; ++p) {
    if (*p != L'%') {
      w.Put(*p);
      continue;
    }
    const wchar_t* start = p;
    ++p;
    std::size_t width = 0;
    if (*p == L'0') {
      ++p;
      while (*p >= L'0' && *p <= L'9') width = width * 10 + static_cast<std::size_t>(*p++ - L'0');
      if (width > 16) width = 16;
    }
    switch (*p) {
      case L's':
        w.PutText(va_arg(args, const wchar_t*));
        break;
      case L'd': {
        int v = va_arg(args, int);
        // Widened first, since negating the smallest int would overflow. The sign is not counted
        // in the width: -5 under %03d gives -005.
        long long wide = v;
        if (wide < 0) {
          w.Put(L'-');
          wide = -wide;
        }
        w.PutUnsigned(static_cast<unsigned long long>(wide), 10, width);
        break;
      }
      case L'u':
        w.PutUnsigned(va_arg(args, unsigned), 10, width);
        break;
      case L'x':
        w.PutUnsigned(va_arg(args, unsigned), 16, width);
        break;
      case L'%':
        w.Put(L'%');
        break;
      default:  // not a conversion of ours: copy it literally
        // No argument is consumed here, so after %5d the next conversion reads the value meant for
        // it.
        for (const wchar_t* q = start; q <= p && *q; ++q) w.Put(*q);
        // Steps back so that the loop's own increment lands on the NUL and ends there, not past
        // it.
        if (*p == L'\0') --p;
        break;
    }
  }
  out[w.length] = L'\0';
  return w.length;
}

std::size_t FormatBounded(wchar_t* out, std::size_t capacity, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::size_t n = FormatBoundedV(out, capacity, format, args);
  va_end(args);
  return n;
}

void Trace(const wchar_t* format, ...) {
  wchar_t line[TraceBufferUnits];
  va_list args;
  va_start(args, format);
  FormatBoundedV(line, TraceBufferUnits, format, args);
  va_end(args);
  // The call adds no line break; a format that wants one carries it.
  OutputDebugStringW(line);
}
