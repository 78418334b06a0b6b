// Registration of the packaged executable as the browsers' native messaging host
// "com.ostrelo.service": the manifest beside the executable, and what points each
// browser to it (registry keys on Windows, manifest copies on macOS and Linux), Firefox's
// own manifest, and the removal of all of it.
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

// The registry of the current user as far as registration uses it: the default value of
// keys under HKEY_CURRENT_USER. An empty function fails (throws) where it is called.
struct Registry {
  // Creates the key when missing and sets its default value to a path. Throws on failure.
  std::function<void(std::string_view key_path, const std::filesystem::path& value)> set_default;
  // The key's default value; nothing when the key or its value is missing.
  std::function<std::optional<std::filesystem::path>(std::string_view key_path)> get_default;
  // Removes the key; false when it was not there. Throws on failure.
  std::function<bool(std::string_view key_path)> remove;
};

struct Machine {
  platform::Os os = platform::Os::other;
  // The executable that runs the registration; the manifest lies beside it.
  std::filesystem::path running_executable;
  // The user's home directory.
  std::filesystem::path home;
  // The environment (XDG_CONFIG_HOME on Linux).
  EnvLookup env;
  // The registry of the current user (Windows).
  Registry registry;
};

// The machine this process runs on.
Machine this_machine();

// The executable the browsers are to start: "OstreloService" (".exe" on Windows) in the
// folder of the running executable, so that a registration by the console entry never
// points a browser at a console; the running executable itself when that file is missing.
std::filesystem::path get_exe_path(const Machine& machine);

// "com.ostrelo.service.json" in the folder of the running executable.
std::filesystem::path get_manifest_path(const Machine& machine);

// Where Firefox's own manifest goes: "com.ostrelo.service.json" in
// "~/.mozilla/native-messaging-hosts" (Linux), in
// "~/Library/Application Support/Mozilla/NativeMessagingHosts" (macOS), or in a folder
// "firefox" beside the executable (Windows, where a key points Firefox to it).
std::filesystem::path get_firefox_manifest_path(const Machine& machine);

// Writes the manifest for these ids whole (a temporary file renamed over it), creating
// its folder when missing, logs it and returns its path. Throws when it cannot be written.
std::filesystem::path write_manifest(const Machine& machine, const std::vector<std::string>& ids);

// Windows: points the Chrome, Edge and Chromium keys under HKEY_CURRENT_USER to the
// manifest. One line per key, in that order: "OK: {key}" or "FAIL: {key} - {reason}".
std::vector<std::string> write_registry(const Machine& machine,
                                        const std::filesystem::path& manifest_path);

// macOS and Linux: copies the manifest, each copy written whole, into the browsers'
// "NativeMessagingHosts" folders. macOS: Chrome, Edge, Chromium, Brave and Vivaldi under
// "~/Library/Application Support", folders created as needed. Linux: Chrome, Chromium,
// Edge, Brave and Vivaldi under $XDG_CONFIG_HOME (~/.config), each only when that
// browser's own folder exists. One line per copy: "OK: {path}" or "FAIL: {path} - {reason}".
std::vector<std::string> write_manifest_links(const Machine& machine,
                                              const std::filesystem::path& manifest_path);

// Firefox's manifest for those of the ids that are Firefox ids, written whole where
// Firefox looks (get_firefox_manifest_path; on Windows with the key
// "SOFTWARE\Mozilla\NativeMessagingHosts\com.ostrelo.service" pointing to it), and its
// result line: "OK: {path}" ("OK: {key}" on Windows) or "FAIL: {path or key} - {reason}".
// Without a Firefox id nothing is written, no line is given, and a manifest that an
// earlier registration of this executable left there (with its key) is removed.
std::vector<std::string> write_firefox_manifest(const Machine& machine,
                                                const std::vector<std::string>& ids);

// Registers the extension id `extension_id` (a JSON value as the caller sent it): merges
// it into the allowed ids, writes the manifest, points the browsers to it, writes
// Firefox's manifest and returns {"ok", "hostName", "manifestPath", "extensionId",
// "allowedExtensions", "registry"}; "registry" holds the lines of write_registry or
// write_manifest_links, then that of write_firefox_manifest.
// A missing, false or blank id gives {"ok": false, "error": "extension_id is required"},
// an id that is_valid_extension_id refuses {"ok": false, "error": "invalid extension_id"};
// neither writes or logs anything. Throws std::invalid_argument for an id that is neither text nor
// false, and the failure when the manifest cannot be written (before any browser is
// touched). Calls must not overlap.
Json register_extension(const Machine& machine, const Json& extension_id);

// The registration at start-up, when no manifest file is there (it stays untouched
// otherwise, until the extension registers, and nothing is returned). A copy of the
// service without a manifest (a first start, or an update unpacked into a new folder)
// registers the ids that the manifests the browsers point at now allow (Windows: the
// files the Chrome, Edge, Chromium and Firefox keys name; elsewhere the manifest copies
// and Firefox's manifest), so that the extension keeps reaching it; the placeholder id
// when there are none. Throws as register_extension does.
std::optional<Json> register_at_startup(const Machine& machine);

// What unregister did: one line per thing removed (a file's path or a key), and one per
// thing that was there and could not be removed ("{path or key} - {reason}").
struct Unregistration {
  std::vector<std::string> removed;
  std::vector<std::string> failed;
};

// Removes what registration wrote for this executable: the manifest beside it, Firefox's
// manifest, and the registry keys (Windows) or manifest copies (macOS, Linux) that point
// at it; keys and copies of another installation stay. Logs one line per removal (and a
// warning per failure). Nothing of the data folder is touched.
Unregistration unregister(const Machine& machine);

}  // namespace ostrelo::native_host
