#pragma once
// Every network request of SourceBook reading goes through `Fetcher`, so a
// reader can be given another one. `HttpFetcher` presents itself as a desktop
// browser, follows up to 10 redirects, bounds each request (30 s from
// connecting until the body is read) and returns the whole answer whatever
// its status; what a status means is the caller's business.
//
// Calls block the calling thread (run them on the blocking pool); one fetcher
// is shared by every reading task at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>

namespace platform::async {
class CancellationToken;
}

namespace sb_ingest::http_client {

// Answers are refused beyond this many bytes (the library's upload cap).
inline constexpr std::size_t kMaxAnswerBytes = 209'715'200;
inline constexpr std::string_view kTooLarge = "the answer is larger than 200 MB";

struct Fetched {
  std::string url;           // after redirects
  std::string content_type;  // lower-cased; empty when absent or not visible ASCII and tabs
  std::string body;
  std::uint16_t status = 0;

  // The body as UTF-8, each invalid sequence replaced by U+FFFD.
  std::string text() const;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // A GET with "accept-language: en-US,en;q=0.8".
  virtual tl::expected<Fetched, std::string> get(std::string_view url,
                                                 const platform::async::CancellationToken& token) = 0;
  // A POST of `value` as JSON.
  virtual tl::expected<Fetched, std::string> post_json(std::string_view url, const platform::json::Value& value,
                                                       const platform::async::CancellationToken& token) = 0;
};

struct FetcherOptions {
  std::string user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 "
      "Safari/537.36";
  std::chrono::milliseconds timeout{30'000};
  int max_redirects = 10;
  std::size_t max_answer_bytes = kMaxAnswerBytes;
};

// Error texts: "timed out" or "could not connect" when no answer head
// arrived, else the client's own text; a body that could not be read whole
// gives the body error's text; an answer beyond the cap gives `kTooLarge`.
class HttpFetcher final : public Fetcher {
 public:
  // Never fails: when the client with these settings cannot be built, a
  // client with default settings is used.
  explicit HttpFetcher(FetcherOptions options = {});
  ~HttpFetcher() override;
  HttpFetcher(const HttpFetcher&) = delete;
  HttpFetcher& operator=(const HttpFetcher&) = delete;

  tl::expected<Fetched, std::string> get(std::string_view url,
                                         const platform::async::CancellationToken& token) override;
  tl::expected<Fetched, std::string> post_json(std::string_view url, const platform::json::Value& value,
                                               const platform::async::CancellationToken& token) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sb_ingest::http_client
