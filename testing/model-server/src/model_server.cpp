/*
 * Runs an HTTP server on a local port that answers chat requests from a queue of scripted replies
 * and records every request its handlers receive. A reply is built in code or parsed from a small
 * line-based script, then played chunk by chunk with optional delays, a stall or a cut at the end.
 * Handlers run on httplib's threads and share one State with the test's thread; a mutex guards the
 * queue, the log and the stop flag, and one condition variable announces changes. Queue a reply
 * before the request that needs it, since an empty queue answers 500.
 */
#include "testing_support/model_server/model_server.hpp"

#include <httplib.h>

#include "testing_support/wait.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace testing_support::model_server {
namespace {

// Compares header names without regard to case. The four-iterator form also compares lengths, so
// "Accept" does not match "Accept-Encoding"; the casts keep tolower defined for negative chars.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Drops a carriage return only at the end, which lets scripts with CRLF line endings parse like
// the others.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<long> number(std::string_view s) {
  long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be a number: "12x", "", "-3" and values too big for long all give nullopt,
  // as does "+3", since from_chars takes no plus sign.
  if (ec != std::errc{} || end != s.data() + s.size() || value < 0) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double-quoted string with C escapes; the rest of the line after it must be empty.
std::optional<std::string> unescape(std::string_view s) {
  s = trim(s);
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A bare quote inside means the text held more than one string, as in "a" "b", and is refused.
    if (s[i] == '"') return std::nullopt;
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Catches a closing quote that was itself escaped: in "a\" the outer quotes are stripped, a
    // lone backslash is left, and there is nothing to escape.
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        // i stands on the x, so both digits must lie at i+1 and i+2. For \x41 they give 4 * 16 + 1
        // = 65, the letter A.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_digit(s[i + 1]);
        const int lo = hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Splits "key=value" options off the front of `rest`.
std::vector<std::pair<std::string, std::string>> options_of(std::string_view& rest) {
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    rest = trim(rest);
    // Stops at the opening quote, so an equals sign inside the quoted text is never taken for an
    // option.
    if (rest.empty() || rest.front() == '"') return out;
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    const std::size_t eq = word.find('=');
    // A word without "=" stays in rest for the caller; for a chunk line it then makes unescape
    // fail.
    if (eq == std::string_view::npos) return out;
    out.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
  }
}

}  // namespace

Reply Reply::json(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  // A JSON reply goes out with a Content-Length, unlike event_stream, which leaves the flag alone.
  reply.with_length = true;
  reply.chunks.push_back(Chunk{std::move(body), {}});
  return reply;
}

Reply Reply::event_stream(std::vector<std::string> pieces) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  // One chunk per piece, so each piece is written to the connection separately.
  for (auto& piece : pieces) reply.chunks.push_back(Chunk{std::move(piece), {}});
  return reply;
}

std::size_t Reply::body_size() const {
  std::size_t total = 0;
  // Must match what play_body writes, as it becomes the Content-Length: a 2-byte chunk repeated 3
  // times counts as 6.
  for (const auto& chunk : chunks) total += chunk.bytes.size() * chunk.repeat;
  return total;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

// Reads one directive per line into a Reply; chunks and headers add up in order, while for status
// and header-delay the last line wins. The first bad line stops parsing, and the result then holds
// only the message. Empty text yields a default Reply.
ScriptResult parse_script(std::string_view text, const std::filesystem::path& base_dir) {
  Reply reply;
  std::size_t line_number = 0;
  auto fail = [&](std::string_view what) {
    return ScriptResult{std::nullopt, "line " + std::to_string(line_number) + ": " + std::string(what)};
  };
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    // Counted before blank and comment lines are skipped, so messages give the line number an
    // editor shows.
    ++line_number;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    if (word == "status") {
      auto status = number(trim(rest));
      if (!status || *status < 100 || *status > 999) return fail("bad status");
      reply.status = static_cast<int>(*status);
    } else if (word == "header") {
      // Splits at the first colon, so a value such as a URL may contain more of them.
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) return fail("header without a colon");
      reply.headers.emplace_back(std::string(trim(rest.substr(0, colon))), std::string(trim(rest.substr(colon + 1))));
    } else if (word == "header-delay") {
      auto ms = number(trim(rest));
      if (!ms) return fail("bad delay");
      reply.header_delay = std::chrono::milliseconds(*ms);
    } else if (word == "length") {
      reply.with_length = true;
    } else if (word == "chunk") {
      std::chrono::milliseconds delay{0};
      for (const auto& [key, value] : options_of(rest)) {
        auto n = number(value);
        if (key != "delay" || !n) return fail("unknown chunk option");
        delay = std::chrono::milliseconds(*n);
      }
      // options_of has already moved rest past the options: for delay=50 "hi" only the quoted part
      // is left here.
      auto bytes = unescape(rest);
      if (!bytes) return fail("chunk needs one quoted string");
      reply.chunks.push_back(Chunk{std::move(*bytes), delay});
    } else if (word == "body-file" || word == "fill") {
      std::size_t split = 0;
      std::chrono::milliseconds delay{0};
      std::string_view head = rest;
      const std::size_t first_space = head.find(' ');
      const std::string_view target = head.substr(0, first_space);
      std::string_view tail = first_space == std::string_view::npos ? std::string_view{} : head.substr(first_space);
      for (const auto& [key, value] : options_of(tail)) {
        auto n = number(value);
        if (!n) return fail("bad option value");
        if (key == "split" || key == "chunk") {
          split = static_cast<std::size_t>(*n);
        } else if (key == "delay") {
          delay = std::chrono::milliseconds(*n);
        } else {
          return fail("unknown option");
        }
      }
      std::string bytes;
      if (word == "fill") {
        auto size = number(target);
        if (!size) return fail("bad fill size");
        bytes.resize(static_cast<std::size_t>(*size));
        // Repeats the alphabet, so the content is predictable and a lost or shifted piece shows up
        // in a comparison.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
      } else {
        // An absolute target replaces base_dir, by the rules of path joining; a relative one is
        // looked up beneath it.
        std::ifstream in(base_dir / std::string(target), std::ios::binary);
        if (!in) return fail("cannot read " + std::string(target));
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // No split means one chunk with everything. The minimum of 1 keeps the step below from being
      // zero.
      if (split == 0) split = std::max<std::size_t>(bytes.size(), 1);
      for (std::size_t at = 0; at < bytes.size(); at += split) {
        // With "fill 10 chunk=4" the chunks are abcd, efgh and ij. The delay is set on each of
        // them, so the total wait grows with the number of chunks; an empty body adds none.
        reply.chunks.push_back(Chunk{bytes.substr(at, split), delay});
      }
    } else if (word == "stall") {
      // Only sets how the reply ends, so the line's position does not matter; if both stall and
      // cut appear, the later one wins.
      reply.end = Reply::End::kStall;
    } else if (word == "cut") {
      reply.end = Reply::End::kCut;
    } else {
      return fail("unknown directive " + std::string(word));
    }
  }
  return ScriptResult{std::move(reply), {}};
}

ScriptResult load_script(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ScriptResult{std::nullopt, "cannot read " + path.string()};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The script's own folder is the base, so files it names can be kept beside it, whatever the
  // working directory.
  return parse_script(text, path.parent_path());
}

// All that the handlers and the test's thread share. The mutex guards the reply queue, models,
// requests, stall_generation and stopping; changed is notified when a request is recorded, bytes
// are written, stalls are released or the server stops.
struct ModelServer::State {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  // Lets start notice that the listening thread has already come back, rather than wait for a
  // server that will not run.
  std::atomic<bool> listen_returned{false};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<std::variant<Reply, ModelServer::ReplyFn>> chat_replies;
  Reply models;
  std::vector<RecordedRequest> requests;
  // Counts releases. A stalled reply waits until this differs from the value it saw when its body
  // began.
  std::uint64_t stall_generation = 0;
  bool stopping = false;
  std::atomic<std::uint64_t> bytes_written{0};

  // Records the request and returns the recorded copy.
  RecordedRequest record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    // The target keeps the query string, which path does not.
    r.path = req.target.empty() ? req.path : req.target;
    for (const auto& [key, value] : req.headers) {
      // httplib puts these entries among the headers itself; they were not sent by the client, so
      // they are left out of the record.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      r.headers.emplace_back(key, value);
    }
    r.body = req.body;
    std::lock_guard lock(mutex);
    requests.push_back(r);
    changed.notify_all();
    return r;
  }

  // Writes the chunks; false when the client went away or the reply cuts.
  bool play_body(const Reply& reply, httplib::DataSink& sink) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex);
      // Read before the first chunk, so a release that comes while chunks are still going out also
      // ends the stall that follows.
      generation = stall_generation;
    }
    for (const auto& chunk : reply.chunks) {
      if (chunk.delay.count() > 0) {
        std::unique_lock lock(mutex);
        // Waits on the condition variable instead of sleeping, so shutdown ends a long delay at
        // once. True means stopping, not that the delay ran out.
        if (changed.wait_for(lock, chunk.delay, [&] { return stopping; })) return false;
      }
      for (std::size_t i = 0; i < chunk.repeat; ++i) {
        if (!chunk.bytes.empty() && !sink.write(chunk.bytes.data(), chunk.bytes.size())) return false;
        // Taken after the write, so a slow client does not hold up other threads. Counting under
        // the lock keeps wait_for_body_bytes from missing the change between its check and its
        // sleep.
        std::lock_guard lock(mutex);
        bytes_written += chunk.bytes.size();
        changed.notify_all();
      }
    }
    if (reply.end == Reply::End::kCut) return false;
    if (reply.end == Reply::End::kStall) {
      std::unique_lock lock(mutex);
      // Holds the connection open with the body unfinished. With generation 0 at the start, one
      // release makes it 1 and the wait ends; returning false then ends the reply without a proper
      // finish.
      changed.wait(lock, [&] { return stopping || stall_generation != generation; });
      return false;
    }
    return true;
  }

  void play(const Reply& reply, httplib::Response& res) {
    if (reply.header_delay.count() > 0) {
      std::unique_lock lock(mutex);
      // Shutdown only shortens this wait; the reply is still played afterwards.
      changed.wait_for(lock, reply.header_delay, [&] { return stopping; });
    }
    res.status = reply.status;
    std::string content_type;
    for (const auto& [name, value] : reply.headers) {
      // Kept apart because httplib sets this header from the content type argument below; setting
      // it here too would send it twice.
      if (same_name(name, "content-type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    // The body is produced after this function has returned, when the caller's Reply is gone, so
    // the provider shares ownership of a copy.
    auto shared = std::make_shared<Reply>(reply);
    if (reply.with_length && shared->body_size() == 0) {
      // httplib keeps calling a content provider of length 0 without end; an
      // empty body is complete with its headers, so there is nothing to stall or cut.
      res.set_content(std::string(), content_type);
      return;
    }
    if (reply.with_length) {
      res.set_content_provider(shared->body_size(), content_type,
                               [this, shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // play_body writes the whole body in one call, so the provider
                                 // only makes sense at offset 0; a later call must fail rather
                                 // than start the body again.
                                 if (offset != 0) return false;
                                 return play_body(*shared, sink);
                               });
      return;
    }
    res.set_chunked_content_provider(content_type, [this, shared](std::size_t, httplib::DataSink& sink) {
      if (!play_body(*shared, sink)) return false;
      // Sends the final chunk that marks the body as complete. After a cut or stall it is skipped,
      // so the client sees a broken stream.
      sink.done();
      return true;
    });
  }
};

ModelServer::ModelServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<ModelServer> ModelServer::start() {
  auto state = std::make_shared<State>();
  state->models = Reply::json(
      200, R"({"object":"list","data":[{"id":"test-model","object":"model","created":0,"owned_by":"tests"}]})");
  // The handlers are stored inside state->server, so capturing the shared pointer would form a
  // cycle and State would never be freed.
  State* raw = state.get();
  auto chat = [raw](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded = raw->record(req);
    std::optional<std::variant<Reply, ModelServer::ReplyFn>> queued;
    {
      // Held only to take the next reply. The ReplyFn runs after the lock is released, so it can
      // call methods of the server that lock the same mutex.
      std::lock_guard lock(raw->mutex);
      if (!raw->chat_replies.empty()) {
        queued = std::move(raw->chat_replies.front());
        raw->chat_replies.pop_front();
      }
    }
    std::optional<Reply> reply;
    if (queued) {
      if (auto* fixed = std::get_if<Reply>(&*queued)) {
        reply = std::move(*fixed);
      } else {
        reply = std::get<ModelServer::ReplyFn>(*queued)(recorded);
      }
    }
    if (!reply) reply = Reply::json(500, R"({"error":{"message":"no scripted reply"}})");
    raw->play(*reply, res);
  };
  auto models = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->record(req);
    Reply reply;
    {
      std::lock_guard lock(raw->mutex);
      // Copied under the lock, so set_models can replace it while an earlier answer is still being
      // played.
      reply = raw->models;
    }
    raw->play(reply, res);
  };
  auto other = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->record(req);
    res.status = 404;
    res.set_content(R"({"error":{"message":"not found"}})", "application/json");
  };
  auto& server = state->server;
  server.Post("/chat/completions", chat);
  server.Post("/v1/chat/completions", chat);
  server.Get("/models", models);
  server.Get("/v1/models", models);
  // httplib takes the first matching route, so these catch-alls must be registered after the
  // specific paths. They record the request too, which lets a test see a call to a wrong address.
  server.Get(".*", other);
  server.Post(".*", other);
  server.Put(".*", other);
  server.Delete(".*", other);
  server.Patch(".*", other);
  server.set_payload_max_length(256u * 1024 * 1024);
  server.set_tcp_nodelay(true);
  state->port = server.bind_to_any_port("127.0.0.1");
  // No thread has been started yet, so there is nothing to stop or join.
  if (state->port <= 0) return nullptr;
  state->thread = std::thread([raw] {
    raw->server.listen_after_bind();
    raw->listen_returned = true;
  });
  // httplib's stop() does nothing to a server whose listen loop has not begun,
  // and that loop would then run for ever: a server destroyed right after it
  // started hung its destructor. Serving starts before `start` returns.
  if (!testing_support::wait_until([raw] { return raw->server.is_running() || raw->listen_returned; }) ||
      raw->listen_returned) {
    // The thread must be joined before State goes away, because destroying a joinable std::thread
    // ends the program.
    raw->server.stop();
    state->thread.join();
    return nullptr;
  }
  return std::unique_ptr<ModelServer>(new ModelServer(std::move(state)));
}

ModelServer::~ModelServer() {
  {
    std::lock_guard lock(state_->mutex);
    // Set before stop(), since joining waits for running handlers: one in a stall or delay would
    // otherwise sleep on and hold up the destructor.
    state_->stopping = true;
    state_->changed.notify_all();
  }
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string ModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
int ModelServer::port() const { return state_->port; }

void ModelServer::enqueue_chat(Reply reply) {
  // Each chat request uses up one entry, in the order queued, whether it is a fixed reply or a
  // function.
  std::lock_guard lock(state_->mutex);
  state_->chat_replies.push_back(std::move(reply));
}

void ModelServer::enqueue_chat(ReplyFn reply) {
  std::lock_guard lock(state_->mutex);
  state_->chat_replies.push_back(std::move(reply));
}

void ModelServer::set_models(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->models = std::move(reply);
}

void ModelServer::release_stalls() {
  std::lock_guard lock(state_->mutex);
  // Frees the replies whose body has begun; one that begins later reads the new number and stalls
  // until the next release.
  ++state_->stall_generation;
  state_->changed.notify_all();
}

std::vector<RecordedRequest> ModelServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool ModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  // Counts everything recorded since the start, including model lists and 404s, not just new
  // requests. Returns at once if count is already reached, and false if the deadline passes first.
  return state_->changed.wait_for(lock, deadline, [&] { return state_->requests.size() >= count; });
}

// Body bytes over all replies so far, without headers or chunk framing; atomic, so no lock is
// needed.
std::uint64_t ModelServer::body_bytes_written() const { return state_->bytes_written.load(); }

bool ModelServer::wait_for_body_bytes(std::uint64_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, deadline, [&] { return state_->bytes_written.load() >= count; });
}

}  // namespace testing_support::model_server
