// The request grammar: "Disconnect", the word split, the command table and every reply text.
#pragma once

#include <windows.h>

#include <string>

// A reply holds at most this many code units; its NUL makes it one 4096-byte message.
constexpr std::size_t MaxReplyUnits = 2047;

// True while the one client's connection goes on. Set by the pipe server, cleared by
// HandleRequest on "Disconnect".
extern bool ClientConnected;

// Handles one request text. Returns true with the reply in reply, or false, after clearing
// ClientConnected, for the exact text "Disconnect" (which gets no reply). bytesRead serves
// the trace line only.
bool HandleRequest(const std::wstring& request, DWORD bytesRead, std::wstring& reply);

// The Unrecognized reply for a request text, cut inside the quotes so that it fits.
std::wstring FormatUnrecognizedReply(const std::wstring& request);
