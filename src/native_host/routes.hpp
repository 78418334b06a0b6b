// The endpoint POST "/api/v1/native-host/register".
#pragma once

#include "http/router.hpp"
#include "native_host/registration.hpp"

namespace ostrelo::native_host {

// Registrations run on the worker pool, one after another, so that two of them never
// merge their ids over the same old manifest.
void register_routes(http::Router& router, Machine machine);

}  // namespace ostrelo::native_host
