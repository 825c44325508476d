/*
 * Reads a file held by the page in chunks and tells the page to let it go once the last reference
 * is dropped. A read makes a Reader, which asks the page for the bytes at its offset; the reply is
 * decoded, handed on, and followed by the next request until the page reports the end. Success and
 * failure both pass through finish, which reports once and drops its hold on the shared state. The
 * callbacks hold the Reader weakly, so a read stops when its scope goes.
 */
#include "platform/reactive/file.hpp"

#include <platform/crypto/base64.hpp>

#include "impl.hpp"

namespace platform::reactive {

FileRef::State::~State() {
  if (main == nullptr) return;
  // The posted release can run after this state is gone, so it captures copies instead of `this`.
  // The reactor may be gone by then too, hence the check of `alive` before `r` is used.
  Reactor* r = reactor;
  const std::string script = "__vovi.releaseFile(" + std::to_string(fid) + ")";
  auto release = [r, weak = alive, script] {
    auto life = weak.lock();
    if (life && *life) (void)r->eval("vovi.release_file", script, {});
  };
  if (main->is_current()) release();
  else main->post(std::move(release));
}

std::uint64_t FileRef::fid() const { return state_->fid; }
const std::string& FileRef::name() const { return state_->name; }
std::uint64_t FileRef::size() const { return state_->size; }
const std::string& FileRef::mime() const { return state_->mime; }

namespace {
// Reads one chunk after another; owned by the reading scope.
struct Reader : std::enable_shared_from_this<Reader> {
  std::shared_ptr<FileRef::State> file;
  Reactor* reactor = nullptr;
  std::uint64_t offset = 0;
  bool finished = false;
  // The previous chunk's eval stays registered so that its end is not reported
  // as a message for an unknown script.
  EvalHandle previous;
  EvalHandle current;
  std::function<void(std::string_view)> on_chunk;
  std::function<void(const FileReadEnd&)> on_end;

  void finish(FileReadEnd end) {
    if (finished) return;
    finished = true;
    // Let the fid go once no FileRef holds it; the scope keeps only this husk.
    file.reset();
    on_chunk = {};
    auto done = std::move(on_end);
    if (done) done(end);
  }

  void next() {
    auto got = std::make_shared<bool>(false);
    std::weak_ptr<Reader> weak = weak_from_this();
    const std::string script = "vovi.send(await __vovi.readFile(" + std::to_string(file->fid) + "," +
                               std::to_string(offset) + "," + std::to_string(FileRef::kChunkBytes) + "))";
    EvalCallbacks callbacks;
    callbacks.on_reply = [weak, got](const json::Value& v) {
      // One script delivers one chunk: a second reply would advance the offset twice and start two
      // requests.
      if (*got) return;
      *got = true;
      if (auto self = weak.lock()) self->chunk(v);
    };
    callbacks.on_end = [weak, got](const EvalEnd& end) {
      auto self = weak.lock();
      if (!self || self->finished) return;
      if (end.kind == EvalEnd::Kind::kError) return self->finish({false, end.message});
      if (end.kind == EvalEnd::Kind::kClosed) return self->finish({false, "The page closed the file"});
      // A normal end after a reply needs no action, since chunk has already taken over.
      if (!*got) self->finish({false, "The page sent no file data"});
    };
    previous = std::move(current);
    current = reactor->eval("vovi.read_file", script, std::move(callbacks));
  }

  void chunk(const json::Value& v) {
    if (finished) return;
    const json::Value* b64 = v.find("b64");
    const json::Value* eof = v.find("eof");
    if (b64 == nullptr || !b64->is_string() || eof == nullptr || !eof->is_bool()) {
      return finish({false, "Malformed file chunk"});
    }
    auto bytes = crypto::base64_decode(b64->string());
    if (!bytes) return finish({false, "Malformed file chunk"});
    // Counts decoded bytes, not base64 text: "AAAA" moves the offset from 0 to 3.
    offset += bytes->size();
    if (on_chunk) {
      on_chunk(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    if (finished) return;
    if (eof->boolean()) return finish({true, {}});
    // With no bytes the offset stays put, so going on would repeat the same request forever.
    if (bytes->empty()) return finish({false, "The page sent an empty chunk before the end"});
    next();
  }
};
}  // namespace

void FileRef::read(Scope& scope, std::function<void(std::string_view)> on_chunk,
                   std::function<void(const FileReadEnd&)> on_end) const {
  auto reader = std::make_shared<Reader>();
  reader->file = state_;
  reader->reactor = &scope.reactor();
  reader->on_chunk = std::move(on_chunk);
  reader->on_end = std::move(on_end);
  // The scope must own the reader before the first request, as `reader` goes when this method
  // returns and the callbacks keep nothing alive.
  scope.own(reader);
  reader->next();
}

}  // namespace platform::reactive
