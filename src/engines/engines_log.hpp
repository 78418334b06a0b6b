// The logger of the local engines, shared by the files of the feature.
#pragma once

#include "core/log.hpp"

namespace ostrelo::engines {

const log::Logger& engines_logger();

}  // namespace ostrelo::engines
