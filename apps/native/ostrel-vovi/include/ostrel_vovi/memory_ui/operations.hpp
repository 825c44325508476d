#pragma once
// The interface context's conversation operations for memory chats: new
// chat, open, refresh, send and stop, and the memory route that the frame's
// `Ui` calls while it holds a memory connection.
//
// Interface thread only; each returns at once, the long work runs in tasks.

#include <cstdint>
#include <memory>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::memory_ui {

inline constexpr std::string_view kAttachmentsNotice = "Attachments are not integrated into this memory test build yet.";

// Shows the new chat (in the default memory).
void new_chat(const app::Ui& ui);
// Shows chat number `id` (past the end: the new chat).
void open(const app::Ui& ui, std::uint64_t id);
// Reloads the selected memory, keeping the selected chat.
void refresh(const app::Ui& ui);
// Sends the active conversation's draft.
void send(const app::Ui& ui);
// Stops the selected chat's answer (or the memory's pending send).
void stop(const app::Ui& ui);

// The route over these operations, the chat actions and the folder form.
std::shared_ptr<app::MemoryRoute> route();

}  // namespace ostrel_vovi::memory_ui
