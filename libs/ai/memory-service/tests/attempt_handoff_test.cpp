// Ledger work of an attempt that does not end (an exception escaping it) is
// reported with the operation's own text, and nothing is cancelled or
// announced for it.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "attempt_fixture.hpp"
#include "memory/inner.hpp"

namespace memory_service {
namespace {

using namespace attempt_fixture;
namespace ms = memory_storage;

// A store that passes everything on, and throws from the n-th node append
// after `arm(n)`.
class ThrowingStore final : public ms::MemoryStore {
 public:
  explicit ThrowingStore(std::shared_ptr<ms::MemoryStore> inner) : inner_(std::move(inner)) {}
  // The count includes the append that fails: arm(1) throws on the very next one, arm(2) lets one
  // through first. Once it has thrown, the store is disarmed again and has to be armed anew for
  // another failure.
  void arm(int nth) { countdown_.store(nth); }

  std::string_view id() const override { return inner_->id(); }
  std::string location() const override { return inner_->location(); }
  ms::Result<md::memory::MemoryMeta> load_meta() const override { return inner_->load_meta(); }
  ms::Result<void> save_meta(const md::memory::MemoryMeta& meta) override { return inner_->save_meta(meta); }
  ms::Result<std::vector<md::memory::QueueItem>> load_queue() const override { return inner_->load_queue(); }
  ms::Result<void> save_queue(const std::vector<md::memory::QueueItem>& queue) override { return inner_->save_queue(queue); }
  ms::Result<std::optional<md::state::MemoryState>> load_state() const override { return inner_->load_state(); }
  ms::Result<std::string> save_state(const md::state::MemoryState& state) override { return inner_->save_state(state); }
  ms::Result<std::vector<md::events::Event>> load_events() override { return inner_->load_events(); }
  ms::Result<void> append_event(const md::events::Event& event) override { return inner_->append_event(event); }
  ms::Result<std::vector<md::dag::node::Node>> load_nodes() override { return inner_->load_nodes(); }
  ms::Result<void> append_node(const md::dag::node::Node& node) override {
    // The first test keeps an unarmed store from counting below zero. fetch_sub returns the value
    // before the subtraction, so after arm(2) the first append sees 2 and is passed on, and the
    // second sees 1 and throws. The throw comes before the inner call, so the failing node is not
    // stored, and the caller meets an exception instead of a failed Result.
    if (countdown_.load() > 0 && countdown_.fetch_sub(1) == 1) throw std::runtime_error("disk vanished");
    return inner_->append_node(node);
  }
  // Writes through replace_nodes and merge_nodes do not touch the countdown, so an operation has
  // to reach append_node to meet the failure.
  ms::Result<void> replace_nodes(const std::vector<md::dag::node::Node>& nodes) override {
    return inner_->replace_nodes(nodes);
  }
  ms::Result<std::uint64_t> event_count() override { return inner_->event_count(); }
  ms::Result<void> merge_nodes(const ms::NodeMerge& merge) override { return inner_->merge_nodes(merge); }
  std::vector<md::memory::SnapshotRecord> snapshot_index() const override { return inner_->snapshot_index(); }
  ms::Result<md::memory::SnapshotRecord> append_snapshot(md::memory::SnapshotRecord record,
                                                         std::optional<std::string_view> state) override {
    return inner_->append_snapshot(std::move(record), state);
  }
  ms::Result<std::pair<md::state::MemoryState, std::uint64_t>> read_snapshot_state(std::uint64_t index) override {
    return inner_->read_snapshot_state(index);
  }
  ms::Result<void> save_transcript(std::string_view item_id, const md::transcript::Transcript& t) override {
    return inner_->save_transcript(item_id, t);
  }
  ms::Result<md::transcript::Transcript> load_transcript(std::string_view item_id) const override {
    return inner_->load_transcript(item_id);
  }

 private:
  std::shared_ptr<ms::MemoryStore> inner_;
  // Atomic so that arming and appending may happen on different threads.
  std::atomic<int> countdown_{0};
};

// A memory over a throwing store, with the world's conversation helpers.
struct Throwing {
  // Members are destroyed in reverse order: the memory goes first, then this handle on the store,
  // then the runtime whose handle the memory was given, and the folder last.
  testing_support::TempDir dir;
  platform::async::Runtime runtime;
  // Kept under its concrete type, because the tests call arm after the memory has been built over
  // it.
  std::shared_ptr<ThrowingStore> store;
  std::optional<Memory> memory;
  std::string conversation;

  Throwing() {
    auto meta = md::memory::MemoryMeta::create("mem_1", "Notes", one_call_config());
    store = std::make_shared<ThrowingStore>(fixture::new_store(dir.path() / "mem_1", meta));
    auto created = Memory::create(store, std::make_shared<ScriptedProvider>(), meta,
                                  memory::Assembly{nullptr, runtime.handle()});
    EXPECT_TRUE(created.has_value());
    memory.emplace(std::move(*created));
    // Runs while the countdown is still 0, so the nodes of the set-up neither throw nor use up a
    // count.
    auto started = memory->commit(payload::ConversationStarted{"Chat", "live", std::nullopt, std::nullopt});
    conversation = std::string(started->value.find("id")->string());
  }
};

TEST(AttemptHandOff, EachOperationReportsItsOwnText) {
  // The fixture's turns, on a memory of its own id and conversation.
  World shapes;
  // The borrowed turn carries the ids of the other world. Every place that names the conversation
  // is rewritten, in the user record, its text part and the captured scope, so that admission gets
  // as far as the ledger write instead of failing on a mismatch.
  const auto turn_for = [&](Throwing& t) {
    World::Turn turn = shapes.turn("hi");
    // Rebuild the user record for this memory's conversation.
    auto* user = std::get_if<sr::UserMessage>(&turn.input.message.kind);
    user->session_id = t.conversation;
    turn.input.parts[0].get_if<sr::TextPart>()->session_id = t.conversation;
    turn.captured.scope.conversation_id = t.conversation;
    // Read from this memory after its conversation was started, so the scope names the current
    // heads.
    turn.captured.scope.heads = t.memory->dag_heads();
    // Computed after the session ids were replaced, since it is derived from the input; taken
    // earlier it would describe the old ids.
    turn.captured.scope.input_fingerprint = *md::dag::attempt::input_fingerprint(turn.input);
    return turn;
  };
  {
    SCOPED_TRACE("admission");
    Throwing t;
    auto turn = turn_for(t);
    // Armed only after the turn is built, so the first append counted belongs to the admission.
    t.store->arm(1);
    EXPECT_TRUE(failed_with(t.memory->admit_attempt(turn.captured, &turn.input), "Attempt admission task failed"));
  }
  {
    SCOPED_TRACE("execution start");
    Throwing t;
    auto turn = turn_for(t);
    t.store->arm(2);  // the start is stored, the execution claim throws
    EXPECT_TRUE(failed_with(t.memory->run_attempt_with_owned_tools(turn.captured, turn.input, {}),
                            "Execution capture task failed"));
  }
  {
    SCOPED_TRACE("attempt write and stop");
    Throwing t;
    auto turn = turn_for(t);
    // Admitted while the store is disarmed, which leaves a stored attempt for the two failing
    // writes below.
    auto admitted = t.memory->admit_attempt(turn.captured, &turn.input);
    ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
    t.store->arm(1);
    EXPECT_TRUE(failed_with(t.memory->change_attempt(admitted->id(), 0, ar::Phase::Stopped),
                            "Attempt persistence task failed"));
    platform::async::CancellationToken token;
    {
      // The inner block gives the mutex back before stop_attempt is called.
      const std::lock_guard lock(t.memory->inner().active_attempts_mutex);
      // Registered by hand, as no execution is running here. The stored token shares its state
      // with the local one, which lets the test see whether a stop cancels it.
      t.memory->inner().active_attempts.insert_or_assign(admitted->id(), memory::ActiveAttempt{1, token});
    }
    t.store->arm(1);
    EXPECT_TRUE(failed_with(t.memory->stop_attempt(admitted->id()), "Stop persistence task failed"));
    // The stop was not recorded, so the running work must not be cancelled for it.
    EXPECT_FALSE(token.is_cancelled());
    // The gate was released: the next stop goes through.
    auto stopped = t.memory->stop_attempt(admitted->id());
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    EXPECT_EQ(stopped->phase(), ar::Phase::Stopped);
    EXPECT_TRUE(token.is_cancelled());
  }
}

}  // namespace
}  // namespace memory_service
