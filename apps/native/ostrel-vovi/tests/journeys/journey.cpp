// The journeys' harness: the installed tree, the scripted model, the running
// program and the fixture, and the test binary's main with its X server.
#include "journey.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <zlib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/process/process.hpp>
#include <testing_support/model_server/answers.hpp>

namespace ostrel_vovi::journeys {

namespace answers = testing_support::model_server::answers;
namespace json = platform::json;
using platform::async::CancellationToken;
using platform::async::Clock;
using platform::async::Deadline;

namespace {

// Points at the server that main() owns, and is null outside the test run. While it is null,
// programs get an empty DISPLAY and failure shots have no screen to fall back on.
testing_support::Xvfb* g_display = nullptr;
// Set first thing in SetUp and cleared in TearDown and the destructor, because GoogleTest gives a
// listener no way to reach the running fixture.
Journey* g_current = nullptr;

// A file that cannot be read comes back as empty text, so callers treat a vanished process or a
// log not yet written as having no content.
std::string slurp(const fs::path& path) { return testing_support::read_file(path).value_or(std::string()); }

// ---- processes ---------------------------------------------------------------

// The process running `program` on `profile`: the driver starts it, so it is
// found by its executable and its arguments.
int find_program(const fs::path& program, const fs::path& profile) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    // /proc also holds entries such as "meminfo"; an all-digit name is a process id, which is also
    // what lets stoi below take the name as it is.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code ec;
    // The link cannot be read for a process that has just ended or belongs to another user. The
    // error code turns that into a skip where the throwing form would end the search.
    const fs::path exe = fs::read_symlink(fs::path("/proc") / name / "exe", ec);
    // Whole paths are compared, so `program` has to be spelled as the kernel resolves it, with no
    // symlink on the way.
    if (ec || exe != program) continue;
    std::string cmdline = slurp(fs::path("/proc") / name / "cmdline");
    // The kernel separates arguments with NUL bytes. As newlines they let the profile be matched
    // as one whole argument: "/tmp/a" is found in "--profile\n/tmp/a\n" but not in
    // "--profile\n/tmp/ab\n".
    std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');
    if (cmdline.find("\n" + profile.string() + "\n") == std::string::npos) continue;
    found = std::stoi(name);
    break;
  }
  closedir(proc);
  return found;
}

// Whether `pid` is a live process (a zombie waiting for its parent is not).
bool alive(int pid) {
  // find_program gives -1 when it finds nothing, and that must count as not running.
  if (pid <= 0) return false;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets, so the
  // last ')' is taken. In "7 (a) b) Z 1" that is index 7, and the state letter stands two further
  // on, at 9.
  const auto close = stat.rfind(')');
  // A line too short to hold a state counts as alive, so only a clear 'Z' marks the process as
  // ended.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// ---- evidence ------------------------------------------------------------------

fs::path evidence_root() {
  // A variable that is set but empty is ignored, and the folder chosen at build time is used.
  if (const char* chosen = std::getenv("OV_JOURNEY_OUTPUT"); chosen != nullptr && *chosen != '\0') return chosen;
  return fs::path(OV_JOURNEY_OUTPUT_DIR);
}

// What reached a loopback server, one request a paragraph, header values left
// out (they may hold keys).
std::string describe_requests(const std::vector<testing_support::Request>& requests) {
  std::ostringstream out;
  for (const auto& r : requests) {
    out << r.method << ' ' << r.target << '\n';
    for (const auto& [name, value] : r.headers) out << "  " << name << ": (" << value.size() << " bytes)\n";
    if (!r.body.empty()) {
      // The full size is printed before the body, so a reader can tell how much the cut at 40000
      // bytes left out.
      out << "  body (" << r.body.size() << " bytes): " << r.body.substr(0, 40000)
          << (r.body.size() > 40000 ? "…" : "") << '\n';
    }
    out << '\n';
  }
  return out.str();
}

// The X server's whole screen as a PNG file, for when the driver does not
// answer a screenshot (it may not while a modal dialog is up or a page is busy).
bool capture_screen(const std::string& display, const fs::path& file) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const Window root = DefaultRootWindow(x);
  // The root window's size decides how much is read, so the shot covers the whole screen and every
  // program on it.
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, root, &attributes);
  XImage* image = XGetImage(x, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    XCloseDisplay(x);
    return false;
  }
  const auto width = static_cast<std::uint32_t>(attributes.width);
  const auto height = static_cast<std::uint32_t>(attributes.height);
  // Rows of filter byte 0 and RGB pixels.
  std::string raw;
  // Three bytes a pixel and one filter byte a row: a 2 by 1 screen needs 7 bytes. The cast widens
  // the product before it can overflow 32 bits.
  raw.reserve(static_cast<std::size_t>(height) * (width * 3 + 1));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (std::uint32_t px = 0; px < width; ++px) {
      const unsigned long pixel = XGetPixel(image, static_cast<int>(px), static_cast<int>(y));
      // The shifts expect red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. A pixel
      // 0x336699 then gives the bytes 33, 66 and 99; a visual with other masks would come out in
      // wrong colours.
      raw.push_back(static_cast<char>((pixel & image->red_mask) >> 16));
      raw.push_back(static_cast<char>((pixel & image->green_mask) >> 8));
      raw.push_back(static_cast<char>(pixel & image->blue_mask));
    }
  }
  // The pixels are in `raw` by now, so both the image and the connection can go before the slower
  // packing.
  XDestroyImage(image);
  XCloseDisplay(x);
  // compress() needs room for the worst case up front, and then overwrites packed_size with the
  // length it really used.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size())) != Z_OK) {
    return false;
  }
  // Without this the unused tail of the buffer would be written into the IDAT chunk.
  packed.resize(packed_size);
  // PNG stores its integers with the highest byte first: 1280 becomes 00 00 05 00.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // A chunk is length, type, data and checksum. The length counts the data alone, while the
  // checksum covers type and data, so an empty IEND still has length 0 and a checksum over its
  // four letters.
  auto chunk = [&](std::string_view type, const std::string& data) {
    std::string body = std::string(type) + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
  };
  // Eight bits a channel, plain RGB, then the standard compression and filter methods and no
  // interlacing. The length 5 is spelled out because a string made from the literal alone would
  // stop at its first zero byte.
  const std::string header = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  std::ofstream out(file, std::ios::binary);
  out << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", header) << chunk("IDAT", packed) << chunk("IEND", "");
  return static_cast<bool>(out);
}

// Keeps a screenshot of the running journey's programs on each failed assertion.
class EvidenceListener : public ::testing::EmptyTestEventListener {
  // GoogleTest calls this as each assertion reports, while the test body is still going, so the
  // picture shows the page at the moment of failure. Failures outside a Journey have no fixture
  // and are passed over.
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed() && Journey::current() != nullptr) Journey::current()->keep_screenshots("failure");
  }
};

}  // namespace

// The longest a wait normally lasts, read from the environment once and then kept for the whole
// run. "30" gives 30000 ms; an unset, zero, negative or non-numeric value gives 90 seconds.
std::chrono::milliseconds patience() {
  static const std::chrono::milliseconds chosen = [] {
    const char* text = std::getenv("OV_JOURNEY_PATIENCE");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::milliseconds(seconds > 0 ? seconds * 1000 : 90'000);
  }();
  return chosen;
}

// ---- the installed tree ------------------------------------------------------------

tl::expected<InstalledTree, std::string> install_tree(const fs::path& prefix) {
  std::error_code ec;
  fs::create_directories(prefix, ec);
  platform::process::Command command(OV_CMAKE_COMMAND, {"--install", OV_BUILD_DIR, "--prefix", prefix.string()});
  // Both streams are piped so that a failed install can quote cmake's own words in its error.
  command.stdout_mode = platform::process::Stdio::kPipe;
  command.stderr_mode = platform::process::Stdio::kPipe;
  auto child = platform::process::Child::spawn(command);
  if (!child) return tl::unexpected("cmake --install could not start: " + child.error().message());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  const std::string said = out->read_to_end(1 << 20, CancellationToken::none()).value_or("");
  const std::string complained = err->read_to_end(1 << 20, CancellationToken::none()).value_or("");
  auto status = child->wait(CancellationToken::none(), Deadline::after(Clock::real(), std::chrono::minutes(5)));
  // An empty status means the wait itself failed, the five minute limit included; a present one
  // may still report an unsuccessful exit. Both end up in the same message.
  if (!status || !status->success()) {
    return tl::unexpected("cmake --install failed (" + (status ? status->describe() : std::string("no status")) +
                          "):\n" + said + complained);
  }
  // A successful exit does not prove that the install rules cover everything the journeys run, so
  // the needed files are looked for too. The error names them relative to the prefix, as in
  // "bin/ostrel-vovi".
  InstalledTree tree{prefix, prefix / "bin" / "ostrel-vovi", prefix / "bin" / "ostrel-vovi-extract"};
  for (const fs::path& part : {tree.program, tree.extract, prefix / "share" / "ostrel-vovi" / "release.json"}) {
    if (!fs::exists(part)) {
      return tl::unexpected("the installed tree has no " + part.lexically_relative(prefix).string());
    }
  }
  return tree;
}

// Installs on the first call and hands the same tree to every later one. The temporary folder is
// held in a static, so it outlives the test that happened to ask first.
const InstalledTree& installed() {
  static std::once_flag once;
  static std::unique_ptr<testing_support::TempDir> folder;
  static tl::expected<InstalledTree, std::string> tree = tl::unexpected(std::string("not installed"));
  std::call_once(once, [] {
    // The updater recognises an install folder by its name.
    folder = std::make_unique<testing_support::TempDir>("ostrel-vovi-");
    tree = install_tree(folder->path());
  });
  if (!tree) {
    // The install is not tried again after a failure. Its error is reported anew to each caller,
    // who gets a tree with empty paths; SetUp checks for the empty program path and stops there.
    ADD_FAILURE() << tree.error();
    static const InstalledTree none;
    return none;
  }
  return *tree;
}

fs::path peers_folder() { return fs::path(OV_PEERS_DIR) / "node_modules"; }

// ---- the scripted model ----------------------------------------------------------

namespace {

// Message content comes either as a plain string or as a list of parts. From a list the text parts
// are joined without a separator, so "a", an image and "b" give "ab".
std::string content_text(const Value& content) {
  if (content.is_string()) return std::string(content.string());
  std::string out;
  if (content.is_array()) {
    for (const Value& part : content.array()) {
      if (const Value* text = part.find("text"); text != nullptr && text->is_string()) out += text->string();
    }
  }
  return out;
}

}  // namespace

// Reads response_format.json_schema.name, and gives empty text when a step is missing. respond()
// relies on that empty result to tell an ordinary request from one that wants structured output.
std::string ModelRequest::schema() const {
  const Value* format = body.is_object() ? body.find("response_format") : nullptr;
  const Value* schema = format != nullptr ? format->find("json_schema") : nullptr;
  const Value* name = schema != nullptr ? schema->find("name") : nullptr;
  return name != nullptr && name->is_string() ? std::string(name->string()) : std::string();
}

// Title requests are known by a phrase of their prompt. If that wording changes in the program,
// this has to follow, or a title request without a schema would use up an answer queued for the
// conversation.
bool ModelRequest::is_title() const { return mentions("concise 3-6 word title"); }

std::string ModelRequest::last_text(std::string_view role) const {
  const Value* messages = body.is_object() ? body.find("messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) return {};
  // Searched from the end, so the newest message of the role wins: after user "a", tool "b", user
  // "c", the role "user" gives "c".
  for (auto it = messages->array().rbegin(); it != messages->array().rend(); ++it) {
    const Value* r = it->find("role");
    if (r == nullptr || !r->is_string() || r->string() != role) continue;
    const Value* content = it->find("content");
    // The search stops at the first match even when it has no content, so an older message's text
    // is not mistaken for the latest.
    return content != nullptr ? content_text(*content) : std::string();
  }
  return {};
}

// Names keep the order of the request, and an entry without a function name is left out. A body
// that is not an object gives an empty list.
std::vector<std::string> ModelRequest::tool_names() const {
  std::vector<std::string> names;
  const Value* tools = body.is_object() ? body.find("tools") : nullptr;
  if (tools == nullptr || !tools->is_array()) return names;
  for (const Value& tool : tools->array()) {
    const Value* function = tool.find("function");
    const Value* name = function != nullptr ? function->find("name") : nullptr;
    if (name != nullptr && name->is_string()) names.emplace_back(name->string());
  }
  return names;
}

Answer& Answer::text(std::string_view delta) {
  // The exchange hands a waiting hold to this piece and clears it in one step, so the pieces after
  // it are not held as well.
  pieces_.push_back({answers::text(delta), std::exchange(pending_hold_, std::nullopt)});
  return *this;
}

Answer& Answer::reasoning(std::string_view delta) {
  pieces_.push_back({answers::reasoning(delta), std::exchange(pending_hold_, std::nullopt)});
  return *this;
}

Answer& Answer::tool_call(std::string_view name, std::string_view arguments, std::string id) {
  // Made before calls_ goes up in the next statement, so the id is one ahead of the index: index 0
  // goes with "call_1". Pass an id when a journey has to recognise the call later.
  if (id.empty()) id = "call_" + std::to_string(calls_ + 1);
  pieces_.push_back({answers::tool_call(calls_++, id, name, arguments), std::exchange(pending_hold_, std::nullopt)});
  return *this;
}

// Holds back whatever is added next. Two holds in a row leave the second in force, and a hold with
// nothing after it delays the finish chunk.
Answer& Answer::hold(Event release) {
  pending_hold_ = std::move(release);
  return *this;
}

Answer& Answer::finish(std::string_view reason) {
  finish_ = std::string(reason);
  return *this;
}

Answer& Answer::usage(std::uint32_t prompt, std::uint32_t completion) {
  usage_ = std::make_pair(prompt, completion);
  return *this;
}

// An error answer replaces the stream: response() returns it before looking at any pieces.
Answer Answer::error(int status, std::string_view message) {
  Answer a;
  a.error_ = std::make_pair(status, std::string(message));
  return a;
}

// Builds the stream in the order a client expects: the pieces, the finish reason, the usage and
// the closing marker. It changes nothing in the Answer, so one Answer can be sent more than once.
testing_support::Response Answer::response() const {
  if (error_) return testing_support::account_service::error_reply(error_->first, error_->second);
  std::vector<testing_support::Chunk> chunks;
  for (const Piece& p : pieces_) chunks.push_back({.data = p.data, .hold = p.hold});
  std::optional<Event> last_hold = pending_hold_;
  // Unless finish() chose a reason, it follows from the content: "tool_calls" once a tool call was
  // added, "stop" otherwise.
  chunks.push_back({.data = answers::finish(finish_.value_or(calls_ > 0 ? "tool_calls" : "stop")), .hold = last_hold});
  const auto [prompt, completion] = usage_.value_or(std::make_pair(std::uint32_t{12}, std::uint32_t{8}));
  chunks.push_back({.data = answers::usage(prompt, completion)});
  chunks.push_back({.data = answers::done()});
  return testing_support::StreamedReply::event_stream(std::move(chunks));
}

void ScriptedModel::answer(Answer answer) {
  answer_with([answer = std::move(answer)](const ModelRequest&) { return answer; });
}

// Answerers are used in the order they were queued, one for each conversation request. Title and
// schema requests do not touch this queue.
void ScriptedModel::answer_with(Answerer answerer) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(answerer));
}

void ScriptedModel::title(std::string title) {
  std::lock_guard lock(mutex_);
  title_ = std::move(title);
}

// Unlike a queued answer, a stage is not used up: it serves each request with its schema until
// another is set under the same name.
void ScriptedModel::stage(std::string schema, StageAnswerer answerer) {
  std::lock_guard lock(mutex_);
  stages_[std::move(schema)] = std::move(answerer);
}

// Sorts a request into one of four cases: a title, a structured stage, the next queued answer, or
// unscripted. The choice is made under the lock and the answer is built after it is released.
testing_support::Response ScriptedModel::respond(const testing_support::Request& http) {
  // A body that does not parse leaves the null value in place, and the readers of ModelRequest
  // take that as a request with nothing in it.
  ModelRequest request{http, Value()};
  if (auto parsed = json::parse(http.body)) request.body = std::move(*parsed);
  Answerer answerer;
  StageAnswerer stage;
  std::string title;
  const std::string schema = request.schema();
  {
    std::lock_guard lock(mutex_);
    // Recorded before it is answered, so a journey can see a request whose answer is still being
    // held.
    requests_.push_back(request);
    if (request.is_title()) {
      title = title_;
    } else if (!schema.empty()) {
      if (auto found = stages_.find(schema); found != stages_.end()) stage = found->second;
    } else if (next_ < queued_.size()) {
      // The index moves under the lock, so two requests arriving together get different answers.
      answerer = queued_[next_++];
    } else {
      // Counted as well as answered with a fixed text, so that a journey can check it scripted
      // every request the program made.
      ++unscripted_;
    }
  }
  // Handlers run unlocked: they may look at the requests or wait.
  if (request.is_title()) return Answer().text(title).response();
  if (!schema.empty()) {
    // A stage the journey did not script still gets a reply built from the request's own body, so
    // it need not be set up in journeys about something else.
    if (!stage) return Answer().text(testing_support::account_service::empty_structured_answer(request.http.body)).response();
    return Answer().text(json::to_text(stage(request))).response();
  }
  if (answerer) return answerer(request).response();
  return Answer().text(kUnscripted).response();
}

// Returns a copy, since respond() may add to the list on another thread while the caller reads.
std::vector<ModelRequest> ScriptedModel::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ModelRequest> ScriptedModel::answering() const {
  std::lock_guard lock(mutex_);
  std::vector<ModelRequest> out;
  for (const auto& r : requests_) {
    if (r.is_answer()) out.push_back(r);
  }
  return out;
}

std::size_t ScriptedModel::unscripted() const {
  std::lock_guard lock(mutex_);
  return unscripted_;
}

// Each try takes the lock afresh, which lets respond() add requests in between. It counts requests
// that arrived, not answers that were delivered.
bool ScriptedModel::wait_for_answering(std::size_t count, std::chrono::milliseconds guard) const {
  return testing_support::wait_until([&] { return answering().size() >= count; }, guard);
}

// ---- one running program ----------------------------------------------------------

Program::~Program() {
  // Reached with a live process when a journey did not stop it. A destructor cannot report the
  // result, so it is dropped.
  if (running()) (void)stop(SIGKILL);
}

bool Program::running() const { return alive(pid_); }

tl::expected<Value, std::string> Program::run(const std::string& script) { return driver_->execute(script); }

::testing::AssertionResult Program::wait_for(const std::string& script, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  std::string last = "nothing";
  while (true) {
    auto got = driver_->execute(script);
    // Only the JSON value true passes; 1 or a non-empty string does not, which is why the scripts
    // use "!!". A script error counts as not yet, as a page may still be loading.
    if (got && *got == Value(true)) return ::testing::AssertionSuccess();
    last = got ? json::to_text(*got) : "error: " + got.error();
    if (std::chrono::steady_clock::now() >= until) break;
    // A dead program can no longer change the page, so the wait ends now and the message says why.
    if (!running()) {
      last += " (the program is gone)";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ::testing::AssertionFailure() << "the page did not come to " << script << "\n  it gave last: " << last;
}

::testing::AssertionResult Program::has_text(const std::string& css, std::string_view expected,
                                             std::chrono::milliseconds guard) {
  // An absent element gives undefined, which the script turns into null, so the loop can tell it
  // from an element whose text is empty.
  const std::string script = "return document.querySelector(" + js(css) + ")?.textContent ?? null";
  const auto until = std::chrono::steady_clock::now() + guard;
  std::string last = "no such element";
  while (true) {
    auto got = driver_->execute(script);
    // The whole textContent has to match, spaces and line breaks included.
    if (got && got->is_string() && got->string() == expected) return ::testing::AssertionSuccess();
    if (got) last = got->is_string() ? js(got->string()) : std::string("no such element");
    if (std::chrono::steady_clock::now() >= until || !running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ::testing::AssertionFailure() << css << " never held " << js(expected) << "; it held " << last;
}

// Takes the first text the element gives, even an empty one. The time is checked before the first
// try, so a guard of zero returns nothing without asking the page.
std::optional<std::string> Program::text(const std::string& css, std::chrono::milliseconds guard) {
  const std::string script = "return document.querySelector(" + js(css) + ")?.textContent ?? null";
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    auto got = driver_->execute(script);
    if (got && got->is_string()) return std::string(got->string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

namespace {
std::string ready_script(const std::string& css) {
  // Present, enabled and laid out: an element under display:none has no client rectangles.
  // Elements without a disabled property pass that part of the test.
  return "const e=document.querySelector(" + js(css) + ");return !!e && !e.disabled && e.getClientRects().length>0";
}
}  // namespace

::testing::AssertionResult Program::click(const std::string& css) {
  if (auto ready = wait_for(ready_script(css)); !ready) return ready;
  auto clicked = driver_->click(css);
  if (!clicked) return ::testing::AssertionFailure() << "could not click " << css << ": " << clicked.error();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Program::click_text(const std::string& label, const std::string& within) {
  // The element is marked so that the click itself is WebDriver's, as a user's would be.
  const std::string mark = "return (() => {const root=document.querySelector(" + js(within) +
                           ");if(!root)return false;for(const e of root.querySelectorAll("
                           "'button,a,[role=menuitem],[role=tab],summary,label')){"
                           "if(e.textContent.trim()===" + js(label) +
                           "&&!e.disabled&&e.getClientRects().length>0){"
                           "document.querySelectorAll('[data-journey-click]').forEach(o=>o.removeAttribute("
                           "'data-journey-click'));e.setAttribute('data-journey-click','');return true;}}"
                           "return false;})()";
  // The script marks as it checks, so the try that first returns true has also left the mark.
  // Older marks are removed first, which keeps the selector below down to one element.
  if (auto marked = wait_for(mark); !marked) {
    return ::testing::AssertionFailure() << "no enabled \"" << label << "\" in " << within << "\n" << marked.message();
  }
  auto clicked = driver_->click("[data-journey-click]");
  if (!clicked) return ::testing::AssertionFailure() << "could not click \"" << label << "\": " << clicked.error();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Program::type(const std::string& css, const std::string& keys) {
  if (auto ready = wait_for(ready_script(css)); !ready) return ready;
  // These are real key presses, so the page's key handlers run. Use fill() to replace a field's
  // value in one go.
  auto sent = driver_->send_keys(css, keys);
  if (!sent) return ::testing::AssertionFailure() << "could not type into " << css << ": " << sent.error();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Program::fill(const std::string& css, const std::string& value) {
  if (auto ready = wait_for(ready_script(css)); !ready) return ready;
  // Assigning value from a script fires no event, so the input event is sent by hand; without it
  // the page would not notice the new text.
  auto set = driver_->execute("const e=document.querySelector(" + js(css) + ");e.focus();e.value=" + js(value) +
                              ";e.dispatchEvent(new Event('input',{bubbles:true}));return true;");
  if (!set) return ::testing::AssertionFailure() << "could not fill " << css << ": " << set.error();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Program::wait_for_log(std::string_view line, std::chrono::milliseconds guard) const {
  const fs::path file = log();
  // The file is read again on each try, and `line` may be any part of its text. A log that does
  // not exist yet simply does not match.
  if (testing_support::wait_until([&] { return slurp(file).find(line) != std::string::npos; }, guard)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the log " << file << " never held " << line;
}

::testing::AssertionResult Program::stop(int signal) {
  // The check matters: kill() with -1, the id of a program that was not found, would signal every
  // process the user may signal.
  if (pid_ > 0 && alive(pid_)) ::kill(pid_, signal);
  const bool gone = testing_support::wait_until([&] { return !alive(pid_); }, std::chrono::seconds(60));
  // Not reached for a program without a valid id, because alive() is false for it and the wait
  // ends at once.
  if (!gone) ::kill(pid_, SIGKILL);
  // The driver's session ended with its program; the driver goes too.
  driver_.reset();
  // A program that had to be killed is still a failure, so a hang at shutdown does not pass
  // unnoticed.
  if (!gone) return ::testing::AssertionFailure() << "the program did not end on signal " << signal;
  return ::testing::AssertionSuccess();
}

// ---- the fixture ---------------------------------------------------------------------

Journey::Journey() = default;
Journey::~Journey() { g_current = nullptr; }

Journey* Journey::current() { return g_current; }

void Journey::SetUp() {
  g_current = this;
  // Named now: a failure listener runs under GoogleTest's lock, where the
  // current test's name cannot be asked for.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Parameterised tests have '/' in their names, which would split the evidence into nested
  // folders.
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "journey";
  std::replace(name.begin(), name.end(), '/', '_');
  evidence_ = evidence_root() / name;
  std::error_code ec;
  // Clears what an earlier run of the same test left, so anything found there afterwards belongs
  // to this run.
  fs::remove_all(evidence_folder(), ec);
  ASSERT_FALSE(installed().program.empty());
  // The hosted routes then take only the key a sign-in minted.
  account.require_minted_keys(true);
  // The account service passes its chat requests to the scripted model, so sign-in and answers
  // come from one local server.
  account.script_chat([this](const testing_support::Request& request) { return model.respond(request); });
  elsewhere.route_prefix(testing_support::HttpServer::kAnyMethod, "/", [](const testing_support::Request&) {
    return testing_support::Response(testing_support::Reply::text("Not here", 404));
  });
  // Services the journeys do not play lead to this local server, which answers 404 and keeps the
  // requests for the evidence.
  const std::string other = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  overrides = {
      {"hosted_endpoint", account.api_base()},
      {"signin_base", account.api_base()},
      {"account_web", other + "/account"},
      {"search_origin", other},
      {"model_hub", other},
      {"video_origin", other},
  };
}

void Journey::TearDown() {
  // Covers failures that left no picture, and has to come before the programs are stopped.
  if (HasFailure() && screenshots_ == 0) keep_screenshots("end");
  for (auto& p : programs_) {
    if (p->running()) (void)p->stop();
  }
  // The programs go before the evidence is copied, so their logs and profiles are no longer being
  // written to.
  programs_.clear();
  if (HasFailure()) keep_evidence();
  g_current = nullptr;
}

fs::path Journey::profile_folder(std::string_view name) const { return temp.path() / std::string(name); }

Journey::Env Journey::environment(const Env& extra) {
  const fs::path data = temp.path() / "xdg-data";
  const fs::path config = temp.path() / "xdg-config";
  // A desktop whose browser only notes the links it is given.
  if (!fs::exists(data / "applications")) {
    (void)temp.make_dir("xdg-data/applications");
    (void)temp.make_dir("xdg-config");
    // The desktop entry passes the link as %u, and the script appends it to the file that
    // opened_links() reads. It needs mode 0755 to be run directly.
    const fs::path script = temp.write_file(
        "browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (temp.path() / "opened.txt").string() + "'\n", 0755);
    (void)temp.write_file("xdg-data/applications/journey-browser.desktop",
                          "[Desktop Entry]\nType=Application\nName=Journey browser\nExec=" + script.string() +
                              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n"
                              "NoDisplay=true\n");
    (void)temp.write_file("xdg-config/mimeapps.list",
                          "[Default Applications]\nx-scheme-handler/http=journey-browser.desktop\n"
                          "x-scheme-handler/https=journey-browser.desktop\n"
                          "x-scheme-handler/mailto=journey-browser.desktop\n");
  }
  json::Object members;
  for (const auto& [name, value] : overrides) members.insert_or_assign(name, value);
  // Written again at each start, so a journey can change `overrides` between two starts and the
  // next program sees the new values.
  const fs::path file = temp.write_file("service-overrides.json", json::to_text(Value(std::move(members))));
  std::vector<std::pair<std::string, std::string>> vars = {
      {"DISPLAY", g_display != nullptr ? g_display->display() : std::string()},
      {"XDG_DATA_HOME", data.string()},
      {"XDG_CONFIG_HOME", config.string()},
      {"XDG_STATE_HOME", (temp.path() / "xdg-state").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
      {"OSTREL_VOVI_AUTOMATION", "1"},
      {"OSTREL_VOVI_SERVICE_OVERRIDES", file.string()},
  };
  vars.insert(vars.end(), extra.begin(), extra.end());
  return vars;
}

Program& Journey::start(std::string_view profile, std::vector<std::pair<std::string, std::string>> env,
                        const fs::path& program_path) {
  std::unique_ptr<Program> program(new Program());
  program->profile_ = profile_folder(profile);
  // A journey may start the same profile twice to test a restart; its evidence is still copied
  // once.
  if (std::find(profiles_used_.begin(), profiles_used_.end(), program->profile_) == profiles_used_.end()) {
    profiles_used_.push_back(program->profile_);
  }
  // Stored before anything can fail, so TearDown sees it in every case. Each Program sits behind
  // its own pointer, and the returned reference stays valid when more are started.
  Program& p = *programs_.emplace_back(std::move(program));
  auto driver = testing_support::WebDriver::start(environment(env));
  // ASSERT macros return without a value, which this function cannot do, so they sit in a lambda.
  // That ends just the lambda, hence the separate check after it.
  [&] { ASSERT_TRUE(driver.has_value()) << driver.error(); }();
  if (!driver) return p;
  p.driver_ = std::move(*driver);
  // The tree installed for this binary, unless the journey brings its own.
  const fs::path binary = program_path.empty() ? installed().program : program_path;
  auto session = p.driver_->new_session(binary.string(), {"--profile", p.profile_.string()});
  [&] { ASSERT_TRUE(session.has_value()) << "the program did not start: " << session.error(); }();
  if (!session) return p;
  // Needed for signals and for running(), since the driver is the program's parent and does not
  // hand out its id here.
  p.pid_ = find_program(binary, p.profile_);
  // No return follows: with an invalid id running() is false, so the page wait below gives up
  // after a failed try.
  [&] { ASSERT_GT(p.pid_, 0) << "the started program is not among the processes"; }();
  // The page runtime is up and Root has rendered something.
  [&] { ASSERT_PAGE(p, "return !!window.__vovi && !!document.querySelector('.login-screen, .app, h1')"); }();
  return p;
}

void Journey::stop(Program& program, bool kill_it) {
  // Pass kill_it to end the program as a crash would, with no chance to save or clean up.
  EXPECT_TRUE(program.stop(kill_it ? SIGKILL : SIGTERM));
}

// Starts from the login screen and ends when the composer is there. Its assertions return from
// this function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void Journey::sign_in(Program& program, const std::string& email) {
  ASSERT_PAGE(program, "return !!document.querySelector('.login-screen #login-email')");
  ASSERT_TRUE(program.type("#login-email", email));
  ASSERT_TRUE(program.click("#login-email-send"));
  ASSERT_TRUE(program.type("#login-code", testing_support::account_service::SigninScript().code));
  ASSERT_TRUE(program.click("#login-code-verify"));
  ASSERT_PAGE(program, "return !document.querySelector('.login-screen') && !!document.getElementById('message-input')");
}

void Journey::send(Program& program, const std::string& text) {
  // As a user waits for the answer before the next message: keys typed while
  // the composer is busy would be lost.
  ASSERT_PAGE(program, "const i=document.getElementById('message-input');"
                       "return !!i && !i.readOnly && !i.disabled && !document.querySelector('.send-button.stop')");
  ASSERT_TRUE(program.type("#message-input", text));
  // Enter is held back until all the text has arrived, or a cut message could be sent. endsWith
  // allows for a draft that was already in the field.
  ASSERT_PAGE(program, "return document.getElementById('message-input').value.endsWith(" + js(text) + ")");
  ASSERT_TRUE(program.type("#message-input", std::string(kEnter)));
}

// One link a line, in the order they were opened. The list is empty when nothing was opened, as
// the file is then absent.
std::vector<std::string> Journey::opened_links() const {
  std::vector<std::string> links;
  std::istringstream in(slurp(temp.path() / "opened.txt"));
  for (std::string line; std::getline(in, line);) links.push_back(line);
  return links;
}

fs::path Journey::evidence_folder() const { return evidence_; }

void Journey::keep_screenshots(std::string_view why) {
  // A few are enough to see what went wrong; every later failure would cost a round trip.
  if (screenshots_ >= 3) return;
  const fs::path folder = evidence_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (auto& p : programs_) {
    if (!p->driver_ || !p->running()) continue;
    // Gives names like "work-failure-1.png". The number goes up even if no picture can be taken,
    // so failed attempts count towards the limit too.
    const std::string name =
        p->profile_.filename().string() + "-" + std::string(why) + "-" + std::to_string(++screenshots_) + ".png";
    const fs::path file = folder / name;
    auto png = p->driver_->screenshot();
    if (png) {
      std::ofstream(file, std::ios::binary) << *png;
    } else if (g_display == nullptr || !capture_screen(g_display->display(), file)) {
      std::fprintf(stderr, "No screenshot of %s: %s\n", p->profile_.filename().c_str(), png.error().c_str());
    }
  }
  if (!evidence_announced_) {
    evidence_announced_ = true;
    std::fprintf(stderr, "Journey evidence (screenshots, logs, profiles, requests) is kept in %s\n", folder.c_str());
  }
}

void Journey::keep_evidence() {
  const fs::path folder = evidence_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const fs::path& profile : profiles_used_) {
    const fs::path log = profile / "logs" / "vovi.log";
    if (fs::exists(log)) fs::copy_file(log, folder / (profile.filename().string() + "-vovi.log"),
                                       fs::copy_options::overwrite_existing, ec);
    // The stored state too (the web view's caches and the lock files left out).
    const fs::path kept = folder / (profile.filename().string() + "-profile");
    for (fs::recursive_directory_iterator it(profile, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path relative = it->path().lexically_relative(profile);
      // Kept apart from `ec`, which controls the walk: a file that cannot be copied is skipped and
      // the rest is still kept.
      std::error_code copy_ec;
      if (*relative.begin() == "webview" || *relative.begin() == "logs") {
        // Skipping the entry alone would still walk everything inside the folder.
        if (it->is_directory(copy_ec)) it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory(copy_ec)) {
        fs::create_directories(kept / relative, copy_ec);
      } else if (it->is_regular_file(copy_ec) && relative.extension() != ".lock") {
        fs::create_directories((kept / relative).parent_path(), copy_ec);
        fs::copy_file(it->path(), kept / relative, fs::copy_options::overwrite_existing, copy_ec);
      }
    }
    ec.clear();
  }
  std::ofstream(folder / "account-service-requests.txt") << describe_requests(account.requests());
  std::ofstream(folder / "elsewhere-requests.txt") << describe_requests(elsewhere.requests());
  std::fprintf(stderr, "Journey evidence (screenshots, logs, profiles, requests) is kept in %s\n", folder.c_str());
}

// A JSON string is also a valid JavaScript string, so quotes and backslashes in a selector or text
// cannot break out of the script: a"b becomes "a\"b".
std::string js(std::string_view text) { return json::to_text(Value(std::string(text))); }

}  // namespace ostrel_vovi::journeys

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto display = testing_support::Xvfb::start();
  // Without a screen no journey could run, so the binary ends with an error before any test
  // starts.
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  ostrel_vovi::journeys::g_display = display->get();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ostrel_vovi::journeys::EvidenceListener());
  const int rc = RUN_ALL_TESTS();
  // Cleared while `display` still owns the server, which goes when main returns.
  ostrel_vovi::journeys::g_display = nullptr;
  return rc;
}
