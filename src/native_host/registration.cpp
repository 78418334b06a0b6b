#include "native_host/registration.hpp"

#include <array>
#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"
#include "native_host/manifest.hpp"
#include "platform/registry.hpp"

namespace ostrelo::native_host {
namespace {

// The old manifest is read only up to this size; a larger file counts as unreadable.
constexpr std::uintmax_t kMaxManifestBytes = 1024 * 1024;

constexpr std::array<std::string_view, 3> kRegistryPaths = {
    "SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\",
    "SOFTWARE\\Microsoft\\Edge\\NativeMessagingHosts\\",
    "SOFTWARE\\Chromium\\NativeMessagingHosts\\",
};

// Under "~/Library/Application Support".
constexpr std::array<std::string_view, 4> kMacosHostFolders = {
    "Google/Chrome/NativeMessagingHosts",
    "Microsoft Edge/NativeMessagingHosts",
    "Chromium/NativeMessagingHosts",
    "BraveSoftware/Brave-Browser/NativeMessagingHosts",
};

// The browsers' own folders under $XDG_CONFIG_HOME; each holds "NativeMessagingHosts".
constexpr std::array<std::string_view, 4> kLinuxBrowserFolders = {
    "google-chrome",
    "chromium",
    "microsoft-edge",
    "BraveSoftware/Brave-Browser",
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

std::filesystem::path config_home(const Machine& machine) {
  if (auto xdg = machine.env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    auto path = platform::path_from_utf8(*xdg);
    if (path.is_absolute()) return path;
  }
  return machine.home / ".config";
}

std::vector<std::filesystem::path> manifest_copy_folders(const Machine& machine) {
  std::vector<std::filesystem::path> folders;
  if (machine.os == platform::Os::macos) {
    const auto base = machine.home / "Library" / "Application Support";
    for (const auto folder : kMacosHostFolders) {
      folders.push_back(base / platform::path_from_utf8(folder));
    }
  } else if (machine.os == platform::Os::other) {
    const auto base = config_home(machine);
    for (const auto browser : kLinuxBrowserFolders) {
      const auto browser_folder = base / platform::path_from_utf8(browser);
      std::error_code ec;
      if (std::filesystem::is_directory(browser_folder, ec)) {
        folders.push_back(browser_folder / "NativeMessagingHosts");
      }
    }
  }
  return folders;
}

void copy_whole(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::optional<std::string> content = files::read_file(from);
  if (!content) {
    throw std::filesystem::filesystem_error(
        "the manifest is missing", from,
        std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::filesystem::create_directories(to.parent_path());
  files::write_file_atomic(to, *content);
}

// The old manifest's text; nothing when it is missing, larger than any manifest, or
// cannot be read. Its ids are then lost, as they would be with text that is not JSON.
std::optional<std::string> read_old_manifest(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxManifestBytes) return std::nullopt;
  try {
    return files::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> point_browsers(const Machine& machine,
                                        const std::filesystem::path& manifest_path) {
  if (machine.os == platform::Os::windows) return write_registry(machine, manifest_path);
  return write_manifest_links(machine, manifest_path);
}

Json refusal(std::string_view error) {
  Json result = Json::object();
  result["ok"] = false;
  result["error"] = error;
  return result;
}

void write_registry_default(std::string_view key_path, const std::filesystem::path& value) {
  platform::set_user_registry_default(platform::path_from_utf8(key_path).wstring(),
                                      value.wstring());
}

}  // namespace

Machine this_machine() {
  return Machine{platform::current_os(), platform::executable_path(), platform::home_dir(),
                 platform::env, write_registry_default};
}

std::filesystem::path get_exe_path(const Machine& machine) {
  const auto packaged = machine.running_executable.parent_path() /
                        platform::path_from_utf8(packaged_executable_name(machine.os));
  std::error_code ec;
  if (std::filesystem::is_regular_file(packaged, ec)) return packaged;
  return machine.running_executable;
}

std::filesystem::path get_manifest_path(const Machine& machine) {
  return machine.running_executable.parent_path() / platform::path_from_utf8(kManifestFileName);
}

std::filesystem::path write_manifest(const Machine& machine, const std::vector<std::string>& ids) {
  const auto path = get_manifest_path(machine);
  std::filesystem::create_directories(path.parent_path());
  files::write_file_atomic(path, manifest_text(manifest(get_exe_path(machine), ids), machine.os));
  logger()->info("[NativeHost] manifest 写入: {}", platform::path_to_utf8(path));
  return path;
}

std::vector<std::string> write_registry(const Machine& machine,
                                        const std::filesystem::path& manifest_path) {
  std::vector<std::string> lines;
  for (const auto prefix : kRegistryPaths) {
    const std::string key_path = std::string(prefix) + std::string(kHostName);
    try {
      machine.registry(key_path, manifest_path);
      lines.push_back("OK: " + key_path);
    } catch (const std::exception& failure) {
      lines.push_back(failure_line(key_path, failure.what()));
    }
  }
  return lines;
}

std::vector<std::string> write_manifest_links(const Machine& machine,
                                              const std::filesystem::path& manifest_path) {
  std::vector<std::string> lines;
  for (const auto& folder : manifest_copy_folders(machine)) {
    const auto target = folder / platform::path_from_utf8(kManifestFileName);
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

Json register_extension(const Machine& machine, const Json& extension_id) {
  const std::optional<std::string> id = extension_id_from(extension_id);
  if (!id) return refusal("extension_id is required");
  if (!is_valid_extension_id(*id)) return refusal("invalid extension_id");
  const auto manifest_path = get_manifest_path(machine);
  const std::vector<std::string> ids = merged_ids(*id, read_old_manifest(manifest_path));
  write_manifest(machine, ids);
  const std::vector<std::string> lines = point_browsers(machine, manifest_path);
  const std::string shown_path = platform::path_to_utf8(manifest_path);
  logger()->info("[NativeHost] 注册完成: extension={}, 共 {} 个扩展, manifest={}", *id,
                 ids.size(), shown_path);

  Json result = Json::object();
  result["ok"] = true;
  result["hostName"] = kHostName;
  result["manifestPath"] = shown_path;
  result["extensionId"] = *id;
  result["allowedExtensions"] = ids;
  result["registry"] = lines;
  return result;
}

std::optional<Json> register_at_startup(const Machine& machine) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(get_manifest_path(machine), ec)) return std::nullopt;
  return register_extension(machine, Json(kPlaceholderId));
}

}  // namespace ostrelo::native_host
