// The facts both ends of the helper's pipe share: its name, the size of a message, the longest
// reply, and the rights of a client.
#pragma once

#include <windows.h>

#include <cstddef>

namespace protocol {

constexpr wchar_t PipeName[] = L"\\\\.\\pipe\\TarnwickPluginInstallerPipe";
// A session's own pipe: the client names it on the helper's command line with the word
// "-session:PID.HEX" (the client's process ID and 32 lowercase hex digits of random), and the
// helper serves "PipeName.PID.HEX" instead of the well-known name, created as the first and only
// instance of that name.
constexpr wchar_t SessionWord[] = L"-session:";
constexpr std::size_t SessionRandomDigits = 32;
// The most one request or one reply message holds.
constexpr DWORD MaxMessageBytes = 4096;
// The longest reply: with its NUL it fills one message.
constexpr std::size_t MaxReplyUnits = MaxMessageBytes / sizeof(wchar_t) - 1;
// What the helper's access list grants the interactive users: read and write, but not the right
// to add instances of the pipe (FILE_CREATE_PIPE_INSTANCE, which GENERIC_WRITE would include).
constexpr DWORD ClientRights = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~DWORD{FILE_CREATE_PIPE_INSTANCE};
// What a client asks for when it opens the pipe: no more than ClientRights.
constexpr DWORD ClientAccess = GENERIC_READ | (FILE_GENERIC_WRITE & ~DWORD{FILE_CREATE_PIPE_INSTANCE});

// The extended protocol, asked for once per connection. A helper without it answers the request
// "FAILURE:  Unrecognized request ...", so a client can tell and fall back. Without it, nothing
// below ever crosses the pipe.
constexpr wchar_t ExtendedRequest[] = L"ExtendedProtocol";
constexpr wchar_t ExtendedReply[] = L"EXTENDED 1";  // its version
// While a tree copy or delete runs: the client may send this to stop it (reply code 1223). Sent
// when nothing runs, it is ignored and gets no reply.
constexpr wchar_t CancelRequest[] = L"Cancel";
// The first word of a progress message: "PROGRESS filesDone filesTotal bytesDone bytesTotal ms",
// ms the milliseconds since the work began. No final reply begins with it.
constexpr wchar_t ProgressWord[] = L"PROGRESS";
// An install's notes, each one message before its final reply (extended sessions only):
// "PENDING PATH" for each file moved aside that waits for the next restart to be deleted,
// "INSTALLED written kept removed pending" before SUCCEEDED, "AT PATH" before a failure reply,
// naming the path the failure concerns. No final reply begins with any of these words.
constexpr wchar_t InstalledWord[] = L"INSTALLED";
constexpr wchar_t PendingWord[] = L"PENDING";
constexpr wchar_t FailedAtWord[] = L"AT";
// The install's option words: keep the target's entries that the source lacks; check the tree
// against a manifest file, given with its SHA-256.
constexpr wchar_t KeepExtraWord[] = L"--keep-extra";
constexpr wchar_t ManifestWord[] = L"--manifest";
// The gaps between progress messages: never shorter, and while the work goes on, never longer.
constexpr DWORD ProgressMinGapMs = 100;
constexpr DWORD ProgressMaxGapMs = 500;

}  // namespace protocol
