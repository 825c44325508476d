// Reopening a stored native conversation of 500 messages (about 2 MB of
// snapshot) beside reading the same messages through the session repository
// alone, in alternating rounds on the same files. Both read the snapshot on
// the calling thread, as the reopen does; the repository's pooled `messages`
// would add two pool hand-offs the reopen does not make. The reopen adds the
// lease, the record and metadata checks, the ownership check and the attempt
// recovery; the goal is that they cost little beside the read.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <brenvik_conversation/session.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/codec.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ostrel_vovi::native_session::NativeSession;

brenvik_message::session_record::MessageWithParts message_of(const std::string& session, int index) {
  const std::string id = "msg_" + std::to_string(100000 + index);
  const std::string body(3900, static_cast<char>('a' + index % 26));
  const std::string text = R"({"message":{"role":"user","id":")" + id + R"(","session_id":")" + session +
                           R"(","time":{"created":)" + std::to_string(1000 + index) +
                           R"(},"agent":"build","model":{"provider_id":"openai","model_id":"gpt"}},)" +
                           R"("parts":[{"type":"text","id":"prt_)" + std::to_string(index) + R"(","session_id":")" +
                           session + R"(","message_id":")" + id + R"(","text":")" + body + R"("}]})";
  return *platform::json::read_text<brenvik_message::session_record::MessageWithParts>(text);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  char pattern[] = "/tmp/ov-native-session-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 1;
  const fs::path profile = fs::path(made) / "profile";
  platform::async::Runtime runtime;
  const ostrel_vovi::native_session::Binding binding{"openai", "connection_1"};

  std::string id;
  {
    auto session = NativeSession::open(profile, binding, std::nullopt, runtime.handle());
    if (!session) {
      std::fprintf(stderr, "open failed: %s\n", session.error().c_str());
      return 1;
    }
    id = (*session)->view().session;
    brenvik_conversation::session::Messages messages;
    for (int i = 0; i < 500; ++i) messages.push_back(message_of(id, i));
    if (!(*session)->sessions().replace_conversation(id, std::move(messages), 0).get()) return 1;
  }
  const auto snapshot_bytes = fs::file_size(profile / "data" / "conversation" / (id + ".json"));
  brenvik_conversation::session::SessionRepository sessions(
      brenvik_storage::json::JsonStorage(profile / "data", brenvik_storage::json::StoreKind::Private,
                                         runtime.handle()),
      brenvik_events::Bus::create());

  std::vector<double> ours;
  std::vector<double> baseline;
  auto reopen = [&]() -> double {
    const auto a = Clock::now();
    auto session = NativeSession::open(profile, binding, id, runtime.handle());
    const auto b = Clock::now();
    // Dropped after its time is taken, as the baseline's result is.
    if (!session || (*session)->view().messages->size() != 500) std::exit(1);
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  auto read_alone = [&]() -> double {
    const auto a = Clock::now();
    auto snapshot = sessions.conversation_snapshot_blocking(id);
    const auto b = Clock::now();
    if (!snapshot || !*snapshot || (*snapshot)->value.size() != 500) std::exit(1);
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  for (int round = 0; round < 61; ++round) {
    // Alternating which side goes first, so neither always finds the other's cache.
    double o = 0;
    double base = 0;
    if (round % 2 == 0) {
      o = reopen();
      base = read_alone();
    } else {
      base = read_alone();
      o = reopen();
    }
    if (round == 0) continue;  // warm-up
    ours.push_back(o);
    baseline.push_back(base);
  }
  const double o = median(ours);
  const double base = median(baseline);
  const double ratio = o / base;
  std::printf("reopen of %zu bytes of snapshot: ours %.2f ms, repository snapshot read %.2f ms (medians)\n",
              static_cast<std::size_t>(snapshot_bytes), o, base);
  std::printf("target native_reopen_500: ours=%.2fms baseline=%.2fms ratio=%.2f goal <=1.3 %s\n", o, base, ratio,
              ratio <= 1.3 ? "ok" : "MISS");
  fs::remove_all(made);
  return 0;
}
