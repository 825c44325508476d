#pragma once
// What the loop tests share: a progress sink that records every save and can
// fail a chosen one, an update channel whose received updates can be listed,
// and small builders.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <platform/async/mpsc.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "brenvik_agent_loop/context.hpp"
#include "brenvik_agent_loop/progress.hpp"

namespace loop_test {

using brenvik_agent_loop::context::LoopUpdate;
using brenvik_message::conversation::Message;

// Records each save (the list and the update's name); the `fail_at`-th save
// (1-based) fails with `failure`.
class RecordingSink final : public brenvik_agent_loop::progress::ConversationProgress {
 public:
  struct Save {
    std::vector<Message> messages;
    std::string update;  // the update's variant name, empty for none
  };

  explicit RecordingSink(std::optional<std::size_t> fail_at = std::nullopt, std::string failure = "disk full")
      : fail_at_(fail_at), failure_(std::move(failure)) {}

  tl::expected<void, std::string> persist(std::span<const Message> messages, const LoopUpdate* update) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (fail_at_ && attempts_ == *fail_at_) return tl::unexpected(failure_);
    saves_.push_back({{messages.begin(), messages.end()},
                      update ? std::string(brenvik_agent_loop::context::update::name(*update)) : std::string()});
    return {};
  }

  std::vector<Save> saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::size_t> fail_at_;
  std::string failure_;
  std::size_t attempts_ = 0;  // guarded by mutex_
  std::vector<Save> saves_;   // guarded by mutex_
};

// The receiving end of a context's update channel.
struct Updates {
  platform::async::mpsc::Receiver<LoopUpdate> receiver;

  // Everything queued so far.
  std::vector<LoopUpdate> drain() {
    std::vector<LoopUpdate> out;
    while (auto update = receiver.try_recv()) out.push_back(std::move(*update));
    return out;
  }
  // The names of everything queued so far.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& u : drain()) out.emplace_back(brenvik_agent_loop::context::update::name(u));
    return out;
  }
};

// Connects a new channel to `context`.
inline Updates connect(brenvik_agent_loop::context::LoopContext& context) {
  auto [sender, receiver] = platform::async::mpsc::unbounded_channel<LoopUpdate>();
  context.updates = std::move(sender);
  return Updates{std::move(receiver)};
}

inline platform::json::Value json(std::string_view text) {
  auto value = platform::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : platform::json::Value();
}

inline std::string text(const Message& message) { return platform::json::write_text(message); }

}  // namespace loop_test
