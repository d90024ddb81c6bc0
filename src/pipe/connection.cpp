#include "pipe/connection.h"

#include <atomic>
#include <cstdint>

#include "trace/trace.h"

namespace {

// How often an extended session hears how the work goes: between the protocol's shortest and
// longest gap, with room on both sides for a busy machine.
constexpr DWORD kProgressTickMs = 250;
// The long commands' thread: a reservation, committed as the walks touch it.
constexpr SIZE_T kWorkerStack = 1024 * 1024;
// How often the watch looks whether the work has counted its totals, the first message's condition.
constexpr DWORD kPlanPollMs = 20;

// Completes one overlapped read or write the way the blocking call would: true with the byte
// count, or false with the last error set (ERROR_MORE_DATA for a message larger than the buffer).
bool FinishIo(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, DWORD& bytes) {
  bytes = 0;
  if (!started) {
    DWORD code = GetLastError();
    // A call that failed at once queued nothing, and its event will never be set.
    if (code != ERROR_IO_PENDING && code != ERROR_MORE_DATA) return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &bytes, /*wait*/ TRUE) != FALSE;
}

// What the work reports and what stops it, shared by the worker threads and the watching one.
class WorkState final : public WorkObserver {
 public:
  explicit WorkState(bool totals) : totals_(totals) {}
  bool WantsTotals() const override { return totals_; }
  void Planned(std::uint64_t files, std::uint64_t bytes) override {
    filesTotal_ = files;
    bytesTotal_ = bytes;
    planned_ = true;
  }
  void Advanced(std::uint64_t files, std::uint64_t bytes) override {
    filesDone_ += files;
    bytesDone_ += bytes;
  }
  bool ShouldStop() const override { return stop_.load(std::memory_order_relaxed); }

  void Stop() { stop_ = true; }
  bool planned() const { return planned_; }
  // "PROGRESS filesDone filesTotal bytesDone bytesTotal ms". At the end (`finished`) done and
  // total are one figure, the larger: a tree that changed under the walk still ends at 100%.
  std::wstring Message(ULONGLONG elapsedMs, bool finished) const {
    std::uint64_t files = filesDone_, bytes = bytesDone_, fileTotal = filesTotal_, byteTotal = bytesTotal_;
    if (files > fileTotal || finished) fileTotal = files = files > fileTotal ? files : fileTotal;
    if (bytes > byteTotal || finished) byteTotal = bytes = bytes > byteTotal ? bytes : byteTotal;
    return std::wstring(protocol::ProgressWord) + L' ' + std::to_wstring(files) + L' ' + std::to_wstring(fileTotal) +
           L' ' + std::to_wstring(bytes) + L' ' + std::to_wstring(byteTotal) + L' ' + std::to_wstring(elapsedMs);
  }

 private:
  const bool totals_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> planned_{false};
  std::atomic<std::uint64_t> filesDone_{0}, bytesDone_{0}, filesTotal_{0}, bytesTotal_{0};
};

// Progress messages, written without waiting: a client that does not read them yet loses the
// ones that find the last still on its way, never the watch.
class ProgressSender {
 public:
  ProgressSender(HANDLE pipe, HANDLE event) : pipe_(pipe) { overlapped_.hEvent = event; }
  ~ProgressSender() { Settle(); }
  ProgressSender(const ProgressSender&) = delete;
  ProgressSender& operator=(const ProgressSender&) = delete;

  // Milliseconds until the next message is due.
  DWORD MsToNext(ULONGLONG now) const { return now >= due_ ? 0 : static_cast<DWORD>(due_ - now); }
  ULONGLONG lastSent() const { return lastSent_; }
  bool anySent() const { return anySent_; }
  void Start(ULONGLONG now) { due_ = now + kProgressTickMs; }

  void Send(const std::wstring& text, ULONGLONG now) {
    due_ = now + kProgressTickMs;
    if (pending_ && !HasOverlappedIoCompleted(&overlapped_)) return;
    Settle();
    text_ = text;
    ResetEvent(overlapped_.hEvent);
    DWORD bytes = static_cast<DWORD>((text_.size() + 1) * sizeof(wchar_t));
    if (WriteFile(pipe_, text_.c_str(), bytes, nullptr, &overlapped_) || GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
    }
    lastSent_ = now;
    anySent_ = true;
  }
  // Waits for the message on its way, so that the final reply follows it.
  void Settle() {
    if (!pending_) return;
    DWORD ignored = 0;
    GetOverlappedResult(pipe_, &overlapped_, &ignored, TRUE);
    pending_ = false;
  }

 private:
  HANDLE pipe_;
  OVERLAPPED overlapped_{};
  std::wstring text_;  // the message on its way: the platform reads it until the write ends
  bool pending_ = false;
  bool anySent_ = false;
  ULONGLONG lastSent_ = 0, due_ = 0;
};

}  // namespace

void FormRequestText(const wchar_t* message, DWORD bytesRead, std::wstring& text) {
  std::size_t units = bytesRead / sizeof(wchar_t);
  std::size_t length = 0;
  while (length < units && message[length] != L'\0') ++length;
  text.assign(message, length);
}

Connection::Connection(win32::UniqueHandle pipe, HANDLE starter)
    : pipe_(std::move(pipe)),
      starter_(starter),
      readEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      writeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CommandWorker::~CommandWorker() {
  if (!thread_) return;
  AcquireSRWLockExclusive(&lock_);
  quit_ = true;
  ReleaseSRWLockExclusive(&lock_);
  WakeConditionVariable(&wake_);
  WaitForSingleObject(thread_.get(), INFINITE);
}

bool CommandWorker::Start(WorkerJob& job) {
  if (!thread_) {
    done_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done_) return false;
    thread_.reset(
        CreateThread(nullptr, kWorkerStack, &CommandWorker::Run, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread_) return false;
  }
  ResetEvent(done_.get());
  AcquireSRWLockExclusive(&lock_);
  job_ = &job;
  ReleaseSRWLockExclusive(&lock_);
  WakeConditionVariable(&wake_);
  return true;
}

DWORD WINAPI CommandWorker::Run(void* self) {
  CommandWorker& w = *static_cast<CommandWorker*>(self);
  for (;;) {
    AcquireSRWLockExclusive(&w.lock_);
    while (!w.job_ && !w.quit_) SleepConditionVariableSRW(&w.wake_, &w.lock_, INFINITE, 0);
    WorkerJob* job = w.job_;
    w.job_ = nullptr;
    ReleaseSRWLockExclusive(&w.lock_);
    if (!job) return 0;  // quit, with nothing handed over
    job->Run();
    SetEvent(w.done_.get());
  }
}

Connection::~Connection() {
  FlushFileBuffers(pipe_.get());
  DisconnectNamedPipe(pipe_.get());
}

bool Connection::Read(DWORD& bytes) {
  if (held_.present) {
    held_.present = false;
    bytes = held_.bytes;
    SetLastError(held_.error);
    return held_.ok != FALSE;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = readEvent_.get();
  return readEvent_ && FinishIo(pipe_.get(), overlapped,
                                ReadFile(pipe_.get(), buffer_, protocol::MaxMessageBytes, nullptr, &overlapped), bytes);
}

bool Connection::WriteReply(const std::wstring& text) {
  DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  DWORD written = 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = writeEvent_.get();
  if (!FinishIo(pipe_.get(), overlapped, WriteFile(pipe_.get(), text.c_str(), bytes, nullptr, &overlapped), written) ||
      written != bytes) {
    return false;
  }
  FlushFileBuffers(pipe_.get());  // returns once the client has read the reply, overlapped handle or not
  return true;
}

// One watched command, from its start to its reply.
struct Connection::RunningCommand {
  RunningCommand(bool extended, HANDLE pipe, HANDLE writeEvent) : watch(extended), progress(pipe, writeEvent) {}
  WorkState watch;
  ProgressSender progress;
  ULONGLONG started = 0;
  OVERLAPPED read{};
  bool reading = false;  // `read` is under way
  WorkEnd end = WorkEnd::Done;
};

// What a message that came while the work ran means. A plain session's client sends nothing
// then; whatever it did send is kept, to be read after the reply.
void Connection::TakeMessage(RunningCommand& w, BOOL ok, DWORD bytes, DWORD error) {
  if (!ok && error != ERROR_MORE_DATA) {  // the client's end has closed
    readError_ = error;
    w.end = WorkEnd::ClientGone;
    w.watch.Stop();
    return;
  }
  if (!extended) {
    held_ = HeldRead{true, ok, bytes, error};
    return;
  }
  if (!ok) {  // over-long
    readError_ = error;
    w.end = WorkEnd::ProtocolError;
    w.watch.Stop();
    return;
  }
  std::wstring text;
  FormRequestText(buffer_, bytes, text);
  ParsedRequest message = ParseRequest(text, bytes, /*extended*/ true);
  w.watch.Stop();
  if (message.next == Next::Nothing) return;  // "Cancel": the reply says 1223
  w.end = message.next == Next::EndConnection ? WorkEnd::Disconnect : WorkEnd::ProtocolError;
  if (w.end == WorkEnd::ProtocolError && TraceEnabled) {
    Trace(L"*** A request arrived while a command ran: the connection ends\n");
  }
}

void Connection::StartRead(RunningCommand& w) {
  ResetEvent(w.read.hEvent);
  w.read.Internal = w.read.InternalHigh = 0;
  if (ReadFile(pipe_.get(), buffer_, protocol::MaxMessageBytes, nullptr, &w.read)) {
    DWORD bytes = 0;
    GetOverlappedResult(pipe_.get(), &w.read, &bytes, TRUE);
    TakeMessage(w, TRUE, bytes, 0);
    return;
  }
  DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    w.reading = true;
    return;
  }
  DWORD bytes = 0;
  if (error == ERROR_MORE_DATA) GetOverlappedResult(pipe_.get(), &w.read, &bytes, TRUE);
  TakeMessage(w, FALSE, bytes, error);
}

// Waits for the worker's end, meanwhile sending progress and taking what the client and the
// starter do.
void Connection::WaitForCommand(RunningCommand& w) {
  ProgressSender& progress = w.progress;
  HANDLE done = worker_.done();
  bool starterWatched = starter_ != nullptr;
  for (;;) {
    HANDLE waits[3] = {done};
    DWORD count = 1, starterAt = 0, readAt = 0;
    if (starterWatched) waits[starterAt = count++] = starter_;
    if (w.reading) waits[readAt = count++] = w.read.hEvent;
    DWORD timeout = INFINITE;
    if (extended && !w.watch.ShouldStop()) {
      timeout = w.watch.planned() ? progress.MsToNext(GetTickCount64()) : kPlanPollMs;
    }
    DWORD woke = WaitForMultipleObjects(count, waits, FALSE, timeout);
    if (woke == WAIT_OBJECT_0) return;
    if (woke == WAIT_TIMEOUT) {
      ULONGLONG now = GetTickCount64();
      if (w.watch.planned() && progress.MsToNext(now) == 0) progress.Send(w.watch.Message(now - w.started, false), now);
      continue;
    }
    if (woke == WAIT_FAILED) {  // nothing left to watch with: let the work end by itself
      WaitForSingleObject(done, INFINITE);
      return;
    }
    DWORD at = woke - WAIT_OBJECT_0;
    if (starterWatched && at == starterAt) {
      starterWatched = false;
      if (w.end == WorkEnd::Done) w.end = WorkEnd::StarterEnded;
      w.watch.Stop();
    } else if (w.reading && at == readAt) {
      w.reading = false;
      DWORD bytes = 0;
      BOOL ok = GetOverlappedResult(pipe_.get(), &w.read, &bytes, FALSE);
      TakeMessage(w, ok, bytes, ok ? 0 : GetLastError());
      if (w.end == WorkEnd::Done && extended && !held_.present) StartRead(w);  // a cancel: more may follow
    }
  }
}

// The kernel writes to the OVERLAPPED until the cancelled call has ended. A message that made it
// in the meantime is kept for the next read.
void Connection::StopReading(RunningCommand& w) {
  if (!w.reading) return;
  CancelIoEx(pipe_.get(), &w.read);
  DWORD bytes = 0;
  BOOL ok = GetOverlappedResult(pipe_.get(), &w.read, &bytes, TRUE);
  DWORD error = ok ? 0 : GetLastError();
  if (error != ERROR_OPERATION_ABORTED) held_ = HeldRead{true, ok, bytes, error};
  w.reading = false;
}

// The last message says 100%, and keeps its distance from the one before.
void Connection::SendFinalProgress(RunningCommand& w) {
  if (w.end != WorkEnd::Done || !extended || !w.watch.planned() || w.watch.ShouldStop()) return;
  ProgressSender& progress = w.progress;
  ULONGLONG now = GetTickCount64();
  while (progress.anySent() && now - progress.lastSent() < protocol::ProgressMinGapMs) {
    Sleep(static_cast<DWORD>(protocol::ProgressMinGapMs - (now - progress.lastSent())));  // may wake early
    now = GetTickCount64();
  }
  progress.Settle();
  progress.Send(w.watch.Message(now - w.started, true), now);
}

namespace {

// One command on the worker thread: what it writes is read only once it has finished.
class CommandJob final : public WorkerJob {
 public:
  CommandJob(const ParsedRequest& parsed, WorkObserver& watch, std::wstring& reply, std::vector<std::wstring>& notes)
      : parsed_(parsed), watch_(watch), reply_(reply), notes_(notes) {}
  void Run() override { reply_ = RunCommand(parsed_, &watch_, &notes_); }

 private:
  const ParsedRequest& parsed_;
  WorkObserver& watch_;
  std::wstring& reply_;
  std::vector<std::wstring>& notes_;
};

}  // namespace

WorkEnd Connection::RunWatched(const ParsedRequest& parsed, std::wstring& reply, std::vector<std::wstring>& notes) {
  RunningCommand w(extended, pipe_.get(), writeEvent_.get());
  // Lives until the worker has set done(), which WaitForCommand waits for before this returns.
  CommandJob job(parsed, w.watch, reply, notes);
  if (!readEvent_ || !writeEvent_ || !worker_.Start(job)) {
    job.Run();  // nothing to watch with: the command runs here, unwatched
    return WorkEnd::Done;
  }

  w.read.hEvent = readEvent_.get();
  w.started = GetTickCount64();
  w.progress.Start(w.started);
  StartRead(w);
  WaitForCommand(w);
  StopReading(w);
  SendFinalProgress(w);
  w.progress.Settle();
  return w.end;
}
