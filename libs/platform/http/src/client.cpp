/*
 * Turns the items of one transfer into what the caller sees: a pending response, then a response
 * with its body. `Client::send` validates the request and starts it on the engine;
 * `PendingResponse` takes the first item, a head or an error, and hands the shared link to a
 * `Body`, which takes the chunks. Whichever of the two holds the link cancels the transfer when it
 * is destroyed or overwritten before it is done. Moving marks the source as done, so only the new
 * holder can do that.
 */
#include "ostrel_http/client.hpp"

#include <charconv>
#include <cstdint>

#include "engine.hpp"
#include "ostrel_http/body_reader.hpp"

namespace ostrel_http {

using detail::Item;
using detail::RecvResult;

// ---------------------------------------------------------------------------
// Body

Body::Body(std::shared_ptr<detail::TransferLink> link) : link_(std::move(link)), finished_(false) {}

Body::Body(Body&& other) noexcept : link_(std::move(other.link_)), finished_(other.finished_) { other.finished_ = true; }

Body& Body::operator=(Body&& other) noexcept {
  // Without this check a self-assignment would cancel the body's own transfer.
  if (this != &other) {
    cancel();
    link_ = std::move(other.link_);
    finished_ = other.finished_;
    other.finished_ = true;
  }
  return *this;
}

Body::~Body() { cancel(); }

// Safe to repeat: the first call drops the link and later ones find nothing to cancel. A body that
// already reached its end or an error is not cancelled again.
void Body::cancel() {
  if (link_ && !finished_) link_->cancel();
  finished_ = true;
  link_.reset();
}

// A passed deadline changes no state, so the body can be read again. Cancellation, an error and
// the end are final: each later call gives kEnd.
BodyEvent Body::next_until(const platform::async::CancellationToken& token, Deadline deadline) {
  if (finished_ || !link_) return BodyEvent{BodyEvent::Kind::kEnd, {}, std::nullopt};
  RecvResult got = link_->receiver.recv(token, deadline);
  switch (got.kind) {
    case RecvResult::Kind::kDeadline:
      return BodyEvent{BodyEvent::Kind::kDeadline, {}, std::nullopt};
    case RecvResult::Kind::kCancelled:
      cancel();
      return BodyEvent{BodyEvent::Kind::kError, {}, HttpError::cancelled()};
    case RecvResult::Kind::kClosed:
      finished_ = true;
      link_.reset();
      return BodyEvent{BodyEvent::Kind::kEnd, {}, std::nullopt};
    case RecvResult::Kind::kItem:
      break;
  }
  Item& item = *got.item;
  if (auto* chunk = std::get_if<std::string>(&item)) {
    // Has to come before the move below, which would lose the chunk's size and capacity.
    link_->took(chunk->size(), chunk->capacity());
    return BodyEvent{BodyEvent::Kind::kChunk, std::move(*chunk), std::nullopt};
  }
  // Items other than chunks carry no body bytes, hence the zeros.
  link_->took(0, 0);
  if (auto* error = std::get_if<HttpError>(&item)) {
    // The transfer has ended; nothing else follows.
    finished_ = true;
    link_.reset();
    return BodyEvent{BodyEvent::Kind::kError, {}, std::move(*error)};
  }
  // A second head cannot come; treat it as the end.
  finished_ = true;
  link_.reset();
  return BodyEvent{BodyEvent::Kind::kEnd, {}, std::nullopt};
}

tl::expected<std::optional<std::string>, HttpError> Body::next(const platform::async::CancellationToken& token) {
  BodyEvent event = next_until(token, Deadline::never());
  switch (event.kind) {
    case BodyEvent::Kind::kChunk:
      return std::optional<std::string>(std::move(event.chunk));
    case BodyEvent::Kind::kError:
      return tl::unexpected(std::move(*event.error));
    case BodyEvent::Kind::kEnd:
    case BodyEvent::Kind::kDeadline:
      break;
  }
  return std::optional<std::string>();
}

tl::expected<std::string, HttpError> Body::read_all(const platform::async::CancellationToken& token,
                                                    std::optional<std::size_t> limit) {
  // No limit becomes SIZE_MAX. A body above the limit fails as a whole: the part already read is
  // dropped, not returned cut short.
  auto read = read_body(*this, token, BodyLimit::fail_above(limit.value_or(SIZE_MAX)));
  if (!read) return tl::unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

std::size_t Body::buffered_bytes() const {
  const std::int64_t bytes = link_ ? link_->flags->buffered.load() : 0;
  // The counter is signed; a negative reading cast to size_t would become a huge number, so it is
  // given as 0.
  return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

bool Body::paused() const { return link_ && link_->flags->paused.load(); }

// ---------------------------------------------------------------------------
// Response

std::optional<std::uint64_t> Response::content_length() const {
  auto value = headers_.get("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The whole value must be digits. For "12, 12" the parser stops at the comma with 12, short of
  // the end, so no length is given; a number beyond 64 bits sets `ec` and gives none either.
  if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// ---------------------------------------------------------------------------
// PendingResponse

PendingResponse::PendingResponse(std::shared_ptr<detail::TransferLink> link) : link_(std::move(link)) {}

PendingResponse::PendingResponse(HttpError failed) : failed_(std::move(failed)) {}

PendingResponse::PendingResponse(PendingResponse&& other) noexcept
    : link_(std::move(other.link_)), failed_(std::move(other.failed_)), done_(other.done_) {
  // A moved-from optional stays engaged, so the source's `failed_` may still look set. `done_` is
  // what keeps `ready` and `wait_until` from using it.
  other.done_ = true;
}

PendingResponse& PendingResponse::operator=(PendingResponse&& other) noexcept {
  if (this != &other) {
    if (link_ && !done_) link_->cancel();
    link_ = std::move(other.link_);
    failed_ = std::move(other.failed_);
    done_ = other.done_;
    other.done_ = true;
  }
  return *this;
}

PendingResponse::~PendingResponse() {
  if (link_ && !done_) link_->cancel();
}

bool PendingResponse::ready() const {
  if (done_) return false;
  if (failed_) return true;
  // True for an arrived item and also for a closed channel, since a wait would return at once in
  // both cases. The check may move the item into the receiver's holding place, where the next wait
  // finds it.
  return link_ && link_->receiver.ready();
}

// Gives nullopt only when the deadline passes first, and the response can then still be waited
// for. Every other outcome sets `done_`, so a further call gets the builder error below.
std::optional<tl::expected<Response, HttpError>> PendingResponse::wait_until(
    const platform::async::CancellationToken& token, Deadline deadline) {
  if (done_) return tl::expected<Response, HttpError>(tl::unexpected(HttpError::builder("the response was already taken")));
  if (failed_) {
    done_ = true;
    return tl::expected<Response, HttpError>(tl::unexpected(std::move(*failed_)));
  }
  RecvResult got = link_->receiver.recv(token, deadline);
  switch (got.kind) {
    case RecvResult::Kind::kDeadline:
      return std::nullopt;
    case RecvResult::Kind::kCancelled:
      link_->cancel();
      done_ = true;
      return tl::expected<Response, HttpError>(tl::unexpected(HttpError::cancelled()));
    case RecvResult::Kind::kClosed: {
      // Before the head, a closed channel is a failure; once a `Body` is reading, the same event
      // is the normal end.
      done_ = true;
      HttpError error;
      error.kind = HttpError::Kind::kRequest;
      error.detail = "the client stopped before the response arrived";
      return tl::expected<Response, HttpError>(tl::unexpected(std::move(error)));
    }
    case RecvResult::Kind::kItem:
      break;
  }
  done_ = true;
  Item& item = *got.item;
  if (auto* error = std::get_if<HttpError>(&item)) return tl::expected<Response, HttpError>(tl::unexpected(std::move(*error)));
  auto* head = std::get_if<detail::Head>(&item);
  if (head == nullptr) {
    HttpError error;
    error.kind = HttpError::Kind::kRequest;
    error.detail = "body data arrived before the response head";
    return tl::expected<Response, HttpError>(tl::unexpected(std::move(error)));
  }
  Response response;
  response.status_ = head->status;
  response.version_ = head->version;
  response.headers_ = std::move(head->headers);
  response.url_ = std::move(head->url);
  // Must run while this object still holds the link, which the next line moves into the body. From
  // then on, dropping the body is what cancels the transfer.
  link_->took(0, 0);
  response.body_ = Body(std::move(link_));
  return tl::expected<Response, HttpError>(std::move(response));
}

tl::expected<Response, HttpError> PendingResponse::wait(const platform::async::CancellationToken& token) {
  // The dereference relies on `wait_until` giving nullopt for a passed deadline alone, which a
  // deadline of never rules out.
  return *wait_until(token, Deadline::never());
}

// ---------------------------------------------------------------------------
// Client

tl::expected<Client, HttpError> Client::create(ClientOptions options) {
  auto engine = detail::Engine::create(std::move(options));
  if (!engine) return tl::unexpected(std::move(engine.error()));
  return Client(std::move(*engine));
}

PendingResponse Client::send(Request request) const {
  // An invalid request never reaches the engine. Its error is stored in the pending response,
  // which is ready at once and reports it on the first wait.
  if (auto valid = request.validate(); !valid) return PendingResponse(std::move(valid.error()));
  return PendingResponse(engine_->start(std::move(request)));
}

tl::expected<Response, HttpError> Client::execute(Request request, const platform::async::CancellationToken& token) const {
  // The temporary pending response lives until `wait` has returned; by then it is done, so
  // destroying it does not cancel the body just handed out.
  return send(std::move(request)).wait(token);
}

const ClientOptions& Client::options() const { return engine_->options(); }

}  // namespace ostrel_http
