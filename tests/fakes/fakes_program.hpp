// What a program that serves the loopback fakes beside a run of tests or benchmarks
// needs (tests/win32/host, bench/fakes): the stop signals kept for its main thread, its
// files written whole, and a main() that reads the arguments and reports a failure.
#pragma once

#include <signal.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace ostrelo::testing_support {

// SIGTERM and SIGINT, blocked from its making on in the calling thread and in the threads
// started from it afterwards (the fakes'), so that wait() is the one to take them.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Returns once either signal has come.
  void wait() const {
    int signal = 0;
    sigwait(&signals_, &signal);
  }

 private:
  sigset_t signals_;
};

// Writes the file by a rename, so that whoever waits for it never reads a part of it.
inline void write_whole(const std::filesystem::path& path, const std::string& text) {
  const auto temporary = path.string() + ".tmp";
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(temporary, path);
}

// The main() of such a program. `usage` is its name and the names of its arguments, each
// after one space: with as many arguments, run(arguments) is the program (exit 0), else
// the usage line is printed (exit 2); a failure is printed after the program's name
// (exit 1).
template <typename Run>
int fakes_main(int argc, char** argv, std::string_view usage, Run run) {
  const std::string_view name = usage.substr(0, usage.find(' '));
  if (argc != std::count(usage.begin(), usage.end(), ' ') + 1) {
    std::cerr << "usage: " << usage << "\n";
    return 2;
  }
  try {
    run(argv + 1);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace ostrelo::testing_support
