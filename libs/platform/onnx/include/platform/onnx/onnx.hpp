#pragma once
// ONNX Runtime, loaded at run time. Debian has no package of it, so the
// library comes from the npm package onnxruntime-node and is opened with
// dlopen; nothing of its headers is needed.
//
//   auto runtime = platform::onnx::runtime();          // loaded once per process
//   auto session = platform::onnx::Session::open(*runtime, "model.onnx", {});
//   auto outputs = session->run(inputs, {"last_hidden_state"});
//
// Errors are the runtime's own texts. A `Runtime` lives as long as any handle
// or session made from it. A `Session` may be run from one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace platform::onnx {

class Runtime {
 public:
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime's version text, e.g. "1.30.0".
  const std::string& version() const;
  // The file that was loaded.
  const std::filesystem::path& path() const;

  struct State;
  explicit Runtime(std::unique_ptr<State> state);
  const State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The process's runtime, loaded on first use from the first of: the path in
// OSTREL_VOVI_ONNXRUNTIME, <exe dir>/../lib/ostrel-vovi/libonnxruntime.so.1, and
// libonnxruntime.so.1 through the dynamic loader. The outcome, failure
// included, is kept for the life of the process.
tl::expected<std::shared_ptr<Runtime>, std::string> runtime();

// Loads the runtime from the first of `candidates` that opens (a path, or a
// bare file name for the dynamic loader), without keeping the outcome.
tl::expected<std::shared_ptr<Runtime>, std::string> load_runtime(std::span<const std::string> candidates);

enum class Optimization { kDisabled = 0, kBasic = 1, kExtended = 2, kAll = 99 };

struct SessionOptions {
  int intra_op_threads = 0;  // 0: the runtime's default
  int inter_op_threads = 0;
  Optimization optimization = Optimization::kAll;
};

// An int64 input, borrowed for the call: `data` holds the product of `shape`.
struct Int64Input {
  std::string_view name;
  std::span<const std::int64_t> shape;
  std::span<const std::int64_t> data;
};

struct FloatOutput {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

class Session {
 public:
  // A session over the model file at `model` (read whole, then parsed).
  static tl::expected<Session, std::string> open(std::shared_ptr<Runtime> runtime, const std::filesystem::path& model,
                                                 const SessionOptions& options);
  // A session over a model held in memory.
  static tl::expected<Session, std::string> from_bytes(std::shared_ptr<Runtime> runtime, std::string_view model,
                                                       const SessionOptions& options);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;

  // Runs the model on `inputs` and returns the named outputs, which must be
  // float tensors, in the order asked.
  tl::expected<std::vector<FloatOutput>, std::string> run(std::span<const Int64Input> inputs,
                                                          std::span<const std::string> outputs);

  struct State;

 private:
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::onnx
