#pragma once
// Journeys: the installed program driven as a user drives it. Each test
// binary installs the build's tree once (`cmake --install` into a temporary
// folder named "ostrel-vovi-…"); each journey gets loopback servers (the mock
// account service with a scripted model behind its chat route, and a catch-all
// server for every other service address), an override file that points the
// program at them, and runs the installed program under the binary's own X
// server through WebKitWebDriver, in the private bus and keyring that
// run_in_keyring.sh gives the binary.
//
//   TEST_F(Journey, SomethingAUserDoes) {
//     model.answer(Answer().text("Hello ").text("there"));
//     Program& app = start();
//     ASSERT_NO_FATAL_FAILURE(sign_in(app));
//     ASSERT_NO_FATAL_FAILURE(send(app, "Hi"));
//     EXPECT_PAGE(app, "return document.querySelector('.markdown-content')?.textContent === 'Hello there'");
//     stop(app);
//   }
//
// A journey of another topic goes into `<topic>_journey_test.cpp` in this
// folder (the build takes every such file). Its file-local helpers go
// into a namespace named after the topic: the test sources are compiled in
// unity batches, where two files' anonymous namespaces meet.
//
// On a failed assertion the harness keeps a screenshot of every running
// program; when the journey ends with a failure it keeps the programs' logs
// and stored profiles and the mock's request log too, in a folder the failure
// output names ($OV_JOURNEY_OUTPUT, else journey-output/ in this folder's
// build folder).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/value.hpp>
#include <testing_support/account_service/account_service.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>
#include <testing_support/webdriver.hpp>

namespace ostrel_vovi::journeys {

namespace fs = std::filesystem;
using platform::json::Value;
using testing_support::Event;
using testing_support::account_service::AccountService;
using testing_support::account_service::Endpoint;

// How long a journey waits for something a user would wait for: a guard
// against a hang on a loaded machine running the sanitized program, never an
// expected time. 90 s, or $OV_JOURNEY_PATIENCE seconds (shorter while
// working on a journey that fails).
std::chrono::milliseconds patience();
inline const std::chrono::milliseconds kPatience = patience();

// ---- the installed tree ----------------------------------------------------

struct InstalledTree {
  fs::path root;
  fs::path program;  // bin/ostrel-vovi
  fs::path extract;  // bin/ostrel-vovi-extract
};

// The tree installed once for this test binary; a failed install fails every
// journey that asks for it.
const InstalledTree& installed();
// Installs the build's tree into `prefix` (made when missing): for a journey
// that changes its tree, such as an update replacing it.
tl::expected<InstalledTree, std::string> install_tree(const fs::path& prefix);

// The test peers' installed npm packages (testing/peers/node_modules).
fs::path peers_folder();

// ---- the scripted model ----------------------------------------------------

// One chat-completions request as the model sees it.
struct ModelRequest {
  testing_support::Request http;
  Value body;  // the parsed body; null when it was not JSON

  // The name of the structured answer asked for (response_format's
  // json_schema name); empty for none.
  std::string schema() const;
  // The request that names the conversation.
  bool is_title() const;
  // A request that answers the user: neither a title nor a structured answer.
  bool is_answer() const { return !is_title() && schema().empty(); }
  // The text of the last message of that role ("user", "tool", "system");
  // empty when there is none.
  std::string last_text(std::string_view role) const;
  // The names of the tools offered.
  std::vector<std::string> tool_names() const;
  // Whether the raw body contains `text`.
  bool mentions(std::string_view text) const { return http.body.find(text) != std::string::npos; }
};

// A streamed chat answer: text deltas, tool calls, a finish reason, and
// where the stream waits or breaks off.
//
//   Answer().text("Partial ").hold(release).text("rest")   // waits for `release`
//   Answer().tool_call("write_file", R"({"path":"a.txt","content":"hi"})")
class Answer {
 public:
  Answer& text(std::string_view delta);
  Answer& reasoning(std::string_view delta);
  // A whole tool call in one delta; `id` defaults to "call_<n>".
  Answer& tool_call(std::string_view name, std::string_view arguments, std::string id = {});
  // The chunks after this one wait for `release` (a server stopping ends the wait).
  Answer& hold(Event release);
  // The finish reason; without one, "tool_calls" when the answer calls a
  // tool, else "stop".
  Answer& finish(std::string_view reason);
  Answer& usage(std::uint32_t prompt, std::uint32_t completion);
  // An error status with a JSON error body instead of a stream.
  static Answer error(int status, std::string_view message);

  testing_support::Response response() const;

 private:
  struct Piece {
    std::string data;
    std::optional<Event> hold;
  };
  std::vector<Piece> pieces_;
  std::optional<std::string> finish_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> usage_;
  std::optional<std::pair<int, std::string>> error_;
  std::size_t calls_ = 0;
  std::optional<Event> pending_hold_;
};

// The hosted model behind the mock's chat route. Answering requests take the
// queued answers in turn (an unscripted one gets a short fixed text and is
// counted); titling requests get the title; a structured request gets its
// stage's handler, by default the schema's required members, empty (a stage
// with nothing to report).
class ScriptedModel {
 public:
  using Answerer = std::function<Answer(const ModelRequest&)>;
  using StageAnswerer = std::function<Value(const ModelRequest&)>;

  // The fixed text of an answering request no answer was queued for.
  static constexpr std::string_view kUnscripted = "(no answer was scripted)";

  void answer(Answer answer);
  // An answer made from the request it answers.
  void answer_with(Answerer answerer);
  void title(std::string title);
  void stage(std::string schema, StageAnswerer answerer);

  // The route's handler (the fixture installs it).
  testing_support::Response respond(const testing_support::Request& request);

  std::vector<ModelRequest> requests() const;
  std::vector<ModelRequest> answering() const;
  std::size_t unscripted() const;
  // Blocks until `count` answering requests have come.
  [[nodiscard]] bool wait_for_answering(std::size_t count, std::chrono::milliseconds guard = patience()) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Answerer> queued_;
  std::size_t next_ = 0;
  std::string title_ = "Scripted chat";
  std::map<std::string, StageAnswerer> stages_;
  std::vector<ModelRequest> requests_;
  std::size_t unscripted_ = 0;
};

// ---- one running program ---------------------------------------------------

class Program {
 public:
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  testing_support::WebDriver& driver() { return *driver_; }
  const fs::path& profile() const { return profile_; }
  fs::path log() const { return profile_ / "logs" / "vovi.log"; }
  int pid() const { return pid_; }
  bool running() const;

  // Runs a script (a function body: "return …").
  tl::expected<Value, std::string> run(const std::string& script);
  // Calls `script` until it gives true; on the guard's end, the failure names
  // the script and what it gave last.
  ::testing::AssertionResult wait_for(const std::string& script, std::chrono::milliseconds guard = patience());
  // Waits until the first element `css` finds has exactly this text content;
  // the failure shows the text it had.
  ::testing::AssertionResult has_text(const std::string& css, std::string_view expected,
                                      std::chrono::milliseconds guard = patience());
  // The text content of the first element `css` finds, once there is one.
  std::optional<std::string> text(const std::string& css, std::chrono::milliseconds guard = patience());
  // Clicks the element once it is there and enabled.
  ::testing::AssertionResult click(const std::string& css);
  // Clicks the button (or link, or menu item) inside `within` whose text is
  // `label`, once there is one and it is enabled.
  ::testing::AssertionResult click_text(const std::string& label, const std::string& within = "body");
  // Real key presses into the element once it is there and enabled
  // (WebDriver key codes: kEnter).
  ::testing::AssertionResult type(const std::string& css, const std::string& keys);
  // Sets a field's value as typing would, with an input event: for texts
  // with characters a key press cannot give.
  ::testing::AssertionResult fill(const std::string& css, const std::string& value);
  // Waits until the log holds `line`.
  ::testing::AssertionResult wait_for_log(std::string_view line, std::chrono::milliseconds guard = patience()) const;

  // Stops the program: SIGTERM (or `signal`) and waits until it is gone.
  ::testing::AssertionResult stop(int signal = 15);

 private:
  friend class Journey;
  Program() = default;
  std::unique_ptr<testing_support::WebDriver> driver_;
  fs::path profile_;
  int pid_ = -1;
};

inline constexpr std::string_view kEnter = "\xEE\x80\x87";   // U+E007
inline constexpr std::string_view kEscape = "\xEE\x80\x8C";  // U+E00C

// ---- the fixture -------------------------------------------------------------

class Journey : public ::testing::Test {
 protected:
  Journey();
  ~Journey() override;
  void SetUp() override;
  void TearDown() override;

  // The folder of a named profile (in this journey's temporary folder).
  fs::path profile_folder(std::string_view name = "profile") const;
  // Starts the installed program on a profile and waits for its page;
  // `env` adds to its environment. A failure to start is fatal
  // (ASSERT_NO_FATAL_FAILURE around the call, or check `running()`).
  // `program` is another installed program to start (a tree of the journey's own).
  Program& start(std::string_view profile = "profile", std::vector<std::pair<std::string, std::string>> env = {},
                 const fs::path& program = {});
  // Stops it (SIGTERM, or SIGKILL with `kill_it`); the object stays, for its
  // profile and log.
  void stop(Program& program, bool kill_it = false);

  // Signs in through the sign-in card with the mock's code.
  void sign_in(Program& program, const std::string& email = "user@example.com");
  // Waits until the composer takes a message (no answer running), types it
  // and presses Enter.
  void send(Program& program, const std::string& text);

  // What the override file holds; a journey may change members before a start
  // ("hosted_endpoint", "signin_base", "display_domain", "api_host",
  // "account_web", "search_origin", "model_hub", "video_origin", "ca_file",
  // "first_update_check_seconds").
  std::map<std::string, std::string> overrides;
  // The journey's temporary folder (profiles, the override file, XDG folders).
  testing_support::TempDir temp{"ov-journey-"};
  AccountService account;
  ScriptedModel model;
  // Answers every other service address (search, model hub, video site,
  // account web pages) with 404 and records what reached it.
  testing_support::HttpServer elsewhere;

  // Links the program handed to the desktop's browser, in order.
  std::vector<std::string> opened_links() const;
  // The folder where this journey's evidence goes when it fails.
  fs::path evidence_folder() const;

 public:
  // Keeps a screenshot of every running program now (on each failed
  // assertion the harness does so by itself).
  void keep_screenshots(std::string_view why);
  // The journey running now, if any.
  static Journey* current();

 private:
  using Env = std::vector<std::pair<std::string, std::string>>;
  Env environment(const Env& extra);
  void keep_evidence();
  std::vector<std::unique_ptr<Program>> programs_;
  std::vector<fs::path> profiles_used_;
  fs::path evidence_;
  int screenshots_ = 0;
  bool evidence_announced_ = false;
};

// Expects `script` to give true within the patience (the failure shows the
// script and its last value).
#define EXPECT_PAGE(program, script) EXPECT_TRUE((program).wait_for(script))
#define ASSERT_PAGE(program, script) ASSERT_TRUE((program).wait_for(script))

// A JSON string literal of `text`, for building scripts.
std::string js(std::string_view text);

}  // namespace ostrel_vovi::journeys
