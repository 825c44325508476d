#pragma once
// Every network request of SourceBook reading goes through `Fetcher`, so a
// reader can be given another one. `HttpFetcher` presents itself as a desktop
// browser, follows up to 10 redirects, bounds each request (30 s from
// connecting until the body is read) and returns the whole answer whatever
// its status; what a status means is the caller's business.
//
// Calls block the calling thread (run them on the blocking pool); one fetcher
// is shared by every reading task at once.
//
// Memory: a body larger than `in_memory_bytes` goes to an unnamed temporary
// file while it arrives, and every body, once whole, waits for its share of
// one budget of bytes held by all the fetcher's answers at once (oldest
// first) before it is handed out in memory. A caller that holds an answer
// must not ask for another before it lets that one go, so that nobody waits
// for the budget while holding part of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
// Reading a page takes about ten times its size in all (its text, the
// extraction program's parse, its passages and their vectors), so this many
// bytes of bodies held at once is up to about 200 MiB of reading.
inline constexpr std::size_t kHeldBytes = std::size_t{16} << 20;

struct Fetched {
  std::string url;           // after redirects
  std::string content_type;  // lower-cased; empty when absent or not visible ASCII and tabs
  std::string body;
  std::uint16_t status = 0;
  // The body's share of the fetcher's budget, given back when the last copy
  // of it goes: keep it as long as what is made from the body lives.
  std::shared_ptr<void> hold;

  // The body as UTF-8, each invalid sequence replaced by U+FFFD.
  std::string text() const;
  // The same, taking the body out of this answer (no copy when it is valid).
  std::string take_text();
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
  // Larger bodies are kept in a temporary file while they arrive.
  std::size_t in_memory_bytes = std::size_t{1} << 20;
  // Where those files go; empty: the system's temporary folder.
  std::filesystem::path spill_folder;
  // The bytes of bodies all answers of the fetcher may hold at once; a body
  // larger than that waits until it is the only one.
  std::size_t held_bytes = kHeldBytes;
};

// Error texts: "timed out" or "could not connect" when no answer head
// arrived, else the client's own text; a body that could not be read whole
// gives the body error's text; an answer beyond the cap gives `kTooLarge`;
// a body that could not be kept in its temporary file gives "could not keep
// the answer while it arrived (<reason>)"; a wait for the budget ended by
// the token gives "stopped".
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

  // The bytes of bodies its answers hold now, and the requests whose whole
  // body waits for its share.
  std::size_t held() const;
  std::size_t waiting() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sb_ingest::http_client
