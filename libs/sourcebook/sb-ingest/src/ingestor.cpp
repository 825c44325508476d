#include "sb_ingest/ingestor.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <brenvik_storage/recovery/adapter.hpp>
#include <brenvik_storage/verified_write_adapter.hpp>
#include <platform/log/log.hpp>
#include <platform/log/span.hpp>
#include <sb_domain/chunking.hpp>
#include <sb_domain/urls.hpp>
#include <sb_embed/embedder.hpp>
#include <sb_store/store.hpp>

namespace sb_ingest {

namespace {

using platform::async::CancellationToken;
using platform::log::Level;
using platform::log::Span;
using sb_domain::model::Kind;
using sb_domain::model::Source;

const platform::log::Logger& logger() {
  static const platform::log::Logger log("sb_ingest");
  return log;
}

IngestError persist(const sb_store::StoreError& error) { return IngestError::persist(error.message()); }

sb_store::SourcePatch status_patch(std::string status) {
  sb_store::SourcePatch patch;
  patch.status = std::move(status);
  return patch;
}

}  // namespace

struct Ingestor::State {
  State(std::shared_ptr<sb_store::SourceStore> store_in, std::shared_ptr<sb_embed::Embedder> embedder_in,
        std::shared_ptr<reader::SourceReader> reader_in, std::filesystem::path files_in, std::size_t limit,
        platform::async::RuntimeHandle runtime_in)
      : store(std::move(store_in)),
        embedder(std::move(embedder_in)),
        reader(std::move(reader_in)),
        files(std::move(files_in)),
        permits(limit < 1 ? 1 : limit),
        runtime(std::move(runtime_in)) {}

  std::shared_ptr<sb_store::SourceStore> store;
  std::shared_ptr<sb_embed::Embedder> embedder;
  std::shared_ptr<reader::SourceReader> reader;
  std::filesystem::path files;
  std::size_t permits = 1;
  platform::async::RuntimeHandle runtime;

  // The queue of sources waiting for a permit, the tasks draining it and how
  // many of them belong to the current generation (`stop` starts a new one).
  std::mutex tasks_mutex;
  std::deque<std::string> queue;
  std::vector<platform::async::JoinHandle<void>> tasks;
  std::size_t running = 0;
  std::uint64_t generation = 0;

  std::mutex ready_mutex;
  std::shared_ptr<const OnReady> on_ready;
};

Ingestor::Ingestor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Ingestor::~Ingestor() = default;

std::shared_ptr<Ingestor> Ingestor::create(std::shared_ptr<sb_store::SourceStore> store,
                                           std::shared_ptr<sb_embed::Embedder> embedder,
                                           std::shared_ptr<reader::SourceReader> reader, std::filesystem::path files,
                                           std::size_t limit, platform::async::RuntimeHandle runtime) {
  auto state = std::make_unique<State>(std::move(store), std::move(embedder), std::move(reader), std::move(files),
                                       limit, std::move(runtime));
  return std::shared_ptr<Ingestor>(new Ingestor(std::move(state)));
}

void Ingestor::set_on_ready(OnReady callback) {
  auto next = callback ? std::make_shared<const OnReady>(std::move(callback)) : nullptr;
  std::shared_ptr<const OnReady> previous;
  {
    std::lock_guard lock(state_->ready_mutex);
    previous = std::exchange(state_->on_ready, std::move(next));
  }
  // `previous` is released here, outside the lock.
}

std::filesystem::path Ingestor::file_path(std::string_view source_id) const {
  return state_->files / (std::string(source_id) + ".pdf");
}

tl::expected<std::optional<Source>, IngestError> Ingestor::add_url(std::string_view url) {
  auto normalised = sb_domain::urls::normalise_url(url);
  if (!normalised) return std::optional<Source>{};
  auto& store = *state_->store;
  auto existing = store.find_source(*normalised);
  if (!existing) return tl::unexpected(persist(existing.error()));
  std::string id;
  if (*existing) {
    id = (*existing)->id;
    if ((*existing)->status != "failed") return std::move(*existing);
  } else {
    const Kind kind = sb_domain::urls::kind_of_url(*normalised);
    platform::json::Object meta;
    if (kind == Kind::kYoutube) {
      if (auto video = sb_domain::urls::video_id(*normalised)) meta.insert_or_assign("video_id", *video);
    }
    auto added = store.add_source(kind, *normalised, *normalised, std::move(meta));
    if (!added) return tl::unexpected(persist(added.error()));
    id = added->id;
  }
  if (auto started = start(id); !started) return tl::unexpected(started.error());
  auto again = store.source(id);
  if (!again) return tl::unexpected(persist(again.error()));
  if (!*again) return tl::unexpected(persist(sb_store::StoreError::no_rows()));
  return std::move(*again);
}

tl::expected<Source, IngestError> Ingestor::add_file(std::string_view name, std::string_view bytes) {
  platform::json::Object meta;
  meta.insert_or_assign("filename", std::string(name));
  meta.insert_or_assign("bytes", static_cast<std::uint64_t>(bytes.size()));
  auto& store = *state_->store;
  auto added = store.add_source(Kind::kPdf, std::string(name), "file:" + std::string(name), std::move(meta));
  if (!added) return tl::unexpected(persist(added.error()));
  // Installed whole or not at all: a torn upload would later read as a damaged PDF.
  auto written = brenvik_storage::verified_write_adapter::install_private(state_->files, file_path(added->id), bytes);
  if (!written) return tl::unexpected(IngestError::persist(written.error().message()));
  if (auto started = start(added->id); !started) return tl::unexpected(started.error());
  auto again = store.source(added->id);
  if (again && *again) return std::move(**again);
  return std::move(*added);
}

tl::expected<void, IngestError> Ingestor::start(const std::string& source_id) {
  sb_store::SourcePatch patch = status_patch("queued");
  patch.error = std::optional<std::string>{};
  if (auto updated = state_->store->update_source(source_id, patch); !updated) {
    return tl::unexpected(persist(updated.error()));
  }
  std::lock_guard lock(state_->tasks_mutex);
  auto& s = *state_;
  std::erase_if(s.tasks, [](const auto& task) { return task.is_finished(); });
  s.queue.push_back(source_id);
  if (s.running < s.permits) {
    ++s.running;
    s.tasks.push_back(s.runtime.spawn("sb_ingest.reading", [self = shared_from_this()](const CancellationToken& token) {
      self->drain(token);
    }));
  }
  return {};
}

std::size_t Ingestor::resume() {
  auto listed = state_->store->source_states();
  if (!listed) {
    logger().warn("could not list sources", {{"error", listed.error().message()}});
    return 0;
  }
  return resume(*listed);
}

std::size_t Ingestor::resume(const std::vector<sb_store::SourceState>& sources) {
  std::size_t started = 0;
  for (const auto& source : sources) {
    if (source.status == "queued" || source.status == "fetching" || source.status == "indexing") {
      if (start(source.id)) ++started;
    }
  }
  return started;
}

void Ingestor::stop() {
  std::vector<platform::async::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(state_->tasks_mutex);
    state_->queue.clear();
    state_->running = 0;
    ++state_->generation;
    tasks = std::move(state_->tasks);
    state_->tasks.clear();
    for (const auto& task : tasks) task.abort();
  }
  for (auto& task : tasks) (void)task.join(CancellationToken::none());
}

void Ingestor::drain(const CancellationToken& token) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->tasks_mutex);
    generation = state_->generation;
  }
  for (;;) {
    std::string id;
    {
      std::lock_guard lock(state_->tasks_mutex);
      auto& s = *state_;
      if (s.generation != generation) return;  // stopped: `stop` already forgot this task
      if (token.is_cancelled() || s.queue.empty()) {
        --s.running;
        return;
      }
      id = std::move(s.queue.front());
      s.queue.pop_front();
    }
    auto span = Span::open(Level::kInfo, "sb_ingest", "ingest.source", {"source"}, {{"source", id}});
    auto entered = span.enter();
    run(id, token);
  }
}

void Ingestor::run(const std::string& id, const CancellationToken& token) {
  auto& s = *state_;
  auto& store = *s.store;
  auto found = store.source(id);
  if (!found) {
    logger().warn("could not read source", {{"source", id}, {"error", found.error().message()}});
    return;
  }
  if (!*found || token.is_cancelled()) return;  // deleted while queued, or stopped
  const Source source = std::move(**found);

  struct Indexed {
    std::string title;
    std::size_t passages = 0;
    std::size_t skipped = 0;
  };
  auto index = [&]() -> tl::expected<Indexed, IngestError> {
    if (auto ok = store.update_source(id, status_patch("fetching")); !ok) return tl::unexpected(persist(ok.error()));

    std::optional<std::string> bytes;
    if (source.origin.starts_with("file:")) {
      auto read = brenvik_storage::recovery::adapter::read_bounded_blocking(
          s.files, file_path(id), kMaxStoredFileBytes, brenvik_storage::recovery::adapter::ReadAccess::Private);
      if (read && *read) bytes = std::move(**read);
    }

    reader::ReadResult extracted = [&] {
      auto read_span = Span::open(Level::kInfo, "sb_ingest", "ingest.read", {"kind"},
                                  {{"kind", std::string(sb_domain::model::kind_text(source.kind))}});
      auto entered = read_span.enter();
      return s.reader->read(source, bytes, token);
    }();
    if (token.is_cancelled()) return tl::unexpected(IngestError::failed("stopped"));
    if (!extracted) return tl::unexpected(extracted.error());

    if (extracted->file) {
      auto written = brenvik_storage::verified_write_adapter::install_private(s.files, file_path(id), *extracted->file);
      if (!written) return tl::unexpected(IngestError::persist(written.error().message()));
    }

    platform::json::Object meta;
    if (const auto* stored = source.meta.if_object()) meta = *stored;
    for (const auto& member : extracted->meta) meta.insert_or_assign(member.key(), member.value());

    sb_store::SourcePatch patch = status_patch("indexing");
    patch.title = extracted->title;
    patch.meta = std::move(meta);
    patch.kind = extracted->kind;
    if (auto ok = store.update_source(id, patch); !ok) return tl::unexpected(persist(ok.error()));

    auto chunks = sb_domain::chunking::chunk_blocks(id, extracted->kind, extracted->blocks);
    std::vector<std::string> texts;
    texts.reserve(chunks.size());
    for (const auto& chunk : chunks) texts.push_back(chunk.text);

    auto embedded = [&]() -> tl::expected<std::vector<sb_embed::Vector>, IngestError> {
      auto embed_span = Span::open(Level::kInfo, "sb_ingest", "ingest.embed", {"passages"},
                                   {{"passages", static_cast<std::uint64_t>(texts.size())}});
      auto entered = embed_span.enter();
      auto future = s.runtime.spawn_blocking(std::string("sb_ingest.embed"),
                                             [embedder = s.embedder, texts = std::move(texts)] {
                                               return embedder->embed(texts);
                                             });
      auto outcome = future.get(token);
      if (!outcome) return tl::unexpected(IngestError::failed(outcome.error().message()));
      if (!*outcome) return tl::unexpected(IngestError::failed(outcome->error().message()));
      return std::move(**outcome);
    }();
    if (token.is_cancelled()) return tl::unexpected(IngestError::failed("stopped"));
    if (!embedded) return tl::unexpected(embedded.error());

    if (auto ok = store.replace_chunks(id, chunks, *embedded); !ok) return tl::unexpected(persist(ok.error()));
    if (auto ok = store.update_source(id, status_patch("ready")); !ok) return tl::unexpected(persist(ok.error()));
    return Indexed{std::move(extracted->title), chunks.size(), extracted->skipped};
  };

  auto outcome = index();
  if (token.is_cancelled()) return;  // a stopped task writes nothing more
  if (!outcome) {
    const std::string text = outcome.error().message();
    logger().warn("could not index", {{"origin", source.origin}, {"error", text}});
    sb_store::SourcePatch patch = status_patch("failed");
    patch.error = text;
    (void)store.update_source(id, patch);
    return;
  }
  logger().info("indexed", {{"title", outcome->title},
                            {"passages", static_cast<std::uint64_t>(outcome->passages)},
                            {"skipped", static_cast<std::uint64_t>(outcome->skipped)}});
  std::shared_ptr<const OnReady> callback;
  {
    std::lock_guard lock(s.ready_mutex);
    callback = s.on_ready;
  }
  if (callback) (*callback)(id);
}

}  // namespace sb_ingest
