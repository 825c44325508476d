#include "testing_support/account_service/account_service.hpp"

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace testing_support::account_service {
namespace {

constexpr std::array<Endpoint, 5> kEndpoints{Endpoint::kChatCompletions, Endpoint::kModels,
                                             Endpoint::kImageGenerations, Endpoint::kVideoGenerations,
                                             Endpoint::kVideoJob};

std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool is_request_to(const Request& request, Endpoint endpoint) {
  const std::string_view path = path_of(endpoint);
  if (endpoint == Endpoint::kVideoJob) {
    return request.method == "GET" && request.path.size() > path.size() && request.path.starts_with(path);
  }
  return request.path == path;
}

}  // namespace

struct AccountService::State {
  mutable std::mutex mutex;
  std::map<Endpoint, std::deque<Response>> queued;  // guarded by mutex
  std::optional<std::string> key;                   // guarded by mutex
  std::map<std::string, int> video_polls;           // job id → polls so far; guarded by mutex
  int next_video = 1;                               // guarded by mutex
  std::string origin;                               // constant once serving

  std::optional<Response> take(Endpoint endpoint) {
    std::lock_guard lock(mutex);
    auto& queue = queued[endpoint];
    if (queue.empty()) return std::nullopt;
    Response reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }

  bool authorised(const Request& request) const {
    std::lock_guard lock(mutex);
    return !key || request.header("Authorization") == "Bearer " + *key;
  }

  Response default_reply(Endpoint endpoint, const Request& request) {
    switch (endpoint) {
      case Endpoint::kChatCompletions:
        return chat_text("Hello from the account service");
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
        const std::string id = request.path.substr(path_of(Endpoint::kVideoJob).size());
        std::lock_guard lock(mutex);
        auto job = video_polls.find(id);
        if (job == video_polls.end()) return error_reply(404, "No such video job");
        if (job->second++ == 0) return Reply::json(R"({"status":"pending"})");
        return Reply::json(R"({"status":"complete","url":)" + json_quoted(origin + "/media/" + id + ".mp4") +
                           R"(,"seconds":4})");
      }
    }
    return error_reply(500, "Unknown endpoint");
  }

  Response answer(Endpoint endpoint, const Request& request) {
    if (!authorised(request)) return error_reply(401, "Invalid API key");
    if (auto queued_reply = take(endpoint)) return std::move(*queued_reply);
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
      return "/v1/video/generations/";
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
  const std::string piece(chunk_bytes, ' ');
  while (bytes > 0) {
    const std::size_t size = bytes < chunk_bytes ? static_cast<std::size_t>(bytes) : chunk_bytes;
    reply.chunks.push_back(Chunk{.data = piece.substr(0, size)});
    bytes -= size;
  }
  return reply;
}

StreamedReply chat_events(const std::vector<std::string>& payloads) {
  std::vector<Chunk> chunks;
  for (const std::string& payload : payloads) chunks.push_back(Chunk{.data = "data: " + payload + "\n\n"});
  chunks.push_back(Chunk{.data = "data: [DONE]\n\n"});
  return StreamedReply::event_stream(std::move(chunks));
}

StreamedReply chat_text(std::string_view text) {
  return chat_events({
      R"({"choices":[{"delta":{"role":"assistant","content":)" + json_quoted(text) + "}}]}",
      R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":5}})",
  });
}

AccountService::AccountService() : server_(std::make_unique<HttpServer>()), state_(std::make_shared<State>()) {
  state_->origin = server_->url("");
  for (Endpoint endpoint : kEndpoints) {
    const std::string method =
        endpoint == Endpoint::kModels || endpoint == Endpoint::kVideoJob ? "GET" : "POST";
    auto handler = [state = state_, endpoint](const Request& request) { return state->answer(endpoint, request); };
    server_->route(method, path_of(endpoint), handler,
                   endpoint == Endpoint::kVideoJob ? PathMatch::kPrefix : PathMatch::kExact);
  }
}

AccountService::~AccountService() { server_->stop(); }

std::string AccountService::api_base() const { return server_->url("/v1"); }
std::string AccountService::origin() const { return server_->url(""); }
std::uint16_t AccountService::port() const { return server_->port(); }

void AccountService::enqueue(Endpoint endpoint, Response reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued[endpoint].push_back(std::move(reply));
}

void AccountService::require_key(std::optional<std::string> key) {
  std::lock_guard lock(state_->mutex);
  state_->key = std::move(key);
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

HttpServer& AccountService::server() { return *server_; }

}  // namespace testing_support::account_service
