/*
 * Builds the node tree for one conversation message, either as a readable article or, while its
 * editing signal is true, as an inline form over a draft signal. User text is shown as escaped
 * paragraphs, while assistant text goes through an optional slot that produces HTML, with a plain
 * escaped fallback. Copying runs a script in the page and waits for its boolean reply, and the
 * turn ending and debug figures are looked up by message id in the shared memory state. Opening
 * the editor needs a fixed order: fill the draft, turn editing on, then ask the page to focus the
 * field.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <platform/json/value.hpp>
#include <platform/reactive/reactor.hpp>
#include <platform/text/utf8.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/conversation/view.hpp"
#include "ostrel_vovi/icons.hpp"

namespace ostrel_vovi::conversation {

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::Match;
using platform::reactive::VNode;

// The copy script is cut into three pieces at the two places where the text goes in: the writeText
// argument here and field.value in the next piece. Each piece must therefore end or start exactly
// where a JavaScript expression fits.
constexpr std::string_view kCopyFirst =
    "\n        let ok=false;\n        try {\n            if(navigator.clipboard?.writeText) {\n"
    "                ok=await Promise.race([\n                    navigator.clipboard.writeText(";
// The clipboard promise races a 1000 ms timer that resolves to false, so a write that never
// settles cannot hold up the script. A false result, or a page without writeText, leads to the
// textarea fallback. The focused element is remembered first because selecting the textarea takes
// the focus away.
constexpr std::string_view kCopySecond =
    ").then(()=>true).catch(()=>false),\n                    new Promise(resolve=>setTimeout(()=>resolve(false),"
    "1000))\n                ]);\n            }\n            if(!ok) {\n                const active=document."
    "activeElement;\n                const field=document.createElement('textarea');\n                field.value=";
// The field is fixed and transparent, so it can be selected without showing or shifting the
// layout. Anything thrown turns ok into false, and the send stands after the try block so that a
// boolean goes back on either route.
constexpr std::string_view kCopyThird =
    ";field.style.position='fixed';field.style.opacity='0';\n                document.body.appendChild(field);"
    "field.select();\n                ok=document.execCommand('copy');field.remove();active?.focus();\n            }"
    "\n        } catch (_) { ok=false; }\n        vovi.send(ok);\n    ";

// Appends to out rather than returning a string, so the caller can write tags and text into one
// buffer. Working byte by byte is fine for UTF-8, as the bytes of a multi-byte character never
// equal these ASCII ones. For example, a<b becomes a&lt;b.
void escape_into(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// Used for the form's submit event, whose browser default would navigate the page. The rules are a
// function-local static, so the returned reference stays valid after the call.
const EventRules& always_prevent() {
  static const EventRules rules{.prevent = {Match::always()}, .stop = {}, .only = {}};
  return rules;
}

}  // namespace

// The timer moves the lookup to a later task, after the current one has finished. If no edit field
// is found the script does nothing. Focusing without scrolling and then scrolling the whole editor
// to the nearest edge keeps its buttons in view too, and the caret goes to the end of the text.
const std::string_view kFocusEditorScript =
    "setTimeout(()=>{const t=document.querySelector('.edit-text');if(!t)return;t.focus({preventScroll:true});"
    "t.setSelectionRange(t.value.length,t.value.length);t.closest('.inline-editor')?.scrollIntoView({block:'nearest',"
    "behavior:'instant'});});";

// The text enters the script only as a JavaScript literal made from a JSON string, so quotes and
// line breaks in it cannot end the expression early. The literal is used twice, hence the doubled
// size in the reserve.
std::string copy_script(std::string_view text) {
  const std::string literal = platform::reactive::js_literal(platform::json::Value(std::string(text)));
  std::string out;
  out.reserve(kCopyFirst.size() + kCopySecond.size() + kCopyThird.size() + 2 * literal.size());
  out.append(kCopyFirst).append(literal).append(kCopySecond).append(literal).append(kCopyThird);
  return out;
}

// Splits at each pair of newlines and returns views into the input, so the caller's text must
// outlive the result. There is always at least one piece: empty text gives one empty piece.
// "a\n\nb" gives "a" and "b", while "a\n\n\nb" gives "a" and "\nb", because matching runs from the
// left.
std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find("\n\n");
    if (at == std::string_view::npos) {
      out.push_back(text);
      return out;
    }
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 2);
  }
}

// The result is meant for inner_html, so every piece must be escaped before it is joined to the
// tags. Single newlines are kept as they are inside a paragraph.
std::string plain_answer_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::string_view piece : paragraphs(text)) {
    out += "<p>";
    escape_into(out, piece);
    out += "</p>";
  }
  return out;
}

// Keeps the order of the attachments but leaves out those without an image, so a position in this
// list can differ from the position among the attachments. Each pair holds the image string first
// and the name second.
std::vector<std::pair<std::string, std::string>> image_list(const state::Message& message) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : message.attachments) {
    if (a.image) out.emplace_back(a.image->str(), a.name);
  }
  return out;
}

// Other files do not count towards a collection: one image and three files still give the plain
// class, and two images give the collection class.
std::string media_class(const std::vector<state::Attachment>& attachments) {
  std::size_t images = 0;
  for (const auto& a : attachments) images += a.image ? 1 : 0;
  return images > 1 ? "message-media collection" : "message-media";
}

// Returns the first match, or 0 when there is none. In render the value searched for comes from
// the same message as the list, so a match exists there.
std::size_t image_index(const std::vector<std::pair<std::string, std::string>>& images, std::string_view image) {
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (images[i].first == image) return i;
  }
  return 0;
}

MessageView::MessageView(platform::reactive::Scope& scope)
    : ui_(app::ui_of(scope)),
      slots_(&app::slots_of(scope)),
      citations_(scope.use<CitationState>()),
      editing_(scope.signal(false)),
      draft_(scope.signal(std::string())) {}

VNode MessageView::render(const MessageProps& props) {
  const state::Message& m = props.message;
  const app::Ui ui = ui_;
  const std::string edit_id = "edit-" + std::to_string(m.id);
  auto article = el("article");
  article.attr("class", m.user ? "message user-turn" : "message assistant-turn")
      .attr("tabindex", "0")
      .attr("aria-label", m.user ? "Your message" : "Assistant message");
  if (!m.user) article.child(el("span").attr("class", "brand-mark assistant-logo").attr("aria-hidden", "true"));

  auto body = el("div");
  body.attr("class", "message-body");
  // While editing, the form stands in for the whole body: this branch returns before the text,
  // attachments, code and actions are built.
  if (editing_.get()) {
    const auto editing = editing_;
    const auto draft = draft_;
    const std::uint64_t id = m.id;
    // Shared by Cancel, Escape and a successful save. It leaves edit mode first, since the edit
    // button that carries edit_id exists only in the reading form, and then asks for focus to go
    // back there. The draft is left alone because the next opening overwrites it.
    auto close = [ui, editing, edit_id] {
      editing.set(false);
      if (ui.reactor != nullptr) bridge::focus(*ui.reactor, edit_id);
    };
    const bool blank = platform::text::is_blank(draft_.get());
    body.child(
        el("form")
            .attr("class", "inline-editor")
            .on(
                "submit",
                [ui, draft, id, close](const Event&) {
                  // The form closes only when edit reports success; otherwise it stays open with
                  // the draft intact. The flag is captured by reference and read straight after,
                  // so this relies on update running the callback before it returns.
                  bool saved = false;
                  ui.workspace.update([&](state::Workspace& w) { saved = w.edit(id, draft.peek()); });
                  if (saved) close();
                },
                always_prevent())
            .child(el("textarea")
                       .attr("class", "edit-text")
                       .attr("name", "message-edit")
                       .attr("aria-label", "Edit your message")
                       .initial_value(draft_.peek())
                       .on("input", [draft](const Event& e) { draft.set(std::string(e.value())); })
                       .on(
                           "keydown", [close](const Event&) { close(); },
                           EventRules{.prevent = {}, .stop = {}, .only = {Match().key("Escape")}}))
            .child(el("div")
                       .attr("class", "edit-actions")
                       .child(el("button")
                                  .attr("class", "button secondary")
                                  .attr("type", "button")
                                  .on("click", [close](const Event&) { close(); })
                                  .text("Cancel"))
                       .child(el("button")
                                  .attr("class", "button primary")
                                  .attr("type", "submit")
                                  .attr_if(blank, "disabled")
                                  .text("Save changes"))));
    article.child(std::move(body));
    return article;
  }

  // 1. Text.
  if (!m.text.empty_text()) {
    // User text goes in through text() one paragraph at a time, not as markup, so it takes a
    // different path from assistant answers.
    if (m.user) {
      auto bubble = el("div");
      bubble.attr("class", "message-text user-bubble");
      for (std::string_view piece : paragraphs(m.text.str())) bubble.child(el("p").text(piece));
      body.child(std::move(bubble));
    } else {
      std::vector<platform::reactive::SharedText> html =
          slots_->answer_html ? slots_->answer_html(ui, citations_, m.id, m.text, m.sources, m.media)
                              : std::vector{platform::reactive::share(plain_answer_html(m.text.str()))};
      body.child(el("div")
                     .attr("class", "message-text markdown-content")
                     .child(el("div").inner_html(std::move(html))));
    }
  }

  // 2. Attachments.
  if (!m.attachments.empty()) {
    // Every thumbnail's click handler holds its own copy of this list, so the dialog can page
    // through all images of the message. With a file, image A and image B attached, the list is A,
    // B and a click on B opens index 1.
    const auto images = image_list(m);
    auto media = el("div");
    media.attr("class", media_class(m.attachments));
    for (const auto& a : m.attachments) {
      if (a.image) {
        const std::size_t index = image_index(images, a.image->str());
        media.child(el("button")
                        .attr("class", "media-thumbnail")
                        .attr("type", "button")
                        .attr("aria-label", "Expand " + a.name)
                        .on("click",
                            [ui, images, index](const Event&) { ui.open_dialog(app::modal::Media{images, index}); })
                        .child(el("img").attr("src", a.image->str()).attr("alt", a.name).attr("loading", "lazy"))
                        .child(el("span").attr("class", "expand-label").child(icons::icon("image"))));
      } else {
        media.child(el("div").attr("class", "attachment-card").child(icons::icon("file")).child(el("span").text(a.name)));
      }
    }
    body.child(std::move(media));
  }

  // 3. Code.
  if (m.code) {
    body.child(el("div")
                   .attr("class", "code-block")
                   .attr("tabindex", "0")
                   .attr("role", "group")
                   .attr("aria-label", std::string(kCodeLanguage) + " code example")
                   .child(el("div")
                              .attr("class", "code-header")
                              .child(el("span").text(kCodeLanguage))
                              .child(platform::reactive::component<CopyButton>(CopyProps{*m.code, "Copy code"})))
                   .child(el("pre").child(el("code").text(m.code->str()))));
  }

  // 4. and 5. Citation targets and tool calls.
  if (!m.user && !m.sources.empty() && slots_->cite_targets) body.child(slots_->cite_targets(m.sources, m.id));
  if (slots_->message_tools) body.child(slots_->message_tools(m.id));
  if (!m.user) body.child(platform::reactive::component<TurnEnding>(TurnEndingProps{m.id}));

  // 6. Actions. An answer that wrote nothing has nothing to copy.
  auto actions = el("div");
  actions.attr("class", "message-actions")
      .attr("role", "group")
      .attr("aria-label", m.user ? "User message actions" : "Assistant message actions");
  // A user turn gets the button even when its text is empty.
  if (m.user || !m.text.empty_text()) {
    actions.child(platform::reactive::component<CopyButton>(
        CopyProps{m.text, m.user ? "Copy your message" : "Copy assistant message"}));
  }
  // Edit and Retry are offered only while engine() is false; the copy button above does not depend
  // on it.
  if (!ui.engine()) {
    if (m.user) {
      const auto editing = editing_;
      const auto draft = draft_;
      actions.child(el("button")
                        .attr("class", "icon-button")
                        .attr("type", "button")
                        .attr("id", edit_id)
                        .attr("title", "Edit message")
                        .attr("aria-label", "Edit message")
                        .on("click",
                            [ui, editing, draft, text = m.text](const Event&) {
                              // The draft must be set before editing is turned on, because the
                              // form takes its initial value from the draft. The message text is
                              // captured by value, so each opening starts again from the text of
                              // the message as rendered, dropping any cancelled draft.
                              draft.set(text.str());
                              editing.set(true);
                              if (ui.reactor != nullptr) {
                                (void)bridge::eval(*ui.reactor, "focus_editor", std::string(kFocusEditorScript));
                              }
                            })
                        .child(icons::icon("edit")));
    } else {
      actions.child(el("button")
                        .attr("class", "icon-button")
                        .attr("type", "button")
                        .attr("title", "Retry response")
                        .attr("aria-label", "Retry response")
                        .on("click", [ui](const Event&) { ui.notice.set(std::string(kRetryNotice)); })
                        .child(icons::icon("retry")));
    }
  }
  body.child(std::move(actions));

  // 7. The debug footer.
  if (!m.user) body.child(platform::reactive::component<MessageDebugFooter>(DebugFooterProps{m.id, props.debug}));
  article.child(std::move(body));
  return article;
}

// Builds one line per usage row, with newlines between rows and none at the end. A row with stage
// "s", 120 input tokens, 30 output tokens and 2 calls reads "s: 120 in · 30 out (2 calls)". No
// rows give an empty string.
std::string usage_title(const vovi_memory_runtime::commands::MessageDebug& record) {
  std::string title;
  for (const auto& row : record.usage) {
    if (!title.empty()) title += '\n';
    title += row.stage + ": " + std::to_string(row.input_tokens) + " in \u00b7 " + std::to_string(row.output_tokens) +
             " out (" + std::to_string(row.calls) + " calls)";
  }
  return title;
}

TurnEnding::TurnEnding(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)) {}

VNode TurnEnding::render(const TurnEndingProps& props) {
  if (!ui_.memory.get()) return {};
  // The ending is copied out of the state inside the callback, so nothing refers to the map once
  // with() returns. A turn id that is not in the map leaves the result empty, and nothing is
  // drawn.
  std::optional<memory_ui::Ending> ending = ui_.memory_state.with([&](const memory_ui::MemoryUiState& s) {
    std::optional<memory_ui::Ending> found;
    if (auto it = s.shown_turns.find(props.id); it != s.shown_turns.end()) found = it->second.ending;
    return found;
  });
  if (!ending) return {};
  // "failed" is the starting value, which is why the kFailed case just breaks. Listing every case
  // without a default lets a compiler warn when a new kind is added.
  std::string_view kind = "failed";
  switch (ending->kind) {
    case memory_ui::Ending::Kind::kStopped: kind = "stopped"; break;
    case memory_ui::Ending::Kind::kDenied: kind = "denied"; break;
    case memory_ui::Ending::Kind::kInterrupted: kind = "interrupted"; break;
    case memory_ui::Ending::Kind::kFailed: break;
  }
  return el("p")
      .attr("class", "turn-ending")
      .attr("data-ending", std::string(kind))
      .text(memory_ui::ending_text(*ending));
}

MessageDebugFooter::MessageDebugFooter(platform::reactive::Scope& scope) : ui_(app::ui_of(scope)) {}

VNode MessageDebugFooter::render(const DebugFooterProps& props) {
  if (!props.debug) return {};
  std::optional<vovi_memory_runtime::commands::MessageDebug> record =
      ui_.memory_state.with([&](const memory_ui::MemoryUiState& s) {
        std::optional<vovi_memory_runtime::commands::MessageDebug> found;
        if (auto it = s.shown_debug.find(props.id); it != s.shown_debug.end()) found = it->second;
        return found;
      });
  // Any one of the three kinds of data is enough to show the footer. A record with just lookups
  // therefore passes, and still gets the token chip below its lookup chips.
  if (!record || (record->usage.empty() && !record->context_tokens && record->lookups.empty())) return {};
  auto footer = el("div");
  footer.attr("class", "message-debug");
  for (const std::string& lookup : record->lookups) {
    footer.child(el("span").attr("class", "debug-chip lookup").text("\u21a9 " + lookup));
  }
  // The chip shows the totals, and its tooltip holds the breakdown by stage.
  footer.child(el("span")
                   .attr("class", "debug-chip")
                   .attr("title", usage_title(*record))
                   .text(std::to_string(record->total_input()) + " in \u00b7 " + std::to_string(record->total_output()) +
                         " out"));
  if (record->context_tokens) {
    footer.child(el("span").attr("class", "debug-chip").text("context " + std::to_string(*record->context_tokens)));
  }
  return footer;
}

// The scope is kept as a pointer because click handlers need it later for eval and pause, so it
// must outlive them. The attempt counter starts at 0 and the first click makes it 1.
CopyButton::CopyButton(platform::reactive::Scope& scope)
    : scope_(&scope),
      ui_(app::ui_of(scope)),
      copied_(scope.signal(false)),
      copying_(scope.signal(false)),
      attempt_(scope.signal(std::uint64_t{0})) {}

VNode CopyButton::render(const CopyProps& props) {
  const bool copied = copied_.get();
  const std::string label = copied ? std::string("Copied") : props.label;
  platform::reactive::Scope* scope = scope_;
  // The handler runs after render has returned, so it captures everything by value, including the
  // text to copy.
  auto click = [scope, ui = ui_, copied_sig = copied_, copying = copying_, attempt = attempt_,
                text = props.text](const Event&) {
    // Numbers this click so that an older timer cannot clear a newer tick. If click 1 succeeds and
    // click 2 follows before its pause ends, the first timer finds attempt 2 against its own 1 and
    // leaves the tick alone; the timer of click 2 then clears it.
    attempt.update([](std::uint64_t& a) { ++a; });
    const std::uint64_t mine = attempt.peek();
    copying.set(true);
    // Shared by both callbacks: on_reply stores the script's answer and on_end judges it, and the
    // pointer keeps it alive after the click handler has returned.
    auto answer = std::make_shared<std::optional<platform::json::Value>>();
    platform::reactive::EvalCallbacks callbacks;
    callbacks.on_reply = [answer](const platform::json::Value& v) {
      // The first reply counts; later ones are ignored.
      if (!*answer) *answer = v;
    };
    callbacks.on_end = [scope, ui, copied_sig, copying, attempt, mine, answer](const platform::reactive::EvalEnd&) {
      copying.set(false);
      // Success needs a reply that is a boolean and true. A script that ended without replying, a
      // reply of another type and a plain false all lead to the clipboard notice.
      if (*answer && (*answer)->is_bool() && (*answer)->boolean()) {
        copied_sig.set(true);
        bridge::pause(*scope, kCopiedMs, [copied_sig, attempt, mine] {
          if (attempt.peek() == mine) copied_sig.set(false);
        });
      } else {
        ui.notice.set(std::string(kClipboardNotice));
      }
    };
    scope->eval("copy", copy_script(text), std::move(callbacks));
  };
  // While copied is true, the title, the accessible label and the icon change together, so the
  // result is not shown by the picture alone.
  return el("button")
      .attr("class", "icon-button copy-button")
      .attr("type", "button")
      .attr("title", label)
      .attr("aria-label", label)
      .attr("data-copied", copied ? "true" : "false")
      .attr("aria-busy", copying_.get() ? "true" : "false")
      .on("click", std::move(click))
      .child(icons::icon(copied ? "check" : "copy"));
}

}  // namespace ostrel_vovi::conversation
