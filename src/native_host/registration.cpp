/*
 * Registers the native messaging host with the browsers and undoes it again. Registration writes
 * the main manifest beside the running executable, then points the browsers to it, by registry
 * keys on Windows and by copies in their folders elsewhere; Firefox gets a manifest of its own.
 * Ids allowed earlier are read before the files that hold them are overwritten. A browser that
 * cannot be set up becomes a FAIL line in the result, while a failure to write the main manifest
 * reaches the caller as an exception. The system is reached through the Machine passed in, which
 * supplies the paths, environment and registry functions.
 */
#include "native_host/registration.hpp"

#include <array>
#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "native_host/manifest.hpp"
#include "platform/registry.hpp"

namespace ostrelo::native_host {
namespace {

namespace fs = std::filesystem;

// The old manifest is read only up to this size; a larger file counts as unreadable.
constexpr std::uintmax_t kMaxManifestBytes = 1024 * 1024;

// Under HKEY_CURRENT_USER, each followed by the host name. Brave and Vivaldi read Chrome's.
constexpr std::array<std::string_view, 3> kRegistryPaths = {
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\",
    "SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\",
    "SOFTWARE\\Chromium\\NativeMessagingHosts\\",
};
// Kept apart from the list above because this key points to Firefox's own manifest, not to the
// main one.
constexpr std::string_view kFirefoxRegistryPath = "SOFTWARE\\Mozilla\\NativeMessagingHosts\\";

// Under "~/Library/Application Support".
constexpr std::array<std::string_view, 5> kMacosHostFolders = {
    "Google/Chrome/NativeMessagingHosts",
    "Microsoft Edge/NativeMessagingHosts",
    "Chromium/NativeMessagingHosts",
    "BraveSoftware/Brave-Browser/NativeMessagingHosts",
    "Vivaldi/NativeMessagingHosts",
};
constexpr std::string_view kMacosFirefoxFolder = "Mozilla/NativeMessagingHosts";

// The browsers' own folders under $XDG_CONFIG_HOME; each holds "NativeMessagingHosts".
constexpr std::array<std::string_view, 5> kLinuxBrowserFolders = {
    "google-chrome",
    "chromium",
    "microsoft-edge",
    "BraveSoftware/Brave-Browser",
    "vivaldi",
};

const log::Logger& logger() {
  static const log::Logger instance = log::get("native_host");
  return instance;
}

std::string failure_line(std::string_view target, std::string_view reason) {
  return "FAIL: " + std::string(target) + " - " + std::string(reason);
}

std::string packaged_executable_name(platform::Os os) {
  return os == platform::Os::windows ? "OstreloService.exe" : "OstreloService";
}

std::string registry_key(std::string_view prefix) {
  return std::string(prefix) + std::string(kHostName);
}

// A relative XDG_CONFIG_HOME is ignored like an empty one, so the result does not depend on the
// working directory. With the home folder /home/u the fallback is /home/u/.config.
fs::path config_home(const Machine& machine) {
  if (auto xdg = machine.env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    auto path = platform::path_from_utf8(*xdg);
    if (path.is_absolute()) return path;
  }
  return machine.home / ".config";
}

fs::path application_support(const Machine& machine) {
  return machine.home / "Library" / "Application Support";
}

// Each browser's "NativeMessagingHosts" folder, with whether that browser is there
// (Linux: its own folder exists; macOS: always, since the folders are made as needed).
struct CopyFolder {
  fs::path folder;
  bool browser_present = true;
};

// Gives an empty list on Windows, where registry keys take the place of copies.
std::vector<CopyFolder> copy_folders(const Machine& machine) {
  std::vector<CopyFolder> folders;
  if (machine.os == platform::Os::macos) {
    for (const auto folder : kMacosHostFolders) {
      folders.push_back({application_support(machine) / platform::path_from_utf8(folder)});
    }
  } else if (machine.os == platform::Os::other) {
    const auto base = config_home(machine);
    for (const auto browser : kLinuxBrowserFolders) {
      const auto browser_folder = base / platform::path_from_utf8(browser);
      std::error_code ec;
      // With the error code, a folder that cannot be examined counts as absent instead of ending
      // the whole listing.
      folders.push_back({browser_folder / "NativeMessagingHosts", fs::is_directory(browser_folder, ec)});
    }
  }
  return folders;
}

fs::path copy_in(const fs::path& folder) { return folder / platform::path_from_utf8(kManifestFileName); }

// Paths compare as the platform does: without regard to ASCII case on Windows.
bool same_path(platform::Os os, const fs::path& a, const fs::path& b) {
  // Normalizing works on the text alone: "/opt/a/../b" equals "/opt/b", but a symbolic link
  // differs from its target. Neither path has to exist, so a key naming a deleted file can still
  // be compared.
  const std::string left = platform::path_to_utf8(a.lexically_normal());
  const std::string right = platform::path_to_utf8(b.lexically_normal());
  if (os == platform::Os::windows) return unicode::equals_ignoring_ascii_case(left, right);
  return left == right;
}

// Makes the missing parent folders first, as a browser's folder may not hold
// "NativeMessagingHosts" yet. Failing to make them throws; callers decide whether that becomes a
// result line or ends the registration.
void write_whole(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  files::write_file_atomic(path, text);
}

void copy_whole(const fs::path& from, const fs::path& to) {
  const std::optional<std::string> content = files::read_file(from);
  // A missing source has to throw here: the caller turns it into a FAIL line for that browser.
  if (!content) {
    throw fs::filesystem_error("the manifest is missing", from,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  write_whole(to, *content);
}

// A manifest's text; nothing when it is missing, larger than any manifest, or cannot be
// read. Its ids are then lost, as they would be with text that is not JSON.
std::optional<std::string> read_old_manifest(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // The size is checked before reading, so that an oversized file is not loaded into memory. A
  // file of exactly 1048576 bytes is still read.
  if (ec || size > kMaxManifestBytes) return std::nullopt;
  try {
    return files::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the manifest at `path` names this executable (the one registration writes).
bool names_this_executable(const Machine& machine, const fs::path& path) {
  const std::optional<std::string> text = read_old_manifest(path);
  if (!text) return false;
  const std::optional<std::string> named = manifest_executable(*text);
  // get_exe_path also supplies the "path" that registration writes, so both sides come from the
  // same rule. A manifest that names another installation's executable, or has no text "path",
  // does not match and is left in place by the removal.
  return named && same_path(machine.os, platform::path_from_utf8(*named), get_exe_path(machine));
}

// The key's default value, when it can be read.
std::optional<fs::path> key_target(const Machine& machine, const std::string& key) {
  try {
    return machine.registry.get_default(key);
  } catch (const std::exception&) {
    // An unreadable key is treated like one without a value: its manifest gives no ids, and the
    // removal leaves the key alone.
    return std::nullopt;
  }
}

std::vector<std::string> point_browsers(const Machine& machine, const fs::path& manifest_path) {
  if (machine.os == platform::Os::windows) return write_registry(machine, manifest_path);
  return write_manifest_links(machine, manifest_path);
}

Json refusal(std::string_view error) {
  Json result = Json::object();
  result["ok"] = false;
  result["error"] = error;
  return result;
}

// Writes the manifests for `ids` and points every browser to them; `shown_id` is the id
// the result and the log name.
Json register_ids(const Machine& machine, const std::vector<std::string>& ids,
                  const std::string& shown_id) {
  // The main manifest comes first, since the keys name it and the copies are made from it. If
  // writing it throws, no browser has been pointed anywhere yet.
  const auto manifest_path = write_manifest(machine, ids);
  std::vector<std::string> lines = point_browsers(machine, manifest_path);
  // Firefox's line goes last; there is none when no id has Firefox's form.
  for (auto& line : write_firefox_manifest(machine, ids)) lines.push_back(std::move(line));
  const std::string shown_path = platform::path_to_utf8(manifest_path);
  logger()->info("[NativeHost] 注册完成: extension={}, 共 {} 个扩展, manifest={}", shown_id,
                 ids.size(), shown_path);

  Json result = Json::object();
  result["ok"] = true;
  result["hostName"] = kHostName;
  result["manifestPath"] = shown_path;
  result["extensionId"] = shown_id;
  result["allowedExtensions"] = ids;
  result["registry"] = lines;
  return result;
}

// The manifests the browsers are pointed at now, in the order of the result lines: the
// files the keys name (Windows), or the copies; then Firefox's.
std::vector<fs::path> manifests_in_use(const Machine& machine) {
  std::vector<fs::path> paths;
  if (machine.os == platform::Os::windows) {
    for (const auto prefix : kRegistryPaths) {
      // write_registry gives these keys the same target, so one path may be listed several times.
      // That does no harm, because ids_of_manifests takes each id once.
      if (auto target = key_target(machine, registry_key(prefix))) paths.push_back(std::move(*target));
    }
    if (auto target = key_target(machine, registry_key(kFirefoxRegistryPath))) {
      paths.push_back(std::move(*target));
    }
    return paths;
  }
  // Browser presence is not looked at here: read_old_manifest gives nothing for a copy that does
  // not exist.
  for (const auto& copy : copy_folders(machine)) paths.push_back(copy_in(copy.folder));
  paths.push_back(get_firefox_manifest_path(machine));
  return paths;
}

// The ids that the manifests in use allow; each manifest that gave some is logged.
std::vector<std::string> ids_in_use(const Machine& machine) {
  std::vector<std::string> texts;
  for (const auto& path : manifests_in_use(machine)) {
    auto text = read_old_manifest(path);
    // A manifest that holds nothing but placeholder ids counts as giving none, so it is neither
    // logged nor carried over.
    if (!text || ids_of_manifests({*text}).empty()) continue;
    logger()->info("[NativeHost] 沿用已注册的扩展 ID: {}", platform::path_to_utf8(path));
    texts.push_back(std::move(*text));
  }
  return ids_of_manifests(texts);
}

// Removes what `target` names when it is there: a file or (with a key) a registry key.
class Remover {
 public:
  explicit Remover(const Machine& machine) : machine_(machine) {}

  void file(const fs::path& path) {
    const std::string shown = platform::path_to_utf8(path);
    try {
      // fs::remove returns false for a file that was not there, which then appears neither among
      // the removed nor among the failed.
      if (fs::remove(path)) removed(shown);
    } catch (const std::exception& failure) {
      failed(shown, failure.what());
    }
  }

  void key(const std::string& key_path) {
    try {
      if (machine_.registry.remove(key_path)) removed(key_path);
    } catch (const std::exception& failure) {
      failed(key_path, failure.what());
    }
  }

  // A folder that registration made, once nothing is left in it.
  void empty_folder(const fs::path& folder) {
    // Errors are dropped on purpose of this code path: a folder that stays behind is not reported.
    // fs::remove does not delete a folder with content, so a file added after the check is kept.
    std::error_code ec;
    if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
  }

  // Moves the lists out, so it has to be the last call on the object; the && makes callers write
  // std::move(remover).result().
  Unregistration result() && { return std::move(done_); }

 private:
  void removed(const std::string& what) {
    logger()->info("[NativeHost] 已移除: {}", what);
    done_.removed.push_back(what);
  }
  void failed(const std::string& what, std::string_view reason) {
    logger()->warn("[NativeHost] 无法移除: {} - {}", what, reason);
    done_.failed.push_back(what + " - " + std::string(reason));
  }

  // Held by reference, so the machine has to outlive the remover.
  const Machine& machine_;
  Unregistration done_;
};

// Firefox's manifest of this executable and, on Windows, the key that points to it.
void remove_firefox_registration(const Machine& machine, Remover& remover) {
  const fs::path path = get_firefox_manifest_path(machine);
  if (machine.os == platform::Os::windows) {
    const std::string key = registry_key(kFirefoxRegistryPath);
    // The key is removed only while it points to the manifest beside this executable; one that
    // another installation has since taken over stays.
    if (const auto target = key_target(machine, key); target && same_path(machine.os, *target, path)) {
      remover.key(key);
    }
    // This file lies in a folder beside the running executable, so it goes without a look at what
    // it names. It goes before the folder, which can be removed only once it is empty.
    remover.file(path);
    remover.empty_folder(path.parent_path());
    return;
  }
  // Outside Windows the path lies under the user's home folder and may hold another installation's
  // manifest, so the content decides.
  if (names_this_executable(machine, path)) remover.file(path);
}

// This function and the next two adapt the UTF-8 key paths used here to the wide strings that the
// platform's registry functions take.
void set_registry_default(std::string_view key_path, const fs::path& value) {
  platform::set_user_registry_default(platform::path_from_utf8(key_path).wstring(), value.wstring());
}

std::optional<fs::path> registry_default(std::string_view key_path) {
  auto value = platform::user_registry_default(platform::path_from_utf8(key_path).wstring());
  if (!value) return std::nullopt;
  return fs::path(*value);
}

bool remove_registry_key(std::string_view key_path) {
  return platform::remove_user_registry_key(platform::path_from_utf8(key_path).wstring());
}

}  // namespace

Machine this_machine() {
  return Machine{platform::current_os(), platform::executable_path(), platform::home_dir(),
                 platform::env, Registry{set_registry_default, registry_default, remove_registry_key}};
}

// Prefers the packaged executable when it lies beside the running one: with /opt/o/ostrelo-console
// running and /opt/o/OstreloService present, the latter goes into the manifests. Otherwise, or
// when it cannot be examined, the running executable is named.
fs::path get_exe_path(const Machine& machine) {
  const auto packaged = machine.running_executable.parent_path() /
                        platform::path_from_utf8(packaged_executable_name(machine.os));
  std::error_code ec;
  if (fs::is_regular_file(packaged, ec)) return packaged;
  return machine.running_executable;
}

// The presence of this file is also what register_at_startup takes as the sign that registration
// has been done.
fs::path get_manifest_path(const Machine& machine) {
  return copy_in(machine.running_executable.parent_path());
}

fs::path get_firefox_manifest_path(const Machine& machine) {
  switch (machine.os) {
    // Both manifests have the same file name, so on Windows Firefox's needs a folder of its own;
    // without it, it would overwrite the main one.
    case platform::Os::windows: return copy_in(machine.running_executable.parent_path() / "firefox");
    case platform::Os::macos:
      return copy_in(application_support(machine) / platform::path_from_utf8(kMacosFirefoxFolder));
    case platform::Os::other: break;
  }
  return copy_in(machine.home / ".mozilla" / "native-messaging-hosts");
}

// Replaces the file whole and merges nothing: ids that should stay allowed must already be in
// `ids`. Exceptions from writing pass to the caller.
fs::path write_manifest(const Machine& machine, const std::vector<std::string>& ids) {
  const auto path = get_manifest_path(machine);
  write_whole(path, manifest_text(manifest(get_exe_path(machine), ids), machine.os));
  logger()->info("[NativeHost] manifest 写入: {}", platform::path_to_utf8(path));
  return path;
}

std::vector<std::string> write_registry(const Machine& machine, const fs::path& manifest_path) {
  std::vector<std::string> lines;
  for (const auto prefix : kRegistryPaths) {
    const std::string key_path = registry_key(prefix);
    // The try stands inside the loop so that one key that cannot be set leaves the others to be
    // written. Each key yields exactly one line, OK or FAIL.
    try {
      machine.registry.set_default(key_path, manifest_path);
      lines.push_back("OK: " + key_path);
    } catch (const std::exception& failure) {
      lines.push_back(failure_line(key_path, failure.what()));
    }
  }
  return lines;
}

std::vector<std::string> write_manifest_links(const Machine& machine, const fs::path& manifest_path) {
  std::vector<std::string> lines;
  for (const auto& copy : copy_folders(machine)) {
    // An absent browser gets neither a copy nor a line. Without this check, write_whole would
    // create the folder of a browser that is not installed.
    if (!copy.browser_present) continue;
    const auto target = copy_in(copy.folder);
    const std::string shown = platform::path_to_utf8(target);
    try {
      copy_whole(manifest_path, target);
      lines.push_back("OK: " + shown);
    } catch (const std::exception& failure) {
      lines.push_back(failure_line(shown, failure.what()));
    }
  }
  return lines;
}

std::vector<std::string> write_firefox_manifest(const Machine& machine,
                                                const std::vector<std::string>& ids) {
  const Json content = firefox_manifest(get_exe_path(machine), ids);
  if (content["allowed_extensions"].empty()) {
    // Firefox refuses a manifest that allows nothing: none is better than a stale one.
    Remover remover(machine);
    // The remover's result is dropped here, so a failed removal shows in the log but not in the
    // registration's lines.
    remove_firefox_registration(machine, remover);
    return {};
  }
  const fs::path path = get_firefox_manifest_path(machine);
  const std::string shown = platform::path_to_utf8(path);
  try {
    // The file is written before the key is set, so that a failure here does not leave a new key
    // pointing to a manifest that was not written.
    write_whole(path, manifest_text(content, machine.os));
  } catch (const std::exception& failure) {
    return {failure_line(shown, failure.what())};
  }
  logger()->info("[NativeHost] Firefox manifest 写入: {}", shown);
  if (machine.os != platform::Os::windows) return {"OK: " + shown};
  const std::string key = registry_key(kFirefoxRegistryPath);
  try {
    machine.registry.set_default(key, path);
  } catch (const std::exception& failure) {
    return {failure_line(key, failure.what())};
  }
  // On Windows success names the key rather than the file, in line with the other browsers; a
  // failure names whichever of the two steps went wrong.
  return {"OK: " + key};
}

// The id is checked before anything is written, and a missing or malformed one gives a result with
// "ok" false. A value such as true or 5 makes extension_id_from throw instead.
Json register_extension(const Machine& machine, const Json& extension_id) {
  const std::optional<std::string> id = extension_id_from(extension_id);
  if (!id) return refusal("extension_id is required");
  if (!is_valid_extension_id(*id)) return refusal("invalid extension_id");
  return register_ids(machine, merged_ids(*id, read_old_manifest(get_manifest_path(machine))), *id);
}

// Returns nothing when the main manifest is already there. Otherwise, as on a first start from a
// new folder, it takes over the ids of the manifests the browsers use now, and the first of them
// stands for all in the result.
std::optional<Json> register_at_startup(const Machine& machine) {
  std::error_code ec;
  if (fs::is_regular_file(get_manifest_path(machine), ec)) return std::nullopt;
  const std::vector<std::string> ids = ids_in_use(machine);
  // The placeholder passes the validity check, so a manifest is written and the next start returns
  // early. Once a real id registers, the merge drops the placeholder by its prefix.
  if (ids.empty()) return register_extension(machine, Json(kPlaceholderId));
  return register_ids(machine, ids, ids.front());
}

Unregistration unregister(const Machine& machine) {
  Remover remover(machine);
  const fs::path manifest_path = get_manifest_path(machine);
  if (machine.os == platform::Os::windows) {
    for (const auto prefix : kRegistryPaths) {
      const std::string key = registry_key(prefix);
      const auto target = key_target(machine, key);
      // Compares the key's target with this installation's manifest path, so a key pointing
      // elsewhere is kept. The manifest itself need not exist for this.
      if (target && same_path(machine.os, *target, manifest_path)) remover.key(key);
    }
  } else {
    for (const auto& copy : copy_folders(machine)) {
      const fs::path target = copy_in(copy.folder);
      if (names_this_executable(machine, target)) remover.file(target);
    }
  }
  remove_firefox_registration(machine, remover);
  // Removed without checking its content, as it lies beside this executable. With it gone, the
  // next register_at_startup registers anew.
  remover.file(manifest_path);
  return std::move(remover).result();
}

}  // namespace ostrelo::native_host
