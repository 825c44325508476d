/*
 * Carries out the requests made on one open book and turns the outcomes into JSON values or a
 * ServiceError. New links and PDFs go to the ingestor, which hands back a source record. Requests
 * on an existing source first look it up in the store, so an unknown id ends as "No such source"
 * before anything is changed. Retry and rebuild then read the record a second time, to answer with
 * its state after the work was asked for. Only the display name changes during a book's life, and
 * it has its own mutex.
 */
#include "sb_service/book.hpp"

#include <filesystem>
#include <system_error>

#include <platform/json/codec.hpp>
#include <sb_ingest/ingestor.hpp>
#include <sb_store/store.hpp>
#include <sb_wiki/wiki.hpp>

namespace sb_service::book {

namespace json = platform::json;
using json::Array;
using json::Object;
using json::Value;

namespace {

// Compared with the first bytes of an upload, so a file with anything before this marker is
// refused.
constexpr std::string_view kPdfMarker = "%PDF-";

Result<Value> source_json(const sb_domain::model::Source& source) {
  auto value = json::try_write_value(source);
  if (!value) return tl::unexpected(ServiceError::failed(value.error().message()));
  return std::move(*value);
}

// Separates the two ways a lookup can miss: a store that fails gives kFailed with the store's
// message, while a store that answers with no source gives kNotFound.
Result<sb_domain::model::Source> find(sb_store::Store& store, const std::string& id) {
  auto found = store.source(id);
  if (!found) return tl::unexpected(ServiceError::from(found.error()));
  if (!*found) return tl::unexpected(ServiceError::not_found("source"));
  return std::move(**found);
}

Result<Value> found_json(sb_store::Store& store, const std::string& id) {
  auto source = find(store, id);
  if (!source) return tl::unexpected(source.error());
  return source_json(*source);
}

// Both keys are present even when their arrays are empty, so a caller can read either without
// checking for it.
Value answer(Array added, Array rejected) {
  Object out;
  out.insert_or_assign("added", Value(std::move(added)));
  out.insert_or_assign("rejected", Value(std::move(rejected)));
  return out;
}

}  // namespace

Book::Book(std::string id_in, std::string name, std::string created_at_in, std::filesystem::path dir_in,
           std::shared_ptr<sb_store::Store> store_in, std::shared_ptr<sb_wiki::Wiki> wiki_in,
           std::shared_ptr<sb_ingest::Ingestor> ingestor_in)
    : id(std::move(id_in)),
      created_at(std::move(created_at_in)),
      dir(std::move(dir_in)),
      store(std::move(store_in)),
      wiki(std::move(wiki_in)),
      ingestor(std::move(ingestor_in)),
      name_(std::move(name)) {}

// Returns a copy made under the lock; a reference could be read while set_name replaces the
// string.
std::string Book::name() const {
  std::lock_guard guard(name_mutex_);
  return name_;
}

void Book::set_name(std::string name) {
  std::lock_guard guard(name_mutex_);
  name_ = std::move(name);
}

// Gives {total, ready}: three sources of which two have the status "ready" give {3, 2}. A store
// that can't list its sources counts as {0, 0}, so info() still answers.
std::pair<std::size_t, std::size_t> source_count(sb_store::Store& store) {
  auto sources = store.sources();
  if (!sources) return {0, 0};
  std::size_t ready = 0;
  for (const auto& source : *sources) {
    if (source.status == "ready") ++ready;
  }
  return {sources->size(), ready};
}

Value Book::info() const {
  const auto [sources, ready] = source_count(*store);
  Object out;
  out.insert_or_assign("id", Value(id));
  out.insert_or_assign("name", Value(name()));
  out.insert_or_assign("created_at", Value(created_at));
  out.insert_or_assign("sources", Value(sources));
  out.insert_or_assign("ready", Value(ready));
  return out;
}

sb_chat::context::Shelf Book::shelf() const { return {id, name(), store, wiki}; }

// Two kinds of refusal are kept apart. A link for which the ingestor returns no source is listed
// under "rejected" and the loop goes on; an error ends the call at once, without undoing the links
// already added.
Result<Value> Book::add_urls(const std::vector<std::string>& links) {
  Array added;
  Array rejected;
  for (const auto& link : links) {
    auto source = ingestor->add_url(link);
    if (!source) return tl::unexpected(ServiceError::from(source.error()));
    if (!*source) {
      rejected.emplace_back(link);
      continue;
    }
    auto value = source_json(**source);
    if (!value) return tl::unexpected(value.error());
    added.push_back(std::move(*value));
  }
  return answer(std::move(added), std::move(rejected));
}

// Size is checked before the marker, so an oversized file that is no PDF either is reported as too
// large. As in add_urls, a refused file doesn't stop the others, but an ingestor error ends the
// call and earlier files stay added.
Result<Value> Book::upload(std::vector<Upload> uploads) {
  Array added;
  Array rejected;
  for (auto& upload : uploads) {
    std::string_view reason;
    if (upload.bytes.size() > kMaxUploadBytes) {
      reason = "larger than 200 MB";
    } else if (!std::string_view(upload.bytes).starts_with(kPdfMarker)) {
      reason = "not a PDF";
    }
    if (!reason.empty()) {
      Object entry;
      entry.insert_or_assign("name", Value(upload.name));
      entry.insert_or_assign("reason", Value(reason));
      rejected.emplace_back(std::move(entry));
      continue;
    }
    auto source = ingestor->add_file(upload.name, upload.bytes);
    std::string().swap(upload.bytes);  // the file is stored; free the copy now
    if (!source) return tl::unexpected(ServiceError::from(source.error()));
    auto value = source_json(*source);
    if (!value) return tl::unexpected(value.error());
    added.push_back(std::move(*value));
  }
  return answer(std::move(added), std::move(rejected));
}

// The lookup comes first so that an unknown id is reported as not found and start is never called
// for it.
Result<Value> Book::retry(const std::string& source_id) {
  if (auto source = find(*store, source_id); !source) return tl::unexpected(source.error());
  if (auto started = ingestor->start(source_id); !started) return tl::unexpected(ServiceError::from(started.error()));
  return found_json(*store, source_id);
}

Result<Value> Book::rebuild(const std::string& source_id) {
  auto source = find(*store, source_id);
  if (!source) return tl::unexpected(source.error());
  // The wiki is built only from a source whose reading is complete; any other status is rejected
  // before a build is asked for.
  if (source->status != "ready") return tl::unexpected(ServiceError::rejected(std::string(kNotIndexed)));
  wiki->build(source_id);
  return found_json(*store, source_id);
}

// The wiki's part goes first and the source record after it. If the wiki step fails, the record is
// still there, so the same delete can be asked for again.
Result<Value> Book::delete_source(const std::string& source_id) {
  if (auto source = find(*store, source_id); !source) return tl::unexpected(source.error());
  if (auto removed = wiki->remove_source(source_id); !removed) {
    return tl::unexpected(ServiceError::from(removed.error()));
  }
  if (auto deleted = store->delete_source(source_id); !deleted) {
    return tl::unexpected(ServiceError::from(deleted.error()));
  }
  // The record is already gone here, so a failure to remove the file doesn't turn the answer into
  // an error.
  std::error_code ignored;
  std::filesystem::remove(ingestor->file_path(source_id), ignored);  // link sources have no file
  Object out;
  out.insert_or_assign("deleted", Value(source_id));
  return Value(std::move(out));
}

}  // namespace sb_service::book
