// The ledger crash test's child: opens a ledger file the way a memory opens
// (torn tail cut, nodes read, checked and folded, ledger created), then
// commits in a loop and writes the id of each acknowledged node to standard
// output, one per line, until it is killed.
//   ledger_child <dag.jsonl> <seed>
// Commits, in a cycle of eight: a conversation, plain messages, a canonical
// user message with a text of up to 1 MiB and its assistant reply, and
// an attempt's streamed progress (left out for good once the ledger refuses
// it).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <unistd.h>

#include "ledger_file.hpp"
#include "ledger_samples.hpp"
#include "memory_domain/dag/integrity.hpp"
#include "memory_domain/dag/ledger.hpp"

namespace {

namespace dag = memory_domain::dag;
namespace samples = memory_domain::testing::ledger_samples;

void say(const std::string& line) {
  const std::string out = line + "\n";
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::write(1, out.data() + at, out.size() - at);
    if (n <= 0) std::_Exit(3);
    at += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void die(const std::string& why) {
  say("error " + why);
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  auto opened = memory_domain::testing::LedgerFile::open(argv[1]);
  if (!opened) die(opened.error());
  auto checked = dag::integrity::validate_and_fold(opened->nodes);
  if (!checked) die(checked.error().message());
  const std::size_t stored = opened->nodes.size();
  memory_domain::shared::SharedState state(std::move(checked->state));
  auto ledger = dag::ledger::Ledger::create(state, opened->file, "child", opened->nodes);
  say("ready " + std::to_string(stored));

  const auto commit = [&](dag::payload::Payload payload) {
    auto r = ledger->commit(std::move(payload));
    if (r) say(ledger->heads().front().text());
    return r;
  };
  if (stored == 0 && !commit(samples::genesis())) die("genesis refused");
  std::mt19937 rng(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  const std::string attempt = "att_" + std::to_string(stored);
  bool attempts = true;
  std::uint64_t revision = 0;
  std::uint64_t streamed = 0;
  std::string conversation;
  std::string user;
  for (std::uint64_t i = 0;; ++i) {
    const std::string tag = std::to_string(stored) + "_" + std::to_string(i);
    tl::expected<dag::fold::Folded, dag::ledger::DagError> r;
    switch (conversation.empty() ? 0 : i % 8 < 5 ? i % 8 : 1) {
      case 0:
        r = commit(samples::conversation("chat " + tag));
        conversation = state.read([](const memory_domain::state::MemoryState& s) { return s.conversations.back().id; });
        break;
      case 1: r = commit(samples::message(conversation, "plain " + tag)); break;
      case 2: {
        user = "u" + tag;
        // 64 KiB to 1 MiB (smaller sizes likelier) while the ledger is
        // short; then 64 KiB in every fourth cycle and a short text in the
        // rest, so that reopening stays quick over fifty rounds.
        const double scale = std::uniform_real_distribution<double>(0, 4)(rng);
        std::size_t size = static_cast<std::size_t>(65536.0 * std::exp2(scale));
        if (stored >= 8) size = i % 32 < 8 ? 65536 : 64;
        r = commit(samples::canonical_user(conversation, user, std::string(size, 'a' + static_cast<char>(i % 26))));
        break;
      }
      case 3: r = commit(samples::canonical_assistant(conversation, "a" + tag, user, "reply " + tag)); break;
      case 4: {
        if (!attempts) continue;
        const std::string delta = "piece " + tag;
        r = commit(samples::progress(attempt, revision, streamed, delta));
        if (!r && r.error().kind() == dag::ledger::DagError::Kind::kInvalid) {
          attempts = false;
          continue;
        }
        ++revision;
        streamed += delta.size();
        break;
      }
    }
    if (!r) die(r.error().message());
  }
}
