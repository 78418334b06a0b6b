/*
 * Runs test code on a thread with its own network and mount namespaces, where name lookups go to a
 * loopback socket that notes the names and gives no answer. make() starts that thread, waits until
 * serve() reports success or failure, and then starts the recorder. run() hands over one function
 * and waits for its end. One mutex and one condition variable carry the setup result, the work and
 * the ending between the threads. The recorder stays outside the namespaces: a socket belongs to
 * the network it was created in, whichever thread reads it.
 */
#include "isolated_network.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace ostrelo::testing_support {
namespace {

// Takes the reason from errno, so callers put errno back after closing a descriptor.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (!up) fail("bringing loopback up");
}

// A UDP socket on 127.0.0.1 port 53 of the namespace the calling thread is in.
int resolver_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // A nameserver line gives an address and no port, so the socket has to sit on the standard one.
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail("binding the resolver");
  }
  return fd;
}

// The name asked in a DNS query: the labels of its first question, joined by dots.
std::string queried_name(const unsigned char* message, std::size_t size) {
  std::string name;
  for (std::size_t at = 12; at < size && message[at] != 0;) {
    const std::size_t length = message[at++];
    // A plain label has at most 63 bytes. A longer one, or one that runs past the message, ends
    // the parse with what was read so far.
    if (length > 63 || at + length > size) return name + "(malformed)";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(message + at), length);
    at += length;
  }
  return name;
}

}  // namespace

std::unique_ptr<IsolatedNetwork> IsolatedNetwork::make(std::string& why_not) {
  std::unique_ptr<IsolatedNetwork> network(new IsolatedNetwork());
  std::random_device random;
  const std::filesystem::path resolv_conf =
      std::filesystem::temp_directory_path() / ("ostrelo-resolv-" + std::to_string(random()) + ".conf");
  // Nobody answers the queries, so a single attempt of one second keeps each lookup short.
  std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
  network->inside_ = std::thread([raw = network.get(), path = resolv_conf.string()] { raw->serve(path); });
  {
    std::unique_lock lock(network->mutex_);
    // A non-empty failure text doubles as the signal that the setup failed.
    network->changed_.wait(lock, [&] { return network->set_up_ || !network->setup_failure_.empty(); });
  }
  std::error_code ignored;
  std::filesystem::remove(resolv_conf, ignored);  // the bind mount keeps its content
  if (!network->set_up_) {
    why_not = network->setup_failure_;
    return nullptr;  // the thread has ended
  }
  // Started only now because serve() sets the descriptor before it reports success.
  network->recorder_ = std::thread([raw = network.get()] { raw->record_queries(); });
  return network;
}

// The flag is set under the mutex so that serve() cannot miss it between its check and its wait.
// The descriptor is closed last, when no thread can still be polling it.
IsolatedNetwork::~IsolatedNetwork() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (recorder_.joinable()) recorder_.join();
  if (inside_.joinable()) inside_.join();
  if (resolver_fd_ >= 0) ::close(resolver_fd_);
}

void IsolatedNetwork::serve(std::string resolv_conf) {
  try {
    // Namespaces are the calling thread's own: the rest of the test process stays outside.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) fail("unshare");
    // Without this the bind mount below could spread to the mount namespace of the rest of the
    // system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making mounts private");
    if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      fail("mounting the resolver configuration");
    }
    bring_loopback_up();
    resolver_fd_ = resolver_socket();
  } catch (const std::exception& failure) {
    std::lock_guard lock(mutex_);
    setup_failure_ = failure.what();
    changed_.notify_all();
    return;
  }
  std::unique_lock lock(mutex_);
  set_up_ = true;
  changed_.notify_all();
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || work_; });
    // Work already handed over is still done when the end is requested; the thread leaves only
    // when nothing is pending.
    if (!work_) return;
    // Emptying the slot keeps the same work from running twice. The lock is released during the
    // work so that names can be recorded and read meanwhile.
    const std::function<void()> work = std::exchange(work_, nullptr);
    lock.unlock();
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      // An exception leaving the thread would end the process, so it is kept for run() to throw
      // again in the caller.
      failure = std::current_exception();
    }
    lock.lock();
    work_failure_ = failure;
    work_done_ = true;
    changed_.notify_all();
  }
}

// There is a single slot for work, so calls must not overlap. A call from inside `work` would wait
// forever for the thread it is running on.
void IsolatedNetwork::run(const std::function<void()>& work) {
  std::unique_lock lock(mutex_);
  work_done_ = false;
  work_ = work;
  changed_.notify_all();
  changed_.wait(lock, [&] { return work_done_; });
  if (work_failure_) std::rethrow_exception(std::exchange(work_failure_, nullptr));
}

std::vector<std::string> IsolatedNetwork::names_asked() const {
  std::lock_guard lock(mutex_);
  return names_;
}

// Wakes at least every 100 ms to see whether the end was requested. Names are kept in order of
// arrival with repeats: a lookup that asks for IPv4 and IPv6 addresses adds its name twice.
void IsolatedNetwork::record_queries() {
  unsigned char message[1500];
  while (!ending_) {
    pollfd ready{resolver_fd_, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t size = ::recv(resolver_fd_, message, sizeof message, 0);
    if (size <= 0) continue;
    const std::string name = queried_name(message, static_cast<std::size_t>(size));
    std::lock_guard lock(mutex_);
    names_.push_back(name);
  }
}

}  // namespace ostrelo::testing_support
