#pragma once
// `NativeSession`: one conversation of the native engine, open in this
// process. It owns the conversation's stores and repository (with an event
// bus of its own), its access metadata, its writer lease (one live object per
// conversation, across processes), its single pending approval review and
// its published `View`.
//
// Documents under the profile's data folder (private files):
//   session/vovi/ID.json            session record (repository)
//   conversation/ID.json            versioned conversation snapshot (repository)
//   message/ID/*, part/*/*          older per-message layout (read when there is no snapshot)
//   vovi_session/ID.json            access metadata (records.hpp)
//   vovi_attempt/ID/ATTEMPT.json    attempt records
//   session_writer/vovi/ID.running.lock   the writer lease
// A new conversation writes its metadata before its session record, so a
// listed session always has metadata; metadata without a session is listed
// by nothing.
//
// Always held through std::shared_ptr; every member is thread-safe. The
// operations block the calling thread (document work runs on the runtime's
// blocking pool, or on the calling thread where it would only wait for the
// job); `view` only copies under a short lock and never waits.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_conversation/session.hpp>
#include <brenvik_conversation/writer.hpp>
#include <brenvik_events/bus.hpp>
#include <brenvik_storage/json.hpp>
#include <ostrel_vovi_approval_control/approval_control.hpp>
#include <ostrel_vovi_native_resources/native_tool_config.hpp>
#include <platform/async/mutex.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/async/watch.hpp>

#include "ostrel_vovi/native_session/navigation_repository.hpp"
#include "ostrel_vovi/native_session/records.hpp"

namespace brenvik_util::file_time {
class FileTimeState;
}
namespace brenvik_provider {
class LanguageModel;
}

namespace ostrel_vovi::native_session {

inline constexpr std::string_view kInterruptedText = "Generation was interrupted. Nothing has been retried.";

class NativeSession {
 public:
  // Opens the conversation `session_id` of the absolute `profile` folder
  // bound to `binding`, or creates a new one when no identifier is given;
  // marks an attempt an earlier object left unfinished as interrupted. The
  // error text is the interface's. Its runs open their tools from `tools`,
  // the profile's shared configuration (see profile_tools.hpp); without one
  // the session makes a plain configuration of `profile` (no media, search
  // or SourceBooks).
  static tl::expected<std::shared_ptr<NativeSession>, std::string> open(
      const std::filesystem::path& profile, const Binding& binding, std::optional<std::string> session_id,
      platform::async::RuntimeHandle runtime,
      std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig> tools = nullptr);

  NativeSession(const NativeSession&) = delete;
  NativeSession& operator=(const NativeSession&) = delete;
  ~NativeSession();

  // The identifiers of the conversations stored under `profile`, newest first
  // (ascending bytes of their descending identifiers).
  static tl::expected<std::vector<std::string>, std::string> saved_ids(const std::filesystem::path& profile,
                                                                       platform::async::RuntimeHandle runtime);
  // The binding a stored conversation's access metadata names, checked
  // against its session record.
  static tl::expected<Binding, std::string> saved_binding(const std::filesystem::path& profile,
                                                          const std::string& session_id,
                                                          platform::async::RuntimeHandle runtime);

  // Answers one user message through the agent loop on `provider` and
  // records how the attempt ended. Blocks the calling thread (a runtime task)
  // for the whole answer; `stop` ends it early.
  static tl::expected<void, std::string> run(const std::shared_ptr<NativeSession>& session, std::string message,
                                             std::shared_ptr<const brenvik_provider::LanguageModel> provider);
  // Cancels the running message when it is the attempt `attempt_id`.
  void stop(const std::string& attempt_id);
  // Sets or clears (none or blank) the working folder; only before the first
  // message, and never while a message runs.
  tl::expected<void, std::string> set_folder(std::optional<std::string> text);

  // The conversation's identifier (the view's `session`), without copying the view.
  const std::string& id() const { return id_; }
  // A copy of the current view (the message list is shared, not copied).
  View view() const;
  // A receiver of every later view.
  platform::async::watch::Receiver<View> subscribe() const;

  // Renames, pins, archives or deletes the conversation; fails at once while
  // a message run or another action holds the conversation.
  tl::expected<void, std::string> manage(navigation_repository::ConversationAction action);

  // Writes `attempt` whole to ["vovi_attempt", session, attempt id], on the
  // calling thread.
  tl::expected<void, std::string> save_attempt(const Attempt& attempt);
  // The same write, started on the blocking pool; its outcome is the Pending's.
  brenvik_storage::Pending<void> start_saving_attempt(const Attempt& attempt) const;

  // The one permit of a message run or a management action, only ever tried.
  std::optional<platform::async::Permit> try_begin_work();

  // Sends the window has handed to this conversation that have not settled:
  // while one is on its way (also before its run has begun an attempt) the
  // window stays busy. Any thread.
  void begin_send() { sends_.fetch_add(1); }
  void end_send() { sends_.fetch_sub(1); }
  bool sending() const { return sends_.load() > 0; }

  const std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig>& tool_config()
      const {
    return tool_config_;
  }
  const brenvik_storage::json::JsonStorage& storage() const { return storage_; }
  const brenvik_conversation::session::SessionRepository& sessions() const { return sessions_; }
  const brenvik_events::Bus& bus() const { return bus_; }
  const std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl>& approvals() const { return approvals_; }
  const std::shared_ptr<brenvik_util::file_time::FileTimeState>& file_times() const { return file_times_; }
  const std::filesystem::path& chat_context() const { return chat_context_; }
  const platform::async::RuntimeHandle& runtime() const { return runtime_; }
  platform::async::Mutex<Metadata>& metadata() { return metadata_; }
  platform::async::Mutex<std::uint64_t>& revision() { return revision_; }
  platform::async::Mutex<std::optional<std::pair<std::string, platform::async::CancellationToken>>>& running() {
    return running_;
  }

  // Replaces the view with `change` applied to a copy of it, as one change.
  template <class F>
  void change_view(F&& change) {
    std::lock_guard lock(view_mutex_);
    View next = *view_.borrow();
    change(next);
    view_.send(std::move(next));
  }

 private:
  struct Parts;
  explicit NativeSession(Parts parts);

  tl::expected<void, std::string> rename(const std::string& session, const std::string& name);
  tl::expected<void, std::string> pin(bool pinned);
  tl::expected<void, std::string> archive(const std::string& session, bool archived);
  tl::expected<void, std::string> remove(const std::string& session);

  // Constant after construction.
  std::string id_;
  platform::async::RuntimeHandle runtime_;
  std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig> tool_config_;
  brenvik_storage::json::JsonStorage storage_;
  brenvik_events::Bus bus_;
  brenvik_conversation::session::SessionRepository sessions_;
  std::filesystem::path chat_context_;
  std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times_;
  brenvik_conversation::writer::WriterLease writer_;
  std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> approvals_;

  platform::async::Mutex<Metadata> metadata_;
  platform::async::Mutex<std::uint64_t> revision_;
  platform::async::Semaphore working_{1};
  platform::async::Mutex<std::optional<std::pair<std::string, platform::async::CancellationToken>>> running_;
  std::atomic<int> sends_{0};

  // Guarded by view_mutex_: the view's sender.
  mutable std::mutex view_mutex_;
  platform::async::watch::Sender<View> view_;
};

}  // namespace ostrel_vovi::native_session
