/*
 * Plays a fixed list of stream items as a language model and keeps a log of what it was asked.
 * Each generate call logs its input, then returns either the configured error or a fresh stream
 * over a copy of the items. The logs sit behind one mutex because the methods are const and may be
 * called from several threads.
 */
#include "testing_support/memory/scripted_model.hpp"

#include <ostrel_request_phases/admission.hpp>

namespace testing_support::memory {

namespace {

class PlayedStream final : public brenvik_provider::stream::ChunkStream {
 public:
  explicit PlayedStream(std::vector<Item> items) : items_(std::move(items)) {}
  // The script is all there at once, so only a cancelled read token stops it.
  Next next(const platform::async::CancellationToken& token, platform::async::Deadline) override {
    // Checked before the position moves, so a cancelled read loses no item and a later read with a
    // live token gets it.
    if (token.is_cancelled()) return tl::unexpected(platform::async::WaitError::kCancelled);
    // Past the last item, every read reports the end again; an empty script ends on the first
    // read.
    if (next_ >= items_.size()) return std::optional<Item>();
    return std::optional<Item>(items_[next_++]);
  }

 private:
  std::vector<Item> items_;
  std::size_t next_ = 0;
};

}  // namespace

ScriptedModel::ScriptedModel(ScriptedModelConfig config) : config_(std::move(config)) {}

brenvik_provider::GenerateResult ScriptedModel::generate(std::vector<brenvik_message::conversation::Message> messages,
                                                         brenvik_message::inference::GenerateOptions options,
                                                         const platform::async::CancellationToken& token) const {
  std::optional<bool> admitted;
  // Both tests matter: there may be no current gate, or one that is set but empty. In either case
  // admitted stays nullopt, while a refusal is recorded as false.
  if (const auto* gate = ostrel_request_phases::admission::CURRENT.get(); gate && *gate) {
    admitted = ostrel_request_phases::admission::admit({"configured", ""}, token).has_value();
  }
  {
    // Taken only after the gate has answered, so the gate never runs under this lock. Logging
    // comes before the error check so failed calls are counted too.
    std::lock_guard guard(mutex_);
    calls_.push_back({std::move(messages), std::move(options), admitted});
  }
  if (config_.generate_error) return tl::unexpected(*config_.generate_error);
  return std::make_unique<PlayedStream>(config_.items);
}

brenvik_provider::WithModelResult ScriptedModel::with_model(std::string_view model_id) const {
  {
    std::lock_guard guard(mutex_);
    with_model_calls_.emplace_back(model_id);
  }
  if (!config_.other_model) return std::optional<brenvik_provider::LanguageModelHandle>();
  ScriptedModelConfig other = *config_.other_model;
  // The new model takes the requested id whatever the other config says, and starts with empty
  // logs of its own.
  other.info.id = std::string(model_id);
  return std::optional<brenvik_provider::LanguageModelHandle>(std::make_shared<ScriptedModel>(std::move(other)));
}

std::vector<GenerateCall> ScriptedModel::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<std::string> ScriptedModel::with_model_calls() const {
  std::lock_guard guard(mutex_);
  return with_model_calls_;
}

}  // namespace testing_support::memory
