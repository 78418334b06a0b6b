/*
 * Runs a program with its standard streams on pipes and gathers what it prints while it runs. The
 * constructor spawns the child and starts one reader thread, which appends to the two output
 * strings under a mutex, so a talkative child does not block on a full pipe. finish() waits for
 * the exit, gives the reader time to drain the pipes, joins it and copies the text out. The
 * destructor ends a child that was not finished; both go through reap(), which remembers that the
 * child was collected.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "service_target.hpp"
#include "test_support.hpp"

extern char** environ;

namespace ostrelo::testing_support {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

// O_CLOEXEC keeps the pipe ends out of the spawned program; only the copies made by dup2 survive
// there. Otherwise the child would hold the write end of its own input and never see that input
// end.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  return {fds[0], fds[1]};
}

// Leaves -1 behind, so finish() and the destructor can both close the same member without hitting
// a descriptor number that has been reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      return;  // the child went away without reading: its result tells the rest
    }
    done += static_cast<std::size_t>(count);
  }
}

// This process's environment for a child. Wine takes a TMPDIR as its cue to set up the
// Windows user's environment again from the registry, which would undo the data folder
// that LOCALAPPDATA gives the service: a program it runs gets no TMPDIR.
std::vector<char*> environment_for(const std::string& program) {
  // `program` is the first word of the final command, so this holds only when the child is started
  // through the runner itself.
  const bool wine = !service_target().runner.empty() && program == service_target().runner;
  std::vector<char*> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (wine && std::string_view(*variable).starts_with("TMPDIR=")) continue;
    variables.push_back(*variable);
  }
  variables.push_back(nullptr);
  return variables;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::optional<std::string>& input, InputEnd input_end) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe in = input ? make_pipe() : Pipe{};
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

  std::vector<std::string> words = command_for(program, arguments);
  std::vector<char*> argv;
  // argv points into `words`, which therefore has to stay alive and unchanged until the spawn
  // returns.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // posix_spawn returns its error number instead of setting errno. The environment vector is a
  // temporary that lives until the call is over.
  const int rc = posix_spawn(&pid_, words.front().c_str(), &actions, nullptr, argv.data(),
                             environment_for(words.front()).data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here whether or not the spawn worked: while this process held a
  // write end, the reader would never see the end of the output.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (rc != 0) {
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + program);
  }
  out_fd_ = out.read;
  err_fd_ = err.read;
  // The reader starts before the input is written, so a child that prints while it reads cannot
  // get stuck on its output while this thread is stuck on its input.
  reader_ = std::thread([this] { read_output(); });
  if (input) {
    write_all(in.write, *input);
    if (input_end == InputEnd::kept_open) {
      in_fd_ = in.write;
    } else {
      close_fd(in.write);
    }
  }
}

ChildProcess::~ChildProcess() {
  // Also true when finish() has already collected the child, so no signal goes to a process number
  // that may belong to another process by now.
  if (!reap(WNOHANG)) {
    ::kill(pid_, SIGTERM);
    if (!eventually([this] { return reap(WNOHANG); }, std::chrono::seconds(20))) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
  }
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void ChildProcess::send_signal(int signal) const { ::kill(pid_, signal); }

// With WNOHANG, false means the child still runs; with 0 the call blocks until it ends. Once
// collected, a second waitpid would fail, hence `reaped_`.
bool ChildProcess::reap(int options) {
  if (reaped_) return true;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status_, options);
    if (done == pid_) return reaped_ = true;
    if (done < 0 && errno == EINTR) continue;
    return false;
  }
}

void ChildProcess::read_output() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open_streams = 2;
  char buffer[4096];
  while (open_streams > 0 && !stop_reading_) {
    // The 50 ms limit lets the loop notice `stop_reading_` even when another process keeps a pipe
    // open and silent.
    if (::poll(fds, 2, 50) <= 0) {
      ++quiet_polls_;
      continue;
    }
    quiet_polls_ = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        std::lock_guard lock(mutex_);
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_streams;
      }
    }
  }
  output_ended_ = open_streams == 0;
}

ChildResult ChildProcess::finish(std::chrono::milliseconds limit) {
  ChildResult result;
  result.exited = eventually([this] { return reap(WNOHANG); }, limit);
  if (!result.exited) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  close_fd(in_fd_);
  // A child ended by a signal, the SIGKILL above included, keeps the exit code -1.
  if (WIFEXITED(status_)) result.exit_code = WEXITSTATUS(status_);
  // Output that some other process still holds open never ends (under Wine, a daemon the
  // child started holds it): what the child wrote is read once the pipes stay quiet for a
  // quarter of a second after its end.
  quiet_polls_ = 0;
  // Five empty polls of 50 ms make the 250 ms. The count starts again from 0 above because a child
  // that was silent for a second before its end has already gathered about 20. The five seconds
  // bound the wait when another process goes on printing.
  eventually([this] { return output_ended_.load() || quiet_polls_.load() >= 5; }, std::chrono::seconds(5));
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  result.output_ended = output_ended_;
  std::lock_guard lock(mutex_);
  result.out = out_;
  result.err = err_;
  return result;
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      const std::optional<std::string>& input, std::chrono::milliseconds limit,
                      InputEnd input_end) {
  ChildProcess child(program, arguments, input, input_end);
  return child.finish(limit);
}

}  // namespace ostrelo::testing_support
