/*
 * Carries MCP messages over HTTP: outgoing text is POSTed on the sender's thread, while incoming
 * messages from JSON answers, response streams and one optional GET stream meet in a single queue
 * that `receive` drains. Background tasks read the streams and share the session id, protocol
 * version and queue sender with the callers under one mutex. Sending `notifications/initialized`
 * opens the GET stream. Closing marks the transport closed, stops and joins the tasks, deletes the
 * server session if there is one, then closes the queue.
 */
#include "platform/mcp_client/streamable_http.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <platform/async/mpsc.hpp>
#include <platform/async/sleep.hpp>

#include "platform/mcp_client/errors.hpp"

namespace platform::mcp_client {

using platform::async::CancellationToken;
using platform::async::JoinHandle;

std::string HttpClientError::message() const {
  switch (kind) {
    case Kind::kSessionExpired:
      return "MCP session expired";
    case Kind::kNoStream:
      return "The server offers no event stream";
    case Kind::kStatus:
      // With status 503 and detail "busy" this gives "HTTP status 503: busy"; without detail the
      // colon is left out too.
      return "HTTP status " + std::to_string(status) + (detail.empty() ? "" : ": " + detail);
  }
  return "HTTP failure";
}

namespace {

using Item = tl::expected<Incoming, platform::Error>;

bool same_name(std::string_view a, std::string_view b) {
  // The size check must come first: this form of std::equal reads as many characters from b as a
  // has. The casts keep tolower defined for bytes above 0x7F.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A session id is kept only when every byte is a tab or visible ASCII.
bool usable_session_id(const std::string& id) {
  // The id goes back to the server on later calls, so one holding a line break or other control
  // byte is dropped here; an empty one counts as no session.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 9 || (b >= 0x20 && b <= 0x7E);
  });
}

class StreamableHttp final : public Transport {
 public:
  StreamableHttp(platform::async::RuntimeHandle runtime, std::shared_ptr<StreamableHttpClient> client,
                 StreamableHttpConfig config)
      : runtime_(std::move(runtime)), client_(std::move(client)), config_(std::move(config)) {
    auto [tx, rx] = platform::async::mpsc::unbounded_channel<Item>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  // The tasks capture `this`, so they must be joined before the members go. No session is deleted
  // on this path; that takes `close`.
  ~StreamableHttp() override { stop_tasks(); }

  tl::expected<void, platform::Error> send(const std::string& text, const OutgoingInfo& info,
                                           const CancellationToken& cancel) override {
    std::optional<std::string> session;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return tl::unexpected(transport_error(TransportError::Kind::kClosed));
      // Copied out so that the mutex is not held during the POST, which would block the stream
      // readers and other senders.
      session = session_id_;
    }
    auto answer = client_->post_message(config_.url, session, text, headers_for(info),
                                        platform::async::child_of_both(cancel, stop_));
    if (!answer) {
      // An expired session ends the whole transport, so the reader learns of it as well. Other
      // failures go to this caller alone and leave the transport open.
      if (const auto* e = answer.error().get<HttpClientError>(); e != nullptr && e->kind == HttpClientError::Kind::kSessionExpired) {
        end(answer.error());
      }
      return tl::unexpected(transport_error(TransportError::Kind::kIo, {}, share(answer.error())));
    }
    if (answer->session_id && usable_session_id(*answer->session_id)) {
      std::lock_guard lock(mutex_);
      // The first usable id wins; later answers do not replace it.
      if (!session_id_) session_id_ = answer->session_id;
    }
    RequestOrigin origin;
    // Left unset for notifications and answers, so messages that come back on their response are
    // not tied to a request.
    if (info.is_request) origin.response_to = info.id;
    switch (answer->kind) {
      case PostAnswer::Kind::kAccepted:
        break;
      case PostAnswer::Kind::kJson:
        push(Incoming{std::move(answer->json), origin});
        break;
      case PostAnswer::Kind::kStream:
        // `send` returns without waiting for the stream; its messages reach `receive` as the task
        // reads them.
        spawn_reader(std::move(answer->stream), origin);
        break;
    }
    // Reached after the POST succeeded and any session id was stored, so the GET can carry that
    // id.
    if (info.method == "notifications/initialized") open_get_stream();
    return {};
  }

  tl::expected<Incoming, platform::Error> receive(const CancellationToken& cancel) override {
    // Two layers of result: the outer one tells whether the wait worked, the inner item may itself
    // be the error that `end` queued as the reason.
    auto got = rx_->recv(cancel);
    if (got) return std::move(*got);
    if (got.error() == platform::async::WaitError::kCancelled) {
      return tl::unexpected(transport_error(TransportError::Kind::kIo, "cancelled"));
    }
    return tl::unexpected(transport_error(TransportError::Kind::kClosed));
  }

  void set_protocol_version(const std::string& version) override {
    std::lock_guard lock(mutex_);
    protocol_version_ = version;
  }

  void close() override {
    std::optional<std::string> session;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      session = session_id_;
    }
    // Must run without the mutex: the tasks being joined take it themselves to push messages and
    // read the session.
    stop_tasks();
    if (session) {
      // The session ends on the server too; its answer does not matter.
      CancellationToken limit;
      // Bounds the DELETE to five seconds. It uses its own token because `stop_` is already
      // cancelled here and would end the request at once.
      auto watchdog = runtime_.spawn("mcp-delete-limit", [limit, clock = &runtime_.clock()](const CancellationToken& t) {
        if (platform::async::sleep_for(*clock, std::chrono::seconds{5}, t)) limit.cancel();
      });
      (void)client_->delete_session(config_.url, *session, base_headers(), limit);
      // An early answer leaves the watchdog asleep, so it is aborted and then joined before
      // `close` moves on.
      watchdog.abort();
      (void)watchdog.join(CancellationToken::none());
    }
    rx_->close();
  }

 private:
  // Takes the mutex, which is not recursive, so callers must not hold it. A version header among
  // the custom headers, in whatever letter case, wins over the negotiated one.
  HeaderList base_headers() const {
    HeaderList headers = config_.custom_headers;
    std::optional<std::string> version;
    {
      std::lock_guard lock(mutex_);
      version = protocol_version_;
    }
    const bool user_set = std::any_of(headers.begin(), headers.end(),
                                      [](const auto& h) { return same_name(h.first, "mcp-protocol-version"); });
    if (version && !user_set) headers.emplace_back("mcp-protocol-version", *version);
    return headers;
  }

  HeaderList headers_for(const OutgoingInfo& info) const {
    HeaderList headers = base_headers();
    if (info.modern && !info.method.empty()) {
      headers.emplace_back("Mcp-Method", info.method);
      if (info.name) headers.emplace_back("Mcp-Name", *info.name);
    }
    return headers;
  }

  void push(Item item) {
    std::lock_guard lock(mutex_);
    // After `end` has dropped the sender, late messages from readers are discarded.
    if (tx_) tx_->send(std::move(item));
  }

  // The transport ends: `receive` gives the reason once the queue is drained.
  void end(platform::Error reason) {
    std::lock_guard lock(mutex_);
    // Only the first reason is queued; with the sender gone, a second call does nothing.
    if (!tx_) return;
    tx_->send(tl::unexpected(std::move(reason)));
    tx_.reset();
  }

  void spawn_reader(std::unique_ptr<EventSource> stream, RequestOrigin origin) {
    std::lock_guard lock(mutex_);
    // Finished readers are dropped here, otherwise a long session would gather one handle per
    // streamed response.
    std::erase_if(tasks_, [](const JoinHandle<void>& h) { return h.is_finished(); });
    tasks_.push_back(runtime_.spawn("mcp-http-stream", stop_, [this, s = std::move(stream), origin](
                                                                  const CancellationToken& token) mutable {
      read_stream(std::move(s), origin, token);
    }));
  }

  void open_get_stream() {
    {
      std::lock_guard lock(mutex_);
      if (get_opened_) return;
      get_opened_ = true;
    }
    std::lock_guard lock(mutex_);
    tasks_.push_back(runtime_.spawn("mcp-http-get", stop_, [this](const CancellationToken& token) {
      std::optional<std::string> session;
      {
        std::lock_guard inner(mutex_);
        session = session_id_;
      }
      auto stream = client_->get_stream(config_.url, session, std::nullopt, base_headers(), token);
      if (!stream) return;  // 405 (no stream) or a refusal: server messages come on responses only
      read_stream(std::move(*stream), RequestOrigin{}, token);
    }));
  }

  // Delivers one stream's messages until it ends, is cancelled or cannot be resumed. Attempts
  // count over the stream's whole life and are not reset by a successful resume: with
  // `resume_attempts` 2, the third break ends the reader. A refused resume ends it at once.
  void read_stream(std::unique_ptr<EventSource> stream, const RequestOrigin& origin, const CancellationToken& token) {
    std::optional<std::string> last_id;
    std::chrono::milliseconds retry = config_.default_retry;
    int attempts = 0;
    for (;;) {
      auto event = stream->next(token);
      if (token.is_cancelled()) return;
      if (event && !*event) return;  // the stream ended
      if (!event) {
        // Broken: resume where it stopped, when the server gave ids to resume from.
        if (!last_id || attempts >= config_.resume_attempts) return;
        ++attempts;
        if (!platform::async::sleep_for(runtime_.clock(), retry, token)) return;
        std::optional<std::string> session;
        {
          std::lock_guard lock(mutex_);
          session = session_id_;
        }
        auto resumed = client_->get_stream(config_.url, session, last_id, base_headers(), token);
        if (!resumed) return;
        stream = std::move(*resumed);
        continue;
      }
      SseEvent& e = **event;
      // Id and retry are taken before the filters below, so an event that delivers nothing still
      // moves the resume point.
      if (e.id) last_id = e.id;
      if (e.retry) retry = *e.retry;
      if (e.data.empty()) continue;  // a priming event: nothing to deliver
      if (e.event != "message") continue;
      push(Incoming{std::move(e.data), origin});
    }
  }

  void stop_tasks() {
    // Cancel first: the joins below have no limit of their own and would otherwise wait on open
    // streams. A second run, from the destructor, picks up tasks added after the first.
    stop_.cancel();
    std::vector<JoinHandle<void>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks = std::move(tasks_);
      tasks_.clear();
    }
    for (auto& t : tasks) (void)t.join(CancellationToken::none());
  }

  platform::async::RuntimeHandle runtime_;
  std::shared_ptr<StreamableHttpClient> client_;
  const StreamableHttpConfig config_;
  const CancellationToken stop_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  std::optional<platform::async::mpsc::UnboundedSender<Item>> tx_;
  std::vector<JoinHandle<void>> tasks_;
  bool closed_ = false;
  bool get_opened_ = false;

  std::optional<platform::async::mpsc::Receiver<Item>> rx_;  // the worker's
};

}  // namespace

std::unique_ptr<Transport> make_streamable_http(platform::async::RuntimeHandle runtime,
                                                std::shared_ptr<StreamableHttpClient> client,
                                                StreamableHttpConfig config) {
  return std::make_unique<StreamableHttp>(std::move(runtime), std::move(client), std::move(config));
}

}  // namespace platform::mcp_client
