#pragma once
// What a loaded runtime holds, shared by the runtime and its sessions.

#include <filesystem>
#include <optional>
#include <string>

#include "api.hpp"
#include "platform/onnx/onnx.hpp"

namespace platform::onnx {

struct Runtime::State {
  // Constant after loading.
  void* library = nullptr;  // never closed: the runtime's threads and statics outlive any handle
  const api::OrtApi* api = nullptr;
  api::OrtEnv* env = nullptr;
  api::OrtMemoryInfo* cpu = nullptr;
  std::string version;
  std::filesystem::path path;

  template <class S>
  typename S::type fn() const {
    return api::get<S>(api);
  }

  // The status's message (the runtime's own text), released; nullopt for success.
  std::optional<std::string> failure(api::OrtStatus* status) const;
};

}  // namespace platform::onnx
