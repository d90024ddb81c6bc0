// A helper session under the fuzzer: started under its debugger thread, watched for hangs,
// and checked when it ends.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_helper.h"

namespace fuzz {

class Watchdog {
 public:
  Watchdog() : thread_([this] { Run(); }) {}
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }
  // Kills the process if Disarm is not called within timeoutMs.
  void Arm(client::HelperProcess* process, DWORD timeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    process_ = process;
    deadline_ = GetTickCount64() + timeoutMs;
  }
  // True when the watchdog fired since the last Arm.
  bool Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    process_ = nullptr;
    bool fired = fired_;
    fired_ = false;
    return fired;
  }

 private:
  void Run() {
    while (!stop_) {
      Sleep(50);
      std::lock_guard<std::mutex> lock(mutex_);
      if (process_ && GetTickCount64() > deadline_) {
        process_->Kill();
        process_ = nullptr;
        fired_ = true;
      }
    }
  }
  std::mutex mutex_;
  client::HelperProcess* process_ = nullptr;
  ULONGLONG deadline_ = 0;
  bool fired_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Session {
  client::HelperProcess process;
  client::PipeConnection pipe;
  bool extended = false;            // asked for progress and cancel
  std::vector<std::wstring> notes;  // the last request's install notes, as they came
};

// The request's reply, past the progress messages and the install notes an extended session may
// send before it (the notes kept in the session).
DWORD ReadReply(Session& s, std::vector<unsigned char>& raw, std::uint64_t index);
// How a start went: the helper is served; it ran and failed (a fault of the helper, counted);
// or the machine could not run it at all (no process, no first trace line, no watch on its wait,
// or out of disk, memory or descriptors: counted apart, not the helper's).
enum class Started { Yes, HelperFault, Environment };
// Starts the helper (`helper`, or the one beside the fuzzer) and opens its pipe once it listens.
Started StartSession(Session& s, const std::wstring& helper, const std::wstring& arguments, std::uint64_t index);
// Waits for the end of a session and checks how it ended.
void EndSession(Session& s, std::uint64_t index);

}  // namespace fuzz
