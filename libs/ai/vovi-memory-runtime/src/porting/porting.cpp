// Export, restore and import of a memory's conversations. Files are written
// below the profile folder without following links and installed
// atomically, so a crash while a file is replaced leaves the old or the new
// copy, never a torn one.
#include "vovi_memory_runtime/porting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <optional>

#include <brenvik_storage/descriptor.hpp>
#include <brenvik_storage/prepared_file/traversal.hpp>
#include <brenvik_storage/verified_write_adapter.hpp>
#include <brenvik_util/rfc3339.hpp>
#include <memory_importers/registry.hpp>
#include <memory_importers/simple.hpp>
#include <platform/error/disk_full.hpp>
#include <platform/json/json.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#include "../blocking.hpp"
#include "vovi_memory_runtime/manage/account.hpp"
#include "vovi_memory_runtime/runtime.hpp"

namespace vovi_memory_runtime {
namespace porting {
namespace {

namespace json = platform::json;
using memory_domain::transcript::ImportedRole;
using memory_domain::transcript::Transcript;

std::string time_text(const memory_domain::ids::Time& time) {
  return brenvik_util::rfc3339::format(
      brenvik_util::rfc3339::Time{std::chrono::seconds(time.seconds()) + std::chrono::nanoseconds(time.nanos())});
}

// Keeps the error number beside the text, so that export_memory() can tell a full disk from other
// failures.
tl::unexpected<WriteFailure> errno_failure(std::string_view what, int error) {
  return tl::unexpected(WriteFailure{std::string(what) + ": " + std::strerror(error), error});
}

// `what` is joined as given, so a caller passes its own ": " or an empty string; errno_failure()
// adds the separator itself.
tl::unexpected<WriteFailure> storage_failure(std::string what, const brenvik_storage::StorageError& error) {
  return tl::unexpected(WriteFailure{std::move(what) + error.message(), error.os_error()});
}

}  // namespace

// Makes a file name stem of a-z, 0-9 and '-' only, so no slash or dot from the name reaches a
// path. "Été 2024!" maps to `-t--2024-` and is trimmed to `t--2024`. Inner dashes are not merged,
// and different names can share a stem: "A b" and "a-b" both give `a-b`.
std::string slug(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[at]);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      mapped.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      mapped.push_back('-');  // one per character, however many bytes it takes
    }
    // Steps over the whole character, so its later bytes are not mapped on their own. The loop
    // ends only if the length is at least one, for invalid bytes too.
    at += platform::text::decode_at(name, at).length;
  }
  const auto first = mapped.find_first_not_of('-');
  // A name without any ASCII letter or digit leaves only dashes, or nothing at all when it is
  // empty, and gets a fixed stem.
  if (first == std::string::npos) return "memory";
  const auto last = mapped.find_last_not_of('-');
  // `mapped` is pure ASCII, so the cut at 60 cannot split a character. For `-ab-`, first is 1 and
  // last is 2, which gives a length of 2.
  return mapped.substr(first, std::min<std::size_t>(last - first + 1, 60));
}

std::string export_text(std::string_view name, const std::vector<Transcript>& transcripts) {
  // Written straight from the transcripts in the JSON writer's indented
  // layout (two spaces a level, ": " after a key, "[]" when empty): an export
  // of many messages copies none of them into a document first. Strings go
  // through the JSON escaper; a time's text needs no escaping.
  std::size_t room = 128 + name.size();
  for (const Transcript& transcript : transcripts) {
    room += 64 + transcript.title.size();
    for (const auto& message : transcript.messages) room += 128 + message.content.size();
  }
  std::string out;
  // One allocation is meant to hold the whole text, with a sixteenth on top for escapes; a longer
  // text just makes the string grow. A 4-byte name and one conversation titled "Hi" with one
  // 100-byte message give 426, so 452 bytes are reserved.
  out.reserve(room + room / 16);
  out += "{\n  \"schema\": ";
  json::append_string(out, kExportSchema);
  out += ",\n  \"name\": ";
  json::append_string(out, name);
  out += ",\n  \"conversations\": [";
  bool first_conversation = true;
  for (const Transcript& transcript : transcripts) {
    // The comma is written before an item, never after one, so the last item needs no special case
    // and no comma trails.
    out += first_conversation ? "\n    {\n      \"title\": " : ",\n    {\n      \"title\": ";
    first_conversation = false;
    json::append_string(out, transcript.title);
    out += ",\n      \"messages\": [";
    bool first_message = true;
    for (const auto& message : transcript.messages) {
      out += first_message ? "\n        {\n          \"role\": " : ",\n        {\n          \"role\": ";
      first_message = false;
      // Any role other than the assistant's is written as "user".
      out += message.role == ImportedRole::kAssistant ? "\"assistant\"" : "\"user\"";
      out += ",\n          \"content\": ";
      json::append_string(out, message.content);
      out += ",\n          \"timestamp\": ";
      // A missing time is written as null, not left out, so each message carries the same three
      // keys.
      if (message.timestamp) {
        out += '"';
        out += time_text(*message.timestamp);
        out += '"';
      } else {
        out += "null";
      }
      out += "\n        }";
    }
    // A flag that is still true means no message was written, and the bracket closes on the same
    // line as `[]`. The conversations below end the same way.
    out += first_message ? "]" : "\n      ]";
    out += "\n    }";
  }
  out += first_conversation ? "]\n}" : "\n  ]\n}";
  return out;
}

// Creates the missing folders of `relative` one by one, then installs the file in the last. Each
// step starts from the descriptor of the folder just opened, not from a path, so renaming a folder
// meanwhile does not redirect the later steps. The profile folder itself must already exist.
tl::expected<void, WriteFailure> write_below(const std::filesystem::path& profile,
                                             const std::filesystem::path& relative, std::string_view name,
                                             std::string_view bytes) {
  namespace adapter = brenvik_storage::verified_write_adapter;
  brenvik_storage::Descriptor folder(::open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno_failure(profile.string(), errno);
  for (const auto& part : relative) {
    const std::string component = part.string();
    bool made = false;
    // Creating first and accepting EEXIST leaves no gap between a check and the creation, so two
    // writers can make the same folder at once without either failing.
    if (::mkdirat(folder.get(), component.c_str(), 0777) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return errno_failure(component, errno);
    }
    // A new folder's entry is durable once the folder holding it is synced.
    if (made) {
      if (auto synced = folder.sync(); !synced) return storage_failure("", synced.error());
    }
    auto child = brenvik_storage::prepared_file::traversal::child(folder.get(), component);
    if (!child) return storage_failure(component + ": ", child.error());
    // The child becomes the base for the next part. For `memory_engine/exports` the loop runs
    // twice and ends with `exports` open.
    folder = std::move(*child);
  }
  adapter::InstallHook hook;
  const int at = folder.get();
  // The hook holds a bare descriptor number and a view of the name. Both stay valid because
  // `folder` and the caller's name outlive the install call.
  hook.validate = [at, name]() { return adapter::target_with_policy(at, name, adapter::Policy::Plain); };
  auto installed = adapter::install_checked(at, name, bytes, 0666, adapter::SetMode::No, 0, hook);
  if (!installed) return storage_failure(std::string(name) + ": ", installed.error());
  return {};
}

}  // namespace porting

namespace {

const platform::log::Logger kPortingLog{"vovi_memory_runtime::porting"};

// Both folders are relative to the profile: write_below() walks and creates their parts, while
// export_dir() and import_dir() join the same constants into full paths.
constexpr std::string_view kExportFolder = "memory_engine/exports";
constexpr std::string_view kImportFolder = "memory_engine/import_sources";
// The caller gets this general text, while the detailed reason goes to the log.
constexpr std::string_view kExportNotWritten = "Could not write the export file";

tl::unexpected<std::string> porting_error(std::string_view text) { return tl::unexpected(std::string(text)); }

}  // namespace

std::filesystem::path MemoryRuntime::export_dir() const { return profile_ / kExportFolder; }
std::filesystem::path MemoryRuntime::import_dir() const { return profile_ / kImportFolder; }

// The test comes before the cast because a negative count turned into an unsigned one would become
// huge.
void MemoryRuntime::replay_in_lanes(const Memory& memory, int lanes) const {
  // The service clamps the count; below one is the one-lane replay.
  memory.start_replay_lanes(false, lanes < 1 ? 1u : static_cast<unsigned>(lanes));
}

// `name` serves twice: as a slug for the file name, and unchanged inside the document. The result
// is the full path of the file written.
Result<std::filesystem::path> MemoryRuntime::export_memory(std::string_view id, std::string_view name,
                                                           const CancellationToken& token) {
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  const std::string file = porting::slug(name) + ".json";
  // One job reads the transcripts, makes the document and installs it: a
  // second hop to the pool would only add a hand-over between threads. A job
  // that does not complete is told by the step it had reached.
  auto writing = std::make_shared<std::atomic<bool>>(false);
  platform::async::RuntimeHandle pool = runtime_;
  // The job takes its own copies of the profile path and the name and does not capture this
  // object, so it relies on nothing the caller might release.
  auto job = pool.spawn_blocking(
      "Export task failed",
      [memory = std::move(*memory), profile = profile_, name = std::string(name), file,
       writing]() -> Result<void> {
        auto transcripts = detail::texted(memory.as_transcripts());
        if (!transcripts) return tl::unexpected(std::move(transcripts.error()));
        const std::string text = porting::export_text(name, *transcripts);
        // Set after the document is made and just before it is installed, so a job lost beyond
        // this point is reported as a failed write.
        writing->store(true);
        auto done = porting::write_below(profile, kExportFolder, file, text);
        if (done) return {};
        kPortingLog.warn("memory export not written", {{"error", done.error().reason}});
        // Only a full disk gets advice added to the message, as the one cause singled out here by
        // its error number.
        if (platform::is_disk_full(done.error().error_number))
          return tl::unexpected(platform::with_disk_full_advice(std::string(kExportNotWritten)));
        return porting_error(kExportNotWritten);
      });
  auto got = job.get(token);
  // An empty `got` means the job did not complete. A job that ran and failed arrives as a value,
  // with its own error inside `written`.
  if (!got) return tl::unexpected(std::string(writing->load() ? "Export write task failed" : "Export task failed"));
  Result<void> written = std::move(*got);
  if (!written) return tl::unexpected(std::move(written.error()));
  return export_dir() / file;
}

// Builds a new memory from an export and returns its id. The size, the JSON, the conversations and
// the name are all checked before creation begins, so a bad export creates nothing. The replay is
// started at the end but not awaited.
Result<std::string> MemoryRuntime::restore_memory(std::string_view bytes, memory_domain::config::MemoryConfig config,
                                                  const CancellationToken& token) {
  if (bytes.size() > porting::kRestoreLimit) return porting_error("This memory export is larger than 1 GiB");
  auto document = platform::json::parse(bytes);
  if (!document) return tl::unexpected("This is not a " + names_.label + " memory export");
  const platform::json::Value* conversations = document->find("conversations");
  if (!conversations || !conversations->is_array() || conversations->array().empty()) {
    return porting_error("The export has no conversations");
  }
  // Stands in when the name is missing, not a string or only blanks. A name that is too long or
  // holds a control character is not replaced: valid_name() refuses it below and the restore
  // fails.
  std::string name = "Imported memory";
  if (const platform::json::Value* given = document->find("name"); given && given->is_string()) {
    if (auto trimmed = platform::text::trim(given->string()); !trimmed.empty()) name = std::string(trimmed);
  }
  std::vector<memory_domain::transcript::Transcript> transcripts;
  transcripts.reserve(conversations->array().size());
  for (const platform::json::Value& conversation : conversations->array()) {
    // A missing title is replaced by a fixed one, but a conversation that cannot be read ends the
    // whole restore.
    const platform::json::Value* title = conversation.find("title");
    auto read = memory_importers::simple::parse_simple(
        conversation, title && title->is_string() ? std::string_view(title->string()) : "conversation");
    if (!read) return tl::unexpected(read.error().message());
    transcripts.push_back(std::move(*read));
  }

  auto valid = manage::valid_name(name);
  if (!valid) return tl::unexpected(std::move(valid.error()));
  std::string id;
  {
    // Held from the start of the creation until the selected id is copied, so another holder
    // cannot change the selection first and have its memory taken for the new one.
    auto lock = this->lock(token);
    if (!lock) return tl::unexpected(std::move(lock.error()));
    if (auto begun = begin_creation(*lock, std::move(*valid), CreationRole::Additional, token); !begun) {
      return tl::unexpected(std::move(begun.error()));
    }
    if (auto finished = finish_creation(*lock, token); !finished) return tl::unexpected(std::move(finished.error()));
    if (!selection_.selected_memory) return porting_error("Selected memory is missing");
    id = *selection_.selected_memory;
  }
  // From here on nothing is rolled back: the memory stays created and selected.
  if (auto configured = configure(id, std::move(config), token); !configured) {
    return tl::unexpected(std::move(configured.error()));
  }
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  // The job gets a copy of the handle, since `*memory` is needed again below to start the replay.
  auto queued = detail::on_pool(runtime_, "Memory load task failed", token,
                                [memory = *memory, transcripts = std::move(transcripts)]() mutable -> Result<void> {
                                  return detail::texted(memory.enqueue(std::move(transcripts)));
                                });
  if (!queued) return tl::unexpected(std::move(queued.error()));
  // Comes after the queueing succeeded, so the lanes find the conversations waiting.
  replay_in_lanes(*memory, 2);
  return id;
}

// Reads the whole file on the pool, then leaves the parsing and the creation to restore_memory().
Result<std::string> MemoryRuntime::restore_memory_file(const std::filesystem::path& file,
                                                       memory_domain::config::MemoryConfig config,
                                                       const CancellationToken& token) {
  auto bytes = detail::on_pool(runtime_, "Export read task failed", token, [file]() -> Result<std::string> {
    brenvik_storage::Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // Checks the open descriptor, not the path, so the file examined is the one that is read even
    // if the path is replaced meanwhile. Folders and devices are refused here.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return porting_error("Could not read the export file");
    }
    // Turns an oversized file away by its stated size before any of it is read into memory.
    if (static_cast<std::uint64_t>(st.st_size) > porting::kRestoreLimit) {
      return porting_error("This memory export is larger than 1 GiB");
    }
    std::string out;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      // A signal that arrives before any data is no failure, so the read is repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return porting_error("Could not read the export file");
      if (n == 0) break;
      // A read may return fewer bytes than asked for, so only `n` are taken; zero, tested above,
      // marks the end of the file.
      out.append(chunk, static_cast<std::size_t>(n));
      // A file that grows while it is read is held to the same bound.
      if (out.size() > porting::kRestoreLimit) return porting_error("This memory export is larger than 1 GiB");
    }
    return out;
  });
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  return restore_memory(*bytes, std::move(config), token);
}

Result<std::pair<std::uint64_t, std::uint64_t>> MemoryRuntime::replay_progress(std::string_view id,
                                                                              const CancellationToken& token) const {
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  return memory->replay_progress();
}

// Collects the files as sources, has the service import them in one request, then starts the
// replay. The first file that fails ends the call before the service is asked, and uploads already
// written stay in the import folder.
Result<std::vector<porting::ImportNote>> MemoryRuntime::import_files(std::string_view id,
                                                                     std::vector<porting::ImportFile> files,
                                                                     const CancellationToken& token) {
  if (files.empty()) return porting_error("Choose at least one file to import");
  const std::filesystem::path folder = import_dir();
  memory_service::service::ImportRequest request;
  request.sources.reserve(files.size());
  for (porting::ImportFile& file : files) {
    std::filesystem::path saved;
    if (auto* upload = std::get_if<porting::Upload>(&file)) {
      // The name given with an upload is not used as it stands; the safe form is both the name
      // written and the one handed to the service.
      const std::string name = memory_importers::registry::safe_upload_name(upload->name);
      // The bytes are moved into the job, as `files` was taken by value, so a large upload is not
      // copied again here.
      auto written = detail::on_pool(
          runtime_, "Import write task failed", token,
          [profile = profile_, name, bytes = std::move(upload->bytes)]() -> Result<void> {
            auto done = porting::write_below(profile, kImportFolder, name, bytes);
            if (done) return {};
            kPortingLog.warn("uploaded file not saved", {{"error", done.error().reason}});
            return porting_error("Could not save the uploaded file");
          });
      if (!written) return tl::unexpected(std::move(written.error()));
      saved = folder / name;
    } else {
      // A file streamed into the import folder beforehand: only a regular
      // file directly in that folder under its own safe name is accepted.
      saved = std::get<porting::SavedUpload>(file).path;
      struct stat st {};
      const std::string name = saved.filename().string();
      // The parent is compared as written, so `x/../a.json` below the folder fails although it
      // leads back there. lstat() does not follow a link, so a link is not a regular file and is
      // refused too.
      if (saved.parent_path() != folder || name != memory_importers::registry::safe_upload_name(name) ||
          ::lstat(saved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return porting_error("Could not save the uploaded file");
      }
    }
    std::string path;
    platform::text::append_lossy_utf8(path, saved.native());
    request.sources.push_back(memory_service::service::SourceRef{std::move(path), "auto"});
  }

  auto summary = detail::on_pool(runtime_, "Import task failed", token,
                                 [service = service_, id = std::string(id), request = std::move(request)]()
                                     -> Result<platform::json::Object> { return detail::texted(service->import_into(id, request)); });
  if (!summary) return tl::unexpected(std::move(summary.error()));
  std::vector<porting::ImportNote> notes;
  // Notes are optional: without a list the result is empty, and a missing or non-text key gives an
  // empty field instead of an error.
  if (const platform::json::Value* listed = summary->find("import_notes"); listed && listed->is_array()) {
    for (const platform::json::Value& note : listed->array()) {
      const auto text = [&](std::string_view key) {
        const platform::json::Value* found = note.find(key);
        return found && found->is_string() ? found->string() : std::string();
      };
      notes.push_back(porting::ImportNote{text("path"), text("place"), text("reason")});
    }
  }
  auto memory = get(id, token);
  if (!memory) return tl::unexpected(std::move(memory.error()));
  // Reached only when the import succeeded, whether or not it produced notes. The notes are
  // returned without waiting for the replay, which replay_progress() can follow.
  replay_in_lanes(*memory, 2);
  return notes;
}

}  // namespace vovi_memory_runtime
