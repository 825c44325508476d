/*
 * Runs the credential store's operations, as blocking-pool jobs or on the caller's thread, over
 * one shared `State`. A read fetches the document under the lease, decodes it and replaces the
 * in-memory copy; a change patches a single slot of the document and then repeats the edit on that
 * copy. The copy is never written back, so an entry skipped while decoding stays in the document
 * when another slot is changed.
 */
#include "brenvik_auth/storage.hpp"

#include <platform/async/rwlock.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>

#include "brenvik_auth/file.hpp"

namespace brenvik_auth::storage {

namespace async = platform::async;
namespace json = platform::json;

namespace {

const platform::log::Logger kLog{"brenvik_auth"};

bool only_json_white_space(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// The records of a stored document. In file mode an unreadable document is the
// file's `Json` error; a backend's is `Unavailable`.
tl::expected<Records, AuthError> decode_document(const std::optional<std::string>& stored, bool backend_mode) {
  Records records;
  // White space alone counts as "no document" only in file mode; from a backend it goes on to the
  // parser, which refuses it.
  if (!stored || (!backend_mode && only_json_white_space(*stored))) return records;
  auto refuse = [backend_mode](std::string reason) {
    // The same reason ends up under two kinds: a document holding [1] is `Json` in file mode, but
    // `Unavailable` with "backend document: " before the reason when it came from a backend.
    return backend_mode ? AuthError::unavailable("backend document: " + reason) : AuthError::json(std::move(reason));
  };
  auto value = json::parse(*stored);
  if (!value) return tl::unexpected(refuse(value.error().message()));
  if (!value->is_object()) return tl::unexpected(refuse("the credential document is not a JSON object"));
  for (const json::Member& member : value->object()) {
    // {"a":"k1","b":{"type":"cli"},"c":7} gives an API key "k1" under "a" and a `CliSignIn` under
    // "b"; "c" is skipped with a warning, and the read still succeeds.
    if (const std::string* key = member.value().if_string()) {
      records.insert_or_assign(member.key(), AuthInfo(ApiKey{*key}));
      continue;
    }
    auto info = json::read_value<AuthInfo>(member.value());
    if (!info) {
      // The reader's text may quote the record's content: only the slot name is logged.
      kLog.warn("Skipping invalid auth entry", {{"provider", member.key()}});
      continue;
    }
    records.insert_or_assign(member.key(), std::move(*info));
  }
  return records;
}

// Every record, read under the lease (in file mode too); the lease is given
// back before the in-memory copy is locked, so no lock waits on the other.
tl::expected<Records, AuthError> read_records(const secret_backend::Target& target) {
  tl::expected<std::optional<std::string>, AuthError> stored;
  if (target.backend()) {
    // With a backend `load` takes the lease itself. Without one it would read the file unlocked,
    // hence the explicit lease in the other branch, held until that block ends.
    stored = target.load();
  } else {
    auto lease = target.lease();
    if (!lease) return tl::unexpected(std::move(lease.error()));
    stored = target.load_unlocked();
  }
  if (!stored) return tl::unexpected(std::move(stored.error()));
  // The inner optional is passed on, so an absent document gives an empty map and not an error.
  return decode_document(*stored, target.backend() != nullptr);
}

}  // namespace

// Shared by all copies of a handle and by the jobs they start. `records` is none until a read has
// succeeded, which differs from an empty map: that one means the document was read and held no
// usable record.
struct AuthStorage::State {
  State(std::filesystem::path path_in, std::shared_ptr<secret_backend::SecretBackend> backend_in,
        async::RuntimeHandle runtime_in)
      : path(std::move(path_in)), backend(std::move(backend_in)), runtime(std::move(runtime_in)) {}

  // Constant after construction.
  const std::filesystem::path path;
  const std::shared_ptr<secret_backend::SecretBackend> backend;
  async::RuntimeHandle runtime;  // spawning needs a non-const handle
  // The records as last read; its write lock also serialises this process's
  // changes (other processes are kept out by the lease).
  async::RwLock<std::optional<Records>> records;

  secret_backend::Target target() const { return secret_backend::Target(path, backend, runtime); }
};

AuthStorage AuthStorage::with_secret_backend(std::filesystem::path path,
                                             std::shared_ptr<secret_backend::SecretBackend> backend,
                                             async::RuntimeHandle runtime) {
  return AuthStorage(std::make_shared<State>(std::move(path), std::move(backend), std::move(runtime)));
}

AuthStorage AuthStorage::in_file(std::filesystem::path path, async::RuntimeHandle runtime) {
  // The null backend is what selects file mode; `read_records` tests for it.
  return AuthStorage(std::make_shared<State>(std::move(path), nullptr, std::move(runtime)));
}

secret_backend::Target AuthStorage::target() const { return state_->target(); }

Pending<Records> AuthStorage::all() const {
  return pending<Records>(
      state_->runtime.spawn_blocking("auth_all", [store = *this]() { return store.all_blocking(); }),
      AuthError::Kind::LoadTaskFailed);
}

tl::expected<Records, AuthError> AuthStorage::all_blocking() const {
  auto records = read_records(state_->target());
  if (!records) return records;
  // Done only after a successful read: a failure returns earlier and leaves the previous copy in
  // place.
  if (auto copy = state_->records.write(async::CancellationToken::none())) **copy = *records;
  return records;
}

Pending<void> AuthStorage::set(std::string name, AuthInfo info) const {
  auto state = state_;
  return pending<void>(
      state->runtime.spawn_blocking(
          "auth_set",
          [state, name = std::move(name), info = std::move(info)]() -> tl::expected<void, AuthError> {
            kLog.debug("Setting auth", {{"provider", name}});
            // Taken before `patch` and held to the end of the job. The lease is thus taken inside
            // this lock, while a read gives its lease back before asking for the lock, so the two
            // orders cannot deadlock.
            auto copy = state->records.write(async::CancellationToken::none());
            file::Changes changes;
            changes.emplace(name, json::write_value(info));
            auto patched = file::patch(state->target(), changes);
            if (!patched) return tl::unexpected(std::move(patched.error()));
            // Follows the document only once the patch has succeeded. Without an earlier read the
            // copy stays none; a map with just this record would look like the full set.
            if (copy && **copy) (**copy)->insert_or_assign(name, info);
            return {};
          }),
      AuthError::Kind::SaveTaskFailed);
}

Pending<void> AuthStorage::remove(std::string name) const {
  auto state = state_;
  return pending<void>(
      state->runtime.spawn_blocking("auth_remove",
                                    [state, name = std::move(name)]() -> tl::expected<void, AuthError> {
                                      kLog.debug("Removing auth", {{"provider", name}});
                                      auto copy = state->records.write(async::CancellationToken::none());
                                      file::Changes changes;
                                      // An empty value asks `patch` to remove the slot. Its
                                      // result, whether the slot was present, is dropped, so
                                      // removing an unknown name also succeeds.
                                      changes.emplace(name, std::nullopt);
                                      auto patched = file::patch(state->target(), changes);
                                      if (!patched) return tl::unexpected(std::move(patched.error()));
                                      if (copy && **copy) (**copy)->erase(name);
                                      return {};
                                    }),
      AuthError::Kind::RemoveTaskFailed);
}

std::optional<Records> AuthStorage::cached() const {
  // Waits while a change holds the write lock, which covers the whole patch, including its wait
  // for the lease. The caller gets its own copy of the map.
  auto copy = state_->records.read(async::CancellationToken::none());
  if (!copy) return std::nullopt;
  return **copy;
}

}  // namespace brenvik_auth::storage
