// The logger of the speech recognition feature; its lines carry the "[ASR]" tag.
#pragma once

#include "core/log.hpp"

namespace ostrelo::asr {

const log::Logger& logger();

}  // namespace ostrelo::asr
