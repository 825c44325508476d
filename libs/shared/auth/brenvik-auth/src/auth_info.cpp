/*
 * Translates credential records between memory and their tagged JSON form. The `describe`
 * functions give the JSON layer one field layout per alternative and a union that tells them apart
 * by the "type" member. Both codec directions pass through `StoredInfo`, which has more
 * alternatives than `AuthInfo`: reading folds the two older tags into the current types, and
 * writing starts from the current types, so an older tag is accepted but not written again.
 */
#include "brenvik_auth/storage.hpp"

#include <variant>

namespace brenvik_auth::storage {

namespace json = platform::json;

namespace {

// Tags read only, written under their current names.
struct LegacyApiKey {
  std::string key;
};
struct LegacyCliSignIn {};

// The stored form: every accepted tag is an alternative, in the order the
// reader lists them when a tag is unknown.
using StoredInfo = std::variant<ApiKey, LegacyApiKey, LegacyCliSignIn, CliSignIn, AccountSession>;

const json::Record<LegacyApiKey>& describe(json::Tag<LegacyApiKey>) {
  static const json::Record<LegacyApiKey> record{"ApiKey", {json::field("key", &LegacyApiKey::key)}};
  return record;
}

const json::Record<LegacyCliSignIn>& describe(json::Tag<LegacyCliSignIn>) {
  static const json::Record<LegacyCliSignIn> record{"CliSignIn", {}};
  return record;
}

}  // namespace

const json::Record<ApiKey>& describe(json::Tag<ApiKey>);
const json::Record<CliSignIn>& describe(json::Tag<CliSignIn>);
const json::Record<AccountSession>& describe(json::Tag<AccountSession>);
const json::Union<StoredInfo>& describe(json::Tag<StoredInfo>);

const json::Record<ApiKey>& describe(json::Tag<ApiKey>) {
  static const json::Record<ApiKey> record{"ApiKey", {json::field("key", &ApiKey::key)}};
  return record;
}

const json::Record<CliSignIn>& describe(json::Tag<CliSignIn>) {
  static const json::Record<CliSignIn> record{"CliSignIn", {}};
  return record;
}

const json::Record<AccountSession>& describe(json::Tag<AccountSession>) {
  static const json::Record<AccountSession> record{"AccountSession", {
      json::field("origin", &AccountSession::origin),
      json::field("cookie", &AccountSession::cookie),
      json::field("api_key_id", &AccountSession::api_key_id),
      json::field("api_key", &AccountSession::api_key),
      json::field("account_id", &AccountSession::account_id),
  }};
  return record;
}

const json::Union<StoredInfo>& describe(json::Tag<StoredInfo>) {
  // The tags stand in the order of the `StoredInfo` alternatives, so "api_key" belongs to
  // `LegacyApiKey` and "claude_cli" to `LegacyCliSignIn`. Adding or moving an alternative needs
  // the same change here.
  static const json::Union<StoredInfo> stored{"AuthInfo", json::internally_tagged("type"),
                                              {"api", "api_key", "claude_cli", "cli", "session"}};
  return stored;
}

namespace {

// Takes the value by move so that keys and cookies are handed on, not copied.
// {"type":"api_key","key":"k"} arrives as `LegacyApiKey{"k"}` and leaves as `ApiKey{"k"}`; saved
// again, it carries the tag "api".
AuthInfo from_stored(StoredInfo stored) {
  struct Visit {
    AuthInfo operator()(ApiKey&& v) const { return ApiKey{std::move(v.key)}; }
    AuthInfo operator()(LegacyApiKey&& v) const { return ApiKey{std::move(v.key)}; }
    AuthInfo operator()(LegacyCliSignIn&&) const { return CliSignIn{}; }
    AuthInfo operator()(CliSignIn&&) const { return CliSignIn{}; }
    AuthInfo operator()(AccountSession&& v) const { return std::move(v); }
  };
  return std::visit(Visit{}, std::move(stored));
}

StoredInfo to_stored(const AuthInfo& info) {
  // Every type in `AuthInfo::Kind` is also an alternative of `StoredInfo`, so the conversion picks
  // the one of the same type. A kind added there must be added to `StoredInfo` too.
  return std::visit([](const auto& kind) -> StoredInfo { return kind; }, info.kind);
}

}  // namespace

}  // namespace brenvik_auth::storage

namespace platform::json {

bool Codec<brenvik_auth::storage::AuthInfo>::read(brenvik_auth::storage::AuthInfo& out, Node in, ReadContext& cx) {
  brenvik_auth::storage::StoredInfo stored;
  const TypeOps& ops = ops_of<brenvik_auth::storage::StoredInfo>();
  if (!ops.read(ops.context, &stored, in, cx)) return false;
  // Reached only after a successful read; a failed one leaves `out` as it was.
  out = brenvik_auth::storage::from_stored(std::move(stored));
  return true;
}

bool Codec<brenvik_auth::storage::AuthInfo>::write(const brenvik_auth::storage::AuthInfo& in, Sink& out) {
  const brenvik_auth::storage::StoredInfo stored = brenvik_auth::storage::to_stored(in);
  const TypeOps& ops = ops_of<brenvik_auth::storage::StoredInfo>();
  return ops.write(ops.context, &stored, out);
}

}  // namespace platform::json
