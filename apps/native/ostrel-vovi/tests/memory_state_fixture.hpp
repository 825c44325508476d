#pragma once
// Memory controller states for the views' tests, without a runtime: a loaded
// memory "mem_1" with the chats "chat_1" and "chat_2", and a connection that
// holds only default execution settings and a tool configuration.

#include <memory>
#include <optional>
#include <string>

#include "ostrel_vovi/memory_ui/connection.hpp"

namespace ostrel_vovi::memory_testing {

// The loaded state with `conversation` open (none: the new chat).
inline void load_chats(memory_ui::MemoryUiState& s, std::optional<std::string> conversation) {
  vovi_memory_runtime::commands::MemoryCatalogue catalogue;
  catalogue.default_memory = "mem_1";
  catalogue.selected_memory = "mem_1";
  memory_domain::memory::MemoryMeta meta;
  meta.id = "mem_1";
  meta.name = "Personal";
  catalogue.memories.push_back(meta);
  s.catalogue = std::move(catalogue);
  s.chats.clear();
  for (const char* id : {"chat_1", "chat_2"}) {
    memory_ui::ChatView view;
    view.memory_id = "mem_1";
    view.conversation_id = id;
    view.title = id;
    s.chats.push_back(std::make_shared<const memory_ui::ChatView>(std::move(view)));
  }
  s.selected.reset();
  if (conversation) s.selected = memory_ui::ChatRef{"mem_1", *conversation};
  s.status = 1;
}

// Opens another chat of the loaded state.
inline void select_chat(memory_ui::MemoryUiState& s, std::string conversation) {
  s.selected = memory_ui::ChatRef{"mem_1", std::move(conversation)};
}

// A send in flight in "mem_1": the controller is not ready.
inline void pend(memory_ui::MemoryUiState& s) { s.pending["mem_1"] = memory_ui::PendingSend{}; }

inline std::shared_ptr<const memory_ui::MemoryConnection> connection(memory_ui::MemoryConnection::ToolConfig tools,
                                                                     std::string model = "Balanced") {
  auto c = std::make_shared<memory_ui::MemoryConnection>();
  c->tool_config = std::move(tools);
  memory_ui::MemoryExecution defaults;
  defaults.authority.model = model;
  c->config.responder.model = std::move(model);
  c->execution = std::move(defaults);
  return c;
}

}  // namespace ostrel_vovi::memory_testing
