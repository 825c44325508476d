// Settings, filters, the log file and its rotation, and installation (in
// child processes, since installing changes the whole process), with export
// to a loopback collector end to end.
#include <gtest/gtest.h>

#include <chrono>

#include <thread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <memory_llm/traced.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/span.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_telemetry/log_file_adapter.hpp"
#include "memory_telemetry/memory_telemetry.hpp"

namespace memory_telemetry {
namespace {

namespace json = platform::json;
namespace log = platform::log;
using namespace std::chrono_literals;

// Sets (or with nullptr unsets) a variable for one scope.
class EnvGuard {
 public:
  // The old value is copied before setenv, which may invalidate the text getenv returned. The name
  // is kept as a bare pointer and must outlive the guard; the callers pass literals.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    // An engaged old_ may hold an empty string, so a variable that was set but empty is restored
    // as such and not removed.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A missing file reads as an empty string, so a caller that polls can treat "not there yet" and
// "nothing written yet" alike.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Checks that blank or invalid values fall back to the defaults, while a usable value keeps its
// surrounding blanks. The fields that from_env does not read must hold their defaults in every
// case.
TEST(Config, FromEnvTable) {
  const struct {
    std::string_view name;
    const char* service;
    const char* endpoint;
    std::string expected_service;
    std::optional<std::string> expected_endpoint;
  } cases[] = {
      {"unset", nullptr, nullptr, "zedadu-dod", std::nullopt},
      {"blanks", " \t ", "  ", "zedadu-dod", std::nullopt},
      {"surrounding blanks are kept", " vovi ", " http://127.0.0.1:4318 ", " vovi ", " http://127.0.0.1:4318 "},
      {"not valid text counts as unset", "\xff\xfe", "\xc0", "zedadu-dod", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both guards live for one iteration, so no case sees the variables of the one before.
    EnvGuard service("OTEL_SERVICE_NAME", c.service);
    EnvGuard endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint);
    auto config = TelemetryConfig::from_env();
    EXPECT_EQ(config.service_name, c.expected_service);
    EXPECT_EQ(config.otlp_endpoint, c.expected_endpoint);
    EXPECT_FALSE(config.log_file);
    EXPECT_EQ(config.limits.traces, 500u);
    EXPECT_EQ(config.limits.open_for, 600s);
  }
}

// Covers the two filters separately: traced decides what becomes a span, the directives what is
// logged. brenvik_provider shows the pipeline's INFO floor for other targets, and
// memory_llm::traced shows that even a listed prefix does not let TRACE through.
TEST(Filters, PipelineAndDefaultDirectives) {
  const struct {
    log::Level level;
    std::string_view target;
    bool pipeline;
  } pipeline[] = {
      {log::Level::kDebug, "memory_storage::store", true}, {log::Level::kDebug, "sb_ingest", true},
      {log::Level::kDebug, "vovi_tools", true},            {log::Level::kDebug, "ostrel_vovi_memory", true},
      {log::Level::kDebug, "brenvik_provider", false},     {log::Level::kInfo, "brenvik_provider", true},
      {log::Level::kTrace, "memory_llm::traced", false},   {log::Level::kError, "x", true},
  };
  for (const auto& c : pipeline) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(traced(c.level, c.target), c.pipeline);
  }
  auto d = default_directives();
  EXPECT_EQ(d.level_for("memory_storage::store"), log::Level::kDebug) << "plain prefixes";
  EXPECT_EQ(d.level_for("platform::reactive::signal::graph"), log::Level::kOff);
  EXPECT_EQ(d.level_for("platform::reactive::view"), log::Level::kWarn);
  EXPECT_EQ(d.level_for("brenvik_storage"), log::Level::kInfo);
}

// Pins the strict comparison in open_log at its boundary. Both cases start with an existing ".1",
// so the test sees it replaced in one and left alone in the other.
TEST(LogFile, RotatesOnlyAboveTheLimit) {
  testing_support::TempDir dir;
  const struct {
    std::string_view name;
    std::uintmax_t size;
    bool rotated;
  } cases[] = {
      {"exactly the limit stays", log_file_adapter::kRotateAbove, false},
      {"one byte over moves aside", log_file_adapter::kRotateAbove + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / std::string(c.name) / "logs" / "vovi.log";
    std::filesystem::create_directories(path.parent_path());
    { std::ofstream(path.string() + ".1") << "older generation"; }
    { std::ofstream(path) << "x"; }
    // open_log goes by the reported size alone, so a file with a hole is enough and the bytes need
    // not be written.
    std::filesystem::resize_file(path, c.size);  // sparse
    auto file = log_file_adapter::open_log(path);
    ASSERT_TRUE(file) << file.error().message();
    std::fputs("appended\n", file->get());
    // Closing the stream flushes its buffer; without this the size and text read below would lack
    // the new line.
    file->reset();
    if (c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(path.string() + ".1"), c.size) << "the older .1 is replaced";
      EXPECT_EQ(read_file(path), "appended\n");
    } else {
      // The 9 is the length of "appended" with its newline, which shows that the file was appended
      // to and not truncated.
      EXPECT_EQ(std::filesystem::file_size(path), c.size + 9);
      EXPECT_EQ(read_file(path.string() + ".1"), "older generation");
    }
  }
  auto nested = dir.path() / "a" / "b" / "vovi.log";
  EXPECT_TRUE(log_file_adapter::open_log(nested)) << "missing folders are made";
  // The parent folder exists, so the failure comes from open itself, and its errno has to reach
  // the caller unchanged.
  auto folder = log_file_adapter::open_log(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

// Runs `body` in a child process; its returned text lists what failed.
void in_child(const std::function<std::string()>& body) {
  // This style starts the test binary anew for the child instead of continuing from a bare fork,
  // so threads already running in the parent do no harm.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problems = body();
        std::fflush(stdout);
        if (!problems.empty()) std::fprintf(stderr, "%s", problems.c_str());
        std::exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Gives an empty string on success and one line on failure, so checks can be added together. A
// failed gtest assertion in the child would not reach the parent, so the child reports through
// this text and its exit code.
std::string expect(bool ok, std::string_view what) { return ok ? std::string() : std::string(what) + "\n"; }

// Runs two installations in one process, then logs through the first, to show that the refused one
// left it untouched.
TEST(InstallDeathTest, SecondInstallFailsAndTheFirstKeepsWorking) {
  in_child([] {
    testing_support::TempDir dir;
    // With the variable unset the default directives apply, and the DEBUG line expected below
    // depends on their "memory_" entry.
    EnvGuard directives("OSTREL_VOVI_LOG", nullptr);
    EnvGuard colour("NO_COLOR", nullptr);
    TelemetryConfig config;
    config.log_file = dir.path() / "logs" / "vovi.log";
    auto first = Telemetry::install(config);
    // This configuration has neither a log file nor an endpoint of its own, so the registration
    // step is what refuses it.
    auto second = Telemetry::install(TelemetryConfig{});
    std::string problems = expect(first.has_value(), "first install");
    problems += expect(!second && second.error().kind() == TelemetryError::Kind::kInstall &&
                           second.error().message().starts_with("could not install the tracing subscriber: "),
                       "second install refused");
    {
      auto span = log::Span::open(log::Level::kInfo, "memory_service", "turn", {"memory.id"}, {{"memory.id", "m1"}});
      // Declared after the span, so it is destroyed first: the span is left, then closed, both
      // before the flush below.
      auto entered = span.enter();
      log::Logger("memory_service").debug("inside the turn", {{"n", 1}});
      // A warning would pass the default INFO level, so its absence from the file shows that the
      // kOff entry is applied.
      log::Logger("platform::reactive::signal").warn("silenced");
    }
    log::flush();
    std::string text = read_file(*config.log_file);
    problems += expect(text.find("DEBUG turn{memory.id=m1}: memory_service: inside the turn n=1") != std::string::npos,
                       "event line with its span:\n" + text);
    problems += expect(text.find("turn{memory.id=m1}: memory_service: close time.busy=") != std::string::npos &&
                           text.find("time.idle=") != std::string::npos,
                       "close record");
    problems += expect(text.find('\x1b') == std::string::npos, "no colour in the file even with colour on");
    problems += expect(text.find("silenced") == std::string::npos, "the framework's signals are off");
    if (first) {
      // The turn has no parent, so closing it finishes its trace at once. The size is tested
      // before the element is read.
      auto in = first->store()->snapshot();
      problems += expect(in.done.size() == 1 && in.done[0].spans[0].name == "turn", "the store saw the span");
    }
    return problems;
  });
}

// The log file is written out by itself within a moment of each line (a run
// that is killed loses at most that moment) and at once by a crash's signal
// handler, without a flush.
TEST(InstallDeathTest, TheLogFileIsWrittenOutByItselfAndOnACrash) {
  in_child([] {
    testing_support::TempDir dir;
    EnvGuard directives("OSTREL_VOVI_LOG", nullptr);
    TelemetryConfig config;
    config.log_file = dir.path() / "vovi.log";
    auto installed = Telemetry::install(config);
    if (!installed) return installed.error().message();
    // Logged at INFO because a warning is written out immediately and would not show the periodic
    // flush at work.
    log::Logger("ostrel_vovi").info("signed in");
    // The 30 seconds are only an upper bound for a slow machine; the loop ends as soon as the line
    // appears.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_file(*config.log_file).find("signed in") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string problems = expect(read_file(*config.log_file).find("signed in") != std::string::npos, "written out");
    log::Logger("ostrel_vovi").info("turn answered");
    // The crash path is called directly, without raising a signal, and the file is read straight
    // afterwards with no waiting.
    log::flush_for_crash();
    problems += expect(read_file(*config.log_file).find("turn answered") != std::string::npos, "written on a crash");
    return problems;
  });
}

// The endpoint is checked in create, before install opens the log file, so a failure there must
// leave neither a file nor a subscriber behind.
TEST(InstallDeathTest, AMalformedEndpointInstallsNothing) {
  in_child([] {
    testing_support::TempDir dir;
    TelemetryConfig config;
    config.otlp_endpoint = "collector:4318";
    // The "logs" folder does not exist either, so a file here could only come from open_log having
    // run.
    config.log_file = dir.path() / "logs" / "vovi.log";
    auto installed = Telemetry::install(config);
    std::string problems = expect(!installed && installed.error().kind() == TelemetryError::Kind::kExporter &&
                                      installed.error().message().starts_with("could not set up the OTLP exporter: "),
                                  "exporter error");
    problems += expect(!std::filesystem::exists(*config.log_file), "no log file");
    problems += expect(!log::subscriber_installed(), "no subscriber");
    return problems;
  });
}

// Here the pipeline is built but opening the file fails. The error has to carry the path, and
// since layers are registered only afterwards, no subscriber may exist.
TEST(InstallDeathTest, ALogPathThatIsAFolderNamesIt) {
  in_child([] {
    testing_support::TempDir dir;
    TelemetryConfig config;
    config.log_file = dir.path();
    auto installed = Telemetry::install(config);
    std::string expected = "could not install the tracing subscriber: log file " + dir.path().string() + ": ";
    return expect(!installed && installed.error().message().starts_with(expected) && !log::subscriber_installed(),
                  installed ? "installed" : installed.error().message());
  });
}

// Varies the log directives while the same three things happen: an INFO line, a DEBUG line and a
// DEBUG span. "memory_=trace,warn" hides the INFO line of brenvik_storage but lets the memory one
// through; the invalid text falls back to the defaults, which show both. The span must reach the
// store each time.
TEST(InstallDeathTest, DirectivesSteerTheLogsButNotThePipeline) {
  const struct {
    const char* directives;
    bool info_logged;
    bool memory_debug_logged;
  } cases[] = {
      {"warn", false, false},
      {"memory_=trace,warn", false, true},
      {"memory_=loud", true, true},  // invalid: the defaults
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    in_child([&] {
      testing_support::TempDir dir;
      // Set inside the child, so the parent's environment stays as it was.
      EnvGuard directives("OSTREL_VOVI_LOG", c.directives);
      TelemetryConfig config;
      config.log_file = dir.path() / "vovi.log";
      auto installed = Telemetry::install(config);
      if (!installed) return installed.error().message();
      log::Logger("brenvik_storage").info("plain info");
      log::Logger("memory_storage::store").debug("memory debug");
      { auto span = log::Span::open(log::Level::kDebug, "memory_storage::store", "write", {}); }
      log::flush();
      std::string text = read_file(*config.log_file);
      // Compares presence with the expectation, so a line that appears when it should be hidden
      // fails as well.
      std::string problems = expect((text.find("plain info") != std::string::npos) == c.info_logged, "info");
      problems += expect((text.find("memory debug") != std::string::npos) == c.memory_debug_logged, "debug");
      auto in = installed->store()->snapshot();
      // The span has no parent and so forms one finished trace, whatever the log filter did with
      // the lines.
      problems += expect(in.done.size() == 1, "the pipeline still takes the debug span");
      return problems;
    });
  }
}

// A scripted provider for the end-to-end export.
class Answering final : public memory_llm::LlmProvider {
 public:
  platform::json::Value status() const override { return json::Object{}; }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest& request, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    // The stage alone picks the outcome, which lets one provider serve both the successful and the
    // failing call. The 4 below comes back as the input token count in the exported span.
    if (request.stage == "failing") return tl::unexpected(memory_llm::LlmError::unavailable("Provider stream failed"));
    return memory_llm::LlmResponse{std::nullopt, "ok", {4, 2, 0}, 1, "served", {}};
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest& request,
                                                      memory_llm::stream_observer::StreamObserver&,
                                                      const platform::async::CancellationToken& token,
                                                      platform::async::Deadline deadline) const override {
    // Streaming gives the same scripted outcome without reporting anything to the observer.
    return do_complete(request, token, deadline);
  }
};

// OTLP writes attributes as a list of key and value pairs, so a lookup has to walk it. Null means
// the key is absent; the span must carry an "attributes" list.
const json::Value* attribute(const json::Value& span, std::string_view key) {
  for (const auto& a : span.find("attributes")->array()) {
    if (a.find("key")->string() == key) return a.find("value");
  }
  return nullptr;
}

// Follows spans the whole way: from the traced provider through the bridge and the batch
// processor, over HTTP to a local server, and into the store alongside.
TEST(InstallDeathTest, TwoModelCallsReachTheCollector) {
  in_child([] {
    testing_support::HttpServer collector;
    collector.route("POST", "/v1/traces", testing_support::Reply::json("{}"));
    TelemetryConfig config;
    config.service_name = "ostrel-vovi";
    // The endpoint is a base address; the exporter adds /v1/traces, the one route the server was
    // given.
    config.otlp_endpoint = collector.url("");
    auto installed = Telemetry::install(config);
    if (!installed) return installed.error().message();

    memory_llm::traced::TracedProvider traced("ostrel", std::make_shared<Answering>());
    std::string turn_id;
    {
      auto turn = log::Span::open(log::Level::kInfo, "memory_service", "turn", {});
      // Entering the turn makes it the current span, so the two calls below become its children.
      auto entered = turn.enter();
      auto ok = traced.complete(memory_llm::LlmRequest::make("responder", "s", {}, "asked", "low"));
      auto failed = traced.complete(memory_llm::LlmRequest::make("failing", "s", {}, "asked", ""));
      // The second call is meant to fail, so a success there is as wrong as a failure of the
      // first.
      if (!ok || failed) return std::string("outcomes");
    }
    // The turn has closed by now, and only ended spans are exported. Export runs in the
    // background, so the requests may be read only after this wait.
    if (!installed->force_flush(platform::async::Deadline::after(30s))) return std::string("flush");

    std::string problems;
    std::vector<json::Value> spans;
    json::Value resource;
    // A batch may be split over several requests, so the spans are gathered from all of them.
    for (const auto& request : collector.requests()) {
      auto body = json::parse(request.body).value();
      const auto& rs = body.find("resourceSpans")->array()[0];
      resource = *rs.find("resource");
      for (const auto& scope : rs.find("scopeSpans")->array()) {
        problems += expect(scope.find("scope")->find("name")->string() == "zedadu-dod", "scope");
        for (const auto& s : scope.find("spans")->array()) spans.push_back(s);
      }
    }
    problems += expect(json::to_text(resource) ==
                           R"({"attributes":[{"key":"service.name","value":{"stringValue":"ostrel-vovi"}}]})",
                       "resource " + json::to_text(resource));
    // Returns early on a wrong count, because the next lines index three elements.
    if (spans.size() != 3) return problems + "three spans, got " + std::to_string(spans.size()) + "\n";
    // Spans are exported in the order they ended: the two calls first, then the turn that encloses
    // them.
    const json::Value& ok = spans[0];
    const json::Value& failed = spans[1];
    const json::Value& turn = spans[2];
    problems += expect(ok.find("name")->string() == "llm responder", "named by otel.name");
    // OTLP numbers the span kinds, and 3 is the client kind.
    problems += expect(ok.find("kind")->number_text() == "3", "client kind");
    // In OTLP, status code 0 is unset and 2 is an error; a successful call leaves the status unset
    // instead of marking it ok.
    problems += expect(json::to_text(*ok.find("status")) == R"({"code":0})", "unset status");
    problems += expect(json::to_text(*failed.find("status")) == R"({"code":2,"message":"Provider stream failed"})",
                       "error status " + json::to_text(*failed.find("status")));
    // JSON for OTLP carries 64-bit integers as strings, hence the quotes around 4.
    problems += expect(json::to_text(*attribute(ok, "gen_ai.usage.input_tokens")) == R"({"intValue":"4"})",
                       "integer attribute");
    problems += expect(json::to_text(*attribute(ok, "llm.streamed")) == R"({"boolValue":false})", "boolean attribute");
    problems += expect(json::to_text(*attribute(failed, "error.type")) == R"({"stringValue":"unavailable"})",
                       "error type");
    // otel.name only steers how the span is named, so it must not come out as an attribute too.
    problems += expect(attribute(ok, "otel.name") == nullptr, "no directive attributes");
    problems += expect(attribute(ok, "busy_ns") != nullptr, "busy_ns");
    problems += expect(ok.find("parentSpanId")->string() == turn.find("spanId")->string() &&
                           ok.find("traceId")->string() == turn.find("traceId")->string() &&
                           turn.find("parentSpanId") == nullptr,
                       "parent links");
    auto in = installed->store()->snapshot();
    // The two calls waited in the open trace until the turn closed, so there is one finished trace
    // and not three.
    problems += expect(in.done.size() == 1 && in.done[0].spans.size() == 3, "the store keeps every span");
    problems += expect(installed->store()->exporter() == "OTLP " + collector.url(""), "exporter description");
    return problems;
  });
}

// Every export is answered with 503. The model calls must still succeed and the store must still
// fill, since neither depends on the collector.
TEST(InstallDeathTest, AnUnreachableCollectorNeverHoldsTheCaller) {
  in_child([] {
    testing_support::HttpServer collector;
    collector.route("POST", "/v1/traces", testing_support::Reply::json("{}", 503));
    TelemetryConfig config;
    config.otlp_endpoint = collector.url("/");
    auto installed = Telemetry::install(config);
    if (!installed) return installed.error().message();
    memory_llm::traced::TracedProvider traced("ostrel", std::make_shared<Answering>());
    for (int i = 0; i < 3; ++i) {
      // There is no enclosing span, so each call is a root and finishes a trace of its own, which
      // gives the three expected below.
      if (!traced.complete(memory_llm::LlmRequest::make("responder", "", {}, "m", ""))) return std::string("call");
    }
    (void)installed->force_flush(platform::async::Deadline::after(30s));
    // The store has its own processor, so failed exports take nothing away from it.
    auto in = installed->store()->snapshot();
    return expect(in.done.size() == 3, "the store keeps every span") +
           expect(collector.request_count() >= 1, "the collector was asked");
  });
}

}  // namespace
}  // namespace memory_telemetry
