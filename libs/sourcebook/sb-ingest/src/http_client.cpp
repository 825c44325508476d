#include "sb_ingest/http_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <ostrel_http/client.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/semaphore.hpp>
#include <platform/json/write.hpp>
#include <platform/process/memory.hpp>
#include <platform/text/utf8.hpp>

#include "lossy_utf8.hpp"

namespace sb_ingest::http_client {

namespace {

// Lower-cased, or empty unless every byte is visible ASCII or a tab.
std::string content_type_of(const ostrel_http::Response& response) {
  auto value = response.headers().get("content-type");
  if (!value) return {};
  std::string out;
  out.reserve(value->size());
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return {};
    out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
  }
  return out;
}

std::string kept_error(int error) {
  return "could not keep the answer while it arrived (" + std::string(std::strerror(error)) + ")";
}

// An unnamed temporary file that a body is written to as it arrives and read
// back from once whole; it is gone when closed.
class SpillFile {
 public:
  static tl::expected<SpillFile, std::string> open(const std::filesystem::path& chosen) {
    std::error_code ec;
    const std::filesystem::path folder = chosen.empty() ? std::filesystem::temp_directory_path(ec) : chosen;
    if (folder.empty()) return tl::unexpected(kept_error(ENOENT));
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a named one, unlinked at once.
      std::string name = (folder / "ov-answer-XXXXXX").string();
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return tl::unexpected(kept_error(errno));
    return SpillFile(fd);
  }
  SpillFile(SpillFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SpillFile& operator=(SpillFile&&) = delete;
  ~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  tl::expected<void, std::string> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return tl::unexpected(kept_error(n < 0 ? errno : ENOSPC));
      bytes.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Everything written, in one string of exactly its size.
  tl::expected<std::string, std::string> read_all() const {
    std::string out(size_, '\0');
    std::size_t done = 0;
    while (done < size_) {
      const ssize_t n = ::pread(fd_, out.data() + done, size_ - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return tl::unexpected(kept_error(n < 0 ? errno : EIO));
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

  std::size_t size() const { return size_; }

 private:
  explicit SpillFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::size_t size_ = 0;
};

// A large body's share: reading it frees a lot at once when it ends, which is
// given back to the system then, not kept for later.
struct LargeShare {
  explicit LargeShare(platform::async::Permit taken) : permit(std::move(taken)) {}
  LargeShare(const LargeShare&) = delete;
  LargeShare& operator=(const LargeShare&) = delete;
  ~LargeShare() {
    permit.release();
    platform::process::release_free_memory();
  }
  platform::async::Permit permit;
};

}  // namespace

std::string Fetched::text() const { return detail::lossy_utf8(body); }

std::string Fetched::take_text() {
  if (platform::text::is_valid_utf8(body)) return std::exchange(body, std::string());
  std::string out = detail::lossy_utf8(body);
  body = std::string();
  return out;
}

struct HttpFetcher::Impl {
  FetcherOptions options;
  std::optional<ostrel_http::Client> client;
  std::string unavailable;  // why there is no client at all
  // One permit a byte of body held by an answer handed out.
  std::shared_ptr<platform::async::Semaphore> budget;

  tl::expected<Fetched, std::string> run(ostrel_http::Request request, const platform::async::CancellationToken& token) {
    if (!client) return tl::unexpected(unavailable);
    request.timeout(options.timeout);
    auto response = client->execute(std::move(request), token);
    if (!response) {
      const ostrel_http::HttpError& e = response.error();
      if (e.is_timeout()) return tl::unexpected(std::string("timed out"));
      if (e.is_connect()) return tl::unexpected(std::string("could not connect"));
      return tl::unexpected(e.message());
    }
    return collect(*response, token);
  }

  // Reads the whole answer, refusing one beyond the cap: by its announced
  // length first, then while it streams. A large body goes to a file while
  // it arrives; once whole, it waits for its share of the budget (the
  // transfer is over by then, so the wait holds no connection and counts
  // against no time-out) and is read into memory.
  tl::expected<Fetched, std::string> collect(ostrel_http::Response& response,
                                             const platform::async::CancellationToken& token) {
    Fetched out;
    out.url = response.url();
    out.status = response.status();
    out.content_type = content_type_of(response);
    const std::size_t cap = options.max_answer_bytes;
    std::optional<SpillFile> spill;
    if (auto length = response.content_length()) {
      if (*length > cap) return tl::unexpected(std::string(kTooLarge));
      if (*length <= options.in_memory_bytes) out.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t size = 0;
    ostrel_http::Body& body = response.body();
    while (true) {
      auto chunk = body.next(token);
      if (!chunk) return tl::unexpected(chunk.error().message());
      if (!chunk->has_value()) break;
      const std::string& piece = **chunk;
      if (piece.size() > cap - size) return tl::unexpected(std::string(kTooLarge));
      size += piece.size();
      if (!spill && size > options.in_memory_bytes) {
        auto opened = SpillFile::open(options.spill_folder);
        if (!opened) return tl::unexpected(std::move(opened.error()));
        spill.emplace(std::move(*opened));
        if (auto written = spill->write(out.body); !written) return tl::unexpected(std::move(written.error()));
        out.body = std::string();
      }
      if (spill) {
        if (auto written = spill->write(piece); !written) return tl::unexpected(std::move(written.error()));
        continue;
      }
      // The first chunk's buffer is taken over unless room for a declared
      // length was made: then every chunk is copied once into that room, and
      // the body never grows by doubling (copying and faulting in each size).
      if (out.body.empty() && out.body.capacity() < piece.size()) out.body = std::move(**chunk);
      else out.body.append(piece);
    }
    if (size > 0) {
      auto permit = budget->acquire_many(std::min(size, options.held_bytes), token);
      if (!permit) return tl::unexpected(std::string("stopped"));
      if (spill) out.hold = std::make_shared<LargeShare>(std::move(*permit));
      else out.hold = std::make_shared<platform::async::Permit>(std::move(*permit));
    }
    if (spill) {
      auto read = spill->read_all();
      if (!read) return tl::unexpected(std::move(read.error()));
      out.body = std::move(*read);
    }
    return out;
  }
};

HttpFetcher::HttpFetcher(FetcherOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->options.held_bytes = std::clamp<std::size_t>(impl_->options.held_bytes, 1, platform::async::Semaphore::kMaxPermits);
  impl_->budget = std::make_shared<platform::async::Semaphore>(impl_->options.held_bytes);
  ostrel_http::ClientOptions client_options;
  client_options.default_headers.append("user-agent", impl_->options.user_agent);
  client_options.redirects = ostrel_http::RedirectPolicy::limited(impl_->options.max_redirects);
  auto client = ostrel_http::Client::create(std::move(client_options));
  if (!client) client = ostrel_http::Client::create();
  if (client) impl_->client = std::move(*client);
  else impl_->unavailable = client.error().message();
}

HttpFetcher::~HttpFetcher() = default;

tl::expected<Fetched, std::string> HttpFetcher::get(std::string_view url,
                                                    const platform::async::CancellationToken& token) {
  return impl_->run(ostrel_http::Request::get(std::string(url)).header("accept-language", "en-US,en;q=0.8"), token);
}

tl::expected<Fetched, std::string> HttpFetcher::post_json(std::string_view url, const platform::json::Value& value,
                                                          const platform::async::CancellationToken& token) {
  return impl_->run(ostrel_http::Request::post(std::string(url)).json(platform::json::to_text(value)), token);
}

std::size_t HttpFetcher::held() const {
  return impl_->options.held_bytes - impl_->budget->available_permits();
}

std::size_t HttpFetcher::waiting() const { return impl_->budget->waiter_count(); }

}  // namespace sb_ingest::http_client
