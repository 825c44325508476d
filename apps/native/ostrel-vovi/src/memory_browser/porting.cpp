// The import and restore handlers of the memory top bar and the replay
// follower they end with.

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <memory_importers/registry.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/log/log.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/memory_browser/topbar.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/state.hpp"
#include "upload_file.hpp"

namespace ostrel_vovi::memory_browser {

namespace {

using platform::reactive::FileReadEnd;
using platform::reactive::FileRef;
using platform::reactive::Scope;
using platform::reactive::TaskLink;
using vovi_memory_runtime::porting::ImportFile;
using vovi_memory_runtime::porting::ImportNote;
using vovi_memory_runtime::porting::SavedUpload;

const platform::log::Logger kPortingViewLog{"ostrel_vovi::memory_browser"};

constexpr std::size_t kNotesShown = 3;

// Signals belong to the interface thread: a task hands its copies back there
// to be let go of, so that none is destroyed on the task's thread should the
// interface have dropped its own meanwhile.
template <class... Held>
void release_on_interface(const TaskLink& link, Held&&... held) {
  link.post([... held = std::forward<Held>(held)] {});
}

// Follows one replay. Owned by the scope it follows from: each wait's eval
// replaces the one before, so a long replay holds one wait at a time, and
// the scope's end ends the waits unreported.
struct ReplayFollower : std::enable_shared_from_this<ReplayFollower> {
  Scope* scope = nullptr;
  app::Ui ui;
  platform::reactive::Signal<bool> importing;
  ReplayProgress progress;
  std::string done_text;
  platform::reactive::EvalHandle wait;

  // The wait comes first: a replay just started has had no time to move. A
  // wait whose page went away (a reload) counts as passed.
  void next() {
    auto passed = std::make_shared<bool>(false);
    std::weak_ptr<ReplayFollower> weak = weak_from_this();
    const auto pass = [weak, passed] {
      if (*passed) return;
      *passed = true;
      if (auto self = weak.lock()) self->read();
    };
    platform::reactive::EvalCallbacks callbacks;
    callbacks.on_reply = [pass](const platform::json::Value&) { pass(); };
    callbacks.on_end = [pass](const platform::reactive::EvalEnd&) { pass(); };
    wait = scope->reactor().eval("pause", bridge::script::pause(kReplayPollMs), std::move(callbacks), scope);
  }

  void read() {
    std::weak_ptr<ReplayFollower> weak = weak_from_this();
    scope->spawn("replay progress", [weak, progress = progress](TaskLink& link) {
      auto read = progress(link.token());
      link.post([weak, read = std::move(read)] {
        auto self = weak.lock();
        if (!self) return;
        if (read && read->first < read->second) {
          self->ui.notice.set("Building memory… " + std::to_string(read->first) + "/" +
                              std::to_string(read->second) + " turns");
          self->next();
          return;
        }
        self->ui.notice.set(self->done_text);
        self->importing.set(false);
        self->wait.reset();
      });
    });
  }
};

// The runtime's progress of `memory_id`. Turns still queued are shown as
// left whether or not a replay runs now: a memory that cannot replay yet
// (no model access) has not learnt them, and one that replays later goes on
// from there.
ReplayProgress progress_of(std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime, std::string memory_id) {
  return [runtime = std::move(runtime), memory_id = std::move(memory_id)](
             const platform::async::CancellationToken& token) { return runtime->replay_progress(memory_id, token); };
}

// Reads the chosen files one after another, streaming each into the import
// folder; then makes the one import call. Owned by the callbacks of the read
// in progress (and so by the bar's scope): when the bar goes, the reads stop
// and the temporary files are removed.
struct ImportJob : std::enable_shared_from_this<ImportJob> {
  Scope* scope = nullptr;
  app::Ui ui;
  std::string memory_id;
  PortingState state;
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> runtime;
  std::vector<FileRef> files;
  std::size_t next = 0;
  std::vector<std::shared_ptr<detail::UploadFile>> kept;
  std::set<std::string> names;

  // A safe name not yet used by this import, so two files of one name both
  // arrive.
  std::string upload_name(const std::string& given) {
    const std::string safe = memory_importers::registry::safe_upload_name(given);
    std::string name = safe;
    for (int n = 2; names.contains(name); ++n) name = std::to_string(n) + "-" + safe;
    names.insert(name);
    return name;
  }

  void step() {
    while (next < files.size() && files[next].size() > kUploadLimit) {
      ui.notice.set(std::string(kTooLarge));
      ++next;
    }
    if (next == files.size()) return submit();
    const FileRef& file = files[next];
    if (!runtime) {
      ++next;
      return step();
    }
    auto opened = detail::UploadFile::open(runtime->profile(), runtime->import_dir().lexically_relative(runtime->profile()),
                                           upload_name(file.name()));
    if (!opened) {
      kPortingViewLog.warn("upload not started", {{"error", opened.error()}});
      ui.notice.set(std::string(kUploadUnsaved));
      ++next;
      return step();
    }
    read(file, std::shared_ptr<detail::UploadFile>(std::move(*opened)));
  }

  void read(const FileRef& file, std::shared_ptr<detail::UploadFile> upload) {
    // The page may deliver more than it reported: never write past the limit.
    auto failure = std::make_shared<std::string>();
    auto self = shared_from_this();
    file.read(
        *scope,
        [upload, failure](std::string_view bytes) {
          if (!failure->empty()) return;
          if (upload->written() + bytes.size() > kUploadLimit) {
            *failure = kTooLarge;
            return;
          }
          if (auto written = upload->write(bytes); !written) {
            kPortingViewLog.warn("upload not written", {{"error", written.error()}});
            *failure = kUploadUnsaved;
          }
        },
        [self, upload, failure, name = file.name()](const FileReadEnd& end) mutable {
          if (!end.ok) {
            self->ui.notice.set("Could not read " + name + ".");
          } else if (!failure->empty()) {
            self->ui.notice.set(*failure);
          } else {
            self->kept.push_back(std::move(upload));
          }
          ++self->next;
          self->step();
        });
  }

  void submit() {
    if (kept.empty()) return;
    const std::shared_ptr<const memory_ui::MemoryConnection> connection = ui.memory.peek();
    if (!connection || !connection->runtime) return;  // the kept files go with the job
    state.importing.set(true);
    ui.notice.set("Importing " + std::to_string(kept.size()) + " file(s)…");
    // The call runs in the root scope to its end; its outcome reaches the bar
    // only while the bar lives.
    const TaskLink bar = scope->link();
    Scope& bar_scope = *scope;
    scope->reactor().root().spawn("import conversations", [bar, &bar_scope, ui = ui, state = state,
                                                           runtime = connection->runtime, memory_id = memory_id,
                                                           kept = std::move(kept)](TaskLink&) mutable {
      const auto none = platform::async::CancellationToken::none();
      std::vector<ImportFile> saved;
      saved.reserve(kept.size());
      vovi_memory_runtime::Result<std::vector<ImportNote>> imported;
      for (const auto& upload : kept) {
        auto path = upload->commit();
        if (!path) {
          kPortingViewLog.warn("upload not saved", {{"error", path.error()}});
          imported = tl::unexpected(std::string(kUploadUnsaved));
          break;
        }
        saved.emplace_back(SavedUpload{std::move(*path)});
      }
      kept.clear();
      if (imported) imported = runtime->import_files(memory_id, std::move(saved), none);
      bar.post([&bar_scope, ui, state, runtime, memory_id, imported = std::move(imported)] {
        if (!imported) {
          ui.notice.set(imported.error());
          state.importing.set(false);
          return;
        }
        state.import_notes.set(import_notes_text(*imported));
        follow_replay(bar_scope, ui, state.importing, progress_of(runtime, memory_id), std::string(kImportComplete));
      });
      release_on_interface(bar, std::move(ui), std::move(state));
    });
  }
};

// Reads the chosen files in order until one reads whole, then restores it.
struct RestoreJob : std::enable_shared_from_this<RestoreJob> {
  Scope* scope = nullptr;
  app::Ui ui;
  PortingState state;
  std::vector<FileRef> files;
  std::size_t next = 0;

  void step() {
    while (next < files.size() && files[next].size() > vovi_memory_runtime::porting::kRestoreLimit) {
      ui.notice.set(std::string(kRestoreTooLarge));
      ++next;
    }
    if (next == files.size()) return;  // none could be read
    auto bytes = std::make_shared<std::string>();
    auto too_large = std::make_shared<bool>(false);
    auto self = shared_from_this();
    files[next].read(
        *scope,
        [bytes, too_large](std::string_view chunk) {
          if (*too_large) return;
          if (bytes->size() + chunk.size() > vovi_memory_runtime::porting::kRestoreLimit) {
            *too_large = true;
            bytes->clear();
            bytes->shrink_to_fit();
            return;
          }
          bytes->append(chunk);
        },
        [self, bytes, too_large](const FileReadEnd& end) {
          if (end.ok && *too_large) self->ui.notice.set(std::string(kRestoreTooLarge));
          if (!end.ok || *too_large) {
            ++self->next;
            return self->step();
          }
          self->restore(std::move(*bytes));
        });
  }

  void restore(std::string bytes) {
    const std::shared_ptr<const memory_ui::MemoryConnection> connection = ui.memory.peek();
    if (!connection || !connection->runtime) return;
    state.importing.set(true);
    ui.notice.set(std::string(kRestoring));
    const TaskLink bar = scope->link();
    const TaskLink root = scope->reactor().root().link();
    Scope& bar_scope = *scope;
    scope->reactor().root().spawn(
        "restore memory", [bar, root, &bar_scope, ui = ui, state = state, runtime = connection->runtime,
                           config = connection->config, bytes = std::move(bytes)](TaskLink&) mutable {
          auto restored =
              runtime->restore_memory(bytes, std::move(config), platform::async::CancellationToken::none());
          bytes.clear();
          if (!restored) {
            bar.post([ui, state, error = std::move(restored.error())] {
              ui.notice.set(error);
              state.importing.set(false);
            });
          } else {
            // The interface moves to the new memory even when the bar has gone.
            root.post([ui, id = *restored] { memory_ui::load(ui, id, std::nullopt); });
            bar.post([&bar_scope, ui, state, runtime, id = *restored] {
              follow_replay(bar_scope, ui, state.importing, progress_of(runtime, id), std::string(kMemoryImported));
            });
          }
          release_on_interface(root, std::move(ui), std::move(state));
        });
  }
};

}  // namespace

std::string import_notes_text(const std::vector<ImportNote>& notes) {
  if (notes.empty()) return {};
  std::string out = "Left out " + std::to_string(notes.size()) + " item(s): ";
  for (std::size_t i = 0; i < notes.size() && i < kNotesShown; ++i) {
    if (i > 0) out += "; ";
    const ImportNote& note = notes[i];
    const std::string file = std::filesystem::path(note.path).filename().string();
    if (!file.empty()) out += file;
    if (!note.place.empty()) out += (file.empty() ? "" : ", ") + note.place;
    if (!file.empty() || !note.place.empty()) out += ": ";
    out += note.reason;
  }
  if (notes.size() > kNotesShown) out += "; …";
  return out;
}

void follow_replay(Scope& scope, const app::Ui& ui, platform::reactive::Signal<bool> importing,
                   ReplayProgress progress, std::string done_text) {
  auto follower = std::make_shared<ReplayFollower>();
  follower->scope = &scope;
  follower->ui = ui;
  follower->importing = std::move(importing);
  follower->progress = std::move(progress);
  follower->done_text = std::move(done_text);
  scope.own(follower);
  follower->next();
}

void import_conversations(Scope& scope, const app::Ui& ui, std::string memory_id, PortingState state,
                          std::vector<FileRef> files) {
  auto job = std::make_shared<ImportJob>();
  job->scope = &scope;
  job->ui = ui;
  job->memory_id = std::move(memory_id);
  job->state = std::move(state);
  if (const auto connection = ui.memory.peek()) job->runtime = connection->runtime;
  job->files = std::move(files);
  job->step();
}

void restore_memory(Scope& scope, const app::Ui& ui, PortingState state, std::vector<FileRef> files) {
  auto job = std::make_shared<RestoreJob>();
  job->scope = &scope;
  job->ui = ui;
  job->state = std::move(state);
  job->files = std::move(files);
  job->step();
}

}  // namespace ostrel_vovi::memory_browser
