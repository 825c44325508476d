#pragma once
// Forgetting memories on this device, the account's personal memory and
// finishing absorbs; starting an absorb and its selection move. Every
// failure is a user-facing text. Blocking; any thread but the interface's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vovi_memory_runtime/manage/host.hpp"

namespace vovi_memory_runtime::manage {

inline constexpr std::string_view kDefaultMissing = "Default memory is missing";
inline constexpr std::string_view kPersonalHasChats = "This Personal memory has chats, so it is kept";
inline constexpr std::string_view kPersonalName = "Personal";
inline constexpr std::string_view kAbsorbIntoItself = "Choose a different memory to absorb it into";
inline constexpr std::string_view kAlreadyAbsorbing = "This memory is already being absorbed";
inline constexpr std::string_view kWaitForAbsorb = "Wait for the absorb already running with this memory to finish";
inline constexpr std::string_view kNeedModelAccess =
    "Connect model access before absorbing a memory, so its chats can be learned from";
inline constexpr int kAbsorbReplayLanes = 2;

// The memory that takes a forgotten memory's place: the preferred id, else
// the selected, else the default memory (each only when it is not `removed`
// and is among `remaining`), else the first of `remaining` (never empty).
std::string replacement(const SelectionIds& selection, std::string_view removed,
                        const std::optional<std::string>& preferred, const std::vector<std::string>& remaining);

Result<std::vector<std::string>> pending_forgets(ManageHost& host, const CancellationToken& token);
Result<void> forget_sent(ManageHost& host, std::string_view id, const CancellationToken& token);
Result<void> record_personal(ManageHost& host, std::string_view id, const CancellationToken& token);
Result<void> set_personal(ManageHost& host, std::string_view id, const CancellationToken& token);
Result<std::optional<std::string>> personal_id(ManageHost& host, const CancellationToken& token);
Result<void> adopt_personal(ManageHost& host, std::string_view local, std::string_view remote,
                            const CancellationToken& token);
Result<bool> is_blank(ManageHost& host, std::string_view id, const CancellationToken& token);

// Forgets a memory here: the selection moves to its replacement, the id is
// recorded for deletion on the service when `record` is set, and its files go.
Result<void> forget_with(ManageHost& host, std::string_view id, const std::optional<std::string>& preferred,
                         bool record, const CancellationToken& token);
Result<void> forget(ManageHost& host, std::string_view id, const CancellationToken& token);
// A memory the service deleted; false when it is not on this device.
Result<bool> drop_forgotten(ManageHost& host, std::string_view id, const std::optional<std::string>& personal,
                            const CancellationToken& token);
// The number of absorbs finished.
Result<std::uint64_t> finish_absorbs(ManageHost& host, const CancellationToken& token);

// Starts absorbing `source` into `target`: the source's conversations are
// queued for replay into the target, the pair is recorded, the replay starts
// and the selection moves to the target. `finish_absorbs` forgets the source
// once the target has replayed everything.
Result<void> absorb(ManageHost& host, std::string_view source, std::string_view target,
                    const CancellationToken& token);
Result<void> move_selection(ManageHost& host, std::string_view from, std::string_view to,
                            const CancellationToken& token);

}  // namespace vovi_memory_runtime::manage
