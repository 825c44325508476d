// The program as a signed-in user runs it, against a mock account service on
// 127.0.0.1 whose chat route streams the answers:
// - Enter to the first streamed character painted in the page (timed in the
//   page: the key's event time to the frame after the character arrived),
//   against the model server's own time to its first byte;
// - the summed PSS of the program and its web processes after 1 turn and
//   after 100 turns of one chat;
// - on a profile of its own, the program's PSS after 200 turns of a few
//   sentences in one chat against a fresh start on that profile with the
//   chat opened (and the sums with its web processes, for the record);
// - the first frame showing the chats of a profile holding 200 of them
//   (the "Chats shown" milestone of the log) against the bare window's first
//   message, and that frame's PSS.
// One profile (file vault) is signed in and filled through WebDriver; each
// timed start runs on a fresh copy of it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>
#include <testing_support/account_service/account_service.hpp>
#include <testing_support/webdriver.hpp>

#include "processes.hpp"

namespace desktop_bench {
namespace {

using platform::json::Value;
using testing_support::WebDriver;
namespace account = testing_support::account_service;

using Env = std::vector<std::pair<std::string, std::string>>;

// The model's think time before its first byte, as a hosted model has one.
constexpr std::chrono::milliseconds kFirstByte{120};
constexpr int kChats = 200;
// The growth line compares turn 1 with turn kTurns; the long chat, on a
// profile of its own, has kLongTurns, which a fresh start then opens.
constexpr int kTurns = 100;
constexpr int kLongTurns = 200;
// Turns of the first chat whose Enter-to-character time is taken (the first
// few warm the page up).
constexpr int kTimedFrom = 5;
constexpr int kTimedTo = 45;
constexpr std::string_view kTurnPrefix = "bench turn ";
constexpr std::string_view kFirstText = "Zq";
constexpr std::string_view kLastText = " and that is all.";
const std::string kEnter = "\xEE\x80\x87";

// The text of the last user message of a chat request that answers the
// user (not a title, not a memory stage's structured answer).
std::string answered_text(const std::string& body) {
  if (body.find("concise 3-6 word title") != std::string::npos) return {};
  auto parsed = platform::json::parse(body);
  if (!parsed || parsed->find("response_format") != nullptr) return {};
  const Value* messages = parsed->find("messages");
  if (messages == nullptr || !messages->is_array()) return {};
  for (auto it = messages->array().rbegin(); it != messages->array().rend(); ++it) {
    const Value* role = it->find("role");
    if (role == nullptr || !role->is_string() || role->string() != "user") continue;
    const Value* content = it->find("content");
    if (content != nullptr && content->is_string()) return content->string();
    std::string text;
    if (content != nullptr && content->is_array()) {
      for (const Value& part : content->array()) {
        if (const Value* t = part.find("text"); t != nullptr && t->is_string()) text += t->string();
      }
    }
    return text;
  }
  return {};
}

std::string delta(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":" + quoted + "\"}}]}\n\n";
}

// The chat route: a user's turn gets a stream whose first delta comes after
// the think time; a memory stage an empty structured answer; everything else
// (titles) a short answer at once. Notes when the last request came, for the
// quiet wait.
struct ChatRoute {
  std::atomic<std::size_t> requests{0};
  std::atomic<std::int64_t> last_request_ns{0};
  // Answers of a few sentences (about 500 bytes), as the turns of a long chat.
  std::atomic<bool> long_answers{false};

  testing_support::Response answer(const testing_support::Request& request) {
    ++requests;
    last_request_ns = Clock::now().time_since_epoch().count();
    if (request.body.find("\"response_format\"") != std::string::npos) {
      return account::chat_text(account::empty_structured_answer(request.body));
    }
    const std::string text = answered_text(request.body);
    if (text.rfind(kTurnPrefix, 0) != 0 || text.size() > 40) return account::chat_text("Bench");
    std::vector<testing_support::Chunk> chunks;
    chunks.push_back({.data = delta(kFirstText), .delay = kFirstByte});
    chunks.push_back({.data = delta(" is the answer to " + text), .delay = std::chrono::milliseconds(30)});
    if (long_answers) {
      chunks.push_back({.data = delta(". "), .delay = std::chrono::milliseconds(10)});
      chunks.push_back({.data = delta("The chat goes on, and each answer adds a few sentences of plain text to it; "
                                      "nothing here needs a tool, a source or a file.\n\n"),
                        .delay = std::chrono::milliseconds(10)});
      chunks.push_back({.data = delta("It is **ordinary** Markdown with a list:\n\n- one point worth keeping\n"
                                      "- another point, a little longer than the first\n\n"),
                        .delay = std::chrono::milliseconds(10)});
      chunks.push_back({.data = delta("And a closing line that says the turn is over, in about as many words as a "
                                      "person would write to end a short reply in a chat that runs for hours"),
                        .delay = std::chrono::milliseconds(10)});
    }
    chunks.push_back({.data = delta(kLastText), .delay = std::chrono::milliseconds(30)});
    chunks.push_back({.data = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],"
                              "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":5}}\n\n"});
    chunks.push_back({.data = "data: [DONE]\n\n"});
    return testing_support::StreamedReply::event_stream(std::move(chunks));
  }

  // Waits until no request has come for `quiet` (a minute at most).
  void wait_quiet(std::chrono::milliseconds quiet) const {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      const auto last = Clock::time_point(Clock::duration(last_request_ns.load()));
      if (Clock::now() - last >= quiet) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// The pid of the program running on `profile` (started by the driver).
int program_pid(const fs::path& profile) {
  for (int pid : processes()) {
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.rfind(std::string(OV_BENCH_APP) + " ", 0) == 0 && cmdline.find(profile.string()) != std::string::npos) {
      return pid;
    }
  }
  return 0;
}

bool fail(const std::string& what) {
  std::printf("signed-in bench: %s\n", what.c_str());
  std::fflush(stdout);
  return false;
}

#define BENCH_SCRIPT(d, script) \
  if (!(d).wait_for(script, Value(true), std::chrono::seconds(60))) return fail(std::string("timed out: ") + (script))

bool sign_in(WebDriver& d) {
  BENCH_SCRIPT(d, "return !!document.getElementById('login-email')");
  if (!d.send_keys("#login-email", "bench@example.com")) return fail("typing the e-mail");
  if (!d.click("#login-email-send")) return fail("asking for a code");
  BENCH_SCRIPT(d, "return !!document.getElementById('login-code')");
  if (!d.send_keys("#login-code", "A1B2C3")) return fail("typing the code");
  if (!d.click("#login-code-verify")) return fail("verifying the code");
  BENCH_SCRIPT(d, "return !document.querySelector('.login-screen') && !!document.getElementById('message-input')");
  return true;
}

const char* const kIdle =
    "const c=document.querySelector('.composer'),i=document.getElementById('message-input');"
    "return !!c && !c.classList.contains('busy') && !!i && !i.readOnly";

// One turn in the open chat; the page's Enter-to-painted milliseconds.
bool turn(WebDriver& d, int n, double& ms) {
  BENCH_SCRIPT(d, kIdle);
  // The observer looks for the first characters in a new answer and stamps
  // the frame after they arrived.
  auto installed = d.execute(
      "const first=arguments[0];const before=document.querySelectorAll('.assistant-turn').length;"
      "window.__bench={};document.addEventListener('keydown',e=>{if(e.key==='Enter'&&window.__bench.enter===undefined)"
      "window.__bench.enter=e.timeStamp;},{capture:true});"
      "const o=new MutationObserver(()=>{const t=document.querySelectorAll('.assistant-turn');"
      "if(t.length<=before)return;const x=t[t.length-1].querySelector('.markdown-content');"
      "if(!x||!x.textContent.includes(first))return;o.disconnect();"
      "requestAnimationFrame(()=>setTimeout(()=>{window.__bench.painted=performance.now();},0));});"
      "o.observe(document.body,{subtree:true,childList:true,characterData:true});return true;",
      {Value(std::string(kFirstText))});
  if (!installed) return fail("installing the observer: " + installed.error());
  if (!d.send_keys("#message-input", std::string(kTurnPrefix) + std::to_string(n))) return fail("typing");
  if (!d.send_keys("#message-input", kEnter)) return fail("pressing Enter");
  if (!d.wait_for("return window.__bench.painted!==undefined&&window.__bench.enter!==undefined", Value(true),
                  std::chrono::seconds(60))) {
    auto shown = d.execute("return JSON.stringify({bench:window.__bench,answer:[...document.querySelectorAll("
                           "'.assistant-turn')].pop()?.textContent??null,toast:document.querySelector('.toast p')"
                           "?.textContent??null})");
    return fail("no streamed character was painted: " +
                (shown && shown->is_string() ? std::string(shown->string()) : std::string("(no page)")));
  }
  auto taken = d.execute("return window.__bench.painted-window.__bench.enter");
  if (!taken || !taken->is_number()) return fail("reading the times");
  ms = taken->as_f64().value_or(0);
  BENCH_SCRIPT(d, "const t=[...document.querySelectorAll('.assistant-turn .markdown-content')].pop();"
                  "return !!t && t.textContent.includes('" + std::string(kLastText) + "')");
  BENCH_SCRIPT(d, kIdle);
  return true;
}

bool new_chat(WebDriver& d) {
  if (!d.click("#new-chat")) return fail("starting a chat");
  BENCH_SCRIPT(d, "return document.querySelectorAll('.assistant-turn').length===0");
  return true;
}

// The program and its web processes once it has been quiet (no request to
// the model) for a few seconds and then as long again as it takes to give
// back what it freed.
struct Memory {
  double program = 0;  // MiB, the program's own process
  double tree = 0;     // MiB, with its web processes
};

Memory settled(int pid, const ChatRoute& route) {
  route.wait_quiet(std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  return {pss_own_mib(pid), pss_mib(pid)};
}

// Ends the driver's session and waits until the program is gone.
void close(WebDriver& d, int pid) {
  (void)d.delete_session();
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until && kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

// Starts the program on `profile` through the driver; its pid, or 0 (said).
int start(WebDriver& d, const fs::path& profile) {
  auto session = d.new_session(OV_BENCH_APP, {"--profile", profile.string()});
  if (!session) {
    fail(session.error());
    return 0;
  }
  const int pid = program_pid(profile);
  if (pid == 0) fail("the program's process was not found");
  return pid;
}

bool wants_starts(const Selection& lines) {
  return lines.wants("frame_startup_200_chats") || lines.wants("frame_pss_200_chats");
}

// Signs in on `profile`, takes the turn and growth figures (those of
// `lines`), and fills the profile with `kChats` chats when the start lines
// are wanted.
bool fill(const Env& env, const fs::path& profile, ChatRoute& route, const Selection& lines) {
  auto driver = WebDriver::start(env);
  if (!driver) return fail(driver.error());
  WebDriver& d = **driver;
  const int pid = start(d, profile);
  if (pid == 0 || !sign_in(d)) return false;

  const bool growth = lines.wants("pss_growth_100_turns");
  const bool enter = lines.wants("enter_to_first_character");
  const int turns = growth ? kTurns : enter ? kTimedTo : 1;
  std::vector<double> enter_ms;
  Memory one, many;
  for (int n = 1; n <= turns; ++n) {
    double ms = 0;
    if (!turn(d, n, ms)) return false;
    if (n >= kTimedFrom && n < kTimedTo) enter_ms.push_back(ms);
    if (growth && n == 1) one = settled(pid, route);
    if (growth && n == kTurns) many = settled(pid, route);
  }
  const double think = std::chrono::duration<double, std::milli>(kFirstByte).count();
  if (enter) {
    std::printf("Enter to the first character: median %.1f ms over %zu turns (the model thinks %.0f ms)\n",
                median(enter_ms), enter_ms.size(), think);
    target("enter_to_first_character", median(enter_ms), think, "ms", 50.0);
  }
  if (growth) {
    std::printf("PSS with the web processes %.1f MiB after 1 turn, %.1f MiB after %d (the program alone %.1f MiB, "
                "%.1f MiB)\n",
                one.tree, many.tree, kTurns, one.program, many.program);
    target("pss_growth_100_turns", many.tree, one.tree, "MiB", one.tree * 0.10);
  }
  if (!wants_starts(lines)) {
    close(d, pid);
    return true;
  }

  for (int n = 2; n <= kChats; ++n) {
    double ms = 0;
    if (!new_chat(d) || !turn(d, kTurns + n, ms)) return false;
  }
  BENCH_SCRIPT(d, "return document.querySelectorAll('.chat-row').length>=" + std::to_string(kChats));
  route.wait_quiet(std::chrono::seconds(2));
  close(d, pid);
  return true;
}

// On a profile of its own: `kLongTurns` turns of a few sentences in one
// chat, then a fresh start on that profile with the chat opened.
bool long_chat(const Env& env, const fs::path& profile, ChatRoute& route) {
  auto driver = WebDriver::start(env);
  if (!driver) return fail(driver.error());
  WebDriver& d = **driver;
  int pid = start(d, profile);
  if (pid == 0 || !sign_in(d)) return false;
  route.long_answers = true;
  const auto started = Clock::now();
  for (int n = 1; n <= kLongTurns; ++n) {
    double ms = 0;
    if (!turn(d, n, ms)) return false;
  }
  const double taken = std::chrono::duration<double>(Clock::now() - started).count();
  route.long_answers = false;
  const Memory longest = settled(pid, route);
  close(d, pid);

  if ((pid = start(d, profile)) == 0) return false;
  BENCH_SCRIPT(d, "return !!document.querySelector('.chat-row .chat-link')");
  if (!d.click(".chat-row .chat-link")) return fail("opening the long chat");
  BENCH_SCRIPT(d, "return document.querySelectorAll('.assistant-turn .markdown-content').length>=" +
                      std::to_string(kLongTurns));
  const Memory fresh = settled(pid, route);
  close(d, pid);
  std::printf("PSS after %d turns of one chat (%.0f s): program %.1f MiB, with its web processes %.1f MiB; a fresh "
              "start with that chat opened: %.1f MiB, %.1f MiB\n",
              kLongTurns, taken, longest.program, longest.tree, fresh.program, fresh.tree);
  target("pss_after_200_turns", longest.program, fresh.program, "MiB", fresh.program * 0.15);
  return true;
}

// A mock account service whose chat route is `route`, and the program's
// environment pointing at it.
struct Service {
  Service(const fs::path& scratch, const std::string& name, const std::string& display)
      : route(std::make_shared<ChatRoute>()) {
    service.server().route("POST", std::string(account::path_of(account::Endpoint::kChatCompletions)),
                           [route = route](const testing_support::Request& r) { return route->answer(r); });
    const fs::path overrides = scratch / (name + "-services.json");
    std::ofstream(overrides) << "{\"hosted_endpoint\":\"" << service.api_base() << "\",\"signin_base\":\""
                             << service.api_base() << "\"}\n";
    env = {{"DISPLAY", display},
           {"NO_AT_BRIDGE", "1"},
           {"GTK_A11Y", "none"},
           {"OSTREL_VOVI_DEV_VAULT", "1"},
           {"OSTREL_VOVI_AUTOMATION", "1"},
           {"OSTREL_VOVI_SERVICE_OVERRIDES", overrides.string()}};
  }
  account::AccountService service;
  std::shared_ptr<ChatRoute> route;
  Env env;
};

}  // namespace

void signed_in(const fs::path& scratch, const std::string& display, const Selection& lines) {
  if (!OV_BENCH_OVERRIDES) {
    std::printf("signed-in figures: this build's program reads no service override file (use scripts/bench)\n");
    return;
  }
  // The long chat has an account of its own, so that nothing of it reaches
  // the other profile through the account's memory sync.
  if (lines.wants("pss_after_200_turns")) {
    Service lone(scratch, "long-chat", display);
    if (!long_chat(lone.env, scratch / "long-chat", *lone.route)) return;
  }
  Service service(scratch, "signed-in", display);
  const Env& env = service.env;
  ChatRoute* const route = service.route.get();
  const fs::path filled = scratch / "signed-in";
  const auto started = Clock::now();
  if (!lines.wants("pss_growth_100_turns") && !lines.wants("enter_to_first_character") && !wants_starts(lines)) return;
  if (!fill(env, filled, *route, lines) || !wants_starts(lines)) return;
  std::printf("signed in and filled %d chats in %.0f s\n", kChats,
              std::chrono::duration<double>(Clock::now() - started).count());

  int serial = 0;
  auto app = [&]() {
    const fs::path profile = scratch / ("chats-" + std::to_string(serial++));
    fs::copy(filled, profile, fs::copy_options::recursive);
    fs::remove(profile / "logs" / "vovi.log");
    platform::process::Command command(OV_BENCH_APP, {"--profile", profile.string()});
    command.env = env;
    command.stdout_mode = platform::process::Stdio::kNull;
    command.stderr_mode = platform::process::Stdio::kNull;
    const fs::path log = profile / "logs" / "vovi.log";
    Run run = run_once(command, [log](platform::process::Child&) { return wait_for_text(log, "Chats shown"); });
    if (read_file(log).find("chats=" + std::to_string(kChats)) == std::string::npos) {
      std::printf("signed-in bench: the frame did not show %d chats\n", kChats);
    }
    std::error_code ec;
    fs::remove_all(profile, ec);
    return run;
  };
  auto bare = [&]() { return run_bare(scratch / ("chats-bare-" + std::to_string(serial++)), env); };
  const Starts starts = alternate_starts(app, bare);
  std::printf("%d chats shown: app %.3f s, bare first message %.3f s; PSS app %.1f MiB, bare %.1f MiB\n", kChats,
              starts.app_s, starts.bare_s, starts.app_pss, starts.bare_pss);
  target("frame_startup_200_chats", starts.app_s, starts.bare_s, "s", 0.35);
  target("frame_pss_200_chats", starts.app_pss, starts.bare_pss, "MiB", 48.0);
}

}  // namespace desktop_bench
