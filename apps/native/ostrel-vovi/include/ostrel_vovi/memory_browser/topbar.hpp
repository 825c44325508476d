#pragma once
// The memory top bar: the memory switcher, "Sync now" for the current memory,
// and the import-and-export menu: import other assistants' chat exports into
// the current memory, export the current memory to a file, restore a memory
// from an export file.
//
// Sync and export are tasks of the bar and end with it. An import or a
// restore hands its runtime call to the root scope, so a call once begun
// runs to its end whatever becomes of the bar; following the replay
// afterwards (and `importing`) belongs to the bar.
//
// Imported files are streamed into the runtime's import folder chunk by
// chunk as the page delivers them, so no chosen file is ever held whole.
//
// Every text of a memory and every file name enters the page as text.
//
// Interface thread only, except `sync_now` (a task's thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/file.hpp>
#include <platform/reactive/signal.hpp>
#include <vovi_memory_runtime/porting.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace vovi_memory_runtime {
class MemoryRuntime;
}

namespace ostrel_vovi::memory_browser {

// Conversation imports: at most this many bytes per file (inclusive).
inline constexpr std::uint64_t kUploadLimit = 209'715'200;
// How long the replay is left between two progress reads.
inline constexpr std::uint32_t kReplayPollMs = 1200;

inline constexpr std::string_view kSignInToSync = "Sign in to sync.";
inline constexpr std::string_view kSyncing = "Syncing memory…";
inline constexpr std::string_view kTooLarge = "Choose files under 200 MB.";
inline constexpr std::string_view kUploadUnsaved = "Could not save the uploaded file";
inline constexpr std::string_view kRestoring = "Restoring memory…";
// The runtime's refusal of an export over its restore bound.
inline constexpr std::string_view kRestoreTooLarge = "This memory export is larger than 1 GiB";
inline constexpr std::string_view kImportComplete = "Import complete.";
inline constexpr std::string_view kMemoryImported = "Memory imported.";

// ---- sync ----------------------------------------------------------------------

// What one manual sync did.
struct ManualSync {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t pulled = 0;  // memories of the account brought onto this device
  friend bool operator==(const ManualSync&, const ManualSync&) = default;
};

// "Synced · s sent, r received", then " · p memories pulled" when p > 0.
std::string synced_notice(const ManualSync& sync);

// One manual sync of `memory_id` with the account service at the profile's
// sync base: the account's memories this device lacks are brought in, then
// the memory's nodes are exchanged. Only an account ("ostrel") connection
// is used: without one the result is none and nothing is sent, so no other
// provider's key ever reaches the account service. Failures are the failing
// step's text. Blocks: call from a task.
tl::expected<std::optional<ManualSync>, std::string> sync_now(
    const std::shared_ptr<native_access::AccessProfile>& profile,
    const std::shared_ptr<vovi_memory_runtime::MemoryRuntime>& runtime, std::string_view memory_id,
    const platform::async::CancellationToken& token);

// ---- import and restore ------------------------------------------------------------

// What the memory menu says about items an import left out: how many, and
// the first three reasons; empty when nothing was left out.
std::string import_notes_text(const std::vector<vovi_memory_runtime::porting::ImportNote>& notes);

// (turns replayed, turns in all), or the reason it could not be read. Called
// on a task's thread.
using ReplayProgress = std::function<tl::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>(
    const platform::async::CancellationToken& token)>;

// Follows a replay from `scope`: waits `kReplayPollMs` in the page, reads the
// progress; while turns remain, the notice shows "Building memory… r/t turns"
// and it waits again; otherwise (caught up, an empty queue, or a progress
// that could not be read) the notice becomes `done_text` and `importing`
// false. The loop ends unreported with the scope.
void follow_replay(platform::reactive::Scope& scope, const app::Ui& ui, platform::reactive::Signal<bool> importing,
                   ReplayProgress progress, std::string done_text);

// Where the two file inputs report.
struct PortingState {
  platform::reactive::Signal<bool> importing;
  // What the last import left out (for the memory menu).
  platform::reactive::Signal<std::string> import_notes;
};

// The "Import conversations" input's change: files above `kUploadLimit`
// (reported or delivered) are refused and unreadable ones reported, each
// skipped; the others are streamed to the import folder, then imported into
// `memory_id` in one runtime call and the replay followed to "Import
// complete.".
void import_conversations(platform::reactive::Scope& scope, const app::Ui& ui, std::string memory_id,
                          PortingState state, std::vector<platform::reactive::FileRef> files);

// The "Import a memory" input's change: the first file that reads (within
// the restore bound, 1 GiB, checked on the reported size before reading) is
// restored as a new memory, which the interface then shows, and its replay
// followed to "Memory imported.".
void restore_memory(platform::reactive::Scope& scope, const app::Ui& ui, PortingState state,
                    std::vector<platform::reactive::FileRef> files);

// ---- the bar ----------------------------------------------------------------------

class MemoryTopbarActions final : public platform::reactive::Component<> {
 public:
  explicit MemoryTopbarActions(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps& props) override;

 private:
  void start_sync(const std::string& memory_id);
  void start_export(const std::string& memory_id, const std::string& name);

  platform::reactive::Scope* scope_;
  platform::reactive::Signal<bool> importing_;
  platform::reactive::Signal<bool> menu_open_;
  platform::reactive::Signal<std::string> import_notes_;
};

}  // namespace ostrel_vovi::memory_browser
