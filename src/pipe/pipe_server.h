// The one named pipe: its creation, the wait for the starting process, and the
// read-dispatch-write loop, which owns the connection's state.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "protocol/pipe_protocol.h"
#include "win32/unique.h"

// Creates the pipe, waits for the process that started this one and serves it. Stops waiting
// when that process ends. `session` (the text after "-session:"; none for the well-known name)
// names the session's own pipe, which must hold the starter's process ID and which is
// made as the first instance of its name or not at all. 1 when there is no starting process,
// when the session's name is not in form, or when the security descriptor or the pipe cannot be
// made; else 0.
int RunPipeServer(const std::optional<std::wstring>& session = std::nullopt);

// True when `session` is "PID.HEX": the process ID `starter` in decimal, a full stop, and
// protocol::SessionRandomDigits lowercase hex digits.
bool IsSessionName(const std::wstring& session, DWORD starter);
