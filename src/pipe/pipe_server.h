// The one named pipe: its creation, the wait for the starting process, and the
// read-dispatch-write loop, which owns the connection's state.
#pragma once

#include <windows.h>

#include <string>

#include "protocol/pipe_protocol.h"
#include "win32/unique.h"

// Creates the pipe, waits for the process that started this one and serves it. Stops waiting
// when that process ends. 1 when there is no starting process, or when the security descriptor
// or the pipe cannot be made; else 0.
int RunPipeServer();

// The request text of one message: its code units up to the first NUL, or all of them.
// An odd last byte (half a code unit) is dropped.
void FormRequestText(const wchar_t* message, DWORD bytesRead, std::wstring& text);
