// Registration of the packaged executable as the browsers' native messaging host
// "com.ostrelo.service": the manifest beside the executable, and what points each
// browser to it (registry keys on Windows, manifest copies on macOS and Linux).
//
// Everything that depends on the machine comes in as a Machine value, so that the
// Windows, macOS and Linux branches all run in tests on any system.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

namespace ostrelo::native_host {

// Sets the default value of a key under HKEY_CURRENT_USER to a path. Throws on failure.
using RegistryWriter =
    std::function<void(std::string_view key_path, const std::filesystem::path& value)>;

struct Machine {
  platform::Os os = platform::Os::other;
  // The executable that runs the registration; the manifest lies beside it.
  std::filesystem::path running_executable;
  // The user's home directory.
  std::filesystem::path home;
  // The environment (XDG_CONFIG_HOME on Linux).
  EnvLookup env;
  // The registry of the current user (Windows).
  RegistryWriter registry;
};

// The machine this process runs on.
Machine this_machine();

// The executable the browsers are to start: "OstreloService" (".exe" on Windows) in the
// folder of the running executable, so that a registration by the console entry never
// points a browser at a console; the running executable itself when that file is missing.
std::filesystem::path get_exe_path(const Machine& machine);

// "com.ostrelo.service.json" in the folder of the running executable.
std::filesystem::path get_manifest_path(const Machine& machine);

// Writes the manifest for these ids whole (a temporary file renamed over it), creating
// its folder when missing, logs it and returns its path. Throws when it cannot be written.
std::filesystem::path write_manifest(const Machine& machine, const std::vector<std::string>& ids);

// Windows: points the Chrome, Edge and Chromium keys under HKEY_CURRENT_USER to the
// manifest. One line per key, in that order: "OK: {key}" or "FAIL: {key} - {reason}".
std::vector<std::string> write_registry(const Machine& machine,
                                        const std::filesystem::path& manifest_path);

// macOS and Linux: copies the manifest, each copy written whole, into the browsers'
// "NativeMessagingHosts" folders. macOS: Chrome, Edge, Chromium and Brave under
// "~/Library/Application Support", folders created as needed. Linux: Chrome, Chromium,
// Edge and Brave under $XDG_CONFIG_HOME (~/.config), each only when that browser's own
// folder exists. One line per copy: "OK: {path}" or "FAIL: {path} - {reason}".
std::vector<std::string> write_manifest_links(const Machine& machine,
                                              const std::filesystem::path& manifest_path);

// Registers the extension id `extension_id` (a JSON value as the caller sent it): merges
// it into the allowed ids, writes the manifest, points the browsers to it and returns
// {"ok", "hostName", "manifestPath", "extensionId", "allowedExtensions", "registry"}.
// A missing, false or blank id gives {"ok": false, "error": "extension_id is required"},
// an id that is_valid_extension_id refuses {"ok": false, "error": "invalid extension_id"};
// neither writes or logs anything. Throws std::invalid_argument for an id that is neither text nor
// false, and the failure when the manifest cannot be written (before any browser is
// touched). Calls must not overlap.
Json register_extension(const Machine& machine, const Json& extension_id);

// The registration at start-up: registers the placeholder id when no manifest file is
// there and returns the result; does nothing when it is there (it stays untouched until
// the extension registers). Throws as register_extension does.
std::optional<Json> register_at_startup(const Machine& machine);

}  // namespace ostrelo::native_host
