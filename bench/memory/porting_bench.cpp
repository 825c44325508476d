// Memory content and export speed beside baselines doing the same work in
// the same run, best of several rounds each, ours and the baseline
// alternating:
//   the content view of a memory of 5,000 observations, 2,000 reflections
//   and 300 pages of 20 claims (Markdown rendering included), against
//   copying the same records out of a state snapshot without rendering;
//   exporting 10,000 messages in 200 conversations, against serialising the
//   same transcripts with the JSON layer and a bare write + fsync.
#include <bench_support/compare.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <memory_domain/dag/payload.hpp>
#include <memory_llm/stream_observer.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/json.hpp>
#include <testing_support/temp_dir.hpp>
#include <vovi_memory_runtime/runtime.hpp>
#include <testing_support/memory/silent_model.hpp>

namespace {

namespace fs = std::filesystem;
namespace md = memory_domain;
namespace payload = memory_domain::dag::payload;
using bench_support::compare;
using bench_support::target;
using vovi_memory_runtime::MemoryRuntime;

// One token for each open, lookup, content and export call in both benchmarks.
const auto kNone = platform::async::CancellationToken::none();

// Exits with status 1, so a failed step or a wrong count stops the run before that benchmark
// reports its target. Being [[noreturn]], it lets callers unwrap a result on the next line with no
// other branch.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "memory_porting_bench: %s\n", why.c_str());
  std::exit(1);
}

using NoModel = testing_support::memory::SilentModel;

// Accepts any payload type by value and moves it on. What comes back is the folded value, which
// fill_learned reads for the id of a new conversation; the other callers ignore it.
template <class P>
platform::json::Value commit(const vovi_memory_runtime::Memory& memory, P change) {
  auto folded = memory.commit(std::move(change));
  if (!folded) die("commit: " + folded.error().message());
  return folded->value;
}

// ---- memory_content_5k ------------------------------------------------------------------

void fill_learned(const vovi_memory_runtime::Memory& memory) {
  // The id is copied into a string inside the same expression, while the Value returned by commit
  // is still alive.
  const std::string chat(
      commit(memory, payload::ConversationStarted{"Notes", "import", std::nullopt, std::nullopt}).find("id")->string());
  commit(memory, payload::Message{chat, md::models::Speaker::kUser, "A long day of notes", std::nullopt, true});
  // The message just committed is the last one in the state, so its id is read from the back. The
  // lambda returns a copy, not a reference into the state.
  const std::string said = memory.state().read([](const md::state::MemoryState& s) { return s.messages.back().id; });
  // One commit carries all 5,000 drafts. The single message is both the batch and the source each
  // draft cites.
  payload::Observations observed;
  observed.batch = {said};
  for (int i = 0; i < 5000; ++i) {
    observed.drafts.push_back({"Observation number " + std::to_string(i) + " about the garden and the house",
                               md::models::ObservationKind::kFact, md::models::Speaker::kUser, 0.7, {said}});
  }
  commit(memory, observed);
  // The drafts carried no ids, so they are read back from the state after the commit; the
  // reflections need them as sources.
  const auto observations = memory.state().read([](const md::state::MemoryState& s) {
    std::vector<std::string> ids;
    for (const auto& o : s.observations) ids.push_back(o.id);
    return ids;
  });
  payload::Reflections reflected;
  // Only the first 2,000 of the 5,000 observations form the batch, and reflection i cites
  // observation i, so reflection 7 rests on the eighth observation alone.
  reflected.batch = {observations.begin(), observations.begin() + 2000};
  for (int i = 0; i < 2000; ++i) {
    reflected.drafts.push_back({"Reflection number " + std::to_string(i) + " on what was said",
                                md::models::ObservationKind::kFact, {observations[static_cast<std::size_t>(i)]}, 0.6,
                                true, "stated"});
  }
  commit(memory, reflected);
  // Each page is its own commit of 21 operations, one create and 20 claims, which makes 300
  // commits and 6,000 claims. The create goes first so that the claims follow the page they name.
  for (int p = 0; p < 300; ++p) {
    payload::Garden garden;
    md::models::WikiOp create;
    create.op = md::models::WikiOpType::kCreatePage;
    create.page_slug = "page-" + std::to_string(p);
    create.title = "Page " + std::to_string(p);
    create.summary = "What is known about topic " + std::to_string(p);
    create.reason = "bench";
    // Pushed as a copy, because the claims below still read create.page_slug; moving it here would
    // leave that slug unspecified.
    garden.ops.push_back(create);
    for (int c = 0; c < 20; ++c) {
      md::models::WikiOp claim;
      claim.op = md::models::WikiOpType::kAddClaim;
      claim.page_slug = create.page_slug;
      claim.text = "Claim " + std::to_string(c) + " of page " + std::to_string(p) + " with a sentence of detail";
      claim.reason = "bench";
      garden.ops.push_back(std::move(claim));
    }
    commit(memory, garden);
  }
}

// The same records copied out of a snapshot, with no rendering.
std::size_t copy_records(const vovi_memory_runtime::Memory& memory) {
  // Held by value so that the vectors and pages copied below come from one consistent state.
  const md::state::MemoryState state = memory.state().snapshot();
  std::vector<md::models::Observation> observations = state.observations;
  std::vector<md::models::Reflection> reflections = state.reflections;
  std::vector<md::models::WikiPage> pages;
  pages.reserve(state.wiki.pages.size());
  for (const auto& [slug, page] : state.wiki.pages) pages.push_back(page);
  // For the filled memory this is 5,000 + 2,000 + 300 = 7,300. The caller adds it to its sink,
  // which gives the copies a visible use.
  return observations.size() + reflections.size() + pages.size();
}

// All filling happens before compare, so the rounds only read. Ours goes through the runtime by
// memory id, while the baseline reads the Memory object directly.
void memory_content(platform::async::RuntimeHandle runtime) {
  testing_support::TempDir dir;
  auto opened = MemoryRuntime::open(dir.path() / "profile", std::make_shared<NoModel>(), runtime, std::nullopt, kNone);
  if (!opened) die("open: " + opened.error());
  // The inner dereference unwraps the open result and the outer one unwraps the id.
  const std::string id = *(*opened)->default_id(kNone);
  const auto memory = (*opened)->get(id, kNone);
  if (!memory) die("get: " + memory.error());
  fill_learned(*memory);

  // Both sides add to this total and it is tested after the rounds, so the work of neither can be
  // dropped as unused.
  std::size_t sink = 0;
  const auto p = compare(
      7,
      [&] {
        auto content = (*opened)->content(id, kNone);
        // The counts must match what fill_learned wrote. The size test also runs before front() is
        // called below, so the page list is known not to be empty there.
        if (!content || content->pages.size() != 300 || content->observations.size() != 5000) die("content");
        sink += content->pages.front().markdown.size();
      },
      [&] { sink += copy_records(*memory); });
  if (sink == 0) die("nothing copied");
  // The scale goes with the unit: 1000.0 for ms here, whereas a figure shown in s takes 1.0.
  target("memory_content_5k", p, 3.0, "ms", 1000.0);
}

// ---- export_10k --------------------------------------------------------------------------

void export_10k(platform::async::RuntimeHandle runtime) {
  testing_support::TempDir dir;
  auto opened = MemoryRuntime::open(dir.path() / "profile", std::make_shared<NoModel>(), runtime, std::nullopt, kNone);
  if (!opened) die("open: " + opened.error());
  const std::string id = *(*opened)->default_id(kNone);
  const auto memory = (*opened)->get(id, kNone);
  if (!memory) die("get: " + memory.error());
  std::vector<md::transcript::Transcript> transcripts;
  // 200 conversations of 50 messages give the 10,000. Even messages are the user's and odd ones
  // the assistant's. Seconds are offset by c * 100 + m, so message 7 of conversation 3 gets
  // 1,750,000,307; with m below 100, no two messages share a second.
  for (int c = 0; c < 200; ++c) {
    md::transcript::Transcript t;
    t.title = "Conversation " + std::to_string(c);
    for (int m = 0; m < 50; ++m) {
      t.messages.push_back({m % 2 ? md::transcript::ImportedRole::kAssistant : md::transcript::ImportedRole::kUser,
                            "Message " + std::to_string(m) + " of conversation " + std::to_string(c) +
                                ", long enough to look like a sentence someone would write.",
                            md::ids::Time::from_unix(1'750'000'000 + c * 100 + m, 250'000'000)});
    }
    transcripts.push_back(std::move(t));
  }
  // Queued once, before the timing. Both sides then start from this memory, ours through
  // export_memory and the baseline through as_transcripts.
  if (auto queued = memory->enqueue(transcripts); !queued) die("enqueue: " + queued.error().message());

  const fs::path bare = dir.path() / "bare.json";
  // Both sides end in fsyncs on a disk other processes share: more rounds
  // than the content view so that each side's best is a quiet one.
  const auto p = compare(
      21,
      [&] {
        auto written = (*opened)->export_memory(id, "Bench export", kNone);
        if (!written) die("export: " + written.error());
      },
      [&] {
        auto same = memory->as_transcripts();
        if (!same || same->size() != 200) die("transcripts");
        const std::string text = platform::json::write_text(*same, {.layout = platform::json::Layout::kIndented});
        // O_TRUNC makes each round rewrite the same file from empty, so 21 rounds leave one file
        // behind.
        const int fd = ::open(bare.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The tests run in order, so nothing is written to a descriptor that failed to open. A
        // short write counts as a failure and is not resumed. The fsync is inside the timed body,
        // so the baseline pays for it too.
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
          die("bare write");
        }
        ::close(fd);
      });
  target("export_10k", p, 1.3, "ms", 1000.0);
}

}  // namespace

// The runtime is declared first and outlives both benchmarks. Each of them opens its own profile
// in its own temporary folder, so the observations and pages of the first never reach the export.
int main() {
  platform::async::Runtime runtime;
  memory_content(runtime.handle());
  export_10k(runtime.handle());
  return 0;
}
