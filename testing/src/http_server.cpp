#include "testing_support/http_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <ostrel_http/url.hpp>

#if defined(OV_THREAD_SANITIZER)
// ThreadSanitizer sees httplib's shared library only through the calls it
// intercepts: it misses the guard of a function-local static that one server
// thread built and another reads, and reports that read as a race. Ignoring
// the memory accesses of interceptors called from httplib (its locks still
// count) leaves every access of our own code, handlers included, checked.
// The HTTPS server writes its sockets through OpenSSL's BIO layer, whose
// calls it sees the same way.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\ncalled_from_lib:libcrypto.so.3\ncalled_from_lib:libssl.so.3\n";
}
#endif

namespace testing_support {
namespace {

// Connections served at once; a test that holds more replies than this
// queues the rest behind them.
constexpr std::size_t kServerThreads = 16;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// httplib adds the peer and local addresses to the request's headers; they
// were never sent, so the record leaves them out.
bool is_added_by_httplib(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Headers the server writes itself from the body it sends.
bool is_framing_header(std::string_view name) {
  return equal_ignoring_case(name, "Content-Length") || equal_ignoring_case(name, "Transfer-Encoding");
}

Request to_request(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.target = in.target;
  const auto question = in.target.find('?');
  out.path = in.target.substr(0, question);
  if (question != std::string::npos) {
    out.query = in.target.substr(question + 1);
  }
  for (const auto& [name, value] : in.headers) {
    if (!is_added_by_httplib(name)) {
      out.headers.emplace(name, value);
    }
  }
  out.body = in.body;
  return out;
}

// Sleeps for `delay` unless `stop` is requested first; returns false when it was.
bool pause(std::chrono::milliseconds delay, const std::stop_token& stop) {
  if (delay.count() > 0) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    never_notified.wait_for(lock, stop, delay, [] { return false; });
  }
  return !stop.stop_requested();
}

struct Route {
  std::string method;
  std::string path;
  PathMatch match = PathMatch::kExact;
  Handler handler;

  // How well this route fits a request, higher is better; nullopt when it does not.
  std::optional<std::size_t> score(std::string_view request_method, std::string_view request_path) const {
    const bool any_method = method == HttpServer::kAnyMethod;
    if (!any_method && method != request_method) {
      return std::nullopt;
    }
    std::size_t value = any_method ? 0 : 1;
    if (match == PathMatch::kExact) {
      if (request_path != path) {
        return std::nullopt;
      }
      return value + (std::size_t{1} << 40);
    }
    if (!request_path.starts_with(path)) {
      return std::nullopt;
    }
    return value + 2 * path.size();
  }
};

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
}

std::optional<std::string> Request::header(std::string_view name) const {
  const auto it = headers.lower_bound(name);
  if (it == headers.end() || !equal_ignoring_case(it->first, name)) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  return ostrel_http::form_value(query, name);
}

Reply Reply::text(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::move(body);
  return reply;
}

Reply Reply::json(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

StreamedReply StreamedReply::event_stream(std::vector<Chunk> chunks, int status) {
  StreamedReply reply;
  reply.status = status;
  reply.headers.emplace("Content-Type", "text/event-stream");
  reply.headers.emplace("Cache-Control", "no-cache");
  reply.chunks = std::move(chunks);
  return reply;
}

Handler in_turn(std::vector<Response> responses) {
  struct Script {
    std::mutex mutex;
    std::vector<Response> responses;  // constant after construction
    std::size_t next = 0;             // guarded by mutex
  };
  auto script = std::make_shared<Script>();
  script->responses = std::move(responses);
  return [script](const Request&) -> Response {
    if (script->responses.empty()) {
      return Reply::text("No response scripted", 500);
    }
    std::lock_guard lock(script->mutex);
    const std::size_t index = std::min(script->next, script->responses.size() - 1);
    ++script->next;
    return script->responses[index];
  };
}

namespace {

// httplib's server (plain or TLS) with its listening socket in reach.
template <class Base>
class ListeningServer : public Base {
 public:
  using Base::Base;
  // httplib listens with a backlog of 5: more connections at once than that
  // lose their SYN and retry a second later. Listening again on the socket
  // only raises its backlog.
  void widen_backlog() { ::listen(this->svr_sock_, 128); }
};



}  // namespace

struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> owned;
  httplib::Server* server = nullptr;  // constant after construction
  std::function<void()> widen_backlog;
  bool tls = false;
  std::thread listener;
  std::atomic<bool> listen_returned{false};
  std::uint16_t port = 0;          // constant after construction
  ServerOptions options;           // constant after construction
  std::stop_source stopping;       // ends holds and delays
  bool stopped = false;            // touched only by the owner's thread

  mutable std::mutex mutex;
  std::vector<Route> routes;       // guarded by mutex
  std::vector<Request> received;   // guarded by mutex
  Counter arrived;

  void handle(const httplib::Request& in, httplib::Response& out);
  void send(Reply reply, httplib::Response& out);
  void send(StreamedReply reply, httplib::Response& out);
  std::optional<Handler> find_handler(std::string_view method, std::string_view path) const;
};

std::optional<Handler> HttpServer::Impl::find_handler(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex);
  const Route* best = nullptr;
  std::size_t best_score = 0;
  for (const auto& route : routes) {
    const auto score = route.score(method, path);
    if (score && (best == nullptr || *score > best_score)) {
      best = &route;
      best_score = *score;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return best->handler;
}

void HttpServer::Impl::handle(const httplib::Request& in, httplib::Response& out) {
  Request request = to_request(in);
  {
    std::lock_guard lock(mutex);
    received.push_back(request);
  }
  arrived.add();

  // httplib would compress the body for a client that accepts gzip or brotli,
  // and cut it to a Range header by itself; a test server must send exactly
  // what the test scripted. The request object is httplib's own non-const
  // local, so changing it here is sound.
  auto& mutable_in = const_cast<httplib::Request&>(in);
  mutable_in.ranges.clear();
  mutable_in.headers.erase("Accept-Encoding");

  const auto handler = find_handler(request.method, request.path);
  if (!handler) {
    send(Reply::text("No route for " + request.method + " " + request.path, 404), out);
    return;
  }
  Response response;
  try {
    response = (*handler)(request);
  } catch (const std::exception& error) {
    response = Reply::text(std::string("The handler threw: ") + error.what(), 500);
  } catch (...) {
    response = Reply::text("The handler threw", 500);
  }
  std::visit([&](auto&& reply) { send(std::move(reply), out); }, std::move(response));
}

void HttpServer::Impl::send(Reply reply, httplib::Response& out) {
  if (reply.hold && !reply.hold->wait(stopping.get_token())) {
    reply = Reply::text("The test server is stopping", 503);
  }
  out.status = reply.status;
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : reply.headers) {
    if (reply.declared_length && equal_ignoring_case(name, "Content-Type")) {
      content_type = value;
    } else if (!is_framing_header(name)) {
      out.headers.emplace(name, value);
    }
  }
  if (!reply.declared_length) {
    out.body = std::move(reply.body);
    return;
  }
  // httplib announces the given length and calls the provider for the body;
  // returning false before it is all written closes the connection.
  const std::uint64_t declared = *reply.declared_length;
  auto body = std::make_shared<std::string>(std::move(reply.body));
  if (body->size() > declared) body->resize(declared);
  out.set_content_provider(static_cast<std::size_t>(declared), content_type,
                           [body, declared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset < body->size() && !sink.write(body->data() + offset, body->size() - offset)) {
                               return false;
                             }
                             return body->size() == declared;
                           });
}

void HttpServer::Impl::send(StreamedReply reply, httplib::Response& out) {
  out.status = reply.status;
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : reply.headers) {
    if (equal_ignoring_case(name, "Content-Type")) {
      content_type = value;
    } else if (!is_framing_header(name)) {
      out.headers.emplace(name, value);
    }
  }
  struct Stream {
    std::vector<Chunk> chunks;
    std::size_t next = 0;
  };
  auto stream = std::make_shared<Stream>();
  stream->chunks = std::move(reply.chunks);
  const std::stop_token stop = stopping.get_token();
  // httplib calls the provider again and again on this connection's thread
  // until it calls done(); returning false drops the connection there.
  out.set_chunked_content_provider(content_type, [stream, stop](std::size_t, httplib::DataSink& sink) {
    if (stream->next == stream->chunks.size()) {
      sink.done();
      return true;
    }
    const Chunk& chunk = stream->chunks[stream->next++];
    if (!pause(chunk.delay, stop)) {
      return false;
    }
    if (chunk.hold && !chunk.hold->wait(stop)) {
      return false;
    }
    if (!chunk.data.empty() && !sink.write(chunk.data.data(), chunk.data.size())) {
      return false;
    }
    return !chunk.cut;
  });
}

HttpServer::HttpServer() : HttpServer(ServerOptions{}) {}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  auto plain = std::make_unique<ListeningServer<httplib::Server>>();
  auto* raw = plain.get();
  impl_->widen_backlog = [raw] { raw->widen_backlog(); };
  impl_->owned = std::move(plain);
  start();
}

HttpServer::HttpServer(const TestCertificate& certificate) : impl_(std::make_unique<Impl>()) {
  auto secure = std::make_unique<ListeningServer<httplib::SSLServer>>(certificate.cert_file.c_str(),
                                                                       certificate.key_file.c_str());
  if (!secure->is_valid()) {
    ADD_FAILURE() << "The test HTTPS server cannot load " << certificate.cert_file;
  }
  auto* raw = secure.get();
  impl_->widen_backlog = [raw] { raw->widen_backlog(); };
  impl_->owned = std::move(secure);
  impl_->tls = true;
  start();
}

void HttpServer::start() {
  impl_->server = impl_->owned.get();
  auto& server = *impl_->server;
  // httplib owns and deletes the queue it gets here.
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // An idle kept-alive connection delays the server's stop by up to this long.
  server.set_keep_alive_timeout(1);
  server.set_keep_alive_max_count(impl_->options.requests_per_connection);
  server.set_tcp_nodelay(true);

  const httplib::Server::Handler handler = [impl = impl_.get()](const httplib::Request& in, httplib::Response& out) {
    impl->handle(in, out);
  };
  const std::string every_path = "[\\s\\S]*";
  server.Get(every_path, handler);
  server.Post(every_path, handler);
  server.Put(every_path, handler);
  server.Patch(every_path, handler);
  server.Delete(every_path, handler);
  server.Options(every_path, handler);

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    ADD_FAILURE() << "The test HTTP server cannot bind a port on 127.0.0.1";
    impl_->stopped = true;
    return;
  }
  impl_->widen_backlog();
  impl_->listener = std::thread([impl = impl_.get()] {
    impl->server->listen_after_bind();
    impl->listen_returned = true;
  });
  if (!wait_until([&] { return server.is_running() || impl_->listen_returned; }) || impl_->listen_returned) {
    ADD_FAILURE() << "The test HTTP server did not start";
    return;
  }
  impl_->port = static_cast<std::uint16_t>(port);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  if (impl_->stopped) {
    return;
  }
  impl_->stopped = true;
  impl_->stopping.request_stop();
  if (impl_->listener.joinable()) {
    // httplib's stop() acts only on a running server, and only once.
    (void)wait_until([&] { return impl_->server->is_running() || impl_->listen_returned; });
    if (impl_->server->is_running()) {
      impl_->server->stop();
    }
  }
  if (impl_->listener.joinable()) {
    impl_->listener.join();
  }
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(std::string_view path) const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port) + std::string(path);
}

void HttpServer::route(std::string_view method, std::string_view path, Handler handler, PathMatch match) {
  std::lock_guard lock(impl_->mutex);
  for (auto& route : impl_->routes) {
    if (route.method == method && route.path == path && route.match == match) {
      route.handler = std::move(handler);
      return;
    }
  }
  impl_->routes.push_back(Route{std::string(method), std::string(path), match, std::move(handler)});
}

void HttpServer::route(std::string_view method, std::string_view path, Response response, PathMatch match) {
  route(method, path, Handler([response = std::move(response)](const Request&) { return response; }), match);
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t HttpServer::request_count() const { return impl_->arrived.value(); }

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
  return impl_->arrived.wait_for(count, deadline);
}

}  // namespace testing_support
