// The trace facility: lines for the debugger output stream, and the bounded formatter that
// builds them (also used for reply texts).
#pragma once

#include <cstdarg>
#include <cstddef>

// Set by "-debug" during the option scan; never cleared.
extern bool TraceEnabled;

// One line of trace output, NUL included. A longer line is cut to fit.
constexpr std::size_t TraceBufferUnits = 1024;

// Formats into out[0..capacity-1] and always NUL-terminates; output that does not fit is cut.
// Conversions: %s (wide text), %d (int), %u (unsigned), %x and %0Nx (unsigned, lowercase hex),
// %%. Anything else is copied as it stands. Returns the number of units written, NUL excluded.
std::size_t FormatBoundedV(wchar_t* out, std::size_t capacity, const wchar_t* format, va_list args);
std::size_t FormatBounded(wchar_t* out, std::size_t capacity, const wchar_t* format, ...);

// Formats one line into a buffer of TraceBufferUnits on the caller's stack (so that any thread
// may trace) and sends it to the debugger output stream. Callers test TraceEnabled themselves.
// Outside text is always an argument, never the format.
void Trace(const wchar_t* format, ...);
