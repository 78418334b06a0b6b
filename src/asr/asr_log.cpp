/*
 * Looks the logger up once, at first use, and shares it.
 */
#include "asr/asr_log.hpp"

namespace ostrelo::asr {

const log::Logger& logger() {
  static const log::Logger instance = log::get("asr");
  return instance;
}

}  // namespace ostrelo::asr
