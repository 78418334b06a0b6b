#include "core/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <boost/system/system_error.hpp>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include <spdlog/sinks/dist_sink.h>

#include "core/log_sinks.hpp"
#include "core/unicode.hpp"
#include "platform/platform.hpp"

namespace ostrelo::log {
namespace {

// Every logger writes into `writer`, which hands the lines to `sinks` on a thread of its
// own. Loggers flush after lines of error level and above, so those are written before
// the call returns; the others follow within a few milliseconds, in order.
struct Registry {
  // Guards loggers and level. The sink list has a lock of its own inside dist_sink_mt.
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Declared after sinks because its initialiser uses that member.
  std::shared_ptr<BackgroundSink> writer = std::make_shared<BackgroundSink>(sinks);
  std::map<std::string, Logger, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::debug;

  Registry() {
    if (platform::has_stderr()) {
      auto initial = std::make_shared<StderrSink>(platform::stderr_shows_colour());
      initial->set_level(spdlog::level::debug);
      sinks->add_sink(initial);
    }
  }
};

Registry& registry() {
  // Lives until the process ends; whatever is still waiting is written at exit.
  static Registry* instance = [] {
    // Never deleted, so loggers still used by destructors of static objects find it alive; the
    // exit handler flushes in place of a destructor.
    auto* created = new Registry();
    std::atexit([] { flush(); });
    return created;
  }();
  return *instance;
}

// Has a meaningful answer only inside a catch block, while an exception is being handled.
std::string type_name_of_current_exception() {
#if defined(__GNUC__)
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
  // __cxa_demangle allocates its result with malloc, so it is copied into name and released with
  // free; a null pointer is fine here.
  std::free(demangled);
  return name;
#else
  return "exception";
#endif
}

// The words of an error code of the operating system: the system's own text, which on
// Windows the C++ and Boost runtimes do not always find (they give "Unknown error").
template <typename Code>
std::string words_of(const Code& code) {
  if constexpr (std::is_same_v<Code, boost::system::error_code>) {
    if (code.category() == boost::system::system_category()) return platform::system_error_words(code.value());
  } else {
    if (code.category() == std::system_category()) return platform::system_error_words(code.value());
  }
  return code.message();
}

// "what: words [category:value]" in place of the runtime's text, which may give a code
// without words, and, for Boost, the place in the library's sources that raised it.
template <typename Failure>
std::string system_failure_text(const Failure& failure, const std::string& runtime_tail) {
  const std::string text = failure.what();
  if (!text.ends_with(runtime_tail)) return text;
  const auto& code = failure.code();
  return text.substr(0, text.size() - runtime_tail.size()) + words_of(code) + " [" + code.category().name() +
         ":" + std::to_string(code.value()) + "]";
}

std::string failure_text(const std::exception& e) {
  if (const auto* boost_failure = dynamic_cast<const boost::system::system_error*>(&e)) {
    return system_failure_text(*boost_failure, boost_failure->code().what());
  }
  if (const auto* std_failure = dynamic_cast<const std::system_error*>(&e)) {
    return system_failure_text(*std_failure, std_failure->code().message());
  }
  return e.what();
}

void describe_into(std::string& out, std::exception_ptr failure, int depth) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    out += "\n";
    out.append(static_cast<std::size_t>(depth) * 2 + 2, ' ');
    out += type_name_of_current_exception() + ": " + failure_text(e);
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      describe_into(out, std::current_exception(), depth + 1);
    }
  } catch (...) {
    out += "\n";
    out.append(static_cast<std::size_t>(depth) * 2 + 2, ' ');
    out += type_name_of_current_exception();
  }
}

}  // namespace

Logger get(std::string_view module) {
  auto& reg = registry();
  // Held from lookup to insertion, so two threads asking for the same module get one logger, and a
  // simultaneous replace_sinks either finds the new logger in the map or has already set the level
  // read here.
  std::lock_guard lock(reg.mutex);
  if (auto found = reg.loggers.find(module); found != reg.loggers.end()) return found->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(module), reg.writer);
  logger->set_level(reg.level);
  logger->flush_on(spdlog::level::err);
  reg.loggers.emplace(std::string(module), logger);
  return logger;
}

void flush() { registry().writer->flush(); }

// Each change of sinks first waits for the lines logged before it, so that they reach
// the sinks that were in place when they were logged.
void replace_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  auto& reg = registry();
  reg.writer->flush();
  std::lock_guard lock(reg.mutex);
  reg.sinks->set_sinks(std::move(sinks));
  reg.level = level;
  // The stored level serves only loggers created later; existing ones have to be told one by one.
  for (auto& [name, logger] : reg.loggers) logger->set_level(level);
}

void add_sink(const spdlog::sink_ptr& sink) {
  auto& reg = registry();
  reg.writer->flush();
  reg.sinks->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
  auto& reg = registry();
  reg.writer->flush();
  reg.sinks->remove_sink(sink);
}

spdlog::level::level_enum parse_level(std::string_view name) {
  const std::string lower = unicode::ascii_lower(name);
  static const std::map<std::string, spdlog::level::level_enum, std::less<>> kLevels = {
      {"trace", spdlog::level::trace},    {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},      {"success", spdlog::level::info},
      {"warning", spdlog::level::warn},   {"error", spdlog::level::err},
      {"critical", spdlog::level::critical}};
  if (auto found = kLevels.find(lower); found != kLevels.end()) return found->second;
  throw std::invalid_argument("unknown log level: " + std::string(name));
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "OFF";
  }
}

// A null pointer yields the heading alone. Otherwise a failure that wraps another gives two
// further lines, the outer indented by two spaces and the inner by four.
std::string describe_failure(std::exception_ptr failure) {
  std::string out = "Traceback (innermost failure last):";
  describe_into(out, failure, 0);
  return out;
}

void error_with_trace(const Logger& logger, std::string_view message,
                      std::exception_ptr failure) {
  // The message is passed as an argument, not as the format string, so braces in it are printed as
  // they are.
  logger->error("{}\n{}", message, describe_failure(failure));
}

}  // namespace ostrelo::log
