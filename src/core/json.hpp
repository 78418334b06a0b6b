// The JSON value type used everywhere: keeps member order and integer versus float.
#pragma once

#include <nlohmann/json.hpp>

namespace ostrelo {

using Json = nlohmann::ordered_json;

}  // namespace ostrelo
