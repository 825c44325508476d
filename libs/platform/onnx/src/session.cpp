/*
 * Creates sessions from model bytes and runs them, copying results into plain vectors. `open`
 * reads the file and hands its bytes to `from_bytes`, which sets the options, creates the session
 * and reads the input and output names once. `run` wraps the caller's buffers as tensors, calls
 * the runtime, then checks and copies each output. Short-lived runtime objects sit in `Owned`
 * holders, so the early error returns release them, while the session itself belongs to
 * `Session::State`.
 */
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/onnx/onnx.hpp"
#include "state.hpp"

namespace platform::onnx {

struct Session::State {
  // Shared ownership keeps the function table and environment alive for as long as the session
  // needs them.
  std::shared_ptr<Runtime> runtime;
  api::OrtSession* session = nullptr;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;

  const Runtime::State& rt() const { return runtime->state(); }

  ~State() {
    // The destructor body runs before the members are destroyed, so `runtime` is still there for
    // this call. The pointer is null when creation failed.
    if (session != nullptr) rt().fn<api::ReleaseSession>()(session);
  }
};

namespace {

// Owns one runtime object and releases it with its Release function.
template <class T, class ReleaseSlot>
class Owned {
 public:
  explicit Owned(const Runtime::State& rt) : rt_(rt) {}
  ~Owned() {
    if (object_ != nullptr) rt_.fn<ReleaseSlot>()(object_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // For the API's out parameters. Nothing already held is released here, so it is meant for a
  // holder that is still empty.
  T** out() { return &object_; }
  T* get() const { return object_; }

 private:
  const Runtime::State& rt_;
  T* object_ = nullptr;
};

using Options = Owned<api::OrtSessionOptions, api::ReleaseSessionOptions>;
using Value = Owned<api::OrtValue, api::ReleaseValue>;
using ShapeInfo = Owned<api::OrtTensorTypeAndShapeInfo, api::ReleaseTensorTypeAndShapeInfo>;

// The two slots must be a pair, both for inputs or both for outputs, because the count bounds the
// indexes given to the name function. The names come back in the model's own order.
template <class NameSlot, class CountSlot>
tl::expected<std::vector<std::string>, std::string> names(const Runtime::State& rt, const api::OrtSession* session) {
  api::OrtAllocator* allocator = nullptr;
  if (auto failed = rt.failure(rt.fn<api::GetAllocatorWithDefaultOptions>()(&allocator))) {
    return tl::unexpected(*failed);
  }
  std::size_t count = 0;
  if (auto failed = rt.failure(rt.fn<CountSlot>()(session, &count))) return tl::unexpected(*failed);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto failed = rt.failure(rt.fn<NameSlot>()(session, i, allocator, &name))) return tl::unexpected(*failed);
    // The runtime allocated this text, so it is copied into a string before being given back to
    // the same allocator.
    out.emplace_back(name);
    // The message is dropped on purpose: `failure` is called for its release of a status, and the
    // name has already been copied.
    rt.failure(rt.fn<api::AllocatorFree>()(allocator, name));
  }
  return out;
}

}  // namespace

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because `State` is complete only in this file, and
// deleting it through the unique_ptr needs the full type. A moved-from session has a null
// `state_`, so it may be destroyed or assigned to, but not run or asked for its names.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const std::vector<std::string>& Session::input_names() const { return state_->inputs; }
const std::vector<std::string>& Session::output_names() const { return state_->outputs; }

tl::expected<Session, std::string> Session::open(std::shared_ptr<Runtime> runtime, const std::filesystem::path& model,
                                                 const SessionOptions& options) {
  std::ifstream file(model, std::ios::binary);
  if (!file) return tl::unexpected("cannot open " + model.string());
  std::ostringstream bytes;
  // An empty file sets the fail bit on `bytes`, not on `file`, so it goes on to `from_bytes` as an
  // empty model.
  bytes << file.rdbuf();
  if (file.bad()) return tl::unexpected("cannot read " + model.string());
  // The temporary string lives until `from_bytes` returns, which keeps the view passed to it valid
  // during the call.
  return from_bytes(std::move(runtime), bytes.str(), options);
}

tl::expected<Session, std::string> Session::from_bytes(std::shared_ptr<Runtime> runtime, std::string_view model,
                                                       const SessionOptions& options) {
  const Runtime::State& rt = runtime->state();
  Options settings(rt);
  if (auto failed = rt.failure(rt.fn<api::CreateSessionOptions>()(settings.out()))) return tl::unexpected(*failed);
  // The enumerators carry the numbers the API expects, so the cast is the whole conversion: `kAll`
  // is passed as 99.
  if (auto failed = rt.failure(rt.fn<api::SetSessionGraphOptimizationLevel>()(
          settings.get(), static_cast<int>(options.optimization)))) {
    return tl::unexpected(*failed);
  }
  if (auto failed = rt.failure(rt.fn<api::SetIntraOpNumThreads>()(settings.get(), options.intra_op_threads))) {
    return tl::unexpected(*failed);
  }
  if (auto failed = rt.failure(rt.fn<api::SetInterOpNumThreads>()(settings.get(), options.inter_op_threads))) {
    return tl::unexpected(*failed);
  }
  auto state = std::make_unique<State>();
  // This moves the pointer, not the `Runtime` it points to, so `rt` still names the same object.
  state->runtime = std::move(runtime);
  if (auto failed = rt.failure(rt.fn<api::CreateSessionFromArray>()(rt.env, model.data(), model.size(),
                                                                    settings.get(), &state->session))) {
    return tl::unexpected(*failed);
  }
  auto inputs = names<api::SessionGetInputName, api::SessionGetInputCount>(rt, state->session);
  if (!inputs) return tl::unexpected(inputs.error());
  auto outputs = names<api::SessionGetOutputName, api::SessionGetOutputCount>(rt, state->session);
  if (!outputs) return tl::unexpected(outputs.error());
  state->inputs = std::move(*inputs);
  state->outputs = std::move(*outputs);
  return Session(std::move(state));
}

// The call succeeds or fails as a whole: if the second output is not a float tensor, the first,
// already copied, is dropped with the error.
tl::expected<std::vector<FloatOutput>, std::string> Session::run(std::span<const Int64Input> inputs,
                                                                 std::span<const std::string> outputs) {
  const Runtime::State& rt = state_->rt();
  std::vector<std::unique_ptr<Value>> values;
  std::vector<const api::OrtValue*> input_values;
  std::vector<std::string> input_names;
  std::vector<const char*> input_name_texts;
  for (const Int64Input& input : inputs) {
    std::size_t count = 1;
    // A shape of {2, 3} needs 6 values. An empty shape leaves the count at 1, a scalar, and a zero
    // dimension makes it 0.
    for (std::int64_t d : input.shape) count *= static_cast<std::size_t>(d);
    if (count != input.data.size()) return tl::unexpected("input " + std::string(input.name) + " does not fill its shape");
    auto& value = values.emplace_back(std::make_unique<Value>(rt));
    // The runtime only reads inputs; the API takes a mutable pointer.
    void* data = const_cast<std::int64_t*>(input.data.data());
    // The tensor points at the caller's buffer and copies nothing, so the data must stay in place
    // until Run has returned. The size is in bytes: 6 values are 48.
    if (auto failed = rt.failure(rt.fn<api::CreateTensorWithDataAsOrtValue>()(
            rt.cpu, data, input.data.size_bytes(), input.shape.data(), input.shape.size(), api::kElementInt64,
            value->out()))) {
      return tl::unexpected(*failed);
    }
    input_values.push_back(value->get());
    input_names.emplace_back(input.name);
  }
  // The pointers are taken only after the last name is stored. Growing `input_names` moves its
  // strings, which would leave earlier c_str pointers to short names dangling. The copies are
  // needed because a string_view need not end in a null character.
  for (const std::string& name : input_names) input_name_texts.push_back(name.c_str());
  std::vector<const char*> output_names;
  for (const std::string& name : outputs) output_names.push_back(name.c_str());

  // A null entry asks the runtime to allocate that output itself.
  std::vector<api::OrtValue*> produced(outputs.size(), nullptr);
  auto* status = rt.fn<api::Run>()(state_->session, nullptr, input_name_texts.data(), input_values.data(),
                                   input_values.size(), output_names.data(), output_names.size(), produced.data());
  // Own every produced value before looking at the status.
  std::vector<std::unique_ptr<Value>> owned;
  for (api::OrtValue* value : produced) {
    auto& holder = owned.emplace_back(std::make_unique<Value>(rt));
    *holder->out() = value;
  }
  if (auto failed = rt.failure(status)) return tl::unexpected(*failed);

  std::vector<FloatOutput> result;
  for (std::size_t i = 0; i < owned.size(); ++i) {
    api::OrtValue* value = owned[i]->get();
    ShapeInfo info(rt);
    if (auto failed = rt.failure(rt.fn<api::GetTensorTypeAndShape>()(value, info.out()))) return tl::unexpected(*failed);
    int type = 0;
    if (auto failed = rt.failure(rt.fn<api::GetTensorElementType>()(info.get(), &type))) return tl::unexpected(*failed);
    // Checked before the data is touched, since the pointer fetched below has no type and other
    // elements would be read as floats.
    if (type != api::kElementFloat) return tl::unexpected("output " + outputs[i] + " is not a float tensor");
    std::size_t rank = 0;
    if (auto failed = rt.failure(rt.fn<api::GetDimensionsCount>()(info.get(), &rank))) return tl::unexpected(*failed);
    FloatOutput out;
    out.shape.resize(rank);
    if (auto failed = rt.failure(rt.fn<api::GetDimensions>()(info.get(), out.shape.data(), rank))) {
      return tl::unexpected(*failed);
    }
    // The element count comes from the shape: {2, 3, 4} gives 24 floats, and rank 0 gives one.
    std::size_t count = 1;
    for (std::int64_t d : out.shape) count *= static_cast<std::size_t>(d);
    void* data = nullptr;
    if (auto failed = rt.failure(rt.fn<api::GetTensorMutableData>()(value, &data))) return tl::unexpected(*failed);
    const auto* floats = static_cast<const float*>(data);
    // The buffer belongs to the tensor, which `owned` releases on return, so the values are copied
    // out.
    out.data.assign(floats, floats + count);
    result.push_back(std::move(out));
  }
  return result;
}

}  // namespace platform::onnx
