// The stored native conversations of a profile, for the history load.

#include <algorithm>
#include <utility>

#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_session {

namespace async = platform::async;
using brenvik_conversation::session::SessionRepository;
using brenvik_storage::json::JsonStorage;

namespace {

JsonStorage data_store(const std::filesystem::path& profile, async::RuntimeHandle runtime) {
  return JsonStorage(profile / "data", brenvik_storage::json::StoreKind::Private, std::move(runtime));
}

}  // namespace

// Lists the project's sessions and keeps just their ids, sorted as plain strings, so the order
// says nothing of age or title. The get() waits until the listing is in, and an empty listing
// gives an empty vector, not an error.
tl::expected<std::vector<std::string>, std::string> NativeSession::saved_ids(const std::filesystem::path& profile,
                                                                             async::RuntimeHandle runtime) {
  SessionRepository sessions(data_store(profile, std::move(runtime)), brenvik_events::Bus::create());
  auto listed = sessions.list(std::string(kProject)).get();
  if (!listed) return tl::unexpected(error(listed.error()));
  std::vector<std::string> ids;
  ids.reserve(listed->size());
  for (auto& session : *listed) ids.push_back(std::move(session.id));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Reads the binding without taking the writer lease that open takes, and writes nothing. The
// checks go from the metadata document to the session record, and the first failure is the one
// returned.
tl::expected<Binding, std::string> NativeSession::saved_binding(const std::filesystem::path& profile,
                                                                const std::string& session_id,
                                                                async::RuntimeHandle runtime) {
  JsonStorage store = data_store(profile, std::move(runtime));
  auto metadata = store.read<Metadata>({"vovi_session", session_id}).get();
  if (!metadata) return tl::unexpected(error(metadata.error()));
  // Two layers: the outer result tells of a failed read, the inner one of a document that does not
  // exist.
  if (!*metadata) return tl::unexpected(std::string("Conversation access metadata is missing"));
  const Metadata& stored = **metadata;
  // The document has to name the session it is filed under: one for "a" stored under "b" is
  // refused.
  if (stored.schema != 1 || stored.session != session_id || stored.binding.provider.empty() ||
      stored.binding.account_ref.empty()) {
    return tl::unexpected(std::string("Conversation access metadata is invalid"));
  }
  SessionRepository sessions(store, brenvik_events::Bus::create());
  auto record = sessions.get(std::string(kProject), session_id).get();
  if (!record) return tl::unexpected(error(record.error()));
  if (record->id != session_id || record->project_id != kProject) {
    return tl::unexpected(std::string("Session ownership mismatch"));
  }
  return stored.binding;
}

}  // namespace ostrel_vovi::native_session
