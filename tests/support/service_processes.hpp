// What the process tests look at from outside: the service daemons that run for a data
// directory, their descriptors, and a guard that ends every one of them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo::testing_support {

struct RunningProcess {
  pid_t pid = 0;
  std::vector<std::string> argv;
};

// Whether the service on 127.0.0.1 at `port` answers "/health" with 200 within two seconds.
bool answers_health(std::uint16_t port);

// The live OstreloService processes in daemon mode whose XDG_DATA_HOME lies in the
// given test root (see TempDataDir); under Wine, those of the Windows build.
std::vector<RunningProcess> service_daemons(const std::filesystem::path& test_root);

// Each open descriptor of a process with what it refers to ("/dev/null", "pipe:[123]").
std::map<int, std::string> descriptor_targets(pid_t pid);

// The exit code of a service process that the shutdown endpoint ended: on Windows the
// termination ends it at once with code 15, elsewhere the server stops and it ends with 0.
int exit_code_after_shutdown();

// Whether the end of a starter's output shows that the daemon it started holds none of
// its descriptors. Not under Wine: a process it starts with the null device as its
// standard handles keeps its starter's Unix descriptors 0 to 2 (Wine's null device has
// none to put in their place). The Win32 tests check the daemon's handles there.
bool output_end_shows_the_daemon_detached();

// The log folder as the launcher's start message names it on the target's platform.
std::string logs_label_of_target();

// Ends, when it goes out of scope, every daemon still running for the test root:
// SIGTERM first, SIGKILL for any that does not end.
class DaemonReaper {
 public:
  explicit DaemonReaper(std::filesystem::path test_root) : root_(std::move(test_root)) {}
  ~DaemonReaper();

  DaemonReaper(const DaemonReaper&) = delete;
  DaemonReaper& operator=(const DaemonReaper&) = delete;

 private:
  std::filesystem::path root_;
};

// Both executables linked (copied where a link cannot be made) into the folder "install"
// (or another one) of a test root: what they write beside themselves, the host manifest,
// stays in the test, and each test decides what lies beside them.
class Installation {
 public:
  explicit Installation(const std::filesystem::path& test_root, std::string_view folder = "install");

  const std::filesystem::path& folder() const { return folder_; }
  std::string service() const;  // OstreloService, or OstreloService.exe of the Windows build
  std::string console() const;
  std::filesystem::path manifest() const { return folder_ / "com.ostrelo.service.json"; }

 private:
  std::filesystem::path folder_;
};

// A pipe whose descriptors are inherited by every child, as a stray descriptor would be.
class InheritablePipe {
 public:
  InheritablePipe();
  ~InheritablePipe();

  InheritablePipe(const InheritablePipe&) = delete;
  InheritablePipe& operator=(const InheritablePipe&) = delete;

  // What /proc shows for a descriptor of this pipe ("pipe:[inode]").
  const std::string& identity() const { return identity_; }

 private:
  int fds_[2] = {-1, -1};
  std::string identity_;
};

}  // namespace ostrelo::testing_support
