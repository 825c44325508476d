#pragma once
// Shared helpers of the native resources tests: a profile folder, saved
// servers written as documents, child-process and descriptor counts.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <platform/async/runtime.hpp>
#include <testing_support/temp_dir.hpp>

#include "ostrel_vovi_native_resources/native_tool_config.hpp"

namespace native_resources_test {

namespace fs = std::filesystem;

inline const fs::path kPeers = OV_PEERS_DIR;

inline fs::path peer(std::string_view package) {
  return kPeers / "node_modules/@modelcontextprotocol" / std::string(package) / "dist/index.js";
}

inline bool peers_installed() { return fs::exists(peer("server-filesystem")) && fs::exists(peer("server-everything")); }

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The pids of this process's children, zombies included.
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    std::string rest = text.substr(close + 2);  // "S ppid ..."
    const auto space = rest.find(' ');
    const auto next = rest.find(' ', space + 1);
    if (space == std::string::npos || rest.substr(space + 1, next - space - 1) != me) continue;
    out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return out;
}

// A child's command line with its arguments joined by spaces.
inline std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

inline fs::path working_folder_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
}

// A profile folder with its tool configuration.
struct Profile {
  testing_support::TempDir temp{"ov-native-tools-"};
  fs::path root = fs::canonical(temp.path()) / "profile";
  platform::async::Runtime runtime;
  std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig> config =
      *ostrel_vovi_native_resources::native_tool_config::NativeToolConfig::create(root, runtime.handle());

  // Writes a saved-server document as it is, mode 0600.
  fs::path save_document(std::string_view stem, std::string_view text) const {
    const fs::path folder = root / "data" / "rezu_vod";
    fs::create_directories(folder);
    const fs::path file = folder / (std::string(stem) + ".json");
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0600);
    return file;
  }
};

}  // namespace native_resources_test
