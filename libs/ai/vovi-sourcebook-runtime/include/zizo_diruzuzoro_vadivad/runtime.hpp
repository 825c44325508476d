#pragma once
// The application's handle on SourceBooks: one per profile, opened at
// start-up and shared. It lists, creates, renames and deletes books, lists,
// adds, retries and removes their sources, and checks and opens the books a
// conversation switches on. Every failure is one text ready to show.
//
// Operations block on files and databases: run them on the blocking pool.
// Thread-safe; the runtime adds no lock of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/attempt_record.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/value.hpp>
#include <sb_chat/context.hpp>
#include <sb_domain/model.hpp>
#include <sb_provider_ostrel/provider.hpp>
#include <sb_service/config.hpp>

namespace memory_llm {
class LlmProvider;
}
namespace sb_ingest::http_client {
class Fetcher;
}
namespace sb_service::library {
class Sourcebook;
}
namespace zizo_diruzuzoro_vadivad::late_provider {
class LateProvider;
}

namespace zizo_diruzuzoro_vadivad {

inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr std::size_t kMaxConversationBooks = 16;

inline constexpr std::string_view kNotAbsolute = "Choose an absolute Vovi profile";
inline constexpr std::string_view kBadName = "Name the SourceBook in 1 to 80 characters";
inline constexpr std::string_view kNotReadBack = "The SourceBook could not be read back";
inline constexpr std::string_view kDeletedBook = "An enabled SourceBook was deleted; turn it off for this conversation";

template <class T>
using Result = tl::expected<T, std::string>;

// The interface's record of one book.
struct BookView {
  std::string id;
  std::string name;
  std::uint64_t sources = 0;
  std::uint64_t ready = 0;
  // The book's database did not open: it is shown, never used.
  bool unopened = false;

  // Nothing when `id` or `name` is not a string; missing counts read 0.
  static std::optional<BookView> from_info(const platform::json::Value& info);
  friend bool operator==(const BookView&, const BookView&) = default;
};

// What adding links or files accepted and refused.
struct Added {
  std::vector<sb_domain::model::Source> added;
  std::vector<std::string> rejected;  // one ready-to-show text per item
};

// "A conversation can use at most 16 SourceBooks".
std::string too_many_books();
// The display text of a service failure.
std::string error(const sb_service::ServiceError& error);

class SourcebookRuntime {
 public:
  // Opens the profile's SourceBooks (below `profile`/"sourcebooks") with
  // `settings` from the app (its root is replaced) and the default fetcher,
  // then resumes unfinished work. The embedder falls back to "hash" only when
  // ONNX Runtime cannot be loaded here; `embedder_notice` says so.
  static Result<std::shared_ptr<SourcebookRuntime>> open(const std::filesystem::path& profile,
                                                          sb_service::config::Settings settings,
                                                          std::shared_ptr<memory_llm::LlmProvider> memory,
                                                          platform::async::RuntimeHandle runtime,
                                                          const platform::async::Clock& clock);
  static Result<std::shared_ptr<SourcebookRuntime>> open_with(
      const std::filesystem::path& profile, sb_service::config::Settings settings,
      std::shared_ptr<memory_llm::LlmProvider> memory, std::shared_ptr<sb_ingest::http_client::Fetcher> fetcher,
      platform::async::RuntimeHandle runtime, const platform::async::Clock& clock);

  SourcebookRuntime(std::shared_ptr<sb_service::library::Sourcebook> sourcebook,
                    std::shared_ptr<late_provider::LateProvider> late, std::string embedder_notice);

  // Points the SourceBooks model calls at `binding` with `stage`'s model and
  // effort, replacing any earlier binding (the provider is thread-safe).
  Result<void> bind(const brenvik_message::attempt_record::Binding& binding,
                    const sb_provider_ostrel::StageModel& stage) const;
  // The SourceBooks model provider's name: "ostrel:unconnected" until bound.
  std::string provider_name() const;

  std::vector<BookView> books() const;
  // `books` with the books that could not be opened in their places.
  std::vector<BookView> shelf() const;
  Result<BookView> create(std::string_view name) const;
  Result<BookView> rename(std::string_view id, std::string_view name) const;
  Result<void> remove(std::string_view id) const;
  Result<std::vector<sb_domain::model::Source>> sources(std::string_view id) const;
  Result<Added> add_links(std::string_view id, const std::vector<std::string>& links) const;
  Result<Added> add_files(std::string_view id, std::vector<std::pair<std::string, std::string>> files) const;
  Result<void> remove_source(std::string_view id, const std::string& source_id) const;
  // Rebuilds a "ready" source's wiki part; reads any other source again.
  Result<void> retry(std::string_view id, const std::string& source_id) const;
  Result<void> validate(const std::vector<std::string>& ids) const;
  Result<std::vector<sb_chat::context::Shelf>> shelves(const std::vector<std::string>& ids) const;

  // Empty unless the embedder setting could not be used here.
  const std::string& embedder_notice() const { return notice_; }
  sb_service::library::Sourcebook& service() const { return *sourcebook_; }

 private:
  std::shared_ptr<sb_service::library::Sourcebook> sourcebook_;
  std::shared_ptr<late_provider::LateProvider> late_;
  std::string notice_;
};

}  // namespace zizo_diruzuzoro_vadivad
