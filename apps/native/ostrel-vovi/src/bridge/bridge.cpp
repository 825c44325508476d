/*
 * Builds short JavaScript texts and sends them to the page through the reactor. The functions in
 * script only produce text; their namesakes below add a label and pass it to run(), which drops
 * the handle, so the caller hears nothing back. eval and pause differ in that they take callbacks.
 * Ids and texts from callers enter a script through literal() or, for the theme, through a fixed
 * choice of words, and a script that finds no element does nothing.
 */
#include "ostrel_vovi/bridge.hpp"

#include <memory>
#include <utility>

#include <platform/json/write.hpp>

namespace ostrel_vovi::bridge {

namespace {

// A JSON string also serves as a JavaScript string literal, quotes included, so a"b arrives as
// "a\"b" and does not end the literal early. The reserve allows for the two quotes; escapes make
// the string grow.
std::string literal(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  platform::json::append_string(out, value);
  return out;
}

void run(platform::reactive::Reactor& reactor, std::string label, std::string text) {
  (void)reactor.eval(std::move(label), std::move(text), {});
}

}  // namespace

namespace script {

// The timer puts the lookup after the page's current work, so an element being added by that work
// can be found.
std::string focus(std::string_view id) {
  return "setTimeout(()=>document.getElementById(" + literal(id) + ")?.focus());";
}

// Cancelling mousedown keeps a click inside the element from moving the focus, while inputs,
// textareas and labels still take it. The holdFocus mark stops a repeated call from adding a
// second listener; an element created anew under the same id has no mark and gets its own.
std::string hold_focus(std::string_view id) {
  return "setTimeout(()=>{const el=document.getElementById(" + literal(id) +
         ");if(!el||el.dataset.holdFocus)return;el.dataset.holdFocus='1';el.addEventListener('mousedown',e=>{if(e."
         "target.closest('input,textarea,label'))return;e.preventDefault();});});";
}

// The d.open test makes a repeated call harmless, since showModal() can throw on a dialog that is
// already open.
std::string open_dialog(std::string_view id) {
  return "setTimeout(()=>{const d=document.getElementById(" + literal(id) + "); if(d && !d.open)d.showModal();});";
}

// Runs without a timer, unlike open_dialog, so the dialog closes as soon as the script is
// evaluated.
std::string close_dialog(std::string_view id) { return "document.getElementById(" + literal(id) + ")?.close();"; }

std::string focus_menu(std::string_view id) {
  return "setTimeout(()=>document.getElementById(" + literal(id) + ")?.querySelector('button')?.focus());";
}

// Adding items.length before the remainder keeps a backward step from going negative. With three
// buttons, back from 0 gives (0-1+3)%3=2 and forward from 2 gives (2+1+3)%3=0. A menu without
// buttons yields NaN as the index, and the ?. turns that into nothing.
std::string menu_step(bool forward) {
  return std::string(
             "const menu=document.activeElement?.closest('[role=menu]');if(menu){const items=[...menu."
             "querySelectorAll('button')];const i=items.indexOf(document.activeElement);items[(i+") +
         (forward ? "1" : "-1") + "+items.length)%items.length]?.focus();}";
}

std::string open_url(std::string_view url) { return "window.open(" + literal(url) + ", '_blank');"; }

// apply() replaces the whole text and puts the caret at its end. If the field is not there yet,
// one retry follows after 30 ms; if that fails too, the text is dropped.
std::string set_composer(std::string_view text) {
  return "\n        const apply=()=>{\n            const field=document.getElementById('message-input');\n"
         "            if(!field)return false;\n            field.value=" +
         literal(text) +
         ";field.focus();field.setSelectionRange(field.value.length,field.value.length);\n            return true;\n"
         "        };\n        if(!apply())setTimeout(apply,30);\n    ";
}

// The page checks for the vovi-fonts element, so a second call adds no second style but still
// builds and sends the full text. Family, weights and base64 are inserted as they are into a
// double-quoted JavaScript string, so they must hold no double quote, backslash or line break, and
// the family no single quote either.
std::string install_fonts() {
  static constexpr std::string_view kHead =
      "if(!document.getElementById('vovi-fonts')){const s=document.createElement('style');s.id='vovi-fonts';s."
      "textContent=\"";
  static constexpr std::string_view kTail = "\";document.head.appendChild(s);}";
  static constexpr std::string_view kRuleHead = "@font-face{font-family:'";
  static constexpr std::string_view kRuleSource = "';src:url(data:font/ttf;base64,";
  static constexpr std::string_view kRuleWeight = ") format('truetype');font-weight:";
  static constexpr std::string_view kRuleTail = ";font-display:swap}";
  std::size_t count = 0;
  const EmbeddedFont* fonts = embedded_fonts(&count);
  // About 1 MB, needed once per page: sized exactly and not kept, so the
  // program holds no copy of the fonts beside the embedded text.
  std::size_t size = kHead.size() + kTail.size();
  // Must add up the same pieces the loop below appends. A piece missed here would not spoil the
  // text, only cause a reallocation and a larger buffer.
  for (std::size_t i = 0; i < count; ++i) {
    size += kRuleHead.size() + fonts[i].family.size() + kRuleSource.size() + fonts[i].base64.size() +
            kRuleWeight.size() + fonts[i].weights.size() + kRuleTail.size();
  }
  std::string text;
  text.reserve(size);
  text += kHead;
  for (std::size_t i = 0; i < count; ++i) {
    text += kRuleHead;
    text += fonts[i].family;
    text += kRuleSource;
    text += fonts[i].base64;
    text += kRuleWeight;
    text += fonts[i].weights;
    text += kRuleTail;
  }
  text += kTail;
  return text;
}

std::string set_theme(std::string_view theme) {
  // Any other word becomes empty, so the script reads if('') and takes the else branch, which
  // removes data-theme and leaves the choice to the system preference. As only two fixed words or
  // nothing can get through, name needs no literal().
  const std::string_view name = theme == "dark" || theme == "light" ? theme : std::string_view();
  std::string out = "const r=document.documentElement;if('";
  out += name;
  out += "')r.dataset.theme='";
  out += name;
  out += "';else delete r.dataset.theme;";
  return out;
}

// Assigning value from a script fires no input event, so listeners on the field do not hear of
// this change.
std::string set_field(std::string_view id, std::string_view value) {
  return "const field=document.getElementById(" + literal(id) + ");if(field)field.value=" + literal(value) + ";";
}

// The reply is sent only after the timer has run; bridge::pause waits for it.
std::string pause(std::uint32_t milliseconds) {
  return "await new Promise(r => setTimeout(r, " + std::to_string(milliseconds) + ")); vovi.send(true);";
}

}  // namespace script

platform::reactive::EvalHandle eval(platform::reactive::Reactor& reactor, std::string label, std::string script,
                                    platform::reactive::EvalCallbacks callbacks) {
  return reactor.eval(std::move(label), std::move(script), std::move(callbacks));
}

void focus(platform::reactive::Reactor& reactor, std::string_view id) { run(reactor, "focus", script::focus(id)); }
void hold_focus(platform::reactive::Reactor& reactor, std::string_view id) {
  run(reactor, "hold_focus", script::hold_focus(id));
}
void open_dialog(platform::reactive::Reactor& reactor, std::string_view id) {
  run(reactor, "open_dialog", script::open_dialog(id));
}
void close_dialog(platform::reactive::Reactor& reactor, std::string_view id) {
  run(reactor, "close_dialog", script::close_dialog(id));
}
void focus_menu(platform::reactive::Reactor& reactor, std::string_view id) {
  run(reactor, "focus_menu", script::focus_menu(id));
}
void menu_step(platform::reactive::Reactor& reactor, bool forward) {
  run(reactor, "menu_step", script::menu_step(forward));
}
void open_url(platform::reactive::Reactor& reactor, std::string_view url) {
  run(reactor, "open_url", script::open_url(url));
}
void set_composer(platform::reactive::Reactor& reactor, std::string_view text) {
  run(reactor, "set_composer", script::set_composer(text));
}
void install_fonts(platform::reactive::Reactor& reactor) { run(reactor, "install_fonts", script::install_fonts()); }
void set_theme(platform::reactive::Reactor& reactor, std::string_view theme) {
  run(reactor, "set_theme", script::set_theme(theme));
}
void set_field(platform::reactive::Reactor& reactor, std::string_view id, std::string_view value) {
  run(reactor, "set_field", script::set_field(id, value));
}

// Runs done after about the given time, or earlier if the script's channel ends first. For 500,
// the page waits 500 ms and replies, finish() calls done, and the later on_end finds pending
// empty. Both callbacks hold copies of finish, so the function sits behind a shared pointer for
// them to see the same state. An empty done is simply skipped.
void pause(platform::reactive::Scope& scope, std::uint32_t milliseconds, std::function<void()> done) {
  // The first reply or the end of the channel ends the wait, once.
  auto pending = std::make_shared<std::function<void()>>(std::move(done));
  auto finish = [pending] {
    if (!*pending) return;
    // Emptied before the call, so a finish() reached from within fn returns at once instead of
    // running it again.
    auto fn = std::exchange(*pending, nullptr);
    fn();
  };
  platform::reactive::EvalCallbacks callbacks;
  callbacks.on_reply = [finish](const platform::json::Value&) { finish(); };
  callbacks.on_end = [finish](const platform::reactive::EvalEnd&) { finish(); };
  scope.eval("pause", script::pause(milliseconds), std::move(callbacks));
}

}  // namespace ostrel_vovi::bridge
