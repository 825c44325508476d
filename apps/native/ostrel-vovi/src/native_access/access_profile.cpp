/*
 * Keeps a profile's model connections as private JSON documents and their API keys in a separate
 * credential store, both inside the profile's folder, and builds model providers from the two.
 * Connecting lists the endpoint's models with the key, saves the key, then the connection
 * document, reads that back and makes it the active choice. Every later read of a connection
 * checks the document again, and its key is looked up under a name made from the connection's own
 * fields. A further document ties signed-in accounts to the memories they may use. The stores,
 * settings and runtime sit in one constant shared state, which pool jobs can hold on their own.
 */
#include "ostrel_vovi/native_access/access_profile.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <brenvik_auth/storage.hpp>
#include <brenvik_auth/storage/credential_source.hpp>
#include <brenvik_protocol/identity.hpp>
#include <brenvik_provider/native_factory_adapter.hpp>
#include <brenvik_provider/openai_compatible.hpp>
#include <brenvik_provider/registry.hpp>
#include <brenvik_storage/json.hpp>
#include <ostrel_crash_reports/redact.hpp>
#include <ostrel_services/defaults.hpp>
#include <ostrel_services/services.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

#include "ostrel_vovi/native_access/account_binding.hpp"
#include "ostrel_vovi/native_access/bound_model.hpp"
#include "ostrel_vovi/native_access/file_vault.hpp"
#include "ostrel_vovi/native_access/profile.hpp"

namespace ostrel_vovi::native_access {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_auth::storage::ApiKey;
using brenvik_auth::storage::AuthStorage;
using brenvik_storage::json::JsonStorage;
using platform::async::CancellationToken;
using Policy = JsonStorage::DocumentPolicy;

namespace {

const platform::log::Logger kAccessLog{"ostrel_vovi::native_access"};

// These documents hold one value each for the whole profile, while each connection has a document
// of its own under the `connections` prefix.
const brenvik_storage::Key kActiveKey{"active_connection"};
const brenvik_storage::Key kEmailKey{"account_email"};
const brenvik_storage::Key kAccountRefsKey{"account_refs"};
const brenvik_storage::Key kConnectionsPrefix{"connections"};

// Errors travel as std::string in the results, so a text constant is copied into one here.
std::string own(std::string_view s) { return std::string(s); }

// The first part must equal kConnectionsPrefix, or listings would miss the document. The last part
// is the id, which listing_of takes back with key.back().
brenvik_storage::Key connection_key(std::string_view id) { return {"connections", std::string(id)}; }

// The result of a store or credential operation, or none when the wait was
// cancelled.
template <class T>
std::optional<T> settle(platform::async::Pending<T> pending, const CancellationToken& token) {
  // Two layers can fail: the wait, which gives none here, and the operation, whose own result sits
  // inside T. That is why callers test both, as in `!got || !*got`.
  auto got = pending.wait(token);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Plain range comparisons keep the answer independent of the locale and accept negative char
// values without a cast.
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits with hyphens.
bool hyphenated_uuid(std::string_view t) {
  // The length is 32 digits plus 4 hyphens. With it fixed first, the hyphen places 8, 13, 18 and
  // 23 are all inside the text.
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !hex_digit(t[i])) return false;
  }
  return true;
}

// The length picks the one form that is tried: 32 bare digits, 38 with braces, 45 with the URN
// prefix (9 + 36), and otherwise the plain hyphenated form, which itself demands 36. Hyphens are
// thus either all in place or all absent.
bool uuid_text(std::string_view t) {
  if (t.size() == 32) return std::all_of(t.begin(), t.end(), hex_digit);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return hyphenated_uuid(t.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (t.size() == kUrn.size() + 36) {
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      // The prefix matches in either case, so "URN:UUID:" passes too. The cast matters because
      // std::tolower is undefined for negative values other than EOF, which a char above 0x7F can
      // be.
      if (std::tolower(static_cast<unsigned char>(t[i])) != kUrn[i]) return false;
    }
    return hyphenated_uuid(t.substr(kUrn.size()));
  }
  return hyphenated_uuid(t);
}

// A character of the Unicode category Cc: C0 controls, DEL and C1 controls
// (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // A C1 control takes two bytes, so the lead byte alone decides nothing. "\xC2\x85" (U+0085) is
    // a control, while "\xC2\xA0" (a no-break space) is not, since 0xA0 lies above 0x9F. A 0xC2 at
    // the very end has no second byte to look at and is passed over.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// A JSON string document of at most the small bound, installed privately.
tl::expected<void, brenvik_storage::StorageError> install_string(const JsonStorage& store,
                                                                 const brenvik_storage::Key& key,
                                                                 std::string_view value,
                                                                 const CancellationToken& token) {
  std::string bytes;
  json::append_string(bytes, value);
  // The bound applies to the encoded text with its quotes and escapes, because that is what a read
  // with the same bound gets back. The three bytes a"b, for example, count as six.
  if (bytes.size() > kSmallDocumentBytes) {
    return tl::unexpected(brenvik_storage::StorageError::refused(brenvik_storage::Refusal::kPrivateStateTooLarge));
  }
  auto installed = settle(store.install_document_with_policy(key, std::move(bytes), Policy::Private), token);
  // A cancelled wait has no storage error of its own, so it borrows the invalid-key one. The
  // callers here look only at success or failure and put their own text in its place.
  if (!installed) return tl::unexpected(brenvik_storage::StorageError::invalid_key("cancelled"));
  return *installed;
}

// A private document's bytes as a read settled them: none when the wait was
// cancelled.
using Read = std::optional<brenvik_storage::Result<std::optional<std::string>>>;

Read read_private(const JsonStorage& store, const brenvik_storage::Key& key, std::uint64_t bound,
                  const CancellationToken& token) {
  return settle(store.read_bounded_with_policy(key, bound, Policy::Private), token);
}

// The same read on the calling thread, for work already on the blocking pool,
// where another store job would only be waited for.
Read read_private_here(const JsonStorage& store, const brenvik_storage::Key& key, std::uint64_t bound) {
  // Wrapped in the outer optional, which is always filled here, so that string_of and
  // connection_of can take pooled and direct reads alike.
  return Read(store.read_bounded_with_policy_blocking(key, bound, Policy::Private));
}

// The JSON string a small document holds: none when there is no document;
// an error text when it cannot be read or is not one string.
tl::expected<std::optional<std::string>, bool> string_of(const Read& bytes) {
  // The error is a bare flag, false in each failing case; the callers supply the words. A missing
  // document is not a failure but a success holding none, which lets active_connection_here tell
  // "nothing chosen" from "choice unreadable".
  if (!bytes || !*bytes) return tl::unexpected(false);
  if (!**bytes) return std::optional<std::string>();
  auto parsed = json::parse(***bytes);
  if (!parsed || !parsed->is_string()) return tl::unexpected(false);
  return std::optional<std::string>(parsed->string());
}

tl::expected<std::optional<std::string>, bool> read_string(const JsonStorage& store, const brenvik_storage::Key& key,
                                                           const CancellationToken& token) {
  return string_of(read_private(store, key, kSmallDocumentBytes, token));
}

// The connection document `id` as read into `bytes`, checked.
AccessProfile::Result<Connection> connection_of(const ServiceSettings& settings, std::string_view id,
                                                const Read& bytes) {
  // The layers are peeled in order: a cancelled or failed read, then an absent document, then the
  // text itself. Absence has its own message, while a failed read and undecodable JSON share one.
  if (!bytes || !*bytes) return tl::unexpected(own(text::kMetadataUnavailable));
  if (!**bytes) return tl::unexpected(own(text::kMissing));
  auto decoded = json::read_text<Connection>(***bytes);
  if (!decoded) return tl::unexpected(own(text::kMetadataUnavailable));
  // The id inside must equal the id asked for, so a document copied to another key is refused.
  // Schema 1 is what connect_inner writes, and the model list must hold between 1 and kMaxModels
  // entries.
  if (decoded->schema != 1 || decoded->id != id || decoded->models.empty() || decoded->models.size() > kMaxModels) {
    return tl::unexpected(own(text::kMetadataInvalid));
  }
  // The endpoint is judged against the present settings on each read, not just when it was saved.
  // If the hosted endpoint in the settings changes, connections saved with the old one stop being
  // usable, and their key is not sent there.
  if (!endpoint_fits(settings, decoded->kind, decoded->endpoint)) {
    return tl::unexpected(own(text::kEndpointMismatch));
  }
  return std::move(*decoded);
}

// The connections of the listed keys, read by `read(name)`: by id bytes,
// with the unreadable ones skipped (logged) and listed.
template <class ReadConnection>
AccessProfile::Result<ConnectionListing> listing_of(const std::vector<brenvik_storage::Key>& keys, ReadConnection read,
                                                    const CancellationToken& token) {
  ConnectionListing listing;
  for (const brenvik_storage::Key& key : keys) {
    // back() below needs at least one part. An empty key fails the whole listing instead of being
    // skipped, as there is no name to report it under.
    if (key.empty()) return tl::unexpected(own(text::kReferenceInvalid));
    const std::string& name = key.back();
    auto got = read(name);
    // Must come before the error check: a cancelled read looks like an unreadable document, and
    // without this test the remaining connections would be reported as skipped and a partial
    // listing returned as complete.
    if (token.is_cancelled()) return tl::unexpected(own(text::kCannotList));
    if (!got) {
      kAccessLog.warn("Skipping an unreadable connection", {{"name", name}, {"error", got.error()}});
      // One bad document must not hide the others, so its name and reason go into the listing and
      // the loop carries on.
      listing.skipped.push_back({name, got.error()});
      continue;
    }
    listing.connections.push_back(std::move(*got));
  }
  // Sorting by id makes the result independent of the order in which the store lists its keys.
  std::stable_sort(listing.connections.begin(), listing.connections.end(),
                   [](const Connection& a, const Connection& b) { return a.id < b.id; });
  std::sort(listing.skipped.begin(), listing.skipped.end(),
            [](const SkippedConnection& a, const SkippedConnection& b) { return a.name < b.name; });
  return listing;
}

}  // namespace

// These names are the member names in the stored documents, for reading and writing alike.
// Renaming one would make connections already saved unreadable under the old name.
const json::Record<Connection>& describe(json::Tag<Connection>) {
  static const json::Record<Connection> record{"Connection",
                                               {
                                                   json::field("id", &Connection::id),
                                                   json::field("kind", &Connection::kind),
                                                   json::field("endpoint", &Connection::endpoint),
                                                   json::field("models", &Connection::models),
                                                   json::field("schema", &Connection::schema),
                                               }};
  return record;
}

// Taken from the crash-report redaction, so that the prefix used here and the one redacted there
// cannot drift apart.
std::string_view default_key_prefix() { return ostrel_crash_reports::redact::kAccountKeyPrefix; }

// The addresses come from the current service set; the key prefix and the Scaleway root are fixed
// defaults that do not follow it.
ServiceSettings ServiceSettings::hosted() {
  const ostrel_services::Services& services = ostrel_services::current();
  ServiceSettings settings;
  settings.hosted_endpoint = services.hosted_endpoint;
  settings.signin_base = services.signin_base;
  settings.display_domain = services.display_domain;
  settings.api_host = services.api_host;
  settings.key_prefix = std::string(default_key_prefix());
  settings.scaleway_root = std::string(ostrel_services::defaults::kScalewayRoot);
  settings.account_web = services.account_web;
  settings.search_origin = services.search_origin;
  settings.model_hub = services.model_hub;
  settings.video_origin = services.video_origin;
  return settings;
}

// Names the key record in the credential store. Since kind and endpoint are part of the name, a
// key saved for one endpoint is not found for a connection with the same id and a different
// endpoint. Saving, lookup and sign-out all build the name here, so changing its form would cut
// saved keys off from their connections.
std::string credential_ref(const Connection& connection) {
  return connection.id + ":" + connection.kind + ":" + connection.endpoint;
}

// Translates a catalogue entry into the provider's model description. Capabilities the catalogue
// leaves out count as missing, and text in and out is assumed for every model.
brenvik_message::model::ModelInfo model_info(const models_api::openai_compat::OpenAIModel& model) {
  brenvik_message::model::ModelInfo info;
  info.id = model.id;
  info.name = model.id;
  info.provider_id = "openai-compatible";
  const bool vision = model.supports_vision.value_or(false);
  info.capabilities.attachment = vision;
  info.capabilities.input.image = vision;
  info.capabilities.tool_call = model.supports_functions.value_or(false);
  info.capabilities.input.text = true;
  info.capabilities.output.text = true;
  // A limit of zero is treated like an absent one, so both fall back to the default.
  const std::uint32_t context = model.context_window.value_or(0) != 0 ? *model.context_window : 32768;
  const std::uint32_t output = model.max_output_tokens.value_or(0) != 0 ? *model.max_output_tokens : 4096;
  info.limit.context = context;
  // Output can't exceed the context. A model with a context of 2048 and no stated output limit
  // would get 4096 from the default and is cut to 2048.
  info.limit.output = std::min(context, output);
  info.status = brenvik_message::model::ModelStatus::Active;
  info.tokenizer.chars_per_token = 4.0F;
  return info;
}

// Decides whether an endpoint belongs to its kind. It runs before a new key is used and again
// whenever a connection document is read, so a looser rule here widens where keys can go. An
// unknown kind fits no endpoint.
bool endpoint_fits(const ServiceSettings& settings, std::string_view kind, std::string_view endpoint) {
  if (kind == kKindOstrel) return endpoint == settings.hosted_endpoint;
  if (kind == kKindScaleway) {
    const std::string_view root = settings.scaleway_root;
    // Every text starts with an empty root, so without this test an unset root would leave the
    // host unchecked.
    if (root.empty() || !endpoint.starts_with(root)) return false;
    std::string_view rest = endpoint.substr(root.size());
    if (rest == "v1") return true;
    // After the root, either "v1" or a UUID followed by "/v1" may stand, and nothing else. A rest
    // of 39 characters, for example, leaves 36 for the hyphenated UUID once the 3 of "/v1" are cut
    // off. "v1/" fails the suffix test, and "/v1" alone leaves an empty text that is no UUID.
    if (!rest.ends_with("/v1")) return false;
    return uuid_text(rest.substr(0, rest.size() - 3));
  }
  return false;
}

// Built once in with_vault and then held through a pointer to const, so several threads may read
// it without a lock of its own. A pool job copies the pointer and keeps the stores alive even if
// the profile goes first.
struct AccessProfile::State {
  fs::path folder;
  ServiceSettings settings;
  JsonStorage documents;
  AuthStorage credentials;
  platform::async::RuntimeHandle runtime;
};

AccessProfile::AccessProfile(std::shared_ptr<const State> state) : state_(std::move(state)) {}

const fs::path& AccessProfile::folder() const { return state_->folder; }
const ServiceSettings& AccessProfile::settings() const { return state_->settings; }
const JsonStorage& AccessProfile::documents() const { return state_->documents; }
const AuthStorage& AccessProfile::credentials() const { return state_->credentials; }
const platform::async::RuntimeHandle& AccessProfile::runtime() const { return state_->runtime; }

// --- Opening ---

AccessProfile::Result<std::shared_ptr<AccessProfile>> AccessProfile::with_vault(
    const fs::path& folder, AuthStorage credentials, platform::async::RuntimeHandle runtime,
    ServiceSettings settings) {
  const brenvik_auth::secret_backend::Target target = credentials.target();
  // The credentials must have a backend and lie in this very folder, so that a profile cannot be
  // opened over another profile's keys. The paths are compared part by part as written, without
  // resolving links, so another spelling that leads to the same place is refused.
  const fs::path expected = folder / "coordination" / "credentials";
  if (!folder.is_absolute() || target.backend() == nullptr ||
      !std::equal(target.path().begin(), target.path().end(), expected.begin(), expected.end())) {
    return tl::unexpected(own(text::kIsolatedAuthority));
  }
  auto state = std::make_shared<State>(State{folder, std::move(settings),
                                             JsonStorage(folder / "access", brenvik_storage::json::StoreKind::Private,
                                                         runtime),
                                             std::move(credentials), runtime});
  // Shared ownership is required: connect and bound_model call shared_from_this.
  return std::make_shared<AccessProfile>(std::move(state));
}

AccessProfile::Result<std::shared_ptr<AccessProfile>> AccessProfile::with_native_backend(
    const fs::path& folder, std::shared_ptr<brenvik_auth::secret_backend::SecretBackend> backend,
    platform::async::RuntimeHandle runtime, ServiceSettings settings) {
  // Builds the credential path exactly as with_vault expects it; the two must change together. A
  // relative folder is turned down there.
  auto credentials = AuthStorage::with_secret_backend(folder / "coordination" / "credentials", std::move(backend),
                                                      runtime);
  return with_vault(folder, std::move(credentials), std::move(runtime), std::move(settings));
}

AccessProfile::Result<std::shared_ptr<AccessProfile>> AccessProfile::open_with_file_vault(
    const fs::path& folder, platform::async::RuntimeHandle runtime, ServiceSettings settings) {
  // Checked before the file backend is made for the folder, and with a text of its own; with_vault
  // would report the same folder with its more general one.
  if (!folder.is_absolute()) return tl::unexpected(own(text::kRelativeVault));
  return with_native_backend(folder, file_vault::FileSecretBackend::for_profile(folder), std::move(runtime),
                             std::move(settings));
}

void connect_openers(profile::ProfileConnector& connector, platform::async::RuntimeHandle runtime,
                     ServiceSettings settings) {
  // Both openers capture copies of the runtime and settings, so the connector may outlive this
  // call, and each opened profile receives its own copy of the settings.
  connector.open_with_file_vault = [runtime, settings](const fs::path& folder) {
    return AccessProfile::open_with_file_vault(folder, runtime, settings);
  };
  connector.with_native_backend = [runtime, settings](const fs::path& folder, profile::SecretBackendPtr backend) {
    return AccessProfile::with_native_backend(folder, std::move(backend), runtime, settings);
  };
}

// --- Reading ---

AccessProfile::Result<Connection> AccessProfile::connection(std::string_view id, const Token& token) const {
  return connection_of(settings(), id, read_private(documents(), connection_key(id), kConnectionBytes, token));
}

AccessProfile::Result<ConnectionListing> AccessProfile::listed_connections(const Token& token) const {
  auto keys = settle(documents().list(kConnectionsPrefix), token);
  if (!keys || !*keys) return tl::unexpected(own(text::kCannotList));
  // Each connection is a separate pooled read, waited for in turn. Code already on the pool uses
  // listing_of with direct reads instead.
  return listing_of(
      **keys, [&](const std::string& name) { return connection(name, token); }, token);
}

// Drops the list of skipped documents; callers that need to tell "none" from "none readable" use
// listed_connections.
AccessProfile::Result<std::vector<Connection>> AccessProfile::connections(const Token& token) const {
  auto listing = listed_connections(token);
  if (!listing) return tl::unexpected(std::move(listing.error()));
  return std::move(listing->connections);
}

namespace {

// `active_connection`'s reading, on the calling thread (a blocking-pool job
// or a task's own thread): the choice, the connection it names and, without
// a choice, the listing and each connection are read here.
AccessProfile::Result<std::optional<Connection>> active_connection_here(const JsonStorage& store,
                                                                        const ServiceSettings& settings,
                                                                        const CancellationToken& token) {
  // An unreadable choice is an error and does not fall through to the listing, which could quietly
  // select a connection the user did not choose.
  auto chosen = string_of(read_private_here(store, kActiveKey, kSmallDocumentBytes));
  if (!chosen) return tl::unexpected(own(text::kActiveUnavailable));
  auto read_connection = [&](const std::string& id) {
    return connection_of(settings, id, read_private_here(store, connection_key(id), kConnectionBytes));
  };
  // The same holds for a choice whose connection is missing or invalid: its error is returned, and
  // no other connection steps in.
  if (*chosen) {
    auto got = read_connection(**chosen);
    if (!got) return tl::unexpected(std::move(got.error()));
    return std::optional<Connection>(std::move(*got));
  }
  auto keys = store.list_blocking(kConnectionsPrefix);
  if (!keys || token.is_cancelled()) return tl::unexpected(own(text::kCannotList));
  auto listing = listing_of(*keys, read_connection, token);
  if (!listing) return tl::unexpected(std::move(listing.error()));
  std::vector<Connection>& all = listing->connections;
  // Without a choice, none gives none, exactly one is taken as active, and two or more ask the
  // user to choose. Skipped documents do not count: one readable connection beside one unreadable
  // one still becomes active.
  if (all.empty()) return std::optional<Connection>();
  if (all.size() == 1) return std::optional<Connection>(std::move(all.front()));
  return tl::unexpected(own(text::kChooseOnce));
}

}  // namespace

AccessProfile::Result<std::optional<Connection>> AccessProfile::active_connection(const Token& token) const {
  // One job instead of one per document read: each job is a hand-over to
  // the pool and back, and every sync pass reads the active connection.
  platform::async::RuntimeHandle pool = runtime();
  // The job captures the state and not the profile, since it may still be running after a
  // cancelled wait has returned to the caller. Inside it, reads must be the blocking ones, or the
  // job would occupy a pool thread while waiting for another.
  auto job = pool.spawn_blocking("active connection", [state = state_, token]() {
    return active_connection_here(state->documents, state->settings, token);
  });
  auto got = job.get(token);
  if (!got) return tl::unexpected(own(text::kActiveUnavailable));
  return std::move(*got);
}

namespace {

// An active connection of another kind than "ostrel" is none.
AccessProfile::Result<std::optional<Connection>> ostrel_only(AccessProfile::Result<std::optional<Connection>> active) {
  // Errors pass through unchanged, so a failed read is not mistaken for having no hosted
  // connection.
  if (active && *active && (*active)->kind != kKindOstrel) return std::optional<Connection>();
  return active;
}

}  // namespace

AccessProfile::Result<std::optional<Connection>> AccessProfile::active_ostrel_connection(const Token& token) const {
  return ostrel_only(active_connection(token));
}

AccessProfile::Result<std::optional<Connection>> AccessProfile::active_ostrel_connection_blocking(
    const Token& token) const {
  // A cancelled token ends the read before it starts, as it ends the wait
  // for the pooled read.
  if (token.is_cancelled()) return tl::unexpected(own(text::kActiveUnavailable));
  // Reads on the calling thread, so it belongs where blocking is allowed. The token is looked at
  // again only while connections are being listed.
  return ostrel_only(active_connection_here(documents(), settings(), token));
}

// No saved address, a failed read and a cancelled wait all come out as none.
std::optional<std::string> AccessProfile::account_email(const Token& token) const {
  auto email = read_string(documents(), kEmailKey, token);
  if (!email) return std::nullopt;
  return std::move(*email);
}

AccessProfile::Result<void> AccessProfile::set_account_email(std::string_view email, const Token& token) const {
  if (!install_string(documents(), kEmailKey, email, token)) return tl::unexpected(own(text::kEmailUnsaved));
  return {};
}

// --- The account of the profile's memories ---

namespace {

using account_binding::AccountRefs;
using brenvik_message::attempt_record::Binding;

// An unreadable document counts as empty (logged): the claims it held are
// lost, which lets the next account claim those memories again.
AccountRefs read_refs(const JsonStorage& store, const CancellationToken& token) {
  auto bytes = read_private(store, kAccountRefsKey, account_binding::kDocumentBytes, token);
  if (!bytes || !*bytes) {
    kAccessLog.warn("The account references could not be read");
    return {};
  }
  // No document yet is an ordinary state, so it gives empty references without a warning.
  if (!**bytes) return {};
  auto decoded = json::read_text<AccountRefs>(***bytes);
  if (!decoded) {
    kAccessLog.warn("The account references are not readable", {{"error", decoded.error().message()}});
    return {};
  }
  return std::move(*decoded);
}

bool write_refs(const JsonStorage& store, const AccountRefs& refs, const CancellationToken& token) {
  // False covers a cancelled wait as well as a failed write.
  auto written = settle(store.write_private_json(kAccountRefsKey, refs, account_binding::kDocumentBytes), token);
  return written && *written;
}

}  // namespace

AccessProfile::Result<void> AccessProfile::set_account(std::string_view account_id, std::string_view connection_id,
                                                       const Token& token) const {
  // The whole document is read, changed and written back, because it also holds the claims of
  // other accounts; writing a fresh one would drop them. What is stored is the reference
  // account_ref makes of the account id.
  AccountRefs refs = read_refs(documents(), token);
  refs.signed_in = account_binding::SignedIn{account_binding::account_ref(account_id), std::string(connection_id)};
  if (!write_refs(documents(), refs, token)) return tl::unexpected(own("Could not save the account"));
  return {};
}

// Gives the binding a new memory would get under the active hosted connection, or none when no
// such connection is active.
AccessProfile::Result<std::optional<Binding>> AccessProfile::account_binding(const Token& token) const {
  auto active = active_ostrel_connection(token);
  if (!active) return tl::unexpected(std::move(active.error()));
  if (!*active) return std::optional<Binding>();
  return std::optional<Binding>(
      account_binding::binding_of(account_binding::account_of(read_refs(documents(), token), (*active)->id)));
}

AccessProfile::Result<std::optional<Connection>> AccessProfile::account_connection(const std::optional<Binding>& held,
                                                                                    const Token& token) const {
  auto active = active_ostrel_connection(token);
  if (!active) return tl::unexpected(std::move(active.error()));
  // Without an active hosted connection, or without a binding on the memory, there is nothing to
  // compare, and the active result is returned as it is.
  if (!*active || !held) return active;
  const AccountRefs refs = read_refs(documents(), token);
  const account_binding::Account account = account_binding::account_of(refs, (*active)->id);
  // The verdict decides whether the memory may be used with this connection: its own account goes
  // on, an unclaimed old binding is claimed first, and another account's memory is refused with a
  // text naming the service's domain.
  switch (account_binding::judge(refs, account, *held)) {
    case account_binding::Verdict::kOwn: break;
    case account_binding::Verdict::kClaim:
      // Unrecorded, the claim is made again at the next use: no refusal.
      if (!write_refs(documents(), account_binding::with_claim(refs, account, *held), token)) {
        kAccessLog.warn("A memory's old connection could not be recorded as the account's");
      }
      break;
    case account_binding::Verdict::kOther:
      return tl::unexpected(account_binding::other_account_text(settings().display_domain));
  }
  return active;
}

AccessProfile::Result<Binding> AccessProfile::binding_for(const std::optional<Binding>& held,
                                                          const Token& token) const {
  auto connection = account_connection(held, token);
  if (!connection) return tl::unexpected(std::move(connection.error()));
  if (!*connection) return tl::unexpected(own(text::kNoActive));
  // A binding that passed the check is kept as it was and not rewritten to the current one; the
  // claim in the references is what links an old binding to the account. Only a memory without a
  // binding gets a new one.
  if (held) return *held;
  return account_binding::binding_of(account_binding::account_of(read_refs(documents(), token), (**connection).id));
}

// --- Keys ---

namespace {

// The key saved for `connection` among `records` (under its reference, else
// its saved slot), cleaned; none when neither holds one.
std::optional<std::string> key_among(const brenvik_auth::storage::Records& records, const Connection& connection) {
  const std::string reference = credential_ref(connection);
  // A record under the right name may hold another sort of credential, in which case api_key() is
  // null and the record counts as no key.
  auto key_under = [&](const std::string& name) -> std::optional<std::string> {
    auto found = records.find(name);
    if (found == records.end() || found->second.api_key() == nullptr) return std::nullopt;
    return found->second.api_key()->key;
  };
  std::optional<std::string> key = key_under(reference);
  // The saved slot is tried only when the direct reference gives no key, so a key saved by
  // connect_inner wins over one in the slot.
  if (!key) key = key_under(brenvik_auth::storage::credential_source::saved_slot(reference));
  return brenvik_auth::storage::credential_source::clean(key);
}

}  // namespace

struct AccessProfile::StartedKeys::Read {
  brenvik_auth::Pending<brenvik_auth::storage::Records> records;
};

AccessProfile::StartedKeys::StartedKeys(std::unique_ptr<Read> read) : read_(std::move(read)) {}
// The moves and the destructor are defaulted here, where Read is a complete type; std::unique_ptr
// needs that in order to delete it.
AccessProfile::StartedKeys::StartedKeys(StartedKeys&&) noexcept = default;
AccessProfile::StartedKeys& AccessProfile::StartedKeys::operator=(StartedKeys&&) noexcept = default;
AccessProfile::StartedKeys::~StartedKeys() = default;

// Begins reading the records before the connection is known, so that this read and the
// connection's can overlap. The result is handed to the key_of overload that takes it.
AccessProfile::StartedKeys AccessProfile::start_keys() const {
  return StartedKeys(std::make_unique<StartedKeys::Read>(StartedKeys::Read{credentials().all()}));
}

// Two failures stay apart: the store could not be read, or it was read and holds no usable key for
// this connection.
AccessProfile::Result<std::string> AccessProfile::key_of(const Connection& connection, const Token& token) const {
  auto records = settle(credentials().all(), token);
  if (!records || !*records) return tl::unexpected(own(text::kStoreUnavailable));
  std::optional<std::string> key = key_among(**records, connection);
  if (!key) return tl::unexpected(own(text::kNeedsKey));
  return std::move(*key);
}

// For threads that may block; it takes no token, so the read cannot be cancelled.
AccessProfile::Result<std::string> AccessProfile::key_of_blocking(const Connection& connection) const {
  auto records = credentials().all_blocking();
  if (!records) return tl::unexpected(own(text::kStoreUnavailable));
  std::optional<std::string> key = key_among(*records, connection);
  if (!key) return tl::unexpected(own(text::kNeedsKey));
  return std::move(*key);
}

// Consumes the started read, which therefore serves one call. Only a missing key leads to a second
// read; a store that failed to answer is reported at once.
AccessProfile::Result<std::string> AccessProfile::key_of(const Connection& connection, StartedKeys started,
                                                         const Token& token) const {
  auto records = settle(std::move(started.read_->records), token);
  if (!records || !*records) return tl::unexpected(own(text::kStoreUnavailable));
  std::optional<std::string> key = key_among(**records, connection);
  // Records read before the connection may be older than its key (a sign-in
  // saves the key first): without one there, they are read again.
  if (!key) return key_of(connection, token);
  return std::move(*key);
}

AccessProfile::Result<std::string> AccessProfile::active_key(const Token& token) const {
  auto active = active_connection(token);
  if (!active) return tl::unexpected(std::move(active.error()));
  if (!*active) return tl::unexpected(own(text::kNoActive));
  return key_of(**active, token);
}

AccessProfile::Result<void> AccessProfile::sign_out(const Token& token) const {
  auto active = active_connection(token);
  // If the active connection cannot be determined, this returns before anything has been removed.
  if (!active) return tl::unexpected(std::move(active.error()));
  // The active connection goes whatever its kind; of the others, only hosted ones do. With none
  // active, the steps after this block still clear the choice, the address and the account.
  if (*active) {
    const Connection& signed_in = **active;
    // The key goes first: a key kept against the user's wish is a failure,
    // and then nothing else has been removed.
    auto removed = settle(credentials().remove(credential_ref(signed_in)), token);
    if (!removed || !*removed) {
      kAccessLog.warn("Sign-out could not remove the connection's key",
                      {{"error", removed ? removed->error().message() : std::string("cancelled")}});
      return tl::unexpected(own(text::kStoreUnavailable));
    }
    // Earlier hosted connections go too, or the single-connection rule would
    // make one of them active again.
    if (auto listing = listed_connections(token)) {
      for (const Connection& other : listing->connections) {
        if (other.id == signed_in.id || other.kind != kKindOstrel) continue;
        // Key before document again: if the key can't be removed, the document stays, so the key
        // still has a connection that names it.
        auto key_gone = settle(credentials().remove(credential_ref(other)), token);
        if (!key_gone || !*key_gone) {
          kAccessLog.warn("Sign-out kept a hosted connection whose key it could not remove", {{"id", other.id}});
          continue;
        }
        (void)settle(documents().remove(connection_key(other.id)), token);
      }
    }
    (void)settle(documents().remove(connection_key(signed_in.id)), token);
  }
  (void)settle(documents().remove(kActiveKey), token);
  (void)settle(documents().remove(kEmailKey), token);
  // The claims stay: they keep other accounts out of this account's memories.
  if (AccountRefs refs = read_refs(documents(), token); refs.signed_in) {
    refs.signed_in.reset();
    if (!write_refs(documents(), refs, token)) kAccessLog.warn("Sign-out could not forget the account");
  }
  return {};
}

// --- Connecting ---

AccessProfile::Result<Connection> AccessProfile::connect_ostrel(std::string_view key, const Token& token) const {
  return connect(key, settings().hosted_endpoint, kKindOstrel, token);
}

AccessProfile::Result<Connection> AccessProfile::connect(std::string_view key, std::string_view endpoint,
                                                         std::string_view kind, const Token& token) const {
  auto self = shared_from_this();
  platform::async::RuntimeHandle pool = runtime();
  // The task owns copies of the arguments and a share of the profile, because a cancelled join can
  // return while the task is still running and the caller's views are no longer valid.
  auto task = pool.spawn("connect a model endpoint", token,
                              [self, key = std::string(key), endpoint = std::string(endpoint),
                               kind = std::string(kind)](const CancellationToken& task_token) {
                                return self->connect_inner(key, endpoint, kind, task_token);
                              });
  auto joined = task.join(token);
  if (!joined) return tl::unexpected(own(text::kInterrupted));
  return std::move(*joined);
}

AccessProfile::Result<Connection> AccessProfile::connect_inner(std::string_view key, std::string_view endpoint,
                                                               std::string_view kind, const Token& token) const {
  // 1. The key.
  std::optional<std::string> trimmed = brenvik_auth::storage::credential_source::clean(std::string(key));
  // Cleaning comes first, and the length and control tests judge the cleaned key, since that is
  // the form sent to the endpoint and saved.
  if (!trimmed || trimmed->size() > kMaxKeyBytes || has_control(*trimmed)) {
    return tl::unexpected(own(text::kInvalidKey));
  }
  // The endpoint must fit its kind before the key is sent anywhere.
  if (!endpoint_fits(settings(), kind, endpoint)) return tl::unexpected(own(text::kEndpointMismatch));

  // 2, 3. The catalogue.
  brenvik_message::model::ModelInfo placeholder;
  // The resolver wants a model description, but no model is known until the catalogue has been
  // listed, so this one merely fills the place.
  placeholder.id = "catalog";
  placeholder.name = "catalog";
  placeholder.provider_id = "openai-compatible";
  auto catalog = brenvik_provider::native_factory_adapter::resolve_native("custom", endpoint, *trimmed,
                                                                          std::move(placeholder));
  if (!catalog) return tl::unexpected(own(text::kCannotConfigureAccess));
  // Three outcomes are told apart: the request failed, the endpoint offered no catalogue, or the
  // catalogue was empty. Nothing has been stored up to this point, so these returns have nothing
  // to undo.
  auto listed = (*catalog)->discover_models(token);
  if (!listed) return tl::unexpected(own(text::kCatalogFailed));
  if (!*listed) return tl::unexpected(own(text::kCatalogUnavailable));
  if ((*listed)->empty()) return tl::unexpected(own(text::kNoModels));

  // 4. The connection.
  Connection made{"connection_" + brenvik_protocol::identity::Identifier::project(), std::string(kind),
                  std::string(endpoint), std::move(**listed), 1};
  // Computed from the finished connection, because key_among will rebuild the same name from the
  // document later.
  const std::string reference = credential_ref(made);

  // 5. The key record.
  auto saved = settle(credentials().set(reference, ApiKey{*trimmed}), token);
  if (!saved || !*saved) return tl::unexpected(own(text::kKeyUnsaved));

  // Runs without the caller's token: a cancellation may be the very reason for undoing, and would
  // end these removals too. Their results are dropped, as the first error is the one to report.
  auto undo = [&] {
    (void)settle(documents().remove(connection_key(made.id)), CancellationToken::none());
    (void)settle(credentials().remove(reference), CancellationToken::none());
  };

  // 6. The document.
  auto written = settle(documents().write_private_json(connection_key(made.id), made, kConnectionBytes), token);
  if (!written || !*written) {
    undo();
    return tl::unexpected(own(text::kConnectionUnsaved));
  }

  // 7. Read back; a document that does not read back would fail every later
  // listing, so it goes again with its key.
  if (auto back = connection(made.id, token); !back) {
    undo();
    return tl::unexpected(std::move(back.error()));
  }

  // 8. The choice.
  if (auto chosen = activate(made.id, token); !chosen) return tl::unexpected(std::move(chosen.error()));
  kAccessLog.info("Model connection saved", {{"id", made.id}, {"kind", made.kind}});
  return made;
}

// Stores just the id. Whether it names a readable connection shows when the active connection is
// next read.
AccessProfile::Result<void> AccessProfile::activate(std::string_view id, const Token& token) const {
  if (!install_string(documents(), kActiveKey, id, token)) return tl::unexpected(own(text::kNotSelected));
  return {};
}

// --- Providers ---

AccessProfile::Result<std::shared_ptr<const brenvik_provider::LanguageModel>> AccessProfile::provider_with_tools(
    std::string_view connection_id, std::string_view model_id, bool tools, const Token& token) const {
  auto saved = connection(connection_id, token);
  if (!saved) return tl::unexpected(std::move(saved.error()));
  // The iterator points into the saved connection, which must stay unchanged while the model is in
  // use below.
  auto model = std::find_if(saved->models.begin(), saved->models.end(),
                            [&](const models_api::openai_compat::OpenAIModel& m) { return m.id == model_id; });
  if (model == saved->models.end()) return tl::unexpected(own(text::kChooseModel));
  brenvik_message::model::ModelInfo info = model_info(*model);
  // The tools check comes before any credential read.
  if (tools && model->supports_functions == false) return tl::unexpected(own(text::kNoTools));
  auto key = key_of(*saved, token);
  if (!key) return tl::unexpected(std::move(key.error()));
  auto base = brenvik_provider::registry::resolve_base_url("custom", saved->endpoint);
  if (!base) return tl::unexpected(own(text::kCannotConfigure));
  auto provider =
      brenvik_provider::openai_compatible::OpenAICompatibleProvider::native(*base, std::move(*key), std::move(info));
  if (!provider) return tl::unexpected(own(text::kCannotConfigure));
  return std::shared_ptr<const brenvik_provider::LanguageModel>(std::move(*provider));
}

AccessProfile::Result<std::shared_ptr<const bound_model::AccessModel>> AccessProfile::bound_model(
    std::string_view connection_id, std::string_view model_id, const Token& token) const {
  auto saved = connection(connection_id, token);
  if (!saved) return tl::unexpected(std::move(saved.error()));
  // The selected model gets a share of this profile and takes over the connection. No key is read
  // in this method, unlike in provider_with_tools.
  auto model = bound_model::AccessModel::select(shared_from_this(), std::move(*saved), model_id);
  if (!model) return tl::unexpected(std::move(model.error()));
  return std::shared_ptr<const bound_model::AccessModel>(std::move(*model));
}

}  // namespace ostrel_vovi::native_access
