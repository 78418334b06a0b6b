// A network of its own for a process under test: a thread that has entered new network
// and mount namespaces, where only loopback is up and /etc/resolv.conf names a stand-in
// resolver on 127.0.0.1 that records every name asked of it and answers none. Children
// started on that thread, and connections made there, stay inside; nothing the process
// does can reach past it. Linux only, and only where the test may make namespaces (root,
// or a user namespace that allows it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrelo::testing_support {

class IsolatedNetwork {
 public:
  // Nothing, with the reason in `why_not`, where the machine allows no namespaces.
  static std::unique_ptr<IsolatedNetwork> make(std::string& why_not);
  ~IsolatedNetwork();

  IsolatedNetwork(const IsolatedNetwork&) = delete;
  IsolatedNetwork& operator=(const IsolatedNetwork&) = delete;

  // Runs `work` on the thread inside and returns once it is done; a failure is rethrown.
  void run(const std::function<void()>& work);

  // The names asked of the resolver so far, in order.
  std::vector<std::string> names_asked() const;

 private:
  IsolatedNetwork() = default;
  void serve(std::string resolv_conf);
  void record_queries();

  std::thread inside_;
  std::thread recorder_;
  int resolver_fd_ = -1;
  std::atomic<bool> ending_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string setup_failure_;
  bool set_up_ = false;
  std::function<void()> work_;
  std::exception_ptr work_failure_;
  bool work_done_ = false;
  std::vector<std::string> names_;
};

}  // namespace ostrelo::testing_support
