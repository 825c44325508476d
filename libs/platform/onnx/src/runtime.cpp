/*
 * Finds the ONNX Runtime library, opens it with dlopen and wraps it in a shared `Runtime` that
 * holds the function table, one environment and one CPU memory description. `runtime` builds the
 * candidate list and calls `load_runtime` once, then gives every caller the stored outcome. Calls
 * that return a status go through `State::failure`, which turns it into a message and frees it.
 */
#include "platform/onnx/onnx.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <platform/log/log.hpp>

#include "state.hpp"

namespace platform::onnx {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("platform::onnx");
  return instance;
}

// <exe dir>/../lib/ostrel-vovi/libonnxruntime.so.1, where an installed
// application keeps its copy.
std::string installed_copy() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // An executable at /opt/app/bin/tool gives /opt/app/lib/ostrel-vovi/libonnxruntime.so.1; the
  // ".." is folded as text, without touching the disk.
  return (exe.parent_path() / ".." / "lib" / "ostrel-vovi" / "libonnxruntime.so.1").lexically_normal().string();
}

}  // namespace

std::optional<std::string> Runtime::State::failure(api::OrtStatus* status) const {
  if (status == nullptr) return std::nullopt;
  const char* text = fn<api::GetErrorMessage>()(status);
  // The text belongs to the status, so it is copied before the release below.
  std::string message = text != nullptr ? text : "unknown ONNX Runtime error";
  fn<api::ReleaseStatus>()(status);
  return message;
}

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The library handle stays open; the objects made from it are released here, through its own
// table.
Runtime::~Runtime() {
  if (state_->cpu != nullptr) state_->fn<api::ReleaseMemoryInfo>()(state_->cpu);
  if (state_->env != nullptr) state_->fn<api::ReleaseEnv>()(state_->env);
}

const std::string& Runtime::version() const { return state_->version; }
const std::filesystem::path& Runtime::path() const { return state_->path; }

tl::expected<std::shared_ptr<Runtime>, std::string> load_runtime(std::span<const std::string> candidates) {
  std::string tried;
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    // The loader's own errors say which file and why; keep the first, which
    // is the most specific place asked for.
    void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      // Only the first failure is kept, so a wrong path in the environment variable is not hidden
      // by later candidates failing too.
      if (tried.empty()) tried = why != nullptr ? why : candidate;
      continue;
    }
    auto get_base = reinterpret_cast<api::GetApiBaseFn>(dlsym(library, "OrtGetApiBase"));
    if (get_base == nullptr) {
      if (tried.empty()) tried = candidate + " does not export OrtGetApiBase";
      continue;
    }
    const api::OrtApiBase* base = get_base();
    auto state = std::make_unique<Runtime::State>();
    state->library = library;
    state->version = base->GetVersionString != nullptr ? base->GetVersionString() : "";
    state->api = base->GetApi(api::kApiVersion);
    // GetApi returns null when the library does not know the version asked for. This ends the
    // search: later candidates are not tried.
    if (state->api == nullptr) {
      return tl::unexpected("ONNX Runtime " + state->version + " is older than 1.14");
    }
    {
      char path[4096] = {};
      if (dlinfo(library, RTLD_DI_ORIGIN, path) == 0) {
        // The origin is a directory, so the file name is added: a bare libonnxruntime.so.1 found
        // in /usr/lib becomes /usr/lib/libonnxruntime.so.1.
        state->path = std::filesystem::path(path) / std::filesystem::path(candidate).filename();
      } else {
        state->path = candidate;
      }
    }
    if (auto failed = state->failure(state->fn<api::CreateEnv>()(api::kLoggingLevelWarning, "ostrel-vovi", &state->env))) {
      return tl::unexpected(*failed);
    }
    if (auto failed = state->failure(
            state->fn<api::CreateCpuMemoryInfo>()(api::kDeviceAllocator, api::kMemTypeDefault, &state->cpu))) {
      // No `Runtime` exists yet to release the environment in its destructor, and `State` has none
      // of its own.
      state->fn<api::ReleaseEnv>()(state->env);
      return tl::unexpected(*failed);
    }
    logger().info("ONNX Runtime loaded", {{"version", state->version}, {"path", state->path.string()}});
    return std::make_shared<Runtime>(std::move(state));
  }
  return tl::unexpected("ONNX Runtime could not be loaded: " + (tried.empty() ? std::string("no library named") : tried));
}

tl::expected<std::shared_ptr<Runtime>, std::string> runtime() {
  static std::once_flag once;
  static tl::expected<std::shared_ptr<Runtime>, std::string>* loaded = nullptr;
  // Threads arriving during the first load wait for it. Changing the environment variable
  // afterwards has no effect.
  std::call_once(once, [] {
    std::vector<std::string> candidates;
    if (const char* chosen = std::getenv("OSTREL_VOVI_ONNXRUNTIME"); chosen != nullptr && *chosen != '\0') {
      candidates.emplace_back(chosen);
    }
    // This is empty when the link cannot be read, and `load_runtime` skips empty names.
    candidates.push_back(installed_copy());
    candidates.emplace_back("libonnxruntime.so.1");
    // Kept for the process; the runtime is released with the last session.
    static tl::expected<std::shared_ptr<Runtime>, std::string> outcome = load_runtime(candidates);
    loaded = &outcome;
    if (!outcome) logger().warn("ONNX Runtime is unavailable", {{"reason", outcome.error()}});
  });
  return *loaded;
}

}  // namespace platform::onnx
