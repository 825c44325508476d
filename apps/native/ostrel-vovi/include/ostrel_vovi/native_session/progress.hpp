#pragma once
// `Progress`: where the agent loop saves a native conversation while one
// attempt runs. Each `persist` turns the loop's whole conversation into
// session records, rewrites the conversation snapshot under the next
// revision, titles an untitled conversation from its first user message and
// publishes the records in the session's view. A sink of an attempt that is
// no longer the running one (or one that was closed) writes nothing and
// answers "Stale attempt".
//
// Called by one turn at a time, from the run's thread; `close` may be called
// from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_agent_loop/progress.hpp>
#include <brenvik_conversation/message_convert.hpp>
#include <brenvik_message/session_record/message_with_parts.hpp>
#include <platform/async/mutex.hpp>

namespace ostrel_vovi::native_session {

class NativeSession;

inline constexpr std::string_view kStaleAttempt = "Stale attempt";
// A title takes this many characters (Unicode scalar values) of the first user message.
inline constexpr std::size_t kTitleScalars = 42;

class Progress final : public brenvik_agent_loop::progress::ConversationProgress {
 public:
  Progress(std::string attempt_id, brenvik_conversation::message_convert::ConversionContext context,
           std::shared_ptr<NativeSession> session);

  tl::expected<void, std::string> persist(std::span<const brenvik_message::conversation::Message> messages,
                                          const brenvik_agent_loop::context::update::LoopUpdate* update) override;

  // From now on every save answers "Stale attempt" and writes nothing.
  void close() { closed_.store(true, std::memory_order_release); }

 private:
  using Records = std::vector<brenvik_message::session_record::MessageWithParts>;
  // A list of records this sink published and no one refers to any more:
  // the next save makes its records over it instead of allocating them anew.
  // A published list comes back here when its last reference goes, on
  // whichever thread drops it; one is kept, and only while the sink lives.
  struct Spare {
    std::mutex mutex;
    std::unique_ptr<Records> records;  // guarded by `mutex`
  };
  struct GiveBack {
    std::weak_ptr<Spare> spare;
    void operator()(Records* records) const;
  };
  std::unique_ptr<Records> take_spare();

  std::string attempt_id_;
  brenvik_conversation::message_convert::ConversionContext context_;
  std::shared_ptr<NativeSession> session_;
  // The newest stored assistant message after the last save.
  platform::async::Mutex<std::optional<std::string>> live_assistant_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<Spare> spare_ = std::make_shared<Spare>();
  // The list this sink published last and how many of its leading records are
  // kept records whose strings a save found valid UTF-8: the next save, if it
  // finds that very list in the view, need not check them again. Guarded by
  // the session's revision lock, which a save holds throughout.
  std::weak_ptr<const Records> checked_;
  std::size_t checked_count_ = 0;
};

}  // namespace ostrel_vovi::native_session
