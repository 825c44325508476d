#include "engine.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "ostrel_http/url.hpp"
#include "platform/log/log.hpp"
#include "platform/text/spare_buffer.hpp"

namespace ostrel_http::detail {
namespace {

const platform::log::Logger kLog{"ostrel_http"};

// The most body bytes gathered into one chunk.
constexpr std::size_t kMostCoalesced = 512 * 1024;

std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpVersion version_of(long curl_version) {
  switch (curl_version) {
    case CURL_HTTP_VERSION_1_0:
      return HttpVersion::kHttp10;
    case CURL_HTTP_VERSION_1_1:
      return HttpVersion::kHttp11;
    case CURL_HTTP_VERSION_2_0:
      return HttpVersion::kHttp2;
    default:
      return HttpVersion::kOther;
  }
}

// The PEM file every transfer without a file of its own trusts beside the
// system's store (`trust_also`); empty: none.
std::mutex g_extra_trust_mutex;
std::string g_extra_trust;

std::string extra_trust() {
  std::lock_guard lock(g_extra_trust_mutex);
  return g_extra_trust;
}

}  // namespace

// One request on the client thread: its easy handle, the header list and
// body it points at, and the parsing state of the response head.
class Transfer {
 public:
  Transfer(std::uint64_t id, Request request, const ClientOptions& options, ItemSender sender,
           std::shared_ptr<TransferFlags> flags)
      : id_(id), request_(std::move(request)), options_(options), sender_(std::move(sender)), flags_(std::move(flags)) {}

  ~Transfer() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    curl_slist_free_all(header_list_);
    // A large body's memory serves the next large text built.
    if (std::optional<std::string> body = request_.release_body())
      platform::text::spare_buffer::give_back(std::move(*body));
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::uint64_t id() const { return id_; }
  CURL* easy() const { return easy_; }
  bool in_multi = false;

  // Builds the easy handle. The error names the option, never a header value.
  tl::expected<void, HttpError> setup();

  // Hands the failure or the final error to the reader; false when the
  // channel is full and the transfer must wait for the reader.
  bool complete(CURLcode result);
  // Retries handing over the held bytes and the final error after the reader
  // made room.
  bool retry_final();
  // After the reader made room: hands over the held bytes and lets curl
  // deliver again once they are in.
  void resume() {
    if (!flush_pending()) return;
    if (!paused_) return;
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  // Hands over what the callbacks of one perform round gathered.
  void flush_round() {
    if (!pending_.empty()) flush_pending();
  }

  // Hands a failure to the reader before the transfer ever started (the
  // channel is empty then, so it has room).
  void fail_now(HttpError error) { try_send(Item{std::move(error)}); }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static int on_prereq(void* self, char*, char*, int, int);

  std::size_t header_line(std::string_view line);
  std::size_t body_data(const char* data, std::size_t bytes);
  bool flush_pending();
  void hold_room();
  void make_room();
  bool send_head();
  Head current_head();
  SendResult try_send(Item item);
  HttpError classify(CURLcode result) const;

  const std::uint64_t id_;
  Request request_;
  const ClientOptions& options_;
  ItemSender sender_;
  std::shared_ptr<TransferFlags> flags_;

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // The connection was set up (curl is about to send the request).
  bool connected_ = false;
  bool head_sent_ = false;
  bool paused_ = false;
  bool reader_gone_ = false;
  Headers head_headers_;
  std::optional<HttpError> final_error_;
  // Body bytes gathered for the next chunk. curl hands the body over in
  // pieces of at most 16 KiB; sending each as a chunk of its own would cost
  // an allocation and a wake-up of the reader per piece, so the pieces of one
  // perform round go out together (up to `coalesce_limit_` bytes), handed
  // over when the round ends.
  std::string pending_;
  // A whole chunk's room held for the next chunk of a bulk body.
  std::string room_;
  std::size_t coalesce_limit_ = 0;
};

tl::expected<void, HttpError> Transfer::setup() {
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return tl::unexpected(HttpError::builder("cannot create a curl handle"));
  auto url = Url::parse(request_.url());
  if (!url) return tl::unexpected(HttpError::builder(url.error().message()));

  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK; };
  set(CURLOPT_URL, url->str().c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, options_.redirects.https_only ? "https" : "http,https");
  if (options_.ca_file) {
    set(CURLOPT_CAINFO, options_.ca_file->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else if (const std::string extra = extra_trust(); !extra.empty()) {
    // The extra file takes the bundle's place; the system's hashed folder of
    // certificates, which libcurl reads beside it, keeps the system's trust.
    set(CURLOPT_CAINFO, extra.c_str());
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info != nullptr && info->capath != nullptr) set(CURLOPT_CAPATH, info->capath);
  }
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<std::size_t>(options_.max_chunk_bytes, 1024, 512 * 1024)));
  coalesce_limit_ = flags_->chunk_bytes;
  if (options_.redirects.max_redirects > 0) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(options_.redirects.max_redirects));
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (options_.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
  if (request_.timeout_limit()) set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout_limit()->count()));
  if (options_.decode_content) set(CURLOPT_ACCEPT_ENCODING, "");

  const auto& body = request_.body_bytes();
  switch (request_.method()) {
    case Method::kGet:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::kHead:
      set(CURLOPT_NOBODY, 1L);
      break;
    case Method::kPost:
      set(CURLOPT_POST, 1L);
      break;
    case Method::kPut:
    case Method::kPatch:
    case Method::kDelete:
      if (body) set(CURLOPT_POST, 1L);
      set(CURLOPT_CUSTOMREQUEST, std::string(method_name(request_.method())).c_str());
      break;
  }
  if (body) {
    set(CURLOPT_POSTFIELDS, body->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (request_.method() == Method::kPost) {
    set(CURLOPT_POSTFIELDS, "");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  // Request headers first, then the client's defaults for names the request
  // does not set. A value that is empty must be written "Name;" for curl.
  Headers all = request_.headers();
  for (const auto& [name, value] : options_.default_headers) {
    if (!request_.headers().contains(name)) all.append(name, value);
  }
  // curl would add "Expect: 100-continue" to large bodies and a form content
  // type to bodies without one.
  if (!all.contains("expect")) all.append("Expect", "");
  const bool has_body = body.has_value() || request_.method() == Method::kPost;
  std::vector<std::string> lines;
  for (const auto& [name, value] : all) {
    if (same_header_name(name, "expect") && value.empty()) {
      lines.push_back("Expect:");  // removes curl's own
    } else if (value.empty()) {
      lines.push_back(name + ";");
    } else {
      lines.push_back(name + ": " + value);
    }
  }
  if (has_body && !all.contains("content-type")) lines.push_back("Content-Type:");
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) return tl::unexpected(HttpError::builder("cannot build the header list"));
    header_list_ = next;
  }
  set(CURLOPT_HTTPHEADER, header_list_);
  if (!ok) return tl::unexpected(HttpError::builder("curl refused a request option"));
  return {};
}

SendResult Transfer::try_send(Item item) {
  if (reader_gone_) return SendResult::kClosed;
  const SendResult result = sender_.try_send(item);
  if (result == SendResult::kClosed) reader_gone_ = true;
  return result;
}

Head Transfer::current_head() {
  Head head;
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 999));
  long version = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
  head.version = version_of(version);
  char* effective = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) head.url = effective;
  head.headers = std::move(head_headers_);
  head_headers_ = Headers{};
  return head;
}

bool Transfer::send_head() {
  head_sent_ = true;
  // The head is the first item, so the channel has room for it.
  return try_send(Item{current_head()}) == SendResult::kSent;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
}

std::size_t Transfer::header_line(std::string_view raw) {
  const std::size_t consumed = raw.size();
  if (head_sent_) return consumed;  // trailers
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    head_headers_ = Headers{};
    return consumed;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      head_headers_ = Headers{};
      return consumed;
    }
    if (options_.redirects.max_redirects > 0 && is_followed_redirect(status) && head_headers_.contains("location")) {
      head_headers_ = Headers{};
      return consumed;
    }
    return send_head() ? consumed : 0;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous value.
    if (head_headers_.empty()) return consumed;
    std::vector<Headers::Field> fields(head_headers_.begin(), head_headers_.end());
    fields.back().second += " ";
    fields.back().second += trim(line);
    head_headers_ = Headers{};
    for (auto& [name, value] : fields) head_headers_.append(name, value);
    return consumed;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return consumed;
  std::string name(trim(line.substr(0, colon)));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  head_headers_.append(name, trim(line.substr(colon + 1)));
  return consumed;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Transfer*>(self)->body_data(data, size * count);
}

std::size_t Transfer::body_data(const char* data, std::size_t bytes) {
  if (!head_sent_ && !send_head()) return 0;
  if (bytes == 0 || reader_gone_) return 0;
  if (!pending_.empty() && pending_.size() + bytes > coalesce_limit_) {
    if (!flush_pending()) {
      // curl keeps these bytes and hands them over again after the resume.
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (reader_gone_) return 0;
  }
  // More than curl's largest piece in one round means a bulk body: make room
  // for a whole chunk at once rather than growing by doubling. Small events
  // gathered from one round keep a buffer of their own size.
  if (pending_.size() + bytes > CURL_MAX_WRITE_SIZE && pending_.capacity() < coalesce_limit_) make_room();
  pending_.append(data, bytes);
  return bytes;
}

void Transfer::hold_room() {
  if (room_.capacity() >= coalesce_limit_) return;
  room_ = flags_->take_spare();
  if (room_.capacity() < coalesce_limit_) room_.reserve(coalesce_limit_);
}

void Transfer::make_room() {
  if (pending_.capacity() >= coalesce_limit_) return;
  hold_room();
  room_.append(pending_);
  pending_.swap(room_);
  room_ = std::string();
}

bool Transfer::flush_pending() {
  if (pending_.empty()) return true;
  if (reader_gone_) {
    pending_.clear();
    return true;
  }
  const auto bytes = static_cast<std::int64_t>(pending_.size());
  // Room for the next chunk of a bulk body is taken now, before the send
  // wakes the reader, which then sets a spare aside.
  const bool bulk = pending_.size() >= coalesce_limit_ / 2;
  if (bulk) hold_room();
  Item item{std::move(pending_)};
  SendResult result = sender_.try_send(item);
  if (result == SendResult::kFull) {
    // Announce the pause before trying once more: a reader that took an item
    // in between sees the flag and wakes us, so no wake-up is lost.
    flags_->paused = true;
    result = sender_.try_send(item);
  }
  if (result == SendResult::kFull) {
    pending_ = std::move(std::get<std::string>(item));
    return false;
  }
  pending_ = std::string();
  if (result == SendResult::kClosed) {
    reader_gone_ = true;
    return true;
  }
  flags_->buffered += bytes;
  if (bulk) pending_.swap(room_);
  return true;
}

int Transfer::on_prereq(void* self, char*, char*, int, int) {
  static_cast<Transfer*>(self)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

HttpError Transfer::classify(CURLcode result) const {
  HttpError error;
  error.detail = error_buffer_[0] != '\0' ? std::string(error_buffer_) : std::string(curl_easy_strerror(result));
  long os_errno = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    error.cause = std::make_shared<const platform::Error>(platform::Error::from(OsError{static_cast<int>(os_errno)}));
  }
  const HttpError::Kind phase =
      !connected_ ? HttpError::Kind::kConnect : (head_sent_ ? HttpError::Kind::kBody : HttpError::Kind::kRequest);
  switch (result) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      error.kind = HttpError::Kind::kBuilder;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      error.kind = HttpError::Kind::kRedirect;
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      error.kind = HttpError::Kind::kDecode;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      error.timed_out = true;
      error.kind = phase;
      break;
    default:
      error.kind = phase;
      break;
  }
  return error;
}

bool Transfer::complete(CURLcode result) {
  if (reader_gone_) return true;
  if (result == CURLE_OK) {
    if (!head_sent_) send_head();
    return flush_pending();  // then dropping the sender ends the body
  }
  HttpError error = classify(result);
  if (!head_sent_) {
    head_sent_ = true;
    try_send(Item{std::move(error)});
    return true;
  }
  final_error_ = std::move(error);
  return retry_final();
}

bool Transfer::retry_final() {
  if (!flush_pending()) return false;
  if (!final_error_) return true;
  Item item{*final_error_};
  SendResult result = sender_.try_send(item);
  if (result == SendResult::kFull) {
    flags_->paused = true;
    result = sender_.try_send(item);
  }
  return result != SendResult::kFull;
}

// ---------------------------------------------------------------------------

void TransferFlags::offer_spare() {
  {
    std::lock_guard lock(spare_mutex_);
    if (spares_.size() >= most_spares) return;
  }
  std::string room;
  room.reserve(chunk_bytes);
  std::lock_guard lock(spare_mutex_);
  if (spares_.size() < most_spares) spares_.push_back(std::move(room));
}

std::string TransferFlags::take_spare() {
  std::string out;
  std::lock_guard lock(spare_mutex_);
  if (spares_.empty()) return out;
  out.swap(spares_.back());
  spares_.pop_back();
  return out;
}

void TransferLink::took(std::size_t bytes, std::size_t room) {
  if (bytes > 0) flags->buffered -= static_cast<std::int64_t>(bytes);
  // A chunk in a buffer of a whole chunk's room: the body is a bulk one, and
  // the buffer that left with the chunk is replaced.
  if (bytes > 0 && room >= flags->chunk_bytes) flags->offer_spare();
  if (flags->paused.exchange(false)) engine->resume(id);
}

void TransferLink::cancel() {
  if (cancelled) return;
  cancelled = true;
  engine->cancel(id);
}

tl::expected<std::shared_ptr<Engine>, HttpError> Engine::create(ClientOptions options) {
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_ALL); });
  if (g_curl_init_result != CURLE_OK) return tl::unexpected(HttpError::builder("cannot initialise curl"));
  for (const auto& [name, value] : options.default_headers) {
    if (!valid_header_name(name)) return tl::unexpected(HttpError::builder("invalid header name"));
    if (!valid_header_value(value)) return tl::unexpected(HttpError::builder("invalid header value for " + name));
  }
  options.body_buffer_chunks = std::max<std::size_t>(options.body_buffer_chunks, 1);
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return tl::unexpected(HttpError::builder("cannot create a curl multi handle"));
  std::shared_ptr<Engine> engine(new Engine(std::move(options), multi));
  engine->thread_ = std::thread([raw = engine.get()] { raw->run(); });
  return engine;
}

Engine::Engine(ClientOptions options, CURLM* multi) : options_(std::move(options)), multi_(multi) {}

Engine::~Engine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  for (auto& [id, transfer] : transfers_) {
    if (transfer->in_multi) curl_multi_remove_handle(multi_, transfer->easy());
  }
  transfers_.clear();
  commands_.clear();
  curl_multi_cleanup(multi_);
}

std::shared_ptr<TransferLink> Engine::start(Request request) {
  auto link = std::make_shared<TransferLink>();
  link->engine = shared_from_this();
  link->id = next_id_++;
  link->flags = std::make_shared<TransferFlags>(std::clamp<std::size_t>(options_.max_chunk_bytes, 1, kMostCoalesced),
                                                options_.body_buffer_chunks + 1);
  auto [sender, receiver] = make_channel(options_.body_buffer_chunks + 1);
  link->receiver = std::move(receiver);
  auto transfer = std::make_unique<Transfer>(link->id, std::move(request), options_, std::move(sender), link->flags);
  if (auto ready = transfer->setup(); !ready) {
    transfer->fail_now(std::move(ready.error()));
    return link;
  }
  post(Add{std::move(transfer)});
  return link;
}

void Engine::cancel(std::uint64_t id) { post(Cancel{id}); }
void Engine::resume(std::uint64_t id) { post(Resume{id}); }

void Engine::post(Command command) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_);
}

void Engine::run() {
  // curl is told not to raise signals; a peer that resets a connection must
  // not kill the process through SIGPIPE either.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  pthread_setname_np(pthread_self(), "http-client");

  while (true) {
    std::deque<Command> batch;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      batch.swap(commands_);
    }
    for (auto& command : batch) apply(command);
    int running = 0;
    curl_multi_perform(multi_, &running);
    for (auto& [id, transfer] : transfers_) {
      if (transfer->in_multi) transfer->flush_round();
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

void Engine::apply(Command& command) {
  if (auto* add = std::get_if<Add>(&command)) {
    Transfer& transfer = *add->transfer;
    if (curl_multi_add_handle(multi_, transfer.easy()) != CURLM_OK) {
      transfer.fail_now(HttpError::builder("curl refused the transfer"));
      return;
    }
    transfer.in_multi = true;
    transfers_.emplace(transfer.id(), std::move(add->transfer));
    return;
  }
  if (auto* cancel = std::get_if<Cancel>(&command)) {
    drop(cancel->id);
    return;
  }
  if (auto* resume = std::get_if<Resume>(&command)) {
    auto it = transfers_.find(resume->id);
    if (it == transfers_.end()) return;
    Transfer& transfer = *it->second;
    if (!transfer.in_multi) {
      if (transfer.retry_final()) drop(resume->id);
      return;
    }
    transfer.resume();
  }
}

void Engine::finish(CURL* easy, CURLcode result) {
  void* raw = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
  auto* transfer = static_cast<Transfer*>(raw);
  curl_multi_remove_handle(multi_, easy);
  transfer->in_multi = false;
  if (result != CURLE_OK) kLog.debug("HTTP transfer failed", {{"curl_code", static_cast<int>(result)}});
  if (transfer->complete(result)) drop(transfer->id());
}

void Engine::drop(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  if (it->second->in_multi) curl_multi_remove_handle(multi_, it->second->easy());
  transfers_.erase(it);
}

}  // namespace ostrel_http::detail

namespace ostrel_http {

void trust_also(std::string pem_file) {
  std::lock_guard lock(detail::g_extra_trust_mutex);
  detail::g_extra_trust = std::move(pem_file);
}

}  // namespace ostrel_http
