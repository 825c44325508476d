/*
 * Puts a profile's SourceBooks library behind one object whose methods answer with plain values or
 * a message text. Opening resolves the embedder, gives the service a provider that can be bound to
 * a model later, and resumes the service before the runtime is returned. Calls on a book's sources
 * look the book up by id first and pass a lookup error on. JSON answers from the library and its
 * books are turned into BookView or Added before they leave.
 */
#include "zizo_diruzuzoro_vadivad/runtime.hpp"

#include <platform/json/codec.hpp>
#include <platform/text/utf8.hpp>
#include <sb_embed/embedder.hpp>
#include <sb_ingest/http_client.hpp>
#include <sb_service/library.hpp>
#include <sb_store/store.hpp>

#include "zizo_diruzuzoro_vadivad/late_provider.hpp"

namespace zizo_diruzuzoro_vadivad {

namespace json = platform::json;
using json::Value;

namespace {

// Counts code points, not bytes: a letter that takes two bytes in UTF-8 counts as one. The loop
// moves on by the length each decode reports.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += platform::text::decode_at(text, at).length) ++count;
  return count;
}

// A count that is missing, not a number or not readable as unsigned becomes 0, so a bad count does
// not cost the caller the whole book.
std::uint64_t count_member(const json::Object& info, std::string_view key) {
  const Value* value = info.find(key);
  if (value == nullptr || !value->is_number()) return 0;
  return value->as_u64().value_or(0);
}

// Called after the library has reported success, so a failure here means the answer could not be
// read, not that the create or rename was refused.
Result<BookView> read_back(const Value& info) {
  auto view = BookView::from_info(info);
  if (!view) return tl::unexpected(std::string(kNotReadBack));
  return std::move(*view);
}

// Unpacks the answer to an add. The flag picks the shape of the rejected entries: strings for
// links, so "abc" gives "abc is not a link", or objects for files, so name "a.bin" with reason
// "empty" gives "a.bin is empty". Entries of another shape are passed over, as are added sources
// that cannot be read, and a missing list leaves its part empty.
Added added_from(const Value& answer, bool files) {
  Added out;
  if (const Value* added = answer.find("added"); added != nullptr && added->is_array()) {
    for (const auto& element : added->array()) {
      auto source = json::read_value<sb_domain::model::Source>(element);
      if (source) out.added.push_back(std::move(*source));
    }
  }
  if (const Value* rejected = answer.find("rejected"); rejected != nullptr && rejected->is_array()) {
    for (const auto& element : rejected->array()) {
      if (!files) {
        if (element.is_string()) out.rejected.push_back(element.string() + " is not a link");
        continue;
      }
      const Value* name = element.find("name");
      const Value* reason = element.find("reason");
      if (name != nullptr && name->is_string() && reason != nullptr && reason->is_string()) {
        out.rejected.push_back(name->string() + " is " + reason->string());
      }
    }
  }
  return out;
}

}  // namespace

std::string too_many_books() {
  return "A conversation can use at most " + std::to_string(kMaxConversationBooks) + " SourceBooks";
}

std::string error(const sb_service::ServiceError& error) { return error.message(); }

// Only id and name are required, both as strings. Counts fall back to 0 and unopened to false.
std::optional<BookView> BookView::from_info(const Value& info) {
  if (!info.is_object()) return std::nullopt;
  const Value* id = info.find("id");
  const Value* name = info.find("name");
  if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) return std::nullopt;
  const Value* unopened = info.find("unopened");
  return BookView{id->string(), name->string(), count_member(info.object(), "sources"),
                  count_member(info.object(), "ready"),
                  unopened != nullptr && unopened->is_bool() && unopened->boolean()};
}

SourcebookRuntime::SourcebookRuntime(std::shared_ptr<sb_service::library::Sourcebook> sourcebook,
                                     std::shared_ptr<late_provider::LateProvider> late, std::string embedder_notice)
    : sourcebook_(std::move(sourcebook)), late_(std::move(late)), notice_(std::move(embedder_notice)) {}

// Supplies the HTTP fetcher and leaves the rest to open_with, where a caller can pass a different
// one.
Result<std::shared_ptr<SourcebookRuntime>> SourcebookRuntime::open(const std::filesystem::path& profile,
                                                                   sb_service::config::Settings settings,
                                                                   std::shared_ptr<memory_llm::LlmProvider> memory,
                                                                   platform::async::RuntimeHandle runtime,
                                                                   const platform::async::Clock& clock) {
  return open_with(profile, std::move(settings), std::move(memory),
                   std::make_shared<sb_ingest::http_client::HttpFetcher>(), std::move(runtime), clock);
}

Result<std::shared_ptr<SourcebookRuntime>> SourcebookRuntime::open_with(
    const std::filesystem::path& profile, sb_service::config::Settings settings,
    std::shared_ptr<memory_llm::LlmProvider> memory, std::shared_ptr<sb_ingest::http_client::Fetcher> fetcher,
    platform::async::RuntimeHandle runtime, const platform::async::Clock& clock) {
  // A relative path would depend on the directory the process was started in, and so would the
  // place of the books.
  if (!profile.is_absolute()) return tl::unexpected(std::string(kNotAbsolute));
  // Replaces whatever root the caller passed. It has to happen before the settings are used to
  // find the embedder and then moved into the service.
  settings.root = profile / "sourcebooks";
  auto resolved = sb_embed::resolve_embedder(settings.embedder, settings.models_dir(),
                                             {settings.model_source, settings.model_pins});
  if (!resolved) return tl::unexpected(resolved.error().message());
  // One object with two owners: the service uses it as its model provider, and the runtime keeps
  // it so that a later bind reaches the service too. It is therefore copied into create and moved
  // only at the end.
  auto late = std::make_shared<late_provider::LateProvider>(std::move(memory));
  auto service = sb_service::Sourcebook::create(std::move(settings), late, resolved->embedder, std::move(fetcher),
                                                std::move(runtime), clock);
  if (!service) return tl::unexpected(error(service.error()));
  (*service)->resume();
  return std::make_shared<SourcebookRuntime>(std::move(*service), std::move(late), std::move(resolved->notice));
}

Result<void> SourcebookRuntime::bind(const brenvik_message::attempt_record::Binding& binding,
                                     const sb_provider_ostrel::StageModel& stage) const {
  return late_->bind(binding, stage);
}

std::string SourcebookRuntime::provider_name() const { return late_->name(); }

// Entries that from_info cannot read are left out, so the list can be shorter than the library's
// own.
std::vector<BookView> SourcebookRuntime::books() const {
  std::vector<BookView> out;
  for (const auto& info : sourcebook_->library().books()) {
    if (auto view = BookView::from_info(info)) out.push_back(std::move(*view));
  }
  return out;
}

// Built like books(), from the library's shelf list instead, with the same skipping of unreadable
// entries.
std::vector<BookView> SourcebookRuntime::shelf() const {
  std::vector<BookView> out;
  for (const auto& info : sourcebook_->library().shelf()) {
    if (auto view = BookView::from_info(info)) out.push_back(std::move(*view));
  }
  return out;
}

// Length is measured in code points on the trimmed name, so blanks around it neither count nor
// reach the library. A name of blanks alone has length 0 and is refused; one of exactly
// kMaxNameChars passes.
Result<BookView> SourcebookRuntime::create(std::string_view name) const {
  const std::string_view trimmed = platform::text::trim(name);
  const std::size_t chars = scalar_count(trimmed);
  if (chars == 0 || chars > kMaxNameChars) return tl::unexpected(std::string(kBadName));
  auto info = sourcebook_->library().create(trimmed);
  if (!info) return tl::unexpected(error(info.error()));
  return read_back(*info);
}

// The name is passed on as given, and a refusal by the library becomes the message.
Result<BookView> SourcebookRuntime::rename(std::string_view id, std::string_view name) const {
  auto info = sourcebook_->library().rename(id, name);
  if (!info) return tl::unexpected(error(info.error()));
  return read_back(*info);
}

Result<void> SourcebookRuntime::remove(std::string_view id) const {
  auto removed = sourcebook_->library().remove(id);
  if (!removed) return tl::unexpected(error(removed.error()));
  return {};
}

Result<std::vector<sb_domain::model::Source>> SourcebookRuntime::sources(std::string_view id) const {
  auto book = sourcebook_->library().get(id);
  if (!book) return tl::unexpected(error(book.error()));
  // The store has its own error type, so its message is taken directly and not through error(),
  // which is for service errors.
  auto listed = (*book)->store->sources();
  if (!listed) return tl::unexpected(listed.error().message());
  return std::move(*listed);
}

Result<Added> SourcebookRuntime::add_links(std::string_view id, const std::vector<std::string>& links) const {
  auto book = sourcebook_->library().get(id);
  if (!book) return tl::unexpected(error(book.error()));
  auto answer = (*book)->add_urls(links);
  if (!answer) return tl::unexpected(error(answer.error()));
  // False because rejected links come back as plain strings.
  return added_from(*answer, false);
}

Result<Added> SourcebookRuntime::add_files(std::string_view id,
                                           std::vector<std::pair<std::string, std::string>> files) const {
  auto book = sourcebook_->library().get(id);
  if (!book) return tl::unexpected(error(book.error()));
  std::vector<sb_service::book::Upload> uploads;
  uploads.reserve(files.size());
  // Each name and its bytes are moved out of the pair, so the pairs must not be read after this
  // loop.
  for (auto& [name, bytes] : files) uploads.push_back({std::move(name), std::move(bytes)});
  files.clear();
  auto answer = (*book)->upload(std::move(uploads));
  if (!answer) return tl::unexpected(error(answer.error()));
  return added_from(*answer, true);
}

Result<void> SourcebookRuntime::remove_source(std::string_view id, const std::string& source_id) const {
  auto book = sourcebook_->library().get(id);
  if (!book) return tl::unexpected(error(book.error()));
  auto deleted = (*book)->delete_source(source_id);
  if (!deleted) return tl::unexpected(error(deleted.error()));
  return {};
}

Result<void> SourcebookRuntime::retry(std::string_view id, const std::string& source_id) const {
  auto book = sourcebook_->library().get(id);
  if (!book) return tl::unexpected(error(book.error()));
  auto found = (*book)->store->source(source_id);
  if (!found) return tl::unexpected(found.error().message());
  // A ready source is rebuilt. One in another state goes to retry, and so does an id the store has
  // no source for, where the result of retry decides the answer. The presence check has to come
  // before the status is read through the found value.
  auto done = (*found && (*found)->status == "ready") ? (*book)->rebuild(source_id) : (*book)->retry(source_id);
  if (!done) return tl::unexpected(error(done.error()));
  return {};
}

// Stops at the first id the library does not have. An empty list is valid, a list of exactly
// kMaxConversationBooks ids still passes the size check, and a repeated id counts each time.
Result<void> SourcebookRuntime::validate(const std::vector<std::string>& ids) const {
  if (ids.size() > kMaxConversationBooks) return tl::unexpected(too_many_books());
  for (const auto& id : ids) {
    if (!sourcebook_->library().exists(id)) return tl::unexpected(std::string(kDeletedBook));
  }
  return {};
}

Result<std::vector<sb_chat::context::Shelf>> SourcebookRuntime::shelves(const std::vector<std::string>& ids) const {
  // Checking the whole list first means one that is too long or names a missing book fails before
  // a single shelf is built.
  if (auto valid = validate(ids); !valid) return tl::unexpected(valid.error());
  std::vector<sb_chat::context::Shelf> out;
  for (const auto& id : ids) {
    auto book = sourcebook_->library().get(id);
    // A book can be removed between the check above and this lookup, so the result is tested
    // again. One failure drops the whole list instead of returning part of it.
    if (!book) return tl::unexpected(error(book.error()));
    out.push_back((*book)->shelf());
  }
  return out;
}

}  // namespace zizo_diruzuzoro_vadivad
