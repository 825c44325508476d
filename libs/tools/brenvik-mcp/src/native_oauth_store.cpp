/*
 * Keeps one OAuth record per server URL as a JSON file under "mcp-oauth", named by the SHA-256 of
 * the URL. Reads go through record, which bounds, parses and checks the file; saving and dropping
 * tokens read the old record first, change it, and replace the whole document through write.
 * Expiry is stored as an absolute time and turned back into a remaining lifetime on load. The read
 * and write methods take no lease themselves, so a caller that needs several calls to act as one
 * against other refreshers must hold lock_refresh around them. Failures surface as the same
 * oauth_error.
 */
#include "brenvik_mcp/native_oauth/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>

#include <brenvik_storage/json.hpp>
#include <platform/crypto/hex.hpp>
#include <platform/crypto/sha256.hpp>
#include <platform/json/buffered.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/mcp_client/oauth.hpp>

namespace brenvik_mcp::native_oauth {
namespace {

namespace json = platform::json;
namespace oauth = platform::mcp_client::oauth;
using tl::unexpected;

// The order is part of the format: parse_record uses it as the index for both objects and arrays,
// with url at 0, credentials at 1, expires_at at 2 and the three texts at 3 to 5. Reordering it
// would misread array records.
constexpr std::array<std::string_view, 6> kMembers = {"url",          "credentials",  "expires_at",
                                                      "client_secret", "redirect_uri", "login_revision"};

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// A member value of the record: null reads as absent.
tl::expected<std::optional<std::string>, platform::Error> read_text(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return unexpected(oauth_error());
  return std::optional<std::string>(value->string());
}

// Owns the operation lease for as long as the caller keeps the guard; destroying the guard
// destroys the lease with it.
class LeaseGuard final : public oauth::RefreshGuard {
 public:
  explicit LeaseGuard(brenvik_storage::transaction::OperationLease lease) : lease_(std::move(lease)) {}

 private:
  brenvik_storage::transaction::OperationLease lease_;
};

// Waits for a storage operation and folds both layers of failure, the wait itself and the
// operation's own result, into oauth_error. A void operation has no value to move out, hence the
// compile-time branch.
template <class T>
tl::expected<T, platform::Error> settle(brenvik_storage::Pending<T> pending,
                                        const platform::async::CancellationToken& cancel) {
  auto waited = pending.wait(cancel);
  if (!waited || !*waited) return unexpected(oauth_error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**waited);
  }
}

}  // namespace

// Carries one fixed text, so neither the path nor the record's contents reach the message. Being
// an OAuthError, it is the type that auth in the setup code searches for.
platform::Error oauth_error() {
  return platform::Error::from(
      platform::mcp_client::OAuthError{platform::mcp_client::OAuthError::Kind::kInternal,
                                       "Unable to access MCP OAuth profile"});
}

// Whole seconds since the epoch, rounded down. A clock set before the epoch gives 0, as a negative
// count would wrap to a huge unsigned value.
std::uint64_t now(const platform::async::Clock& clock) {
  auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Absent members are written as null rather than left out, so an object always has all six names;
// parse_record reads null and missing alike.
std::string serialize_record(const Record& record) {
  json::Object object;
  object.insert_or_assign("url", json::Value(record.url));
  object.insert_or_assign("credentials",
                          record.credentials ? oauth::credentials_to_json(*record.credentials) : json::Value());
  object.insert_or_assign("expires_at", record.expires_at ? json::Value(*record.expires_at) : json::Value());
  object.insert_or_assign("client_secret", optional_text(record.client_secret));
  object.insert_or_assign("redirect_uri", optional_text(record.redirect_uri));
  object.insert_or_assign("login_revision", optional_text(record.login_revision));
  return json::to_text(json::Value(std::move(object)));
}

// Accepts an object or a positional array. Only url is required; the other members may be missing
// or null, but a wrong type in any of them rejects the whole record instead of being dropped.
// Unknown object keys are ignored.
tl::expected<Record, platform::Error> parse_record(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return unexpected(oauth_error());
  std::array<const json::Value*, 6> values{};
  if (parsed->is_object()) {
    // The parsed value merges repeated keys; the buffered form keeps them.
    auto buffered = json::Buffered::parse(bytes);
    if (!buffered) return unexpected(oauth_error());
    std::array<bool, 6> seen{};
    for (auto [key, value] : buffered->root().members()) {
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (key.string() != kMembers[i]) continue;
        // Refuses a repeated known name, since it would be unclear which value counts; for
        // example, two "url" members fail even if they are equal.
        if (seen[i]) return unexpected(oauth_error());
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) values[i] = parsed->find(kMembers[i]);
  } else if (parsed->is_array()) {
    const auto& items = parsed->array();
    // Five items are the form without login_revision: values[5] then stays nullptr and reads as
    // absent.
    if (items.size() != 5 && items.size() != 6) return unexpected(oauth_error());
    for (std::size_t i = 0; i < items.size(); ++i) values[i] = &items[i];
  } else {
    return unexpected(oauth_error());
  }

  Record record;
  if (values[0] == nullptr || !values[0]->is_string()) return unexpected(oauth_error());
  record.url = values[0]->string();
  if (values[1] != nullptr && !values[1]->is_null()) {
    auto credentials = oauth::credentials_from_json(*values[1]);
    if (!credentials) return unexpected(oauth_error());
    record.credentials = std::move(*credentials);
  }
  if (values[2] != nullptr && !values[2]->is_null()) {
    auto at = values[2]->as_u64();
    if (!at) return unexpected(oauth_error());
    record.expires_at = *at;
  }
  // Same order as kMembers from index 3 on, so texts[i] belongs to values[3 + i].
  std::optional<std::string>* texts[] = {&record.client_secret, &record.redirect_uri, &record.login_revision};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = read_text(values[3 + i]);
    if (!text) return unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  return record;
}

// Filled once by the constructor and then held through a pointer to const. The hash serves as file
// name, storage key and lease key, so these must stay derived from the same URL.
struct Store::State {
  std::filesystem::path folder;
  std::filesystem::path path;
  std::string url;
  std::string hash;
  platform::async::RuntimeHandle runtime;
  brenvik_storage::json::JsonStorage storage;
};

namespace {
std::string url_hash(std::string_view url) {
  auto digest = platform::crypto::sha256(url);
  // SHA-256 of an in-memory buffer does not fail; an empty hash would only
  // give a path every operation refuses.
  if (!digest) return {};
  return platform::crypto::to_hex(*digest);
}
}  // namespace

Store::Store(const std::filesystem::path& oauth_root, std::string url, platform::async::RuntimeHandle runtime) {
  auto folder = oauth_root / "mcp-oauth";
  auto hash = url_hash(url);
  auto path = folder / (hash + ".json");
  brenvik_storage::json::JsonStorage storage(folder, brenvik_storage::json::StoreKind::Private, runtime);
  state_ = std::make_shared<const State>(
      State{folder, std::move(path), std::move(url), std::move(hash), runtime, std::move(storage)});
}

const std::filesystem::path& Store::path() const { return state_->path; }
const std::string& Store::url() const { return state_->url; }

tl::expected<std::optional<Record>, platform::Error> Store::record(
    const platform::async::CancellationToken& cancel) const {
  auto bytes = settle(state_->storage.read_bounded_with_policy(
                          {state_->hash}, kRecordBound, brenvik_storage::json::JsonStorage::DocumentPolicy::Plain),
                      cancel);
  if (!bytes) return unexpected(bytes.error());
  // No stored document is a normal result, an empty optional, and not an error.
  if (!*bytes) return std::optional<Record>();
  auto record = parse_record(**bytes);
  if (!record) return unexpected(record.error());
  // The file name only shows the hash, so the URL inside must match too; a file copied or renamed
  // from another server's record is refused.
  if (record->url != state_->url) return unexpected(oauth_error());
  return std::optional<Record>(std::move(*record));
}

tl::expected<void, platform::Error> Store::write(const Record& record,
                                                 const platform::async::CancellationToken& cancel) const {
  std::string bytes = serialize_record(record);
  // The folder may have been made by another writer with a wider mode: close
  // it to the owner before the record goes in. Opened without following a link.
  auto folder = state_->folder;
  auto runtime = state_->runtime;
  auto narrowed = runtime.spawn_blocking([folder]() -> bool {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that does not exist yet has no mode to narrow, so ENOENT counts as success and the
    // install goes ahead. Any other failure, including a symbolic link at this path, stops the
    // write.
    if (fd < 0) return errno == ENOENT;
    bool ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
  }).get(cancel);
  if (!narrowed || !*narrowed) return unexpected(oauth_error());
  return settle(state_->storage.install_document_with_policy(
                    {state_->hash}, std::move(bytes), brenvik_storage::json::JsonStorage::DocumentPolicy::Plain),
                cancel);
}

tl::expected<std::optional<oauth::StoredCredentials>, platform::Error> Store::load_credentials(
    const platform::async::CancellationToken& cancel) {
  auto record = this->record(cancel);
  if (!record) return unexpected(record.error());
  // Missing record and record without credentials look the same to the caller: nothing stored.
  if (!*record || !(*record)->credentials) return std::optional<oauth::StoredCredentials>();
  auto credentials = std::move(*(*record)->credentials);
  if (credentials.token_response && (*record)->expires_at) {
    std::uint64_t current = now(state_->runtime.clock());
    std::uint64_t at = *(*record)->expires_at;
    // The expires_in saved with the token was counted from the time of receipt, so it is replaced
    // by what is left now, and token_received_at moves to now to match. With expires_at 4600, a
    // load at 4000 gives 600 and a load at 5000 gives 0, as the unsigned subtraction must not
    // wrap.
    std::uint64_t remaining = at > current ? at - current : 0;
    credentials.token_response->object().insert_or_assign("expires_in", json::Value(remaining));
    credentials.token_received_at = current;
  }
  return std::optional<oauth::StoredCredentials>(std::move(credentials));
}

tl::expected<void, platform::Error> Store::save_credentials(oauth::StoredCredentials credentials,
                                                            const platform::async::CancellationToken& cancel) {
  auto previous = this->record(cancel);
  if (!previous) return unexpected(previous.error());
  const Record* before = *previous ? &**previous : nullptr;
  // A refresh response may omit refresh_token, which in OAuth means the old one stays in use. It
  // is carried over only for the same client_id, because a refresh token is bound to the client it
  // was issued to.
  if (before != nullptr && before->credentials && credentials.token_response &&
      before->credentials->client_id == credentials.client_id) {
    const json::Value* kept = before->credentials->token_response
                                  ? before->credentials->token_response->find("refresh_token")
                                  : nullptr;
    const json::Value* fresh = credentials.token_response->find("refresh_token");
    if ((fresh == nullptr || fresh->is_null()) && kept != nullptr && kept->is_string()) {
      credentials.token_response->object().insert_or_assign("refresh_token", *kept);
    }
  }
  std::optional<std::uint64_t> expires_at;
  if (credentials.token_response) {
    // Without a usable expires_in, expires_at stays empty and load_credentials later returns the
    // token response unchanged.
    const json::Value* expires_in = credentials.token_response->find("expires_in");
    if (expires_in != nullptr && expires_in->is_number()) {
      if (auto seconds = expires_in->as_u64()) {
        std::uint64_t from = credentials.token_received_at.value_or(now(state_->runtime.clock()));
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // Saturates instead of wrapping, so a huge lifetime cannot turn into a time in the past.
        // Received at 1000 with expires_in 3600 gives 4600.
        expires_at = from > kMax - *seconds ? kMax : from + *seconds;
      }
    }
  }
  Record next;
  next.url = state_->url;
  next.credentials = std::move(credentials);
  next.expires_at = expires_at;
  // The incoming credentials do not hold these three, and write replaces the whole document, so
  // leaving out the copy would erase them on each token save.
  if (before != nullptr) {
    next.client_secret = before->client_secret;
    next.redirect_uri = before->redirect_uri;
    next.login_revision = before->login_revision;
  }
  return write(next, cancel);
}

// Removes the whole document, including client_secret, redirect_uri and login_revision, whereas
// drop_rejected_tokens keeps those.
tl::expected<void, platform::Error> Store::clear_credentials(const platform::async::CancellationToken& cancel) {
  return settle(state_->storage.remove({state_->hash}), cancel);
}

namespace {
// Reduces credentials to the parts that identify a token set. Expiry and receipt time are left out
// because load_credentials rewrites them, which would make a loaded copy differ from the stored
// one.
json::Value fingerprint(const oauth::StoredCredentials& credentials) {
  auto member = [&](std::string_view name) {
    if (!credentials.token_response) return json::Value();
    const json::Value* found = credentials.token_response->find(name);
    return found != nullptr ? *found : json::Value();
  };
  json::Object object;
  object.insert_or_assign("client_id", json::Value(credentials.client_id));
  object.insert_or_assign("access_token", member("access_token"));
  object.insert_or_assign("refresh_token", member("refresh_token"));
  return json::Value(std::move(object));
}
}  // namespace

tl::expected<void, platform::Error> Store::drop_rejected_tokens(const oauth::StoredCredentials& rejected,
                                                                const platform::async::CancellationToken& cancel) {
  auto record = this->record(cancel);
  if (!record) return unexpected(record.error());
  if (!*record || !(*record)->credentials) return {};
  Record& stored = **record;
  // If the stored tokens differ from the rejected ones, someone has saved newer ones since, and
  // they must survive; the call then succeeds without writing.
  if (!(fingerprint(*stored.credentials) == fingerprint(rejected))) return {};
  // Clears what belongs to the token but keeps client_id and the client settings, so the client
  // registration is still there for a new login.
  stored.credentials->token_response.reset();
  stored.credentials->token_received_at.reset();
  stored.credentials->granted_scopes.clear();
  stored.expires_at.reset();
  return write(stored, cancel);
}

tl::expected<std::unique_ptr<oauth::RefreshGuard>, platform::Error> Store::lock_refresh(
    const platform::async::CancellationToken& cancel) {
  // url_hash gives an empty hash on failure, and a lease on it would be shared by unrelated URLs.
  if (state_->hash.empty()) return unexpected(oauth_error());
  // The "refresh" prefix keeps the lease key apart from the record's own key, which is the hash
  // alone.
  auto lease = settle(state_->storage.wait_operation_lease({"refresh", state_->hash}, 3000,
                                                           std::chrono::milliseconds(10)),
                      cancel);
  if (!lease) return unexpected(lease.error());
  return std::unique_ptr<oauth::RefreshGuard>(std::make_unique<LeaseGuard>(std::move(*lease)));
}

}  // namespace brenvik_mcp::native_oauth
