// A built executable run as a child process, with its standard output and error read on
// pipes while it runs. POSIX only, as are the tests that use it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrelo::testing_support {

struct ChildResult {
  bool exited = false;       // ended on its own before the time ran out
  int exit_code = -1;        // when it exited; -1 when a signal ended it
  bool output_ended = false; // both pipes reached their end: no process holds them open
  std::string out;
  std::string err;
};

// What becomes of the child's standard input once `input` is written.
enum class InputEnd {
  closed,     // the child reads the end of its input
  kept_open,  // as a browser keeps it: the pipe stays open until the child has ended
};

class ChildProcess {
 public:
  // Starts `program` with `arguments` and this process's environment. `input` is
  // written to a pipe on standard input, which is then closed (or kept open); without it
  // the child has no descriptor 0 at all. Inputs stay within a pipe's capacity (64 KiB).
  // A Windows program (".exe") runs through the Wine loader of service_target.hpp.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::optional<std::string>& input, InputEnd input_end = InputEnd::closed);
  // A child still running gets SIGTERM, then SIGKILL when it does not end soon.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signal) const;

  // Waits for the child to end and for its output to end. A child still running when
  // the time is up is killed, and `exited` is false.
  ChildResult finish(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void read_output();
  bool reap(int options);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::atomic<bool> stop_reading_{false};
  std::atomic<bool> output_ended_{false};
  std::atomic<int> quiet_polls_{0};  // the reader's polls in a row that found nothing to read
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread reader_;
};

// Runs the program to its end (see ChildProcess).
ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const std::optional<std::string>& input,
                      std::chrono::milliseconds limit = std::chrono::seconds(20),
                      InputEnd input_end = InputEnd::closed);

}  // namespace ostrelo::testing_support
