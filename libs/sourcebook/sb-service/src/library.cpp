/*
 * Keeps the set of books on disk and the open Book objects that belong to them. A folder's
 * manifest decides whether it is listed; opening it joins a store, wiki and ingestor into one
 * Book, which is then cached. Lookups by id and listings both go through get_with, which lets one
 * thread at a time open a given book and remembers databases that failed to open. Opening the
 * library first moves the older layout and then makes sure there is a book. Books with
 * word-hashing vectors are embedded again in the background, on request from resume_all or from a
 * source becoming ready.
 */
#include "sb_service/library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <brenvik_storage/recovery/adapter.hpp>
#include <brenvik_storage/verified_write_adapter.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>
#include <sb_domain/ids.hpp>
#include <sb_embed/embedder.hpp>
#include <sb_embed/hash.hpp>
#include <sb_ingest/error.hpp>
#include <sb_ingest/http_client.hpp>
#include <sb_ingest/ingestor.hpp>
#include <sb_ingest/reader.hpp>
#include <sb_store/error.hpp>
#include <sb_store/sqlite/storage.hpp>
#include <sb_wiki/build.hpp>
#include <sb_wiki/wiki.hpp>

namespace sb_service {

ServiceError ServiceError::from(const sb_store::StoreError& error) { return failed(error.message()); }
ServiceError ServiceError::from(const sb_ingest::IngestError& error) { return failed(error.message()); }
ServiceError ServiceError::from(const std::error_code& error) { return failed(error.message()); }

}  // namespace sb_service

namespace sb_service::library {

namespace fs = std::filesystem;
namespace json = platform::json;
using book::Book;
using book::Result;
using json::Object;
using json::Value;

namespace {

// Leaves 24 characters below valid_id's limit of 64 for the suffix that create adds when a folder
// name is taken.
constexpr std::size_t kSlugChars = 40;

const platform::log::Logger& log() {
  static const platform::log::Logger logger("sb_service::library");
  return logger;
}

// Takes an errno value, which belongs to the generic category; read errno before any other call
// can change it.
ServiceError os_error(int number) { return ServiceError::from(std::error_code(number, std::generic_category())); }

// Makes every missing folder of `path` with mode 0700.
Result<void> make_folders(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  // The recursion ends at a folder that exists, at a relative path of one part such as "data",
  // which has no parent path, or at the root, which is its own parent.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto made = make_folders(path.parent_path()); !made) return made;
  }
  // Another thread may make the folder between the check above and this call, so EEXIST counts as
  // success.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(os_error(errno));
  return {};
}

std::string manifest_text(std::string_view id, std::string_view name, std::string_view created_at) {
  Object manifest;
  manifest.insert_or_assign("id", Value(id));
  manifest.insert_or_assign("name", Value(name));
  manifest.insert_or_assign("created_at", Value(created_at));
  return json::to_text(Value(std::move(manifest)));
}

// Replaces "book.json" in `dir` whole: a temporary file, synced and renamed.
Result<void> write_manifest(const fs::path& dir, std::string_view id, std::string_view name,
                            std::string_view created_at) {
  auto written = brenvik_storage::verified_write_adapter::install_private(dir, dir / "book.json",
                                                                          manifest_text(id, name, created_at));
  if (!written) return tl::unexpected(ServiceError::failed(written.error().message()));
  return {};
}

// The manifest object of a book folder; nothing when missing, unreadable,
// too large, not JSON or not an object (the last three logged).
std::optional<Object> read_manifest(const fs::path& dir) {
  // The read has three outcomes: an error, which is logged; an empty optional for a missing file,
  // which is passed over quietly because a folder without a manifest is simply no book; and the
  // text.
  const fs::path path = dir / "book.json";
  auto read = brenvik_storage::recovery::adapter::read_bounded_blocking(
      dir, path, kManifestBound, brenvik_storage::recovery::adapter::ReadAccess::Verified);
  if (!read) {
    log().warn("unreadable sourcebook manifest", {{"path", path.string()}, {"error", read.error().message()}});
    return std::nullopt;
  }
  if (!*read) return std::nullopt;
  auto parsed = json::parse(**read);
  if (!parsed || !parsed->is_object()) {
    log().warn("sourcebook manifest is not a JSON object", {{"path", path.string()}});
    return std::nullopt;
  }
  return std::move(parsed->object());
}

// A missing key and a value that isn't a string both read as "". Callers that must tell these from
// a real empty string look at the value themselves, as open_book does for the name.
std::string text_member(const Object& object, std::string_view key) {
  const Value* value = object.find(key);
  return value != nullptr && value->is_string() ? value->string() : std::string();
}

std::string trimmed(std::string_view text) { return std::string(platform::text::trim(text)); }

}  // namespace

// An id becomes a folder name below books_. Since "/" and "." are not in the set, an accepted id
// can't be "..", or reach into another folder.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// For example, "  My Book: 2nd Ed." first becomes "-my-book-2nd-ed-", because each run of other
// characters adds one dash, and is then trimmed to "my-book-2nd-ed". Non-ASCII letters count as
// other characters, so a name made only of them ends as "book".
std::string slug(std::string_view name) {
  std::string out;
  bool dash = false;
  std::size_t at = 0;
  while (at < name.size()) {
    const auto decoded = platform::text::decode_at(name, at);
    at += decoded.length;
    // Bytes that don't decode are treated as U+FFFD, which falls into the dash branch like any
    // other character outside the ASCII letters and digits.
    const char32_t c = decoded.valid ? decoded.code_point : 0xFFFD;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      dash = false;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      dash = false;
    } else if (!dash) {
      out.push_back('-');
      dash = true;
    }
  }
  // For a string without any other character than dashes the search gives npos, which min lowers
  // to the size, so the whole string is erased.
  auto trim_dashes = [](std::string& s, bool front) {
    if (front) s.erase(0, std::min(s.find_first_not_of('-'), s.size()));
    while (!s.empty() && s.back() == '-') s.pop_back();
  };
  trim_dashes(out, true);
  // Leading dashes are removed before the cut so they don't use up the 40 characters. The cut
  // itself can end on a dash, which is why the end is trimmed once more.
  if (out.size() > kSlugChars) out.resize(kSlugChars);
  trim_dashes(out, false);
  return out.empty() ? std::string("book") : out;
}

namespace {

// Word hashing was the fallback of earlier runs: books embedded then hold
// 256-wide vectors that the model's cannot be compared with. Once the model is
// in use, such a book's passages and claims are embedded again, one job per
// book at a time. A book found without such vectors, or embedded again, is not
// looked at again; a job that fails (the model cannot be fetched yet) leaves
// the book to the next request: the next start, or a source of it becoming
// ready, which shows the model runs.
class Reembedding final : public std::enable_shared_from_this<Reembedding> {
 public:
  // The object must be owned by a shared_ptr, since request calls shared_from_this to keep it
  // alive for the job.
  Reembedding(std::shared_ptr<sb_embed::Embedder> embedder, platform::async::RuntimeHandle runtime)
      : embedder_(std::move(embedder)), runtime_(std::move(runtime)) {}

  // Returns at once; the work runs as a blocking job that holds its own references to this object
  // and the store. With no embedder, or with word hashing itself in use, there is nothing to
  // convert to.
  void request(const std::string& book, const std::shared_ptr<sb_store::Store>& store) {
    if (!embedder_ || embedder_->name() == "hash") return;
    {
      std::lock_guard guard(mutex_);
      // The check and the insertion happen under one lock, so of two requests for a book at the
      // same time only one starts a job. The other is dropped, not queued.
      if (settled_.contains(book) || !running_.insert(book).second) return;
    }
    (void)runtime_.spawn_blocking("sourcebook re-embed", [self = shared_from_this(), book, store] {
      // Runs without the mutex, so a long embedding doesn't hold up requests for other books.
      // Leaving running_ and entering settled_ then happen under one lock, so no request can slip
      // in between and start the work again.
      const bool settled = self->run(book, *store);
      std::lock_guard guard(self->mutex_);
      self->running_.erase(book);
      if (settled) self->settled_.insert(book);
    });
  }

 private:
  // Whether the book is settled: nothing to do, or done.
  bool run(const std::string& book, sb_store::Store& store) {
    // The width of the stored vectors is what marks them as word hashing; no other record of the
    // embedder is consulted.
    auto hashed = store.has_vectors_of_width(sb_embed::hash::kDimension);
    if (!hashed) {
      log().warn("could not check a sourcebook's vectors", {{"book", book}, {"error", hashed.error().message()}});
      return false;
    }
    if (!*hashed) {
      log().debug("sourcebook vectors come from the embedder in use", {{"book", book}});
      return true;
    }
    log().info("re-embedding a sourcebook made with word hashing", {{"book", book}, {"model", embedder_->name()}});
    // Logs the step that failed and returns false, so that "return failed(...)" leaves the book
    // unsettled and open to a later request.
    auto failed = [&](std::string_view what, const std::string& error) {
      log().warn("could not re-embed a sourcebook", {{"book", book}, {"step", std::string(what)}, {"error", error}});
      return false;
    };
    auto sources = store.sources();
    if (!sources) return failed("sources", sources.error().message());
    std::size_t passages = 0;
    // Each source is embedded and replaced before the next is read, so only one source's passages
    // are held at a time. After a failure the sources already replaced keep their new vectors, and
    // a later run that still finds old ones starts again from the first source.
    for (const auto& source : *sources) {
      auto chunks = store.chunks(source.id);
      if (!chunks) return failed("passages", chunks.error().message());
      if (chunks->empty()) continue;
      std::vector<std::string> texts;
      texts.reserve(chunks->size());
      for (const auto& chunk : *chunks) texts.push_back(chunk.text);
      auto vectors = embedder_->embed(texts);
      if (!vectors) return failed("passages", vectors.error().message());
      sb_store::IdVectors named;
      named.reserve(texts.size());
      // Vectors are matched to passages by position, which relies on embed answering in the order
      // of its texts. The second bound keeps the loop inside the vectors if fewer come back.
      for (std::size_t i = 0; i < chunks->size() && i < vectors->size(); ++i) {
        named.emplace_back((*chunks)[i].id, std::move((*vectors)[i]));
      }
      auto replaced = store.replace_chunk_vectors(named);
      if (!replaced) return failed("passages", replaced.error().message());
      passages += *replaced;
    }
    // Claims belong to the whole book here and are embedded in one call, after every source's
    // passages have been replaced.
    auto claims = store.all_claims();
    if (!claims) return failed("claims", claims.error().message());
    std::size_t replaced_claims = 0;
    if (!claims->empty()) {
      std::vector<std::string> texts;
      texts.reserve(claims->size());
      for (const auto& claim : *claims) texts.push_back(claim.text);
      auto vectors = embedder_->embed(texts);
      if (!vectors) return failed("claims", vectors.error().message());
      sb_store::IdVectors named;
      named.reserve(texts.size());
      for (std::size_t i = 0; i < claims->size() && i < vectors->size(); ++i) {
        named.emplace_back((*claims)[i].id, std::move((*vectors)[i]));
      }
      auto replaced = store.replace_claim_vectors(named);
      if (!replaced) return failed("claims", replaced.error().message());
      replaced_claims = *replaced;
    }
    log().info("re-embedded a sourcebook", {{"book", book}, {"passages", passages}, {"claims", replaced_claims}});
    return true;
  }

  const std::shared_ptr<sb_embed::Embedder> embedder_;
  platform::async::RuntimeHandle runtime_;
  std::mutex mutex_;
  std::set<std::string> running_;  // guarded by mutex_
  std::set<std::string> settled_;  // guarded by mutex_
};

}  // namespace

// What all books of the library share; open_book hands these to each book's wiki, reader and
// ingestor.
struct Library::Parts {
  std::shared_ptr<const sb_llm::LlmProvider> llm;
  std::shared_ptr<sb_embed::Embedder> embedder;
  std::shared_ptr<sb_ingest::http_client::Fetcher> fetcher;
  platform::async::RuntimeHandle runtime;
  // Borrowed from the caller of open, so the clock must outlive the library.
  const platform::async::Clock* clock;
  std::shared_ptr<Reembedding> reembedding;
};

Library::Library(fs::path books, config::Settings settings, std::shared_ptr<Parts> parts)
    : books_(std::move(books)), settings_(std::move(settings)), parts_(std::move(parts)) {}

tl::expected<std::shared_ptr<Library>, ServiceError> Library::open(
    config::Settings settings, std::shared_ptr<const sb_llm::LlmProvider> llm,
    std::shared_ptr<sb_embed::Embedder> embedder, std::shared_ptr<sb_ingest::http_client::Fetcher> fetcher,
    platform::async::RuntimeHandle runtime, const platform::async::Clock& clock) {
  // The root is copied out because settings is moved into the library below.
  const fs::path root = settings.root;
  const fs::path books = root / "books";
  // Takes copies of the embedder and the runtime, so it must come before the embedder is moved
  // into Parts.
  auto reembedding = std::make_shared<Reembedding>(embedder, runtime);
  auto parts = std::make_shared<Parts>(
      Parts{std::move(llm), std::move(embedder), std::move(fetcher), runtime, &clock, std::move(reembedding)});
  auto library = std::make_shared<Library>(books, std::move(settings), std::move(parts));

  std::error_code ec;
  const fs::path main = books / "main";
  // The move happens only when the root holds a database and books/main doesn't exist yet, so an
  // existing main book is never written over.
  if (fs::exists(root / "sourcebook.db", ec) && !fs::exists(main, ec)) {
    if (auto made = make_folders(main); !made) return tl::unexpected(made.error());
    // SQLite looks for the -wal and -shm files beside the database under its name, and the -wal
    // file can hold commits not yet in the database, so they have to move along with it.
    for (const char* name : {"sourcebook.db", "sourcebook.db-wal", "sourcebook.db-shm", "files"}) {
      // symlink_status looks at the entry itself, so a link is moved even if its target is gone.
      // Entries that don't exist are passed over.
      if (!fs::exists(fs::symlink_status(root / name, ec))) continue;
      fs::rename(root / name, main / name, ec);
      if (ec) return tl::unexpected(ServiceError::from(ec));
    }
    // With this manifest in place has_manifest finds the moved book, and no empty first book is
    // created beside it.
    if (auto written = write_manifest(main, "main", kFirstBookName, sb_domain::now()); !written) {
      return tl::unexpected(written.error());
    }
    log().info("moved the existing sourcebook", {{"path", main.string()}});
  }
  // Keeps the rule that a library has at least one book, which remove upholds by refusing the
  // last. The library must be fully built by now, since create opens the new book through get.
  if (!library->has_manifest()) {
    if (auto made = library->create(kFirstBookName); !made) return tl::unexpected(made.error());
  }
  return library;
}

std::vector<Object> Library::manifests() const {
  std::vector<Object> out;
  std::error_code ec;
  fs::directory_iterator it(books_, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    auto manifest = read_manifest(entry.path());
    if (!manifest) continue;
    std::string id;
    // The folder name wins over the "id" stored in the manifest, because lookups go by folder. A
    // name that isn't valid UTF-8 is converted lossily; the result doesn't pass valid_id, so books
    // and shelf leave it out.
    platform::text::append_lossy_utf8(id, entry.path().filename().native());
    manifest->insert_or_assign("id", Value(std::move(id)));
    out.push_back(std::move(*manifest));
  }
  // Manifests with equal times keep the order in which the directory listed them.
  std::stable_sort(out.begin(), out.end(), [](const Object& a, const Object& b) {
    return text_member(a, "created_at") < text_member(b, "created_at");
  });
  return out;
}

bool Library::has_manifest() const {
  std::error_code ec;
  fs::directory_iterator it(books_, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    if (read_manifest(entry.path())) return true;
  }
  return false;
}

// The form is checked before the id becomes part of a path. The manifest only has to be a regular
// file: one that doesn't parse still counts here, though manifests leaves it out.
bool Library::exists(std::string_view id) const {
  if (!valid_id(id)) return false;
  std::error_code ec;
  return fs::is_regular_file(books_ / std::string(id) / "book.json", ec);
}

std::vector<Value> Library::books() {
  std::vector<Value> out;
  for (const auto& manifest : manifests()) {
    // Passing the manifest on saves reading it from disk again when the book has to be opened. A
    // book that doesn't open is left out here; shelf shows it.
    auto book = get_with(text_member(manifest, "id"), &manifest);
    if (book) out.push_back((*book)->info());
  }
  return out;
}

std::vector<Value> Library::shelf() {
  std::vector<Value> out;
  for (const auto& manifest : manifests()) {
    const std::string id = text_member(manifest, "id");
    auto book = get_with(id, &manifest);
    if (book) {
      out.push_back((*book)->info());
      continue;
    }
    // Gone since it was listed: nothing to show.
    if (book.error().kind() == ServiceError::Kind::kNotFound) continue;
    const Value* name = manifest.find("name");
    Object unopened;
    unopened.insert_or_assign("id", Value(id));
    unopened.insert_or_assign("name", Value(name != nullptr && name->is_string() ? name->string() : id));
    unopened.insert_or_assign("created_at", Value(text_member(manifest, "created_at")));
    unopened.insert_or_assign("unopened", Value(true));
    out.push_back(std::move(unopened));
  }
  return out;
}

Result<std::shared_ptr<Book>> Library::get(std::string_view id) { return get_with(id, nullptr); }

// A cached book is returned after one short lock. Otherwise the caller waits on the book's own
// mutex and looks in the cache again: if threads A and B both miss, A opens the book and caches
// it, and B then finds it in the second look.
Result<std::shared_ptr<Book>> Library::get_with(std::string_view id_in, const Object* manifest) {
  const std::string id(id_in);
  {
    std::lock_guard guard(cache_mutex_);
    if (auto found = cache_.find(id); found != cache_.end()) return found->second;
  }
  if (!exists(id)) return tl::unexpected(ServiceError::not_found("sourcebook"));
  // One opening per book at a time: a second first open waits and takes
  // the book the first one cached.
  std::shared_ptr<std::mutex> latch;
  {
    // cache_mutex_ is held just long enough to fetch or make the book's mutex. Opening a database
    // under it would block lookups of every other book.
    std::lock_guard guard(cache_mutex_);
    auto& slot = opening_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    latch = slot;
  }
  std::lock_guard opening(*latch);
  std::error_code ec;
  const fs::path db = books_ / id / "sourcebook.db";
  // Size and time are taken before the attempt to open, so a file that changes while a failing
  // attempt runs no longer matches the record and is tried again.
  const std::uintmax_t size = fs::file_size(db, ec);
  const fs::file_time_type written = ec ? fs::file_time_type{} : fs::last_write_time(db, ec);
  {
    std::lock_guard guard(cache_mutex_);
    if (auto found = cache_.find(id); found != cache_.end()) return found->second;
    // A database that failed before and hasn't changed gives the stored error without another
    // attempt. A file that couldn't be measured never matches, which matters for a new book, whose
    // folder has no database yet.
    if (auto failed = unopened_.find(id); failed != unopened_.end() && !ec && failed->second.size == size &&
                                          failed->second.written == written) {
      return tl::unexpected(failed->second.error);
    }
  }
  // Runs with the book's mutex held but not cache_mutex_, which is taken again only to record the
  // result.
  auto book = open_book(id, manifest);
  std::lock_guard guard(cache_mutex_);
  if (!book) {
    // Without a measured size and time there would be nothing to compare later, so such a failure
    // isn't remembered.
    if (!ec) unopened_.insert_or_assign(id, Unopened{size, written, book.error()});
    return book;
  }
  unopened_.erase(id);
  cache_.insert_or_assign(id, *book);
  return book;
}

// Builds the book from the store upwards: the wiki and the ingestor share one store, and the
// ingestor gets the reader. A null manifest means the caller hasn't read it, so it is read here;
// if that gives nothing, the book still opens, with its id as its name.
Result<std::shared_ptr<Book>> Library::open_book(const std::string& id, const Object* given) {
  const fs::path dir = books_ / id;
  const std::optional<Object> manifest = given != nullptr ? std::optional<Object>(*given) : read_manifest(dir);
  const fs::path db = dir / "sourcebook.db";
  auto store = sb_store::sqlite::SqliteStorage::open(db);
  if (!store) {
    log().warn("could not open sourcebook", {{"path", db.string()}, {"error", store.error().message()}});
    return tl::unexpected(ServiceError::from(store.error()));
  }
  std::shared_ptr<sb_store::Store> shared = *store;
  const auto& parts = *parts_;
  auto wiki = sb_wiki::Wiki::create(shared, parts.embedder, parts.llm, static_cast<unsigned>(settings_.wiki_workers),
                                    parts.runtime, *parts.clock);
  sb_ingest::reader::ReaderOptions reader_options;
  reader_options.extractor.program = settings_.extract_program;
  reader_options.video_origin = settings_.video_origin;
  auto reader = std::make_shared<sb_ingest::reader::DefaultReader>(parts.fetcher, parts.runtime, reader_options);
  auto ingestor = sb_ingest::Ingestor::create(shared, parts.embedder, reader, dir / "files", settings_.ingest_workers,
                                              parts.runtime);
  // The callback below holds weak pointers, so it doesn't keep the wiki, the store or the
  // re-embedding object alive by itself. Once one of them is gone, its part of the callback does
  // nothing.
  std::weak_ptr<sb_wiki::Wiki> weak_wiki = wiki;
  std::weak_ptr<Reembedding> weak_reembedding = parts.reembedding;
  std::weak_ptr<sb_store::Store> weak_store = shared;
  // A source that has become ready gets its wiki built, and the book gets another chance to be
  // embedded again. For a settled book that request returns without starting a job.
  ingestor->set_on_ready([weak_wiki, weak_reembedding, weak_store, id](const std::string& source_id) {
    if (auto target = weak_wiki.lock()) target->build(source_id);
    auto reembedding = weak_reembedding.lock();
    auto store = weak_store.lock();
    if (reembedding && store) reembedding->request(id, store);
  });
  (void)shared->tidy_titles();
  std::string name = manifest ? text_member(*manifest, "name") : std::string();
  // The value is looked up again because text_member gives "" both for a missing name and for an
  // empty one. A manifest with the name "" keeps it, while a missing name or a number is replaced
  // by the id.
  const Value* name_value = manifest ? manifest->find("name") : nullptr;
  if (name_value == nullptr || !name_value->is_string()) name = id;
  std::string created = manifest ? text_member(*manifest, "created_at") : std::string();
  return std::make_shared<Book>(id, std::move(name), std::move(created), dir, shared, std::move(wiki),
                                std::move(ingestor));
}

// For each book that opens, asks for re-embedding and then resumes reading and wiki work. A wiki
// refresh is considered only when neither had anything to resume, and is asked for at most once
// per book.
void Library::resume_all() {
  for (const auto& manifest : manifests()) {
    auto book = get_with(text_member(manifest, "id"), &manifest);
    if (!book) continue;
    const auto& b = **book;
    parts_->reembedding->request(b.id, b.store);
    // One listing of the sources' statuses serves both: the reading resumed
    // is never of a ready source, and only ready sources have their wiki
    // resumed.
    auto sources = b.store->source_states();
    // If the statuses can't be listed, the ingestor and the builder are each called without them,
    // so a failed listing doesn't stop the resuming.
    const std::size_t reading = sources ? b.ingestor->resume(*sources) : b.ingestor->resume();
    const std::size_t building = sources ? b.wiki->builder()->resume(*sources) : b.wiki->builder()->resume();
    if (reading != 0 || building != 0) {
      log().info("resumed unfinished work", {{"book", b.id}, {"reading", reading}, {"building", building}});
      continue;
    }
    // One question of the store when it answers; else the two listings.
    if (auto wanted = b.store->tidy_wanted()) {
      if (*wanted) b.wiki->builder()->refresh_later();
      continue;
    }
    // Reached only when tidy_wanted failed. An error from either listing counts as nothing to do,
    // so no refresh is started on an unanswered question.
    auto unplaced = b.store->unplaced();
    if (unplaced && !unplaced->empty()) {
      b.wiki->builder()->refresh_later();
      continue;
    }
    auto dirty = b.store->dirty_pages({"topic", "method", "area", "domain"});
    if (dirty && !dirty->empty()) b.wiki->builder()->refresh_later();
  }
}

// A blank name becomes the untitled one before the slug is made, so the folder name follows the
// name that is stored.
Result<Value> Library::create(std::string_view name_in) {
  std::string name = trimmed(name_in);
  if (name.empty()) name = std::string(kUntitled);
  const std::string stem = slug(name);
  if (auto made = make_folders(books_); !made) return tl::unexpected(made.error());
  // The folder is claimed by a mkdir that fails when it exists, so two
  // creates of one name never share a folder.
  std::string id = stem;
  // The first book called "Notes" gets the folder "notes"; a second gets "notes-" and random hex
  // digits. Each try starts from the stem, so suffixes don't pile up, and an error other than
  // EEXIST ends the loop.
  while (::mkdir((books_ / id).c_str(), 0700) != 0) {
    if (errno != EEXIST) return tl::unexpected(os_error(errno));
    id = stem + "-" + sb_domain::random_hex(4);
  }
  // The manifest must exist before get is called, since get reports a folder without book.json as
  // not found.
  if (auto written = write_manifest(books_ / id, id, name, sb_domain::now()); !written) {
    return tl::unexpected(written.error());
  }
  auto book = get(id);
  if (!book) return tl::unexpected(book.error());
  return (*book)->info();
}

// Changes only the display name; the id and the folder stay, so "notes" remains "notes" whatever
// the book is called. A blank name leaves everything as it was and returns the current
// information.
Result<Value> Library::rename(std::string_view id, std::string_view name_in) {
  auto book = get(id);
  if (!book) return tl::unexpected(book.error());
  std::string name = trimmed(name_in);
  if (name.empty()) return (*book)->info();
  // The manifest is replaced whole, so created_at has to be written back with it. It is written
  // before the name in memory changes, so a failed write leaves the open book with its old name.
  if (auto written = write_manifest((*book)->dir, std::string(id), name, (*book)->created_at); !written) {
    return tl::unexpected(written.error());
  }
  (*book)->set_name(std::move(name));
  return (*book)->info();
}

Result<void> Library::remove(std::string_view id) {
  auto book = get(id);
  if (!book) return tl::unexpected(book.error());
  // Counts readable manifests on disk, not open books, so a book that doesn't open still counts as
  // one that remains.
  if (manifests().size() <= 1) return tl::unexpected(ServiceError::rejected(std::string(kLastBook)));
  // Both stops return once their tasks have ended, so nothing writes into
  // the folder after this.
  (*book)->ingestor->stop();
  (*book)->wiki->builder()->stop();
  // Copied because the Book, which owns the path, may be destroyed before the folder is removed.
  const fs::path dir = (*book)->dir;
  {
    std::lock_guard guard(cache_mutex_);
    cache_.erase(std::string(id));
  }
  // Resets the shared_ptr inside the result. With the cache entry gone too, the Book is destroyed
  // here, ahead of the removal of its files, unless another caller still holds it.
  book->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return tl::unexpected(ServiceError::from(ec));
  return {};
}

// An error from opening the library is passed on unchanged, so a Sourcebook made here has a
// library, which its methods use without a null check.
tl::expected<std::shared_ptr<Sourcebook>, ServiceError> Sourcebook::create(
    config::Settings settings, std::shared_ptr<const sb_llm::LlmProvider> llm,
    std::shared_ptr<sb_embed::Embedder> embedder, std::shared_ptr<sb_ingest::http_client::Fetcher> fetcher,
    platform::async::RuntimeHandle runtime, const platform::async::Clock& clock) {
  auto library = Library::open(std::move(settings), std::move(llm), std::move(embedder), std::move(fetcher),
                               std::move(runtime), clock);
  if (!library) return tl::unexpected(library.error());
  return std::make_shared<Sourcebook>(std::move(*library));
}

}  // namespace sb_service::library
