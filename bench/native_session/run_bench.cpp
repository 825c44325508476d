// Two costs of answering a native message, each beside a baseline doing the
// same work without the session in the same run:
//
// progress_save_500: one step's save of a 500-message conversation (the
//   loop's messages made records, identities kept, the snapshot rewritten
//   under the next revision, the view published) beside a bare atomic write
//   of the same snapshot bytes (temporary file, fsync, rename, folder fsync).
//   Both are bound by the disk's fsync, so the figure is the median of the
//   rounds' paired ratios (bench_support::compare_paired); the baseline timed
//   against itself the same way is printed beside it. Goal: ratio <= 2.
// send_to_first_token: `run` of a conversation of 20 messages (answered
//   before: its last attempt's record is stored), tools off, to the loop's
//   first text delta, beside the provider alone asked the same conversation
//   to its first token; both answer streams pass one timing wrapper. The
//   run's extra work before its request is four durable writes (the attempt
//   twice, the metadata, the user's message), so the goal is
//   ours - baseline <= 4 x an atomic private 4 KiB write + 2 ms, the four
//   writes timed in a row in every round and taken from the best round, as
//   the two sides are (on a shared disk, the best of four writes in a row is
//   slower than four times the best single write, as the best run is).
//
// Both talk to the scripted model server on 127.0.0.1.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <bench_support/compare.hpp>
#include <brenvik_conversation/message_convert.hpp>
#include <brenvik_conversation/session.hpp>
#include <brenvik_message/stream.hpp>
#include <brenvik_protocol/identity.hpp>
#include <brenvik_provider/openai_compatible.hpp>
#include <platform/async/runtime.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/native_session/progress.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = testing_support::model_server;
namespace answers = ms::answers;
using Clock = std::chrono::steady_clock;
using brenvik_message::conversation::Message;
using ostrel_vovi::native_session::NativeSession;

const ostrel_vovi::native_session::Binding kBinding{"openai-compatible", "connection_1"};
// The run's system prompt for a conversation without a working folder.
constexpr std::string_view kSystemPrompt =
    "You are Ostrel Vovi. Format responses using Markdown. Use only the tools exposed for this message. Read an "
    "existing file before changing it. File operations stay within the conversation's working folder. Edits, shell "
    "commands and external tools require approval: never claim they ran until a successful tool result, and respect "
    "denied or stopped operations. No local working folder is selected. Local file and command tools are "
    "unavailable.";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Writes `bytes` to `target` as a private file that is either whole or absent.
void atomic_write(const fs::path& target, const std::string& bytes) {
  const fs::path temporary = target.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open failed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("write failed");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("fsync failed");
  ::close(fd);
  if (::rename(temporary.c_str(), target.c_str()) != 0) fail("rename failed");
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::fsync(folder) != 0) fail("folder fsync failed");
  ::close(folder);
}

std::string slurp(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read " + path.string());
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string paragraph(int index, std::size_t bytes) {
  std::string text = "Message " + std::to_string(index) + ": ";
  while (text.size() < bytes) text += "a sentence of an ordinary conversation turn. ";
  text.resize(bytes);
  return text;
}

// A conversation of `count` messages, alternating user and assistant.
std::vector<Message> history_of(int count, std::size_t bytes) {
  std::vector<Message> messages;
  for (int i = 0; i < count; ++i) {
    messages.push_back(i % 2 == 0 ? Message::user(paragraph(i, bytes)) : Message::assistant(paragraph(i, bytes)));
  }
  return messages;
}

brenvik_conversation::message_convert::ConversionContext context_of(const std::string& session) {
  return brenvik_conversation::message_convert::ConversionContext::create(session, "m", kBinding.provider, "/", "/");
}

// A new conversation holding `seed` with every tool off.
std::shared_ptr<NativeSession> conversation(const fs::path& profile, const std::vector<Message>& seed,
                                            platform::async::RuntimeHandle runtime) {
  std::string id;
  {
    auto made = NativeSession::open(profile, kBinding, std::nullopt, runtime);
    if (!made) fail("open failed: " + made.error());
    id = (*made)->view().session;
    if (!seed.empty()) {
      auto records = brenvik_conversation::message_convert::canonical_records(seed, context_of(id));
      if (!(*made)->sessions().replace_conversation(id, std::move(records), 0).get()) fail("seeding failed");
    }
    auto metadata = (*made)->storage().read<ostrel_vovi::native_session::Metadata>({"vovi_session", id}).get();
    if (!metadata || !*metadata) fail("no metadata");
    (*metadata)->tools = {};
    (*metadata)->tools.reads = false;
    if (!seed.empty()) {
      // A conversation with answers has the records of their attempts, the
      // latest named by its metadata: a run does not make the attempt folder.
      ostrel_vovi::native_session::Attempt earlier;
      earlier.id = brenvik_protocol::identity::Identifier::message();
      earlier.model = "m";
      earlier.phase = brenvik_message::attempt_record::Phase::Completed;
      earlier.binding = kBinding;
      earlier.tools = (*metadata)->tools;
      if (!(*made)->save_attempt(earlier)) fail("attempt write failed");
      (*metadata)->attempt = earlier.id;
    }
    if (!(*made)->storage().write({"vovi_session", id}, **metadata).get()) fail("metadata write failed");
  }
  auto opened = NativeSession::open(profile, kBinding, id, runtime);
  if (!opened) fail("reopen failed: " + opened.error());
  if ((*opened)->view().messages->size() != seed.size()) fail("history not loaded");
  return *opened;
}

// Marks the moment an answer stream first yields text.
class FirstText final : public brenvik_provider::LanguageModel {
 public:
  explicit FirstText(brenvik_provider::LanguageModelHandle inner) : inner_(std::move(inner)) {}

  brenvik_provider::GenerateResult generate(std::vector<Message> messages,
                                            brenvik_message::inference::GenerateOptions options,
                                            const platform::async::CancellationToken& token) const override {
    auto stream = inner_->generate(std::move(messages), std::move(options), token);
    if (!stream) return stream;
    return std::make_unique<Timed>(std::move(*stream), first_);
  }
  const brenvik_message::model::ModelInfo& model_info() const override { return inner_->model_info(); }
  std::string_view provider_id() const override { return inner_->provider_id(); }

  void reset() const { first_->store(0); }
  // Nanoseconds of the steady clock at the first text, 0 before it.
  std::int64_t first() const { return first_->load(); }

 private:
  class Timed final : public brenvik_provider::stream::ChunkStream {
   public:
    Timed(std::unique_ptr<ChunkStream> inner, std::shared_ptr<std::atomic<std::int64_t>> first)
        : inner_(std::move(inner)), first_(std::move(first)) {}
    Next next(const platform::async::CancellationToken& token, platform::async::Deadline deadline) override {
      Next item = inner_->next(token, deadline);
      if (item && *item && **item &&
          std::holds_alternative<brenvik_message::stream::StreamChunk::TextDelta>((***item).kind) &&
          first_->load() == 0) {
        first_->store(Clock::now().time_since_epoch().count());
      }
      return item;
    }

   private:
    std::unique_ptr<ChunkStream> inner_;
    std::shared_ptr<std::atomic<std::int64_t>> first_;
  };

  brenvik_provider::LanguageModelHandle inner_;
  std::shared_ptr<std::atomic<std::int64_t>> first_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

void progress_save_500(const fs::path& profile, platform::async::RuntimeHandle runtime) {
  auto session = conversation(profile, {}, runtime);
  const std::string id = session->view().session;
  const std::vector<Message> messages = history_of(500, 2000);
  ostrel_vovi::native_session::Attempt attempt;
  attempt.id = "msg_01bench";
  attempt.model = "m";
  attempt.phase = brenvik_message::attempt_record::Phase::Running;
  attempt.binding = kBinding;
  session->change_view([&](ostrel_vovi::native_session::View& v) { v.attempt = attempt; });
  ostrel_vovi::native_session::Progress sink(attempt.id, context_of(id), session);
  // The first save gives the records their identities; every later one is a step's save of the same history.
  if (auto saved = sink.persist(messages, nullptr); !saved) fail("save failed: " + saved.error());
  const fs::path snapshot = profile / "data" / "conversation" / (id + ".json");
  const std::string bytes = slurp(snapshot);
  const fs::path bare = profile / "data" / "conversation" / "baseline.json";

  constexpr int kRounds = 41;
  const fs::path other = profile / "data" / "conversation" / "baseline-other.json";
  const auto itself = bench_support::compare_paired(
      kRounds, [&] { atomic_write(other, bytes); }, [&] { atomic_write(bare, bytes); });
  const auto pair = bench_support::compare_paired(
      kRounds,
      [&] {
        if (auto saved = sink.persist(messages, nullptr); !saved) fail("save failed: " + saved.error());
      },
      [&] { atomic_write(bare, bytes); });
  std::printf("progress_save_500: %zu bytes of snapshot; baseline against itself: ratio=%.2f\n", bytes.size(),
              itself.ratio);
  bench_support::target_paired("progress_save_500", pair, 2.0, "ms", 1e3);
}

void send_to_first_token(const fs::path& profile, platform::async::RuntimeHandle runtime) {
  auto server = ms::ModelServer::start();
  if (!server) fail("no model server");
  brenvik_message::model::ModelInfo info;
  info.id = "m";
  info.provider_id = kBinding.provider;
  info.capabilities.tool_call = true;
  auto made = brenvik_provider::openai_compatible::OpenAICompatibleProvider::native(server->base_url() + "/v1",
                                                                                    "sk-bench", info);
  if (!made) fail("no provider");
  auto timed = std::make_shared<FirstText>(*made);
  auto reply = [] { return answers::stream({answers::text("Hello"), answers::text(" there"), answers::finish("stop")}); };

  // Four private 4 KiB durable writes in a row, timed in every round beside
  // the two sides (best of all), and the best single one of them.
  const std::string page(4096, 'p');
  fs::create_directories(profile);
  const fs::path scratch = profile / "scratch";
  double write_4k = 1e30;
  double writes_4x4k = 1e30;

  constexpr int kRounds = 40;
  const std::vector<Message> seed = history_of(20, 600);
  std::vector<std::shared_ptr<NativeSession>> sessions;
  for (int i = 0; i < kRounds + 1; ++i) sessions.push_back(conversation(profile, seed, runtime));
  const std::string prompt = "What did we settle on?";

  double ours = 1e30;
  double baseline = 1e30;
  for (int round = 0; round <= kRounds; ++round) {
    // Ours: the whole run, timed to its first text.
    server->enqueue_chat(reply());
    timed->reset();
    auto start = Clock::now();
    if (auto ran = NativeSession::run(sessions[static_cast<std::size_t>(round)], prompt, timed); !ran) {
      fail("run failed: " + ran.error());
    }
    const double o = static_cast<double>(timed->first() - start.time_since_epoch().count()) * 1e-9;

    // Baseline: the same conversation and settings straight to the provider.
    std::vector<Message> history = seed;
    history.push_back(Message::user(prompt));
    brenvik_message::inference::GenerateOptions options;
    options.system = std::string(kSystemPrompt);
    options.max_tokens = 8192;
    options.temperature = 0.6F;
    server->enqueue_chat(reply());
    timed->reset();
    start = Clock::now();
    auto stream = timed->generate(std::move(history), std::move(options), platform::async::CancellationToken::none());
    if (!stream) fail("baseline request failed");
    for (;;) {
      auto item = (*stream)->next(platform::async::CancellationToken::none(), {});
      if (!item || !*item) break;
    }
    const double b = static_cast<double>(timed->first() - start.time_since_epoch().count()) * 1e-9;
    double single = 1e30;
    const auto writes = Clock::now();
    for (int i = 0; i < 4; ++i) {
      const auto written = Clock::now();
      atomic_write(scratch.string() + std::to_string(i) + ".json", page);
      single = std::min(single, std::chrono::duration<double>(Clock::now() - written).count());
    }
    const double four = std::chrono::duration<double>(Clock::now() - writes).count();
    if (round == 0) continue;  // warm-up
    write_4k = std::min(write_4k, single);
    writes_4x4k = std::min(writes_4x4k, four);
    ours = std::min(ours, o);
    baseline = std::min(baseline, b);
  }
  const double goal = writes_4x4k + 0.002;
  const double extra = ours - baseline;
  std::printf("send_to_first_token: one atomic private 4 KiB write %.3fms, four in a row %.3fms\n", write_4k * 1e3,
              writes_4x4k * 1e3);
  std::printf("target send_to_first_token: ours=%.3fms baseline=%.3fms difference=%.3fms goal <=%.3fms %s\n",
              ours * 1e3, baseline * 1e3, extra * 1e3, goal * 1e3, extra <= goal ? "ok" : "MISS");
  std::fflush(stdout);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/ov-native-run-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 1;
  {
    platform::async::Runtime runtime;
    progress_save_500(fs::path(made) / "save", runtime.handle());
    send_to_first_token(fs::path(made) / "send", runtime.handle());
  }
  fs::remove_all(made);
  return 0;
}
