// The request grammar: "Disconnect", the word split, the command table and every reply text.
#pragma once

#include <windows.h>

#include <string>

#include "protocol/pipe_protocol.h"

// A reply holds at most this many code units; its NUL makes it one 4096-byte message.
using protocol::MaxReplyUnits;

// Handles one request text and puts its reply in reply; bytesRead serves the trace line only.
// The exact text "Disconnect" gets no reply: it clears ClientConnected (pipe/pipe_server.h),
// the one sign that the connection ends, and leaves reply as it was.
void HandleRequest(const std::wstring& request, DWORD bytesRead, std::wstring& reply);

// The Unrecognized reply for a request text, cut inside the quotes so that it fits.
std::wstring FormatUnrecognizedReply(const std::wstring& request);
