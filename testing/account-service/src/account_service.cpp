/*
 * Answers the requests of a loopback HttpServer from one shared State. The constructor registers a
 * handler for each entry of kEndpoints, which calls answer(), and one for everything under the
 * memories path, which calls answer_sync(). Both check the bearer key first, then hand out a
 * queued reply if one is due, and only then work out the default answer, which may change the
 * stored keys, video jobs or memories. The methods of AccountService script and inspect the same
 * State while the server's threads use it, so both sides take its mutex.
 */
#include "testing_support/account_service/account_service.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <platform/crypto/base64.hpp>
#include <platform/crypto/random.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>
#include <platform/json/write.hpp>

namespace testing_support::account_service {
namespace {

// The endpoints with a method and path of their own. The sync ones are absent because most carry
// an id in the middle of the path, so the constructor routes them together. A new endpoint outside
// memories must be added here, or no route is registered for it.
constexpr std::array<Endpoint, 11> kEndpoints{
    Endpoint::kChatCompletions, Endpoint::kModels,    Endpoint::kImageGenerations, Endpoint::kVideoGenerations,
    Endpoint::kVideoJob,        Endpoint::kOtpGenerate, Endpoint::kOtpVerify,      Endpoint::kAccounts,
    Endpoint::kApiKeysList,     Endpoint::kApiKeysCreate, Endpoint::kApiKeyDelete};

// The default also catches the sync endpoints, whose real methods are told apart in sync_route()
// instead. A new endpoint that is not a POST needs its own case, or its route is registered under
// the wrong method.
std::string method_of(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::kModels:
    case Endpoint::kVideoJob:
    case Endpoint::kAccounts:
    case Endpoint::kApiKeysList:
      return "GET";
    case Endpoint::kApiKeyDelete:
      return "DELETE";
    default:
      return "POST";
  }
}

// Depends on the order of the Endpoint values: all from kOtpGenerate to kApiKeyDelete count as
// sign-in and skip the bearer check in authorised().
bool is_signin(Endpoint endpoint) {
  return endpoint >= Endpoint::kOtpGenerate && endpoint <= Endpoint::kApiKeyDelete;
}

// Depends on the sync values being the last of the enum; a value appended after them would count
// as sync as well.
bool is_sync(Endpoint endpoint) { return endpoint >= Endpoint::kSyncList; }

constexpr std::string_view kMemoriesPath = "/v1/memories";

// A sync request: the endpoint and the decoded memory id in its path.
struct SyncRoute {
  Endpoint endpoint;
  // Empty for the list and the claim, whose paths name no memory.
  std::string memory_id;
};

// These paths end in an id, so path_of() gives only the part before it, closing slash included.
bool prefix_route(Endpoint endpoint) { return endpoint == Endpoint::kVideoJob || endpoint == Endpoint::kApiKeyDelete; }

// The decoded value of a percent-encoded text.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In "a%2Fb" the percent sign and the two digits become one "/", and reading goes on at "b". A
    // percent sign with fewer than two characters after it is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex(text.substr(i + 1, 2));
      out += static_cast<char>(std::stoi(hex, nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The member `name` of a flat JSON object's text, when it is a string
// without escapes (enough for the bodies the clients send).
std::optional<std::string> string_member(const std::string& body, std::string_view name) {
  // Matches the compact spelling only: {"name":"ci"} gives ci, but a space after the colon gives
  // nullopt.
  const std::string needle = "\"" + std::string(name) + "\":\"";
  const std::size_t at = body.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + needle.size();
  const std::size_t end = body.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return body.substr(start, end - start);
}

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only these two characters are escaped, so a"b becomes "a\"b"; the text must hold no control
    // characters for the result to be valid JSON.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::optional<SyncRoute> sync_route(const Request& request) {
  std::string_view rest(request.path);
  if (!rest.starts_with(kMemoriesPath)) return std::nullopt;
  rest.remove_prefix(kMemoriesPath.size());
  const std::string& method = request.method;
  if (rest.empty()) {
    if (method == "GET") return SyncRoute{Endpoint::kSyncList, {}};
    return std::nullopt;
  }
  // Turns away paths such as "/v1/memoriesx", which share the prefix. The server's routes do not
  // send them here, but is_request_to() passes in every recorded path.
  if (rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  // Only a PUT gives "personal" this meaning; with another method it is read as a memory id like
  // any other.
  if (rest == "personal" && method == "PUT") return SyncRoute{Endpoint::kSyncClaim, {}};
  // The split is made on the encoded text and the id decoded afterwards, so an encoded slash stays
  // part of the id: "a%2Fb/nodes" gives the id "a/b" and the tail "/nodes".
  const std::size_t slash = rest.find('/');
  const std::string id = percent_decoded(rest.substr(0, slash));
  const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (tail.empty() && method == "DELETE") return SyncRoute{Endpoint::kSyncForget, id};
  if (tail == "/sync" && method == "GET") return SyncRoute{Endpoint::kSyncProfile, id};
  if (tail == "/nodes" && method == "GET") return SyncRoute{Endpoint::kSyncNodeIds, id};
  if (tail == "/nodes" && method == "POST") return SyncRoute{Endpoint::kSyncPush, id};
  if (tail == "/nodes/fetch" && method == "POST") return SyncRoute{Endpoint::kSyncFetch, id};
  return std::nullopt;
}

// The ids of {"ids":["…",…]} when the text is compact and each id plain
// printable ASCII (no escape, no quote); nullopt for any other text, which the
// JSON reader then judges.
std::optional<std::vector<std::string>> plain_fetch_ids(std::string_view text) {
  constexpr std::string_view kHead = "{\"ids\":[";
  constexpr std::string_view kTail = "]}";
  if (!text.starts_with(kHead) || !text.ends_with(kTail) || text.size() < kHead.size() + kTail.size()) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kHead.size(), text.size() - kHead.size() - kTail.size());
  std::vector<std::string> ids;
  // For "a","b" the first round takes a and leaves ,"b"; the comma is dropped and the second round
  // takes b. An empty list skips the loop and gives an empty vector, which the caller must not
  // confuse with nullopt.
  while (!rest.empty()) {
    if (rest.front() != '"') return std::nullopt;
    rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && rest[end] >= 0x20 && rest[end] < 0x7F && rest[end] != '"' && rest[end] != '\\') ++end;
    if (end == rest.size() || rest[end] != '"') return std::nullopt;
    ids.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    if (rest.empty()) break;
    // A comma with nothing behind it is not valid JSON; without the size test the loop would end
    // normally and accept it.
    if (rest.front() != ',' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
  }
  return ids;
}

std::string random_key() {
  const std::vector<std::uint8_t> bytes = platform::crypto::random_bytes(32);
  return std::string(bytes.begin(), bytes.end());
}

std::string base64_of(std::string_view bytes) { return platform::crypto::base64_encode(bytes); }

Reply no_content() {
  Reply reply;
  reply.status = 204;
  return reply;
}

// Looks at method and path only, so requests that were refused or answered from the queue count as
// well.
bool is_request_to(const Request& request, Endpoint endpoint) {
  // path_of() gives the same path for all sync endpoints, so they have to be told apart by
  // sync_route().
  if (is_sync(endpoint)) {
    const auto route = sync_route(request);
    return route && route->endpoint == endpoint;
  }
  const std::string_view path = path_of(endpoint);
  if (request.method != method_of(endpoint)) return false;
  // Strictly longer, so the bare prefix without an id does not count.
  if (prefix_route(endpoint)) return request.path.size() > path.size() && request.path.starts_with(path);
  return request.path == path;
}

}  // namespace

// One memory the account holds for sync.
struct SyncMemory {
  // Only the text "e2e" has a meaning of its own; any other mode makes the profile answer include
  // the key.
  std::string mode = "account";
  std::string key;                                          // 32 bytes
  // (id, blob) in order of arrival, each blob kept as its base64 text: the
  // form a fetch sends, so serving a node copies it instead of encoding it.
  std::vector<std::pair<std::string, std::string>> nodes;
  // id → position in `nodes`; hashed, since a fetch looks up every id it names.
  std::unordered_map<std::string, std::size_t> index;

  // Returns null for an unknown id. The pointer leads into nodes, so it holds only until the next
  // push_back and while the State's mutex is held. The positions in index stay right because nodes
  // only grows at its end; removing or moving an entry would need the index rebuilt.
  std::string* blob_text(const std::string& id) {
    auto found = index.find(id);
    return found == index.end() ? nullptr : &nodes[found->second].second;
  }
  // The other overload only looks the id up, and its result becomes const again here, so the cast
  // lets nobody write to a const memory.
  const std::string* blob_text(const std::string& id) const { return const_cast<SyncMemory*>(this)->blob_text(id); }
};

// The methods below that use guarded members lock the mutex themselves, and it is not recursive:
// calling one of them with the mutex held would deadlock. session() reads no guarded member and is
// therefore called under the lock.
struct AccountService::State {
  mutable std::mutex mutex;
  std::map<std::string, SyncMemory> memories;                // guarded by mutex
  std::vector<std::string> forgotten;                        // guarded by mutex
  std::optional<std::string> personal;                       // guarded by mutex
  // One event for each reply to hold, used up in order by answer_sync().
  std::map<Endpoint, std::deque<Event>> holds;               // guarded by mutex
  std::map<Endpoint, std::deque<Response>> queued;  // guarded by mutex
  // Requests to let through before the queued replies apply; guarded by mutex.
  std::map<Endpoint, std::size_t> pass_first;
  std::optional<std::string> key;                   // guarded by mutex
  std::map<std::string, int> video_polls;           // job id → polls so far; guarded by mutex
  int next_video = 1;                               // guarded by mutex
  std::string origin;                               // constant once serving
  SigninScript script;                              // guarded by mutex
  std::vector<ApiKey> keys;                         // guarded by mutex
  // Holds the secrets that authorised() accepts. Keys from add_api_key() never get in, and
  // deleting a key takes its secret out.
  std::vector<std::string> minted;                  // live minted secrets; guarded by mutex
  bool minted_only = false;                         // guarded by mutex
  Handler chat;                                     // guarded by mutex; empty: the default text
  int next_otp = 1;                                 // guarded by mutex
  int next_key = 1;                                 // guarded by mutex

  // Compares the whole header, so the cookies must come in this order with nothing else beside
  // them; a missing header is refused too.
  bool session(const Request& request) const { return request.header("Cookie") == std::string(kSessionCookie); }

  Response signin_reply(Endpoint endpoint, const Request& request) {
    std::lock_guard lock(mutex);
    switch (endpoint) {
      case Endpoint::kOtpGenerate:
        return Reply::json(R"({"id":)" + json_quoted("otp-" + std::to_string(next_otp++)) + "}");
      case Endpoint::kOtpVerify: {
        // A body without a token gives nullopt, which differs from the code and is refused like a
        // wrong one.
        if (string_member(request.body, "token") != script.code) return error_reply(401, "Invalid code");
        Reply reply = Reply::json(script.email ? R"({"user":{"email":)" + json_quoted(*script.email) + "}}"
                                               : std::string(R"({"user":{}})"));
        // A client that keeps the last value of each name and drops the two malformed entries ends
        // with csrf=c1 and session=s2, the pair session() asks for. If the two session lines
        // changed places, it would be left with s1 and get 401 from the account routes.
        reply.headers.emplace("Set-Cookie", "session=s1; Path=/; HttpOnly; Secure");
        reply.headers.emplace("Set-Cookie", "csrf=c1; Path=/");
        reply.headers.emplace("Set-Cookie", "session=s2; Path=/; SameSite=Lax");
        reply.headers.emplace("Set-Cookie", "broken-without-equals; Path=/");
        reply.headers.emplace("Set-Cookie", "=nameless; Path=/");
        return reply;
      }
      case Endpoint::kAccounts:
        if (!session(request)) return error_reply(401, "Not signed in");
        return Reply::json(R"({"selected_account_id":)" + json_quoted(script.account_id) + "}");
      case Endpoint::kApiKeysList: {
        if (!session(request)) return error_reply(401, "Not signed in");
        // A request without the parameter is refused here as well, since nullopt never equals the
        // scripted id.
        if (request.query_value("account_id") != script.account_id) return error_reply(403, "Wrong account");
        const std::size_t per_page = std::stoul(request.query_value("items_per_page").value_or("20"));
        const std::size_t page = std::stoul(request.query_value("page").value_or("1"));
        std::string data;
        // Pages count from 1: with 5 keys and 2 to a page, page 2 covers the indexes 2 and 3, page
        // 3 only index 4, and page 4 gives an empty list.
        for (std::size_t i = (page - 1) * per_page; i < keys.size() && i < page * per_page; ++i) {
          if (!data.empty()) data += ",";
          data += R"({"id":)" + json_quoted(keys[i].id) + R"(,"name":)" + json_quoted(keys[i].name) + "}";
        }
        return Reply::json(R"({"data":[)" + data + "]}");
      }
      case Endpoint::kApiKeysCreate: {
        if (!session(request)) return error_reply(401, "Not signed in");
        if (string_member(request.body, "account_id") != script.account_id) return error_reply(403, "Wrong account");
        // The counter is shared with add_api_key(), so after that method has used 1 for a key
        // without an id, the first minted key is "key-new-2".
        const int n = next_key++;
        ApiKey key{"key-new-" + std::to_string(n), string_member(request.body, "name").value_or(""),
                   script.key_prefix + "minted" + std::to_string(n) + "secretvalue"};
        keys.push_back(key);
        // Kept in two places: keys serves listing and deletion, while minted is what authorised()
        // compares bearer tokens with.
        minted.push_back(key.secret);
        return Reply::json(R"({"id":)" + json_quoted(key.id) + R"(,"secret":)" + json_quoted(key.secret) + "}", 201);
      }
      case Endpoint::kApiKeyDelete: {
        if (!session(request)) return error_reply(401, "Not signed in");
        const std::string id = percent_decoded(request.path.substr(path_of(Endpoint::kApiKeyDelete).size()));
        auto found = std::find_if(keys.begin(), keys.end(), [&](const ApiKey& k) { return k.id == id; });
        if (found == keys.end()) return error_reply(404, "No such key");
        // Must come before keys.erase(), which invalidates found. From here on the secret no
        // longer opens any route when minted keys are required.
        std::erase(minted, found->secret);
        keys.erase(found);
        Reply reply;
        reply.status = 204;
        return reply;
      }
      default:
        return error_reply(500, "Unknown endpoint");
    }
  }

  // Hands out the next scripted reply, or nullopt when the default answer applies.
  std::optional<Response> take(Endpoint endpoint) {
    std::lock_guard lock(mutex);
    auto& queue = queued[endpoint];
    // Checked before the pass count, so requests are only counted off while a reply is waiting.
    if (queue.empty()) return std::nullopt;
    // With a count of 2 the first two requests get their usual answer and the third gets the
    // queued reply. The count belongs to the endpoint, so it delays its whole queue.
    if (std::size_t& pass = pass_first[endpoint]; pass > 0) {
      --pass;
      return std::nullopt;
    }
    Response reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }

  Response sync_reply(const SyncRoute& route, const Request& request) {
    namespace json = platform::json;
    // Held for the whole request, so that a push is seen by other requests either completely or
    // not at all.
    std::lock_guard lock(mutex);
    switch (route.endpoint) {
      case Endpoint::kSyncList: {
        json::Array list;
        // The map is sorted by id, so the list comes in that order and not in order of creation.
        for (const auto& [id, memory] : memories) {
          json::Object entry;
          entry.insert_or_assign("memory_id", json::Value(id));
          entry.insert_or_assign("mode", json::Value(memory.mode));
          list.push_back(json::Value(std::move(entry)));
        }
        json::Array gone;
        for (const std::string& id : forgotten) gone.push_back(json::Value(id));
        json::Object body;
        body.insert_or_assign("memories", json::Value(std::move(list)));
        body.insert_or_assign("personal", personal ? json::Value(*personal) : json::Value());
        body.insert_or_assign("forgotten", json::Value(std::move(gone)));
        return Reply::json(json::to_text(json::Value(std::move(body))));
      }
      case Endpoint::kSyncForget:
        // An id is listed once at most. The search is needed because add_sync_memory() can bring a
        // forgotten id back, and a second deletion would otherwise list it again.
        if (memories.erase(route.memory_id) > 0 &&
            std::find(forgotten.begin(), forgotten.end(), route.memory_id) == forgotten.end()) {
          forgotten.push_back(route.memory_id);
        }
        // Frees the place for a new claim; without it the service would go on naming a deleted
        // memory as the personal one.
        if (personal == route.memory_id) personal.reset();
        return no_content();
      case Endpoint::kSyncClaim: {
        auto body = json::parse(request.body);
        const json::Value* id = body ? body->find("memory_id") : nullptr;
        if (id == nullptr || !id->is_string()) return error_reply(400, "memory_id is required");
        // A later claim changes nothing and is answered with the first id, so the client has to
        // read the answer to learn which memory won. The memory need not be registered yet.
        if (!personal) personal = id->string();
        return Reply::json(R"({"memory_id":)" + json_quoted(*personal) + "}");
      }
      case Endpoint::kSyncProfile: {
        // Has to come before try_emplace, which would otherwise register the deleted memory afresh
        // with a new key.
        if (std::find(forgotten.begin(), forgotten.end(), route.memory_id) != forgotten.end()) {
          return error_reply(404, "This memory was deleted");
        }
        auto [found, added] = memories.try_emplace(route.memory_id);
        // Only a new entry gets a key, so repeated requests are given the same one.
        if (added) found->second.key = random_key();
        const SyncMemory& memory = found->second;
        // The memory does have a key in the State, but in this mode the service does not hand it
        // out.
        if (memory.mode == "e2e") return Reply::json(R"({"mode":"e2e","key_b64":null})");
        return Reply::json(R"({"mode":)" + json_quoted(memory.mode) + R"(,"key_b64":)" +
                           json_quoted(base64_of(memory.key)) + "}");
      }
      case Endpoint::kSyncNodeIds: {
        auto found = memories.find(route.memory_id);
        // Unlike the profile request, this one registers nothing: a client has to ask for the
        // profile of a new memory before it lists, pushes or fetches nodes.
        if (found == memories.end()) return error_reply(404, "No such memory");
        json::Array ids;
        for (const auto& node : found->second.nodes) ids.push_back(json::Value(node.first));
        json::Object body;
        body.insert_or_assign("node_ids", json::Value(std::move(ids)));
        return Reply::json(json::to_text(json::Value(std::move(body))));
      }
      case Endpoint::kSyncPush: {
        auto found = memories.find(route.memory_id);
        if (found == memories.end()) return error_reply(404, "No such memory");
        auto body = json::parse(request.body);
        const json::Value* nodes = body ? body->find("nodes") : nullptr;
        if (nodes == nullptr || !nodes->is_array()) return error_reply(400, "nodes is required");
        // Checked whole before anything is stored.
        std::vector<std::pair<std::string, std::string>> incoming;
        for (const json::Value& node : nodes->array()) {
          const json::Value* id = node.find("id");
          const json::Value* blob = node.find("blob_b64");
          if (id == nullptr || blob == nullptr || !id->is_string() || !blob->is_string()) {
            return error_reply(400, "Each node needs id and blob_b64");
          }
          // The decoding is canonical: a text it accepts is the one encoding
          // of its bytes, kept as it came. Sealed nodes are ciphertext.
          if (!platform::crypto::base64_decode_public(blob->string())) {
            return error_reply(400, "blob_b64 is not base64");
          }
          incoming.emplace_back(id->string(), blob->string());
        }
        SyncMemory& memory = found->second;
        for (auto& node : incoming) {
          // The size before the push is the position the node will have. For the ids a, b, a the
          // index gets a at 0 and b at 1; the third insertion fails, so its blob is dropped and
          // the first one stays. The same test skips ids stored by earlier requests.
          if (memory.index.try_emplace(node.first, memory.nodes.size()).second) memory.nodes.push_back(std::move(node));
        }
        return no_content();
      }
      case Endpoint::kSyncFetch: {
        auto found = memories.find(route.memory_id);
        if (found == memories.end()) return error_reply(404, "No such memory");
        // The ids as the client writes them are read in place; any other
        // text goes through the JSON reader.
        std::vector<std::string> wanted;
        // An empty list also takes this branch and is answered with no nodes.
        if (auto plain = plain_fetch_ids(request.body)) {
          wanted = std::move(*plain);
        } else {
          auto body = json::parse(request.body);
          const json::Value* ids = body ? body->find("ids") : nullptr;
          if (ids == nullptr || !ids->is_array()) return error_reply(400, "ids is required");
          for (const json::Value& id : ids->array()) {
            if (!id.is_string()) return error_reply(400, "ids must be strings");
            wanted.push_back(id.string());
          }
        }
        // The stored nodes are found first, so the reply is written into
        // room made for it at once.
        std::vector<std::pair<std::string_view, const std::string*>> served;
        served.reserve(wanted.size());
        std::size_t bytes = 0;
        for (const std::string& id : wanted) {
          const std::string* text = found->second.blob_text(id);
          // Ids the memory does not hold are left out without an error, so the reply may have
          // fewer nodes than were asked for.
          if (text == nullptr) continue;
          // Keeps views into wanted and pointers into the stored nodes, so neither may change
          // until the reply is written; the lock sees to the nodes.
          served.emplace_back(id, text);
          // The fixed text around one node, with the quotes of the id and a comma, takes 24
          // characters, so 32 leaves some room. An id that needs escapes can go over the estimate,
          // which costs a reallocation and nothing else.
          bytes += id.size() + text->size() + 32;
        }
        std::string out = R"({"nodes":[)";
        out.reserve(out.size() + bytes + 2);
        for (std::size_t i = 0; i < served.size(); ++i) {
          if (i > 0) out += ",";
          out += R"({"id":)";
          json::append_string(out, served[i].first);
          out += R"(,"blob_b64":")";
          // Written without escaping, since base64 text has no character that JSON would need
          // escaped.
          out += *served[i].second;
          out += "\"}";
        }
        out += "]}";
        return Reply::json(std::move(out));
      }
      default:
        return error_reply(500, "Unknown endpoint");
    }
  }

  // Each event serves one request; with none left, replies go out at once.
  std::optional<Event> take_hold(Endpoint endpoint) {
    std::lock_guard lock(mutex);
    auto& queue = holds[endpoint];
    if (queue.empty()) return std::nullopt;
    Event event = queue.front();
    queue.pop_front();
    return event;
  }

  Response answer_sync(const Request& request) {
    const auto route = sync_route(request);
    if (!route) return error_reply(404, "No such route");
    // A refused request uses up neither a queued reply nor a hold.
    if (!authorised(route->endpoint, request)) return error_reply(401, "Invalid API key");
    // A queued reply takes the place of the whole operation: nothing is stored or deleted, and a
    // waiting hold is left for a later request.
    if (auto queued_reply = take(route->endpoint)) return std::move(*queued_reply);
    Response reply = sync_reply(*route, request);
    // Taken after sync_reply() has finished and let go of the mutex, so while this reply is held
    // the test can already see its effect and other requests are still served.
    if (auto hold = take_hold(route->endpoint)) {
      if (auto* plain = std::get_if<Reply>(&reply)) plain->hold = std::move(*hold);
    }
    return reply;
  }

  bool authorised(Endpoint endpoint, const Request& request) const {
    // These routes are where a client gets its key, so they ask for none; those that need a
    // session check the cookie in signin_reply().
    if (is_signin(endpoint)) return true;
    std::lock_guard lock(mutex);
    const std::optional<std::string> bearer = request.header("Authorization");
    // Tested first, so the required key goes on working when minted keys are demanded too.
    if (key && bearer == "Bearer " + *key) return true;
    // Applies to everything but the sign-in routes, sync included. With no live minted key and no
    // required key, all such requests are refused.
    if (minted_only) {
      return std::any_of(minted.begin(), minted.end(),
                         [&](const std::string& secret) { return bearer == "Bearer " + secret; });
    }
    // Without a required key any request passes, with or without a bearer; with one, arriving here
    // means that it did not match.
    return !key;
  }

  Response default_reply(Endpoint endpoint, const Request& request) {
    switch (endpoint) {
      case Endpoint::kChatCompletions: {
        Handler handler;
        {
          std::lock_guard lock(mutex);
          handler = chat;
        }
        // Called unlocked: a scripted handler may hold its reply a long time.
        if (handler) return handler(request);
        return chat_text("Hello from the account service");
      }
      case Endpoint::kModels:
        return Reply::json(
            R"({"object":"list","data":[)"
            R"({"id":"ostrel/tarvane","object":"model","created":1700000000,"owned_by":"ostrel"},)"
            R"({"id":"ostrel/pennox","object":"model","created":1700000000,"owned_by":"ostrel"}]})");
      case Endpoint::kImageGenerations:
        return Reply::json(R"({"data":[{"url":)" + json_quoted(origin + "/media/image-1.png") + "}]}");
      case Endpoint::kVideoGenerations: {
        std::lock_guard lock(mutex);
        const std::string id = "video-" + std::to_string(next_video++);
        video_polls[id] = 0;
        return Reply::json(R"({"id":)" + json_quoted(id) + "}");
      }
      case Endpoint::kVideoJob: {
        // Used without decoding, since the ids given out above ("video-1") have nothing to encode.
        const std::string id = request.path.substr(path_of(Endpoint::kVideoJob).size());
        std::lock_guard lock(mutex);
        auto job = video_polls.find(id);
        if (job == video_polls.end()) return error_reply(404, "No such video job");
        // The count is read and then raised: the first poll sees 0 and gets pending, later ones
        // see 1 or more and get the URL. A poll answered from the queue never arrives here and is
        // not counted.
        if (job->second++ == 0) return Reply::json(R"({"status":"pending"})");
        return Reply::json(R"({"status":"complete","url":)" + json_quoted(origin + "/media/" + id + ".mp4") +
                           R"(,"seconds":4})");
      }
      default:
        break;
    }
    return error_reply(500, "Unknown endpoint");
  }

  Response answer(Endpoint endpoint, const Request& request) {
    if (!authorised(endpoint, request)) return error_reply(401, "Invalid API key");
    // Comes before the cookie checks of the sign-in routes, so a scripted reply reaches a client
    // that has no session.
    if (auto queued_reply = take(endpoint)) return std::move(*queued_reply);
    if (is_signin(endpoint)) return signin_reply(endpoint, request);
    return default_reply(endpoint, request);
  }
};

std::string_view path_of(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::kChatCompletions:
      return "/v1/chat/completions";
    case Endpoint::kModels:
      return "/v1/models";
    case Endpoint::kImageGenerations:
      return "/v1/images/generations";
    case Endpoint::kVideoGenerations:
      return "/v1/video/generations";
    case Endpoint::kVideoJob:
      // The closing slash keeps the job prefix apart from the path that starts a job.
      return "/v1/video/generations/";
    case Endpoint::kOtpGenerate:
      return "/v1/auth/otp/generate";
    case Endpoint::kOtpVerify:
      return "/v1/auth/otp/verify";
    case Endpoint::kAccounts:
      return "/v1/accounts";
    case Endpoint::kApiKeysList:
    case Endpoint::kApiKeysCreate:
      return "/v1/auth/apikeys";
    case Endpoint::kApiKeyDelete:
      return "/v1/auth/apikeys/";
    case Endpoint::kSyncList:
    case Endpoint::kSyncForget:
    case Endpoint::kSyncClaim:
    case Endpoint::kSyncProfile:
    case Endpoint::kSyncNodeIds:
    case Endpoint::kSyncPush:
    case Endpoint::kSyncFetch:
      // Only the common root; sync_route() works out the rest from method and path.
      return kMemoriesPath;
  }
  return "/";
}

Reply error_reply(int status, std::string_view message) {
  return Reply::json(R"({"error":{"message":)" + json_quoted(message) + "}}", status);
}

Reply not_json(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace("Content-Type", "text/html");
  reply.body = std::move(body);
  return reply;
}

Reply declared_length(int status, std::uint64_t length, std::string body) {
  Reply reply = Reply::json(std::move(body), status);
  reply.declared_length = length;
  return reply;
}

StreamedReply undeclared_body(std::uint64_t bytes, std::size_t chunk_bytes) {
  StreamedReply reply;
  reply.headers.emplace("Content-Type", "application/json");
  // Spaces are white space to a JSON reader, so the body never yields a value however much of it
  // is read.
  const std::string piece(chunk_bytes, ' ');
  while (bytes > 0) {
    // With 2.5 MiB and the default chunk of 1 MiB this gives two full chunks and one of half a
    // MiB. chunk_bytes must be above zero, or bytes never goes down and the loop does not end.
    const std::size_t size = bytes < chunk_bytes ? static_cast<std::size_t>(bytes) : chunk_bytes;
    reply.chunks.push_back(Chunk{.data = piece.substr(0, size)});
    bytes -= size;
  }
  return reply;
}

StreamedReply chat_events(const std::vector<std::string>& payloads) {
  std::vector<Chunk> chunks;
  // The empty line ends an event, so each payload must be a single line to arrive as one.
  for (const std::string& payload : payloads) chunks.push_back(Chunk{.data = "data: " + payload + "\n\n"});
  chunks.push_back(Chunk{.data = "data: [DONE]\n\n"});
  return StreamedReply::event_stream(std::move(chunks));
}

namespace {

namespace json = platform::json;

// Each required member of `schema` empty.
json::Value empty_of(const json::Value* schema) {
  json::Object out;
  // A missing or malformed schema ends as an empty object, which is how any other request body
  // comes to be answered with "{}".
  if (schema == nullptr || !schema->is_object()) return json::Value(std::move(out));
  const json::Value* properties = schema->find("properties");
  const json::Value* required = schema->find("required");
  if (required == nullptr || !required->is_array()) return json::Value(std::move(out));
  for (const json::Value& name : required->array()) {
    if (!name.is_string()) continue;
    const json::Value* property = properties != nullptr ? properties->find(name.string()) : nullptr;
    const json::Value* type = property != nullptr ? property->find("type") : nullptr;
    std::string kind = type != nullptr && type->is_string() ? std::string(type->string()) : "";
    // A type may be a list, and its first entry decides: ["string","null"] gives an empty string,
    // ["null","string"] gives null.
    if (type != nullptr && type->is_array() && !type->array().empty() && type->array()[0].is_string()) {
      kind = type->array()[0].string();
    }
    // Stays null when the type is missing or is none of those below, so the member is present all
    // the same.
    json::Value empty;
    if (kind == "array") {
      empty = json::Value(json::Array{});
    } else if (kind == "object") {
      // Goes down one level, so the required members of nested objects are filled in as well.
      empty = empty_of(property);
    } else if (kind == "boolean") {
      empty = json::Value(false);
    } else if (kind == "integer" || kind == "number") {
      empty = json::Value(std::int64_t{0});
    } else if (kind == "string") {
      empty = json::Value("");
    }
    out.insert_or_assign(name.string(), std::move(empty));
  }
  return json::Value(std::move(out));
}

}  // namespace

std::string empty_structured_answer(std::string_view request_body) {
  namespace json = platform::json;
  auto body = json::parse(request_body);
  // Each step passes a null on, so text that is not JSON, or has no schema, reaches empty_of() as
  // a null pointer.
  const json::Value* format = body ? body->find("response_format") : nullptr;
  const json::Value* spec = format != nullptr ? format->find("json_schema") : nullptr;
  return json::to_text(empty_of(spec != nullptr ? spec->find("schema") : nullptr));
}

// Sends the text in the first event and the finish reason with the usage in the second; the token
// counts are fixed and do not follow the text.
StreamedReply chat_text(std::string_view text) {
  return chat_events({
      R"({"choices":[{"delta":{"role":"assistant","content":)" + json_quoted(text) + "}}]}",
      R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":5}})",
  });
}

// A sync pass makes hundreds of requests in a row on one connection (a first
// pull of 100,000 nodes is about 400 fetches); the service keeps it open for
// them, as a real one would.
constexpr std::size_t kRequestsPerConnection = 1000;

AccountService::AccountService()
    : server_(std::make_unique<HttpServer>(ServerOptions{.requests_per_connection = kRequestsPerConnection})),
      state_(std::make_shared<State>()) {
  // Set before any route exists, so the handlers can read it without the lock.
  state_->origin = server_->url("");
  for (Endpoint endpoint : kEndpoints) {
    // The handler has its own share of the State, which therefore lives as long as the server
    // keeps the handler.
    auto handler = [state = state_, endpoint](const Request& request) { return state->answer(endpoint, request); };
    server_->route(method_of(endpoint), path_of(endpoint), handler,
                   prefix_route(endpoint) ? PathMatch::kPrefix : PathMatch::kExact);
  }
  auto sync_handler = [state = state_](const Request& request) { return state->answer_sync(request); };
  // Any method is let in, so a wrong one gets the 404 of answer_sync(). Two routes are needed
  // because the prefix, with its slash, does not cover the bare list path.
  server_->route(HttpServer::kAnyMethod, kMemoriesPath, sync_handler, PathMatch::kExact);
  server_->route(HttpServer::kAnyMethod, std::string(kMemoriesPath) + "/", sync_handler, PathMatch::kPrefix);
}

// Stops the server while all members are still alive; state_ is declared last and would otherwise
// be released before it.
AccountService::~AccountService() { server_->stop(); }

std::string AccountService::api_base() const { return server_->url("/v1"); }
std::string AccountService::origin() const { return server_->url(""); }
std::uint16_t AccountService::port() const { return server_->port(); }

void AccountService::enqueue(Endpoint endpoint, Response reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued[endpoint].push_back(std::move(reply));
}

void AccountService::enqueue_after(Endpoint endpoint, std::size_t pass, Response reply) {
  std::lock_guard lock(state_->mutex);
  // Replaces a count left over from an earlier call instead of adding to it.
  state_->pass_first[endpoint] = pass;
  state_->queued[endpoint].push_back(std::move(reply));
}

void AccountService::require_key(std::optional<std::string> key) {
  std::lock_guard lock(state_->mutex);
  state_->key = std::move(key);
}

void AccountService::script_signin(SigninScript script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

std::string AccountService::add_api_key(std::string name, std::string id) {
  std::lock_guard lock(state_->mutex);
  // An id given by the caller is not compared with those present, and a deletion removes the first
  // match, so it should be unique.
  if (id.empty()) id = "key-" + std::to_string(state_->next_key++);
  // The secret is not added to minted, so this key shows up in listings but opens no route.
  state_->keys.push_back(ApiKey{id, std::move(name), "unused-" + id});
  return id;
}

std::vector<ApiKey> AccountService::api_keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->keys;
}

void AccountService::require_minted_keys(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->minted_only = on;
}

void AccountService::script_chat(Handler handler) {
  std::lock_guard lock(state_->mutex);
  // A chat request already being answered goes on with the copy it took; later ones use the new
  // handler, and an empty one brings back the default text.
  state_->chat = std::move(handler);
}

std::vector<Request> AccountService::requests() const { return server_->requests(); }

std::vector<Request> AccountService::requests_to(Endpoint endpoint) const {
  std::vector<Request> out;
  for (Request& request : server_->requests()) {
    if (is_request_to(request, endpoint)) out.push_back(std::move(request));
  }
  return out;
}

bool AccountService::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
  return server_->wait_for_requests(count, deadline);
}

void AccountService::add_sync_memory(std::string id, std::string mode) {
  std::lock_guard lock(state_->mutex);
  SyncMemory& memory = state_->memories[std::move(id)];
  // A memory that exists keeps its key and nodes when its mode changes, so whatever was sealed
  // with that key can still be opened.
  if (memory.key.empty()) memory.key = random_key();
  memory.mode = std::move(mode);
}

// Takes no lock itself, as add_sync_memory() does. An unknown id is therefore added rather than
// refused.
void AccountService::set_sync_mode(const std::string& id, std::string mode) { add_sync_memory(id, std::move(mode)); }

std::optional<std::string> AccountService::sync_key(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->memories.find(id);
  if (found == state_->memories.end()) return std::nullopt;
  // Given for an end-to-end memory as well, although the profile route answers null there.
  return found->second.key;
}

std::vector<std::string> AccountService::stored_node_ids(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  auto found = state_->memories.find(id);
  if (found == state_->memories.end()) return out;
  for (const auto& node : found->second.nodes) out.push_back(node.first);
  return out;
}

std::optional<std::string> AccountService::stored_blob(const std::string& id, const std::string& node_id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->memories.find(id);
  if (found == state_->memories.end()) return std::nullopt;
  const std::string* text = found->second.blob_text(node_id);
  if (text == nullptr) return std::nullopt;
  // Nodes are kept as base64, so they are decoded here and the caller gets the raw bytes.
  auto bytes = platform::crypto::base64_decode_public(*text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool AccountService::flip_stored_bit(const std::string& id, const std::string& node_id, std::size_t at, int bit) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->memories.find(id);
  if (found == state_->memories.end()) return false;
  std::string* text = found->second.blob_text(node_id);
  if (text == nullptr) return false;
  // The position counts decoded bytes, so the text is decoded, changed and encoded again. Flipping
  // a bit in the base64 itself could leave text that no longer decodes. With bit 0, a byte 0x41
  // becomes 0x40.
  auto bytes = platform::crypto::base64_decode_public(*text);
  if (!bytes || at >= bytes->size()) return false;
  (*bytes)[at] = static_cast<std::uint8_t>((*bytes)[at] ^ (1 << bit));
  *text = platform::crypto::base64_encode_public(*bytes);
  return true;
}

bool AccountService::replace_stored_blob(const std::string& id, const std::string& node_id, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->memories.find(id);
  if (found == state_->memories.end()) return false;
  // Written in place, past the rule that the first blob of an id is kept; the node stays where it
  // was in the order of arrival.
  std::string* text = found->second.blob_text(node_id);
  if (text == nullptr) return false;
  *text = platform::crypto::base64_encode_public(bytes);
  return true;
}

std::vector<std::string> AccountService::sync_memory_ids() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  // Sorted by id, as the map is, and not in order of creation.
  for (const auto& entry : state_->memories) out.push_back(entry.first);
  return out;
}

std::vector<std::string> AccountService::forgotten_memories() const {
  std::lock_guard lock(state_->mutex);
  return state_->forgotten;
}

std::optional<std::string> AccountService::personal_memory() const {
  std::lock_guard lock(state_->mutex);
  return state_->personal;
}

void AccountService::set_personal_memory(std::optional<std::string> id) {
  std::lock_guard lock(state_->mutex);
  // Overrides an earlier claim; nullopt lets the next claim win again.
  state_->personal = std::move(id);
}

void AccountService::hold_next_reply(Endpoint endpoint, Event release) {
  std::lock_guard lock(state_->mutex);
  // Calls add up: two events hold the next two replies, one each. Only answer_sync() takes them,
  // so an event for any other endpoint has no effect.
  state_->holds[endpoint].push_back(std::move(release));
}

HttpServer& AccountService::server() { return *server_; }

}  // namespace testing_support::account_service
