// The request grammar: "Disconnect", the word split, the command table and every reply text.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "fileops/work.h"
#include "protocol/pipe_protocol.h"

// What a request asks the server to do next.
enum class Next {
  Reply,          // send `reply`
  Run,            // run the command (RunCommand), then send its reply
  EndConnection,  // "Disconnect": no reply, the connection ends
  StartExtended,  // the extended protocol from now on; send `reply`
  Nothing,        // no reply (a cancel with nothing to cancel)
};

struct ParsedRequest {
  Next next = Next::Reply;
  std::wstring reply;
  std::size_t command = 0;  // Run: the command's row in the table
  std::vector<std::wstring> words;
  bool longWork = false;  // a copy or a tree delete: run while the server watches the pipe
};

// Traces the request's lines and decides what it asks; bytesRead serves the trace line only.
// `extended`: the session has asked for the extended protocol (only then are "Cancel", "Install"
// and "RecoverInstall" requests; a plain session answers them as any unknown request).
ParsedRequest ParseRequest(const std::wstring& request, DWORD bytesRead, bool extended);
// Runs a parsed command (Next::Run) under the observer (may be null): its reply. Where `notes`
// is given, the messages to send before the reply land there (an install's counts and the path a
// failure concerns; only the extended protocol's commands have any).
std::wstring RunCommand(const ParsedRequest& parsed, WorkObserver* work, std::vector<std::wstring>* notes = nullptr);
// Both, for a session of the plain protocol. False for "Disconnect", which gets no reply and
// leaves reply as it was.
bool HandleRequest(const std::wstring& request, DWORD bytesRead, std::wstring& reply);

// The Unrecognized reply for a request text, cut inside the quotes so that it fits.
std::wstring FormatUnrecognizedReply(const std::wstring& request);
