// Opening a native conversation, its attempt records and its view.

#include <utility>

#include <brenvik_conversation/session/snapshot.hpp>
#include <brenvik_util/file_time.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/write.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"

#include <brenvik_message/session_record/part.hpp>

namespace ostrel_vovi::native_session {

namespace async = platform::async;
using brenvik_conversation::session::Session;
using brenvik_conversation::session::SessionRepository;
using brenvik_message::attempt_record::Phase;
using brenvik_storage::json::JsonStorage;
using ostrel_vovi_native_resources::native_tool_config::NativeToolConfig;

namespace {

tl::unexpected<std::string> open_failed(std::string text) { return tl::unexpected(std::move(text)); }

brenvik_storage::Key metadata_key(const std::string& session) { return {"vovi_session", session}; }
brenvik_storage::Key attempt_key(const std::string& session, const std::string& attempt) {
  return {"vovi_attempt", session, attempt};
}

}  // namespace

struct NativeSession::Parts {
  async::RuntimeHandle runtime;
  std::shared_ptr<const NativeToolConfig> tool_config;
  JsonStorage storage;
  brenvik_events::Bus bus;
  SessionRepository sessions;
  std::filesystem::path chat_context;
  brenvik_conversation::writer::WriterLease writer;
  Metadata metadata;
  std::uint64_t revision = 0;
  View view;
};

NativeSession::NativeSession(Parts parts)
    : id_(parts.view.session),
      runtime_(std::move(parts.runtime)),
      tool_config_(std::move(parts.tool_config)),
      storage_(std::move(parts.storage)),
      bus_(std::move(parts.bus)),
      sessions_(std::move(parts.sessions)),
      chat_context_(std::move(parts.chat_context)),
      file_times_(std::make_shared<brenvik_util::file_time::FileTimeState>()),
      writer_(std::move(parts.writer)),
      approvals_(std::make_shared<ostrel_vovi_approval_control::ApprovalControl>(runtime_.clock())),
      metadata_(std::move(parts.metadata)),
      revision_(parts.revision),
      view_(async::watch::channel<View>(std::move(parts.view)).first) {}

NativeSession::~NativeSession() = default;

tl::expected<std::shared_ptr<NativeSession>, std::string> NativeSession::open(const std::filesystem::path& profile,
                                                                              const Binding& binding,
                                                                              std::optional<std::string> session_id,
                                                                              async::RuntimeHandle runtime,
                                                                              std::shared_ptr<const NativeToolConfig> tools) {
  auto config = tools ? tl::expected<std::shared_ptr<const NativeToolConfig>, std::string>(std::move(tools))
                      : NativeToolConfig::create(profile, runtime);
  if (!config) return open_failed(std::move(config.error()));
  // Both stores are private stores of the data folder; copies of one store
  // are the same store, so its root is resolved once.
  JsonStorage storage = (*config)->storage();
  auto bus = brenvik_events::Bus::create();
  SessionRepository sessions(storage, bus);
  if (binding.provider.empty() || binding.account_ref.empty()) return open_failed("Access reference is missing");

  const bool is_new = !session_id;
  std::optional<Session> created;
  if (is_new) created = Session::create(std::string(kProject), "");
  const std::string id = is_new ? created->id : *session_id;

  // The lease and the reads of a reopen run on the calling thread (a task,
  // which would only wait for them): handing each to the pool costs a wake-up
  // of a pool thread and one of this thread, more than the small reads.
  auto writer = brenvik_conversation::writer::WriterLease::acquire_blocking(storage, std::string(kProject), id);
  if (!writer) return open_failed(error(writer.error()));

  // A new conversation: the metadata first, then the session record, so that
  // no listed session is ever without its metadata.
  Metadata metadata{1, id, binding, std::nullopt, false, std::nullopt, {}};
  Session record;
  if (is_new) {
    if (auto written = storage.write(metadata_key(id), metadata).get(); !written) {
      return open_failed(error(written.error()));
    }
    auto made = sessions.create(std::move(*created)).get();
    if (!made) return open_failed(error(made.error()));
    record = std::move(*made);
  } else {
    auto got = sessions.get_blocking(std::string(kProject), id);
    if (!got) return open_failed(error(got.error()));
    record = std::move(*got);
    if (record.id != id || record.project_id != kProject) return open_failed("Session ownership mismatch");
    auto bytes = storage.read_bounded_with_policy_blocking(metadata_key(id), brenvik_storage::json::kDocumentBound,
                                                           JsonStorage::DocumentPolicy::Private);
    if (!bytes) return open_failed(error(bytes.error()));
    if (!*bytes) return open_failed("Conversation access metadata is missing");
    auto stored = platform::json::read_text<Metadata>(**bytes);
    if (!stored) return open_failed(error(brenvik_storage::StorageError::json(stored.error().message())));
    metadata = std::move(*stored);
    if (metadata.schema != 1 || metadata.session != id || !(metadata.binding == binding)) {
      return open_failed("Conversation access binding or schema does not match");
    }
    // Written back in its own form (unknown keys go, the seven stay), unless
    // the document already is exactly that: rewriting the same bytes would
    // only cost a sync.
    std::string text;
    if (auto made = platform::json::try_write_text(text, metadata, {.layout = platform::json::Layout::kIndented});
        !made) {
      return open_failed(error(brenvik_storage::StorageError::json(made.error().message())));
    }
    if (text != **bytes) {
      auto written = storage.install_document_with_policy(metadata_key(id), std::move(text),
                                                          JsonStorage::DocumentPolicy::Private)
                         .get();
      if (!written) return open_failed(error(written.error()));
    }
  }

  auto snapshot = sessions.conversation_snapshot_blocking(id);
  if (!snapshot) return open_failed(error(snapshot.error()));
  if (*snapshot && (*snapshot)->retired) return open_failed("Conversation is retired");
  const std::uint64_t revision = *snapshot ? (*snapshot)->revision : 0;
  Messages messages;
  if (*snapshot) {
    // The snapshot's value is the message list: no second read of it.
    messages = std::move((*snapshot)->value);
  } else {
    auto loaded = sessions.messages(id).get();
    if (!loaded) return open_failed(error(loaded.error()));
    messages = std::move(*loaded);
  }
  if (auto owned = brenvik_conversation::session::snapshot::validate_ownership(id, messages); !owned) {
    return open_failed(error(owned.error()));
  }
  // Each message's parts in their listing order, whatever order the snapshot
  // stored them in (the repository's listing is sorted already).
  for (auto& message : messages) brenvik_message::session_record::sort_parts(message.parts);

  std::optional<Attempt> attempt;
  if (metadata.attempt) {
    auto stored = storage.read_blocking<Attempt>(attempt_key(id, *metadata.attempt));
    if (!stored) return open_failed(error(stored.error()));
    if (!*stored) return open_failed("Attempt metadata is missing");
    attempt = std::move(**stored);
    if (!(attempt->binding == metadata.binding) || attempt->id != *metadata.attempt) {
      return open_failed("Attempt ownership mismatch");
    }
    if (brenvik_message::attempt_record::is_live(attempt->phase)) {
      // Its run never ended; nothing is sent again.
      attempt->phase = Phase::Interrupted;
      attempt->error = std::string(kInterruptedText);
      if (auto written = storage.write(attempt_key(id, attempt->id), *attempt).get(); !written) {
        return open_failed(error(written.error()));
      }
    }
  }

  View view;
  view.provider = binding.provider;
  view.account_ref = binding.account_ref;
  view.session = id;
  view.title = record.title;
  view.messages = std::make_shared<const Messages>(std::move(messages));
  view.tools = metadata.tools;
  view.attempt = std::move(attempt);
  view.folder = metadata.folder;
  view.pinned = metadata.pinned;
  view.archived = record.time.archived.has_value();
  view.has_attempt = metadata.attempt.has_value();

  Parts parts{runtime,
              std::move(*config),
              std::move(storage),
              bus,
              std::move(sessions),
              profile / "chat-context",
              std::move(*writer),
              std::move(metadata),
              revision,
              std::move(view)};
  return std::shared_ptr<NativeSession>(new NativeSession(std::move(parts)));
}

View NativeSession::view() const {
  std::lock_guard lock(view_mutex_);
  return *view_.borrow();
}

async::watch::Receiver<View> NativeSession::subscribe() const {
  std::lock_guard lock(view_mutex_);
  return view_.subscribe();
}

std::optional<async::Permit> NativeSession::try_begin_work() {
  auto permit = working_.try_acquire();
  if (!permit) return std::nullopt;
  return std::move(*permit);
}

tl::expected<void, std::string> NativeSession::save_attempt(const Attempt& attempt) {
  // On this thread: the caller would only wait for a pool job doing it.
  auto written = storage_.write_blocking(attempt_key(id_, attempt.id), attempt);
  if (!written) return tl::unexpected(error(written.error()));
  return {};
}

brenvik_storage::Pending<void> NativeSession::start_saving_attempt(const Attempt& attempt) const {
  return storage_.write(attempt_key(id_, attempt.id), attempt);
}

}  // namespace ostrel_vovi::native_session
