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
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_agent_loop/progress.hpp>
#include <brenvik_conversation/message_convert.hpp>
#include <brenvik_conversation/session.hpp>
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

  // The compact text of the records of the list this sink published last,
  // each text part's start time cut out: a step's save carries the stored
  // records over whole but for those start times, so their text in the next
  // document is this text with the new times written in. It stands for a
  // prefix of that list's records (a record it cannot cut ends it).
  struct KeptText {
    struct Record {
      std::size_t end = 0;       // where its text ends in `text`
      std::size_t cuts_end = 0;  // where its cuts end in `cuts`
      std::size_t nesting = 0;   // as the codec answers it
    };
    std::weak_ptr<const Records> list;  // empty while the text is being made again
    std::string text;
    std::vector<std::size_t> cuts;  // where in `text` a start time's digits go, in part order
    std::vector<Record> records;
    std::string written;  // room for one record's compact text

    void truncate(std::size_t count);
    // Appends `record`'s compact text, `compact`, when each of its parts is a
    // text part whose start time (and no end) is found at its place.
    bool keep(std::string_view compact, const brenvik_message::session_record::MessageWithParts& record,
              std::size_t nesting);
    // Appends to `out` the compact text of `record`, which is kept record
    // `index` with only its text parts' start times changed.
    bool splice(std::size_t index, const brenvik_message::session_record::MessageWithParts& record,
                std::string& out) const;
  };
  // Writes the snapshot of `records`, whose first `carried` records are those
  // of `shown` with new start times.
  tl::expected<std::uint64_t, brenvik_conversation::CoreError> write_snapshot(
      brenvik_conversation::session::SessionRepository::BlockingConversationReplacement replacing,
      const Records& records, const std::shared_ptr<const Records>& shown, std::size_t carried);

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
  // Guarded by the session's revision lock, as `checked_`.
  KeptText kept_text_;
};

}  // namespace ostrel_vovi::native_session
