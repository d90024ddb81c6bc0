// The facts both ends of the helper's pipe share: its name, the size of a message, the longest
// reply, and the rights of a client.
#pragma once

#include <windows.h>

#include <cstddef>

namespace protocol {

constexpr wchar_t PipeName[] = L"\\\\.\\pipe\\TarnwickPluginInstallerPipe";
// The most one request or one reply message holds.
constexpr DWORD MaxMessageBytes = 4096;
// The longest reply: with its NUL it fills one message.
constexpr std::size_t MaxReplyUnits = MaxMessageBytes / sizeof(wchar_t) - 1;
// What the helper's access list grants the interactive users: read and write, but not the right
// to add instances of the pipe (FILE_CREATE_PIPE_INSTANCE, which GENERIC_WRITE would include).
constexpr DWORD ClientRights = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~DWORD{FILE_CREATE_PIPE_INSTANCE};
// What a client asks for when it opens the pipe: no more than ClientRights.
constexpr DWORD ClientAccess = GENERIC_READ | (FILE_GENERIC_WRITE & ~DWORD{FILE_CREATE_PIPE_INSTANCE});

}  // namespace protocol
