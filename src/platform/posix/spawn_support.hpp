// posix_spawn's settings objects and the steps every child start shares.
#pragma once

#include <spawn.h>

#include <csignal>
#include <system_error>

namespace ostrelo::platform::posix {

inline void check_spawn_step(int rc, const char* step) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), step);
}

// A posix_spawn settings object, set up and torn down with its scope.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnSetting {
 public:
  SpawnSetting() { check_spawn_step(Init(&value_), "posix_spawn set-up"); }
  ~SpawnSetting() { Destroy(&value_); }
  SpawnSetting(const SpawnSetting&) = delete;
  SpawnSetting& operator=(const SpawnSetting&) = delete;
  T* get() { return &value_; }

 private:
  T value_;
};

using SpawnFileActions = SpawnSetting<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                      posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnSetting<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// No blocked signals, and the default action for the signals a starter may have set
// aside (an ignored SIGPIPE or SIGINT would survive the exec). Returns the spawn flags
// that this needs.
inline short reset_child_signals(posix_spawnattr_t* attributes) {
  sigset_t none;
  sigemptyset(&none);
  check_spawn_step(posix_spawnattr_setsigmask(attributes, &none), "posix_spawn signal mask");
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    sigaddset(&defaults, signal);
  }
  check_spawn_step(posix_spawnattr_setsigdefault(attributes, &defaults),
                   "posix_spawn signal defaults");
  return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

// Closes every descriptor from 3 on in the child, so that it holds no socket, pipe or
// file of its starter open. Returns the spawn flags that this needs.
inline short close_descriptors_from_3(posix_spawn_file_actions_t* actions) {
#if defined(__APPLE__)
  for (int fd : {0, 1, 2}) {
    check_spawn_step(posix_spawn_file_actions_addinherit_np(actions, fd), "posix_spawn inherit");
  }
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  check_spawn_step(posix_spawn_file_actions_addclosefrom_np(actions, 3), "posix_spawn closefrom");
  return 0;
#endif
}

}  // namespace ostrelo::platform::posix
