#pragma once
// A mock of the maker's account service on 127.0.0.1, built on the loopback
// HttpServer. Its API base is "http://127.0.0.1:<port>/v1"; below it:
//
//   POST chat/completions        the hosted chat stream (server-sent events)
//   GET  models                  the hosted model list
//   POST images/generations      image generation
//   POST video/generations       starts a video job ({"id": "video-N"})
//   GET  video/generations/<id>  the job: pending on the first poll, then
//                                complete with a URL; unknown ids give 404
//
// and the sign-in routes (their defaults follow `SigninScript`):
//
//   POST auth/otp/generate       {"id": "otp-N"} for any e-mail
//   POST auth/otp/verify         the script's code for any request id: the
//                                session cookies (with attributes, one of them
//                                set twice so the second replaces the first)
//                                and {"user": {"email": ...}} when scripted;
//                                another code gives 401
//   GET  accounts                {"selected_account_id": ...}
//   GET  auth/apikeys            the account's keys, `items_per_page` a page
//                                ("page", 1-based)
//   POST auth/apikeys            mints a key of the script's prefix
//   DELETE auth/apikeys/<id>     removes the key (204; unknown ids 404)
//
// and the memory sync routes (the service side of device sync):
//
//   GET    memories                  {"memories":[{"memory_id","mode"}],
//                                    "personal": id or null, "forgotten": [...]}
//   DELETE memories/<id>             deletes the memory and lists it as
//                                    forgotten (204; unknown ids 204 too)
//   PUT    memories/personal         {"memory_id"}: the first claim wins;
//                                    answers the account's personal memory
//   GET    memories/<id>/sync        {"mode","key_b64"}; an unknown id is
//                                    registered account-keyed with a random
//                                    32-byte key (a forgotten one gives 404)
//   GET    memories/<id>/nodes       {"node_ids"} in order of arrival
//   POST   memories/<id>/nodes       {"nodes":[{"id","blob_b64"}]}: stored
//                                    only once the whole request has arrived;
//                                    the first blob of an id is kept (204)
//   POST   memories/<id>/nodes/fetch {"ids"} → {"nodes"} for the ids it holds
//
// Ids are one percent-encoded path segment. Hooks set a memory's mode, flip
// a bit of a stored blob or replace it, and hold the reply of the next
// request to an endpoint after it has been carried out.
//
// The account and key routes answer 401 unless the Cookie header is exactly
// the session's ("csrf=c1; session=s2"). With `require_minted_keys`, the
// models and chat routes accept a live minted key (or the required key) only.
//
// Each endpoint answers with the replies queued for it, in order, and with
// its default answer once none is left. Every request to any path is
// recorded. With a key set, a request without "Authorization: Bearer <key>"
// gets 401. Further endpoints of the service are added as routes on
// `server()` or as new `Endpoint` values.
//
//   AccountService service;
//   service.enqueue(Endpoint::kImageGenerations, error_reply(402, "Out of credits"));
//   client.images(...);   // fails with the 402
//   EXPECT_EQ(service.requests_to(Endpoint::kImageGenerations).at(0).header("authorization"), "Bearer k");
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing_support/http_server.hpp"

namespace testing_support::account_service {

enum class Endpoint {
  kChatCompletions,
  kModels,
  kImageGenerations,
  kVideoGenerations,
  kVideoJob,
  kOtpGenerate,
  kOtpVerify,
  kAccounts,
  kApiKeysList,
  kApiKeysCreate,
  kApiKeyDelete,
  kSyncList,
  kSyncForget,
  kSyncClaim,
  kSyncProfile,
  kSyncNodeIds,
  kSyncPush,
  kSyncFetch,
};

// How the sign-in routes answer by default.
struct SigninScript {
  std::string code = "A1B2C3";
  // None: the verify answer has no user e-mail.
  std::optional<std::string> email = std::string("user@example.com");
  std::string account_id = "acct 1/x";
  // What minted keys start with.
  std::string key_prefix = "ov_";
};

// One access key of the account.
struct ApiKey {
  std::string id;
  std::string name;
  std::string secret;
};

// The Cookie header the session routes require.
inline constexpr std::string_view kSessionCookie = "csrf=c1; session=s2";

// The path of an endpoint below the service's origin ("/v1/models"); the
// video job path without its id.
std::string_view path_of(Endpoint endpoint);

// {"error":{"message": <message>}} with that status.
Reply error_reply(int status, std::string_view message);
// A body that is not JSON (an HTML page).
Reply not_json(int status, std::string body = "<html><body>Bad gateway</body></html>");
// Announces `length` bytes of JSON body and sends `body` (by default
// nothing) before closing.
Reply declared_length(int status, std::uint64_t length, std::string body = {});
// A chunked body of `bytes` bytes with no announced length.
StreamedReply undeclared_body(std::uint64_t bytes, std::size_t chunk_bytes = std::size_t{1} << 20);
// A chat stream of data events: each payload as "data: <payload>\n\n", then
// "data: [DONE]\n\n".
StreamedReply chat_events(const std::vector<std::string>& payloads);
// A chat stream answering `text` in one delta, finishing with "stop".
StreamedReply chat_text(std::string_view text);
// The JSON text of a structured answer with nothing to report, for a chat
// request body that asks for one (response_format's json_schema): each
// required member of the schema empty; "{}" for any other body.
std::string empty_structured_answer(std::string_view request_body);

class AccountService {
 public:
  AccountService();
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // "http://127.0.0.1:<port>/v1".
  std::string api_base() const;
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  std::uint16_t port() const;

  // The next request to `endpoint` gets `reply` (after those queued before it).
  void enqueue(Endpoint endpoint, Response reply);
  // The same, after `pass` further requests to `endpoint` got their usual answer.
  void enqueue_after(Endpoint endpoint, std::size_t pass, Response reply);
  // Requests without this bearer key are refused with 401; none accepts any.
  void require_key(std::optional<std::string> key);

  void script_signin(SigninScript script);
  // Adds a key to the account (its secret is never used); returns its id.
  std::string add_api_key(std::string name, std::string id = {});
  // The account's keys, in order of creation.
  std::vector<ApiKey> api_keys() const;
  // Models and chat then accept only live minted keys (and the required key).
  void require_minted_keys(bool on);
  // Chat requests that pass the key check and find no queued reply are
  // answered by `handler` (on the server's threads) instead of a short text.
  void script_chat(Handler handler);

  // ---- memory sync ----------------------------------------------------------
  // Adds (or changes) a memory of the account: mode "e2e" is end to end, any
  // other text account-keyed (with a random key, kept when it had one).
  void add_sync_memory(std::string id, std::string mode = "account");
  void set_sync_mode(const std::string& id, std::string mode);
  // The memory's key (32 bytes), when it is registered.
  std::optional<std::string> sync_key(const std::string& id) const;
  // Stored node ids in order of arrival; empty for an unknown memory.
  std::vector<std::string> stored_node_ids(const std::string& id) const;
  std::optional<std::string> stored_blob(const std::string& id, const std::string& node_id) const;
  // Flips bit `bit` (0-7) of byte `at` of a stored blob; false when absent.
  bool flip_stored_bit(const std::string& id, const std::string& node_id, std::size_t at, int bit = 0);
  bool replace_stored_blob(const std::string& id, const std::string& node_id, std::string bytes);
  std::vector<std::string> sync_memory_ids() const;
  std::vector<std::string> forgotten_memories() const;
  std::optional<std::string> personal_memory() const;
  void set_personal_memory(std::optional<std::string> id);
  // The next request to `endpoint` is carried out, and its reply held until
  // `release` is set.
  void hold_next_reply(Endpoint endpoint, Event release);

  // Every request received, in order, on any path.
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(Endpoint endpoint) const;
  [[nodiscard]] bool wait_for_requests(std::size_t count,
                                       std::chrono::milliseconds deadline = kGenerousDeadline) const;

  // The underlying server, for routes of endpoints not modelled here.
  HttpServer& server();

  struct State;

 private:
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<State> state_;
};

}  // namespace testing_support::account_service
