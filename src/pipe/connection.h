// One client's connection: its reads and writes, and the watch over a long command. The pipe is
// overlapped so that the server's waits can watch the starter; reads and writes still block,
// but while a copy or a tree delete runs on a worker thread this one watches the pipe (the
// client's end, a cancel) and the starter, and in an extended session sends progress.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "pipe/dispatcher.h"
#include "protocol/pipe_protocol.h"
#include "win32/unique.h"

// The request text of one message: its code units up to the first NUL, or all of them.
// An odd last byte (half a code unit) is dropped.
void FormRequestText(const wchar_t* message, DWORD bytesRead, std::wstring& text);

// How a watched command ended. All but Done stopped it early; only after Done is its reply sent.
enum class WorkEnd { Done, ClientGone, StarterEnded, Disconnect, ProtocolError };

// What the worker thread runs.
class WorkerJob {
 public:
  virtual void Run() = 0;

 protected:
  ~WorkerJob() = default;
};

// The thread that runs long commands, one at a time, made at the first and kept for the
// connection: a thread per command would cost its start and leave the working set's peak
// creeping up. Its job slot is guarded by a lock; the end of a job is an event, so that the
// watch waits for it beside the pipe and the starter.
class CommandWorker {
 public:
  CommandWorker() = default;
  ~CommandWorker();  // ends the thread, after the job it runs
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  // Hands `job` to the thread, which starts at the first call. The job must live until done()
  // is set. False when the thread could not be made: nothing runs.
  bool Start(WorkerJob& job);
  // Set when the job handed over last has finished.
  HANDLE done() const { return done_.get(); }

 private:
  static DWORD WINAPI Run(void* self);
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE wake_ = CONDITION_VARIABLE_INIT;
  WorkerJob* job_ = nullptr;  // under lock_
  bool quit_ = false;         // under lock_
  win32::UniqueHandle thread_, done_;
};

class Connection {
 public:
  Connection(win32::UniqueHandle pipe, HANDLE starter);
  // Waits until the client has read what was sent, then ends the connection.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the next message (first one that arrived while a command ran). True with its byte
  // count; false with the last error set (ERROR_MORE_DATA for an over-long message).
  bool Read(DWORD& bytes);
  const wchar_t* message() const { return buffer_; }
  // Writes the text and its NUL as one message, then waits until the client has read it. False
  // with the last error set.
  bool WriteReply(const std::wstring& text);
  // Runs a long command on a worker thread and watches it: a cancel (extended sessions), the
  // client's end and the starter's end stop it within one file. Its reply is in `reply` after Done.
  WorkEnd RunWatched(const ParsedRequest& parsed, std::wstring& reply, std::vector<std::wstring>& notes);
  // The read's error that ended a watched command with ClientGone or ProtocolError.
  DWORD readError() const { return readError_; }

  bool extended = false;  // the client asked for the extended protocol

 private:
  struct HeldRead {
    bool present = false;
    BOOL ok = FALSE;
    DWORD bytes = 0;
    DWORD error = 0;
  };
  // The steps of RunWatched, on the state of one watched command.
  struct RunningCommand;
  void TakeMessage(RunningCommand& w, BOOL ok, DWORD bytes, DWORD error);
  void StartRead(RunningCommand& w);
  void WaitForCommand(RunningCommand& w);
  void StopReading(RunningCommand& w);
  void SendFinalProgress(RunningCommand& w);

  win32::UniqueHandle pipe_;
  HANDLE starter_;
  win32::UniqueHandle readEvent_, writeEvent_;
  HeldRead held_;
  CommandWorker worker_;
  DWORD readError_ = 0;
  wchar_t buffer_[protocol::MaxMessageBytes / sizeof(wchar_t)] = {};
};
