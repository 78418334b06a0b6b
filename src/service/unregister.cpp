// "OstreloService --unregister": the way out before the folder is deleted. The browsers
// are no longer pointed at this executable; the data folder stays as it is.
#include "app/logging.hpp"
#include "core/log.hpp"
#include "native_host/registration.hpp"
#include "service/modes.hpp"

namespace ostrelo::service {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("unregister");
  return instance;
}

}  // namespace

int unregister_mode() {
  try {
    app::setup_logging(Config::instance());
  } catch (const std::exception& failure) {
    // A log that cannot be opened must not keep the registration in place.
    logger()->warn("日志不可用，仍继续移除注册: {}", failure.what());
  }
  const native_host::Unregistration done = native_host::unregister(native_host::this_machine());
  if (done.removed.empty() && done.failed.empty()) {
    logger()->info("[NativeHost] 没有找到本程序的注册，无需移除");
  }
  return done.failed.empty() ? 0 : 1;
}

}  // namespace ostrelo::service
