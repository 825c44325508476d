// Copying a native session's view into the interface, and the model choices.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <brenvik_conversation/message_convert.hpp>
#include <platform/text/utf8.hpp>

#include "internal.hpp"
#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_bridge {

using brenvik_message::attempt_record::Phase;
using native_session::View;

namespace {

// No attempt counts as not active, just like one whose phase is no longer live.
bool is_active(const std::optional<native_session::Attempt>& attempt) {
  return attempt && brenvik_message::attempt_record::is_live(attempt->phase);
}

// A path's native form need not be valid UTF-8, so the result is text for display and may differ
// from the real path.
std::string lossy_path(const std::filesystem::path& path) {
  std::string out;
  platform::text::append_lossy_utf8(out, path.native());
  return out;
}

// Message ids are places counted from 1, so the first record gets id 1 at every projection.
std::vector<state::Message> converted(const native_session::Messages& records) {
  std::vector<state::Message> messages;
  messages.reserve(records.size());
  for (std::size_t j = 0; j < records.size(); ++j) {
    const auto& record = records[j];
    std::string text = brenvik_conversation::message_convert::session_text(record.message, record.parts);
    state::Message message;
    message.id = j + 1;
    message.user = record.message.user() != nullptr;
    message.text = state::Text(std::move(text));
    messages.push_back(std::move(message));
  }
  return messages;
}

// project compares this count before and after an update to notice that a sent message has
// arrived.
std::size_t user_count(const std::vector<state::Message>& messages) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                [](const state::Message& m) { return m.user; }));
}

}  // namespace

// Empty entries are passed over. Callers add 1 to the result to get the conversation number.
std::optional<std::size_t> session_index(const app::Ui& ui, const std::string& session_id) {
  const auto& sessions = ui.sessions.peek();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i] && sessions[i]->id() == session_id) return i;
  }
  return std::nullopt;
}

std::shared_ptr<native_session::NativeSession> session_at(const app::Ui& ui, std::uint64_t number) {
  const auto& sessions = ui.sessions.peek();
  // Numbers 0 and 1 both give index 0, and 3 gives index 2; the subtraction is avoided for 0,
  // where it would wrap around.
  const std::uint64_t at = number == 0 ? 0 : number - 1;
  if (at >= sessions.size()) return nullptr;
  return sessions[at];
}

// Both halves of each pair are the same text. An access profile offers the model ids of the
// matching connection, or nothing if it is not listed; a config offers its choice names, which
// configured_provider later maps to models.
Choices models_for(const app::Ui& ui, std::string_view connection_id) {
  Choices choices;
  if (ui.access.peek()) {
    const auto& connections = ui.connections.peek();
    if (!connections) return choices;
    for (const auto& connection : *connections) {
      if (connection.id != connection_id) continue;
      for (const auto& model : connection.models) choices.emplace_back(model.id, model.id);
      return choices;
    }
    return choices;
  }
  if (const auto& config = ui.native.peek()) {
    for (const auto& [choice, model] : config->models) choices.emplace_back(choice, choice);
  }
  return choices;
}

// Empty without an active session, since the choices depend on the connection that session is
// bound to.
Choices model_choices(const app::Ui& ui) {
  const auto& active = ui.session.peek();
  if (!active) return {};
  return models_for(ui, active->view().account_ref);
}

// Called for any session in the list, not just the open one. Each call updates the conversation's
// entry, while the composer, busy flag and notice follow only the open conversation.
void project(const app::Ui& ui, const View& view) {
  if (const auto& active = ui.session.peek(); active && active->id() == view.session) {
    ui.session_view.set(std::make_shared<const View>(view));
  }
  const auto index = session_index(ui, view.session);
  if (!index) return;
  const std::uint64_t n = *index + 1;

  // Only the workspace entry goes; the session keeps its place in the list. After conversation 2
  // is deleted, conversation 3 is therefore still number 3.
  if (view.deleted) {
    ui.workspace.update([&](state::Workspace& w) {
      std::erase_if(w.chats, [n](const state::Conversation& c) { return c.id == n; });
      if (w.active == n) w.active.reset();
    });
    return;
  }

  const Choices choices = models_for(ui, view.account_ref);
  std::string label;
  if (view.attempt) {
    if (ui.access.peek()) {
      label = view.attempt->model;
    } else if (const auto& config = ui.native.peek()) {
      // An attempt records the model, while the interface shows the choice name, so the configured
      // pairs are searched backwards: for a pair {"fast", "m-1"}, the model "m-1" gives "fast".
      for (const auto& [choice, model] : config->models) {
        if (model == view.attempt->model) {
          label = choice;
          break;
        }
      }
    }
  } else if (!choices.empty()) {
    // A first suggestion, used only if the conversation has no entry yet.
    label = choices.front().second;
  }

  std::vector<state::Message> messages = converted(*view.messages);
  const std::size_t new_users = user_count(messages);
  const bool active_attempt = is_active(view.attempt);
  bool grew = false;
  bool is_open = false;
  ui.workspace.update([&](state::Workspace& w) {
    state::Conversation* conversation = w.find(n);
    if (conversation == nullptr) {
      state::Conversation fresh;
      fresh.id = n;
      fresh.model = label;
      w.chats.push_back(std::move(fresh));
      conversation = &w.chats.back();
    }
    // Counted before the messages are replaced below. Going from two user messages to three means
    // the draft was sent and can be cleared; an assistant's reply alone leaves the count, and any
    // text typed meanwhile, untouched.
    grew = user_count(conversation->messages) < new_users;
    if (grew) conversation->draft.clear();
    conversation->title = view.title.empty() ? std::string(state::kNewTitle) : view.title;
    conversation->pinned = view.pinned;
    conversation->archived = view.archived;
    conversation->messages = std::move(messages);
    conversation->working_folder =
        view.folder ? std::optional<std::string>(lossy_path(*view.folder)) : std::nullopt;
    // Outside a live attempt the model chosen for the conversation is kept.
    if (active_attempt) conversation->model = label;
    // An archived conversation cannot stay open; is_open remains false and the steps after the
    // update are skipped.
    if (view.archived && w.active == n) {
      w.active.reset();
      return;
    }
    is_open = !view.archived && w.active == n;
  });
  if (!is_open) return;

  if (grew && ui.reactor != nullptr) bridge::set_composer(*ui.reactor, "");
  // sending() covers the time between begin_send and end_send, when the view may not show a live
  // attempt yet.
  ui.busy.set(active_attempt || ui.sessions.peek()[*index]->sending());
  if (view.attempt) {
    if (view.attempt->error) {
      ui.notice.set(*view.attempt->error);
    } else if (view.attempt->phase == Phase::Stopped) {
      ui.notice.set(std::string(kStoppedNotice));
    }
  }
  if (ui.reactor != nullptr) (void)bridge::eval(*ui.reactor, "scroll_end", std::string(app::kScrollEndScript));
}

}  // namespace ostrel_vovi::native_bridge
