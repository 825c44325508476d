/*
 * Forgets memories, folds one memory into another and keeps the account record of the personal
 * memory, forgotten ids and unfinished absorbs. absorb() queues the source's conversations on the
 * target and records the pair; finish_absorbs() later forgets the source once the target's replay
 * is done. Removals pass through forget_with(), which saves the account state, then the selection,
 * then purges. Account changes are a read, an edit and a save under the account lock; where the
 * selection lock is held as well, it is taken first.
 */
#include "vovi_memory_runtime/manage/forgetting.hpp"

#include <algorithm>

namespace vovi_memory_runtime::manage {
namespace {

bool holds(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Removes every recorded pair equal to (source, target) in one account-state
// read-modify-write.
Result<void> remove_pair(ManageHost& host, const std::pair<std::string, std::string>& pair,
                         const CancellationToken& token) {
  auto guard = host.lock_account(token);
  if (!guard) return tl::unexpected(std::move(guard.error()));
  auto state = host.account(token);
  if (!state) return tl::unexpected(std::move(state.error()));
  std::erase(state->absorbing, pair);
  return host.save_account(*state, token);
}

}  // namespace

// Tries the caller's choice, then the selected memory, then the default, and takes the first that
// is not the removed one and is still in `remaining`. With `a` removed and selected, no
// preference, default `b`, and `b` and `c` remaining, it returns `b`. `remaining` must not be
// empty, since front() is the last resort; forget_with() checks that first.
std::string replacement(const SelectionIds& selection, std::string_view removed,
                        const std::optional<std::string>& preferred, const std::vector<std::string>& remaining) {
  for (const std::optional<std::string>* candidate :
       {&preferred, &selection.selected_memory, &selection.default_memory}) {
    if (*candidate && **candidate != removed && holds(remaining, **candidate)) return **candidate;
  }
  return remaining.front();
}

// Reads without the account lock, as nothing is written back. An id leaves this list through
// forget_sent(), or when forget_with() drops the oldest at the cap.
Result<std::vector<std::string>> pending_forgets(ManageHost& host, const CancellationToken& token) {
  auto state = host.account(token);
  if (!state) return tl::unexpected(std::move(state.error()));
  return std::move(state->forgotten);
}

Result<void> forget_sent(ManageHost& host, std::string_view id, const CancellationToken& token) {
  auto guard = host.lock_account(token);
  if (!guard) return tl::unexpected(std::move(guard.error()));
  auto state = host.account(token);
  if (!state) return tl::unexpected(std::move(state.error()));
  // An id that is not listed is no error: nothing is erased and the unchanged state is still
  // saved.
  std::erase(state->forgotten, std::string(id));
  return host.save_account(*state, token);
}

// Does not check that `id` names a memory; set_personal() and adopt_personal() load it first. The
// flag is set along with the id so that personal_id() stops falling back to the default memory.
Result<void> record_personal(ManageHost& host, std::string_view id, const CancellationToken& token) {
  auto guard = host.lock_account(token);
  if (!guard) return tl::unexpected(std::move(guard.error()));
  auto state = host.account(token);
  if (!state) return tl::unexpected(std::move(state.error()));
  state->personal = std::string(id);
  state->personal_set = true;
  return host.save_account(*state, token);
}

Result<void> set_personal(ManageHost& host, std::string_view id, const CancellationToken& token) {
  if (auto loaded = host.load(id, token); !loaded) return loaded;
  return record_personal(host, id, token);
}

// A recorded answer is final even when it is empty, as after the personal memory was forgotten.
// Before any record, the default memory counts as personal only if it bears kPersonalName;
// otherwise the result is an empty id, not an error. The fallback is not saved, so a rename can
// change the next answer.
Result<std::optional<std::string>> personal_id(ManageHost& host, const CancellationToken& token) {
  auto state = host.account(token);
  if (!state) return tl::unexpected(std::move(state.error()));
  if (state->personal_set) return std::move(state->personal);
  std::optional<std::string> default_id;
  {
    // The selection lock covers only the copy of the default id and is released before name_of()
    // runs.
    auto guard = host.lock_selection(token);
    if (!guard) return tl::unexpected(std::move(guard.error()));
    default_id = host.selection().default_memory;
  }
  if (!default_id) return tl::unexpected(std::string(kDefaultMissing));
  auto name = host.name_of(*default_id, token);
  if (!name) return tl::unexpected(std::move(name.error()));
  if (*name == kPersonalName) return default_id;
  return std::optional<std::string>();
}

Result<bool> is_blank(ManageHost& host, std::string_view id, const CancellationToken& token) {
  return host.is_blank(id, token);
}

// Puts `remote` in the place of a blank local memory. The checks come before the first write, so a
// local memory with chats, or a remote one that fails to load, leaves the account state as it was.
Result<void> adopt_personal(ManageHost& host, std::string_view local, std::string_view remote,
                            const CancellationToken& token) {
  // Without this return the memory just recorded as personal would be forgotten a few lines on.
  if (local == remote) return {};
  auto blank = host.is_blank(local, token);
  if (!blank) return tl::unexpected(std::move(blank.error()));
  if (!*blank) return tl::unexpected(std::string(kPersonalHasChats));
  if (auto loaded = host.load(remote, token); !loaded) return loaded;
  // Recorded before the forget, so forget_with() finds the personal id already pointing at
  // `remote` and leaves it alone, and a failed forget still keeps the new choice.
  if (auto recorded = record_personal(host, remote, token); !recorded) return recorded;
  return forget_with(host, local, std::string(remote), true, token);
}

// The selection lock is held from listing the memories to saving the selection, so another holder
// cannot change the selection in between and have that change overwritten. A failure partway
// undoes nothing: if saving the selection fails, the account state is already written.
Result<void> forget_with(ManageHost& host, std::string_view id, const std::optional<std::string>& preferred,
                         bool record, const CancellationToken& token) {
  {
    auto selection_guard = host.lock_selection(token);
    if (!selection_guard) return tl::unexpected(std::move(selection_guard.error()));
    auto local = host.local_memory_ids(token);
    if (!local) return tl::unexpected(std::move(local.error()));
    std::vector<std::string> remaining;
    for (std::string& other : *local) {
      if (other != id) remaining.push_back(std::move(other));
    }
    // Tested before anything is saved, so refusing to remove the last memory changes nothing.
    if (remaining.empty()) {
      return tl::unexpected(host.app_label() + " needs one memory. Create another before you forget this one.");
    }
    const SelectionIds current = host.selection();
    const std::string next = replacement(current, id, preferred, remaining);

    {
      auto account_guard = host.lock_account(token);
      if (!account_guard) return tl::unexpected(std::move(account_guard.error()));
      auto state = host.account(token);
      if (!state) return tl::unexpected(std::move(state.error()));
      // Only the caller's preference can inherit the personal role, not a selected or default
      // memory that replacement() picked. Without a usable preference the role becomes empty, and
      // the flag keeps personal_id() from naming the default memory instead.
      if (state->personal == id) {
        if (preferred && *preferred != id && holds(remaining, *preferred)) {
          state->personal = *preferred;
        } else {
          state->personal.reset();
        }
        state->personal_set = true;
      }
      // A repeated id is not added twice. Once the list holds kMaxForgotten ids, the oldest, at
      // the front, makes room for the new one.
      if (record && !holds(state->forgotten, id)) {
        if (state->forgotten.size() >= kMaxForgotten) state->forgotten.erase(state->forgotten.begin());
        state->forgotten.push_back(std::string(id));
      }
      if (auto saved = host.save_account(*state, token); !saved) return saved;
    }

    SelectionIds changed = current;
    if (changed.default_memory == id) changed.default_memory = next;
    if (changed.selected_memory == id) changed.selected_memory = next;
    if (auto persisted = host.persist_selection(changed, token); !persisted) return persisted;
  }
  // The files go after the selection mutex is released.
  return host.purge(id, token);
}

// With no preference given, forgetting the personal memory leaves the account without one.
Result<void> forget(ManageHost& host, std::string_view id, const CancellationToken& token) {
  return forget_with(host, id, std::nullopt, true, token);
}

// False means the id was not held here and nothing changed. `record` is passed as false, so this
// removal adds nothing to the list that pending_forgets() returns.
Result<bool> drop_forgotten(ManageHost& host, std::string_view id, const std::optional<std::string>& personal,
                            const CancellationToken& token) {
  auto local = host.local_memory_ids(token);
  if (!local) return tl::unexpected(std::move(local.error()));
  if (!holds(*local, id)) return false;
  if (auto forgot = forget_with(host, id, personal, false, token); !forgot) return tl::unexpected(forgot.error());
  return true;
}

// Makes one pass and does not wait. A pair at 3 of 10 with no replay running gets one started and
// stays recorded for a later call; at 10 of 10 and idle, its source is forgotten and counted. An
// error ends the pass, with earlier pairs already settled.
Result<std::uint64_t> finish_absorbs(ManageHost& host, const CancellationToken& token) {
  auto state = host.account(token);
  if (!state) return tl::unexpected(std::move(state.error()));
  std::uint64_t finished = 0;
  for (const auto& pair : state->absorbs_in_progress()) {
    const auto& [source, target] = pair;
    auto local = host.local_memory_ids(token);
    if (!local) return tl::unexpected(std::move(local.error()));
    // With either side gone there is nothing left to move, so the pair is dropped without being
    // counted.
    if (!holds(*local, source) || !holds(*local, target)) {
      if (auto removed = remove_pair(host, pair, token); !removed) return tl::unexpected(removed.error());
      continue;
    }
    auto replay = host.replay_state(target, token);
    if (!replay) return tl::unexpected(std::move(replay.error()));
    if (replay->done < replay->total) {
      if (!replay->running) {
        if (auto started = host.start_replay(target, kAbsorbReplayLanes, token); !started) {
          return tl::unexpected(started.error());
        }
      }
      continue;
    }
    if (replay->running) continue;
    // Both must still be here when the source goes.
    auto again = host.local_memory_ids(token);
    if (!again) return tl::unexpected(std::move(again.error()));
    if (holds(*again, source) && holds(*again, target)) {
      // Preferring `target` lets it inherit the personal role and any selection still on the
      // source. The pair is removed only after this succeeds, so a failed forget is met again on
      // the next pass.
      if (auto forgot = forget_with(host, source, target, true, token); !forgot) return tl::unexpected(forgot.error());
      ++finished;
    }
    if (auto removed = remove_pair(host, pair, token); !removed) return tl::unexpected(removed.error());
  }
  return finished;
}

// Only starts the move: the source stays in place until finish_absorbs() finds the target's replay
// complete.
Result<void> absorb(ManageHost& host, std::string_view source, std::string_view target,
                    const CancellationToken& token) {
  if (source == target) return tl::unexpected(std::string(kAbsorbIntoItself));
  bool queued = false;
  {
    // Held from the read to the record, so no other account-state change
    // lands in between and is lost when the state is written back.
    auto account_guard = host.lock_account(token);
    if (!account_guard) return tl::unexpected(std::move(account_guard.error()));
    auto state = host.account(token);
    if (!state) return tl::unexpected(std::move(state.error()));
    // `source` may be neither the source nor the target of a recorded pair. After `a` into `b`, a
    // request for `b` into `c` is refused while the first pair is recorded, but `d` into `b` is
    // accepted.
    for (const auto& [pair_source, pair_target] : state->absorbing) {
      if (pair_source == source) {
        return tl::unexpected(std::string(pair_target == target ? kAlreadyAbsorbing : kWaitForAbsorb));
      }
      if (pair_target == source) return tl::unexpected(std::string(kWaitForAbsorb));
    }
    if (auto loaded = host.load(target, token); !loaded) return loaded;
    auto can_infer = host.can_infer(target, token);
    if (!can_infer) return tl::unexpected(std::move(can_infer.error()));
    if (!*can_infer) return tl::unexpected(std::string(kNeedModelAccess));
    if (auto loaded = host.load(source, token); !loaded) return loaded;
    auto transcripts = host.transcripts(source, token);
    if (!transcripts) return tl::unexpected(std::move(transcripts.error()));
    std::vector<memory_domain::transcript::Transcript> kept;
    for (auto& transcript : *transcripts) {
      // Conversations without messages are left out, so a source holding nothing else queues no
      // work and starts no replay; its pair is still recorded for finish_absorbs() to settle.
      if (!transcript.messages.empty()) kept.push_back(std::move(transcript));
    }
    // The conversations are queued before the pair is recorded: a recorded
    // pair whose target has nothing outstanding is finished by forgetting the
    // source, so a pair must never be recorded before its chats are queued.
    queued = !kept.empty();
    if (queued) {
      if (auto enqueued = host.enqueue(target, std::move(kept), token); !enqueued) return enqueued;
    }
    state->absorbing.emplace_back(std::string(source), std::string(target));
    if (auto saved = host.save_account(*state, token); !saved) return saved;
  }
  if (queued) {
    // If the start fails, the pair is already recorded, and finish_absorbs() can start the replay
    // on a later pass.
    if (auto started = host.start_replay(target, kAbsorbReplayLanes, token); !started) return started;
  }
  return move_selection(host, source, target, token);
}

// The two ids move independently: with default `a` and selected `b`, moving `a` to `c` changes
// only the default. `to` is not checked here.
Result<void> move_selection(ManageHost& host, std::string_view from, std::string_view to,
                            const CancellationToken& token) {
  auto guard = host.lock_selection(token);
  if (!guard) return tl::unexpected(std::move(guard.error()));
  SelectionIds changed = host.selection();
  if (changed.default_memory == from) changed.default_memory = std::string(to);
  if (changed.selected_memory == from) changed.selected_memory = std::string(to);
  // Written even when nothing changed.
  return host.persist_selection(changed, token);
}

}  // namespace vovi_memory_runtime::manage
