// Two devices, each with its own profile folder and memory service, syncing
// through one mock account service over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <memory_domain/dag/node.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_service/service.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>
#include <platform/crypto/aes_gcm.hpp>
#include <platform/crypto/ed25519.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>

#include "memory_sync/http_transport.hpp"
#include "memory_sync/sync.hpp"
#include "testing_support/account_service/account_service.hpp"
#include "testing_support/memory_sync/service_runtime.hpp"
#include "testing_support/raw_listener.hpp"
#include "testing_support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace memory_sync {
namespace {

namespace fs = std::filesystem;
namespace payload = memory_domain::dag::payload;
using testing_support::account_service::AccountService;
using testing_support::account_service::Endpoint;
using testing_support::account_service::error_reply;

CancellationToken no_cancel() { return CancellationToken::none(); }

using ServiceRuntime = testing_support::memory_sync::ServiceRuntime;

std::string file_text(const fs::path& path) {
  // Binary mode keeps the bytes as they are, so two ledgers can be compared exactly. A file that
  // cannot be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Skips blank lines, so each entry is one ledger node.
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// One simulated machine with its own folder, thread runtime, memory service and signing identity.
// The folder and runtime are declared first, so they are destroyed after the service objects that
// use them.
struct Device {
  testing_support::TempDir dir;
  platform::async::Runtime runtime;
  std::shared_ptr<memory_service::service::MemoryService> service;
  std::unique_ptr<ServiceRuntime> sync_runtime;
  memory_sync_codec::DeviceIdentity identity = memory_sync_codec::DeviceIdentity::generate();

  Device() {
    service = ServiceRuntime::make_service(dir.path(), runtime.handle());
    // An `ASSERT` macro returns from the function it is in and cannot be used in a constructor, so
    // this one only records the failure.
    EXPECT_TRUE(service);
    sync_runtime = std::make_unique<ServiceRuntime>(service);
  }

  // The caller picks the id, so two devices can each create a memory under the same one.
  void create(const std::string& id) {
    auto meta = memory_domain::memory::MemoryMeta::create(id, "Notes", memory_domain::config::MemoryConfig{});
    ASSERT_TRUE(service->create_reserved(meta).has_value());
  }

  // Adds one user message to the memory's first conversation (starting one).
  void say(const std::string& id, std::string text) {
    auto memory = service->get(id);
    ASSERT_TRUE(memory.has_value());
    auto state = memory->state().snapshot();
    std::string conversation;
    // The first message in a memory commits two nodes, the conversation start and the message;
    // later ones commit a single node. Tests that expect exactly one pushed or pulled node depend
    // on this.
    if (state.conversations.empty()) {
      auto started = memory->commit(payload::ConversationStarted{"Chat", "live", std::nullopt, std::nullopt});
      ASSERT_TRUE(started.has_value());
      // The new conversation's id is read from the commit's result, because `state` was taken
      // before the commit and does not hold it.
      conversation = std::string(started->value.find("id")->string());
    } else {
      conversation = state.conversations.front().id;
    }
    ASSERT_TRUE(memory->commit(
        payload::Message{conversation, memory_domain::models::Speaker::kUser, std::move(text), std::nullopt, true}));
  }

  fs::path dag(const std::string& id) const { return dir / "store" / "memories" / id / "dag.jsonl"; }
  std::vector<std::string> dag_lines(const std::string& id) const { return lines(file_text(dag(id))); }
  // A set hides repeated ids, so tests that look for duplicates use `dag_lines` instead.
  std::set<std::string> node_ids(const std::string& id) const {
    std::set<std::string> out;
    for (const std::string& line : dag_lines(id)) out.insert(platform::json::parse(line)->find("id")->string());
    return out;
  }

  Result<SyncPass> pass(AccountService& account, const std::string& key = "device-key") {
    return pass_to(account.api_base(), key);
  }
  // Takes the address apart from the mock service, so a test can put a relay in between. Each pass
  // gets a new transport, so nothing one transport remembers reaches the next pass.
  Result<SyncPass> pass_to(const std::string& api_base, const std::string& key = "device-key") {
    auto transport = http_transport::HttpSyncTransport::create(api_base, key);
    if (!transport) return tl::unexpected(transport.error());
    return sync_all(*sync_runtime, **transport, identity, no_cancel());
  }
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // `write` may take only part of the data, so the loop moves on by what was accepted until
    // nothing is left. An error or a zero count gives up.
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void reset(int fd) {
  // Lingering switched on with a time of zero makes the later `close` send a reset and discard
  // unsent data instead of ending the connection in order. Nothing is sent at this point.
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Relays one client connection to the mock service, but cuts the connection
// (with a reset) once `cut_after` body bytes of a node push have gone through.
void relay_cutting_push(int client, std::uint16_t upstream_port, std::string_view push_line, std::size_t cut_after) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(upstream_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(upstream);
    return;
  }
  // Holds everything the client has sent on this connection, because the request line or the blank
  // line after the headers may be split between two reads. `forwarded` counts how much of it has
  // been passed on.
  std::string seen;
  std::size_t forwarded = 0;
  char buffer[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) break;
    // Any event counts, not just readable data: after a hang-up or an error the read returns 0 or
    // less, which ends the relay.
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(upstream, buffer, sizeof buffer);
      if (n <= 0 || !write_all(client, buffer, static_cast<std::size_t>(n))) break;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      // A position in `seen`, not a count for this read. Before the end of the push headers has
      // been seen, everything received may pass.
      std::size_t limit = seen.size();
      if (const std::size_t head = seen.find(push_line); head != std::string::npos) {
        if (const std::size_t body = seen.find("\r\n\r\n", head); body != std::string::npos) {
          // The 4 skips the blank line itself. If it starts at 180 and 700 body bytes may pass,
          // the limit is 184 + 700 = 884. It cannot fall below `forwarded`, since what was sent
          // before the blank line was complete ends before the body, so the subtraction below does
          // not wrap.
          limit = std::min(limit, body + 4 + cut_after);
        }
      }
      if (!write_all(upstream, seen.data() + forwarded, limit - forwarded)) break;
      forwarded = limit;
      // True only when more has arrived than may pass, so a push body of `cut_after` bytes or
      // fewer goes through whole.
      if (limit < seen.size()) {
        // Both ends are set to reset, so neither can take the cut for a normal end of the stream.
        // Only the upstream socket is closed in this function; the client's is left to the caller.
        reset(client);
        reset(upstream);
        break;
      }
    }
  }
  ::close(upstream);
}

void expect_no_duplicates(const std::vector<std::string>& ids) {
  // A repeated entry is kept once in the set, which makes it smaller than the list.
  const std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
}

TEST(TwoDevices, NodesWrittenOnEitherSideArriveOnceOnTheOther) {
  AccountService account;
  Device a, b;
  a.create("m1");
  a.say("m1", "hello from A");
  a.say("m1", "second from A");

  auto first = a.pass(account);
  ASSERT_TRUE(first) << first.error();
  // The account has nothing yet, so the whole ledger goes up, including the nodes that set up the
  // memory and its conversation.
  EXPECT_EQ(first->pushed, a.node_ids("m1").size());
  auto onboarded = b.pass(account);
  ASSERT_TRUE(onboarded) << onboarded.error();
  EXPECT_EQ(onboarded->onboarded, 1u);
  EXPECT_EQ(b.node_ids("m1"), a.node_ids("m1"));

  b.say("m1", "reply from B");
  auto from_b = b.pass(account);
  ASSERT_TRUE(from_b) << from_b.error();
  // B carries on the conversation it received, so its reply is one node and not two.
  EXPECT_EQ(from_b->pushed, 1u);
  auto into_a = a.pass(account);
  ASSERT_TRUE(into_a) << into_a.error();
  EXPECT_EQ(into_a->pulled, 1u);
  EXPECT_EQ(a.node_ids("m1"), b.node_ids("m1"));
  const auto chats = a.service->get("m1")->state().snapshot().conversations;
  // Still one conversation, which shows that B's reply joined A's chat after the merge.
  ASSERT_EQ(chats.size(), 1u);

  // A quiet pass moves nothing, and nothing is held twice anywhere.
  auto quiet = a.pass(account);
  ASSERT_TRUE(quiet) << quiet.error();
  // A default `SyncPass` has every count at zero.
  EXPECT_EQ(*quiet, SyncPass{});
  expect_no_duplicates(account.stored_node_ids("m1"));
  expect_no_duplicates(a.dag_lines("m1"));
  expect_no_duplicates(b.dag_lines("m1"));
  // A's ids come as a set and the service's as a list, so equal sizes also rule out extra stored
  // nodes.
  EXPECT_EQ(account.stored_node_ids("m1").size(), a.node_ids("m1").size());
}

TEST(TwoDevices, AFailedPushBatchKeepsTheFirstAndTheNextPassCompletes) {
  AccountService account;
  Device a;
  a.create("m1");
  // Enough for two push batches: 270 messages and the conversation start already make more than
  // 256 nodes.
  for (int i = 0; i < 270; ++i) a.say("m1", "message " + std::to_string(i));
  const std::size_t total = a.node_ids("m1").size();
  ASSERT_GT(total, 256u);
  // The 1 lets the first push through and answers the second with the error.
  account.enqueue_after(Endpoint::kSyncPush, 1, error_reply(503, "Busy"));

  platform::log::Capture capture;
  auto failed = a.pass(account);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The sync service could not store the memory (HTTP 503: Busy)");
  EXPECT_TRUE(capture.contains("memory sync: m1 did not sync: The sync service could not store the memory (HTTP 503: Busy)"));
  EXPECT_EQ(account.stored_node_ids("m1").size(), 256u);

  auto next = a.pass(account);
  ASSERT_TRUE(next) << next.error();
  // Only the remainder is sent again: a ledger of 272 nodes would push 16 here.
  EXPECT_EQ(next->pushed, total - 256);
  EXPECT_EQ(account.stored_node_ids("m1").size(), total);
}

TEST(TwoDevices, AnUploadCutMidwayStoresNothingOfItsBatch) {
  AccountService account;
  Device a;
  a.create("m1");
  // The nodes fit in one batch, so the cut falls inside the only push, and together they take far
  // more than the 700 body bytes the relay lets through.
  for (int i = 0; i < 20; ++i) a.say("m1", "message " + std::to_string(i));
  const std::uint16_t port = account.port();
  testing_support::RawListener cutter{testing_support::RawListener::Custom(
      [port](int fd) { relay_cutting_push(fd, port, "POST /v1/memories/m1/nodes HTTP/1.1", 700); })};

  auto cut = a.pass_to(cutter.url("/v1"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), http_transport::kUnreachable);
  // The service got the headers and part of the body. A batch counts only when it is complete, so
  // no node of it may be stored.
  EXPECT_TRUE(account.stored_node_ids("m1").empty());

  // Goes straight to the service without the relay. Nothing was stored before, so the full set has
  // to arrive now.
  auto next = a.pass(account);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(account.stored_node_ids("m1").size(), a.node_ids("m1").size());
}

TEST(TwoDevices, DamagedNodesOnTheServiceChangeNothingHere) {
  AccountService account;
  Device a, b;
  a.create("m1");
  a.say("m1", "first");
  ASSERT_TRUE(a.pass(account));
  // B takes in the memory before "second" is written, so exactly one node on the service is new to
  // it. That is the node damaged below.
  ASSERT_TRUE(b.pass(account));
  a.say("m1", "second");
  ASSERT_TRUE(a.pass(account));
  const auto stored_ids = account.stored_node_ids("m1");
  const auto known_to_b = b.node_ids("m1");
  // Searches from the end of the stored list for the id that B does not hold.
  const std::string new_id = *std::find_if(stored_ids.rbegin(), stored_ids.rend(),
                                           [&](const std::string& id) { return !known_to_b.contains(id); });
  // Kept so that each case can start from the intact blob and the last pass can succeed.
  const std::string original = account.stored_blob("m1", new_id).value();
  const std::string key_text = account.sync_key("m1").value();
  const std::array<std::uint8_t, 32> key = [&] {
    std::array<std::uint8_t, 32> k{};
    std::copy(key_text.begin(), key_text.end(), k.begin());
    return k;
  }();
  const memory_sync_codec::SyncKey sync_key = memory_sync_codec::SyncKey::from_bytes(key);
  // The plain ledger line of that node, needed to build blobs that decrypt properly and fail only
  // at a later check.
  std::string node_line;
  for (const std::string& line : a.dag_lines("m1")) {
    if (platform::json::parse(line)->find("id")->string() == new_id) node_line = line;
  }
  ASSERT_FALSE(node_line.empty());

  // Signed by A's key but re-signed by another device: the signature fails.
  const auto resigned = [&] {
    const auto intruder = memory_sync_codec::DeviceIdentity::generate();
    const auto signature = platform::crypto::ed25519::sign(
        std::span(reinterpret_cast<const std::uint8_t*>(node_line.data()), node_line.size()), intruder.secret());
    // The plain text is the signer's public key, the signature and then the node line. It names A
    // as the signer while the signature was made with the other device's secret.
    std::vector<std::uint8_t> plain(a.identity.public_key().begin(), a.identity.public_key().end());
    plain.insert(plain.end(), signature.begin(), signature.end());
    plain.insert(plain.end(), node_line.begin(), node_line.end());
    const std::array<std::uint8_t, 12> nonce{9};
    // Encrypted with the memory's real key, so decryption succeeds and the signature check is the
    // one that must refuse it. The blob is the 12-byte nonce followed by the encrypted body.
    auto body = platform::crypto::aes_gcm::seal(key, nonce, plain).value();
    std::string out(nonce.begin(), nonce.end());
    out.append(body.begin(), body.end());
    return out;
  }();
  // A node whose content no longer matches its id.
  std::string altered_line = node_line;
  const std::size_t at = altered_line.find("second");
  ASSERT_NE(at, std::string::npos);
  altered_line.replace(at, 6, "SECOND");
  // Sealed with the right key and signed by A, so decryption and signature both pass. Only
  // comparing the content with the node's id can refuse it.
  const auto altered = memory_sync_codec::seal(altered_line, sync_key, a.identity).value();

  struct Case {
    std::string name;
    std::function<void()> damage;
    // Only the start is compared, since the message about a wrong id goes on after the colon.
    std::string error_prefix;
  } cases[] = {
      {"a flipped bit", [&] { account.flip_stored_bit("m1", new_id, 40, 3); },
       std::string(memory_sync_codec::kDecryptFailed)},
      {"a re-signed blob", [&] { account.replace_stored_blob("m1", new_id, resigned); },
       std::string(memory_sync_codec::kBadSignature)},
      {"content that is not its id",
       [&] { account.replace_stored_blob("m1", new_id, std::string(altered.begin(), altered.end())); },
       "invalid synced node: DAG node content does not match its ID: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the damage of the case before, so each case has a single fault.
    account.replace_stored_blob("m1", new_id, original);
    c.damage();
    const std::string before = file_text(b.dag("m1"));
    auto pass = b.pass(account);
    ASSERT_FALSE(pass);
    EXPECT_TRUE(pass.error().starts_with(c.error_prefix)) << pass.error();
    // The ledger must be the same byte for byte, so not even part of a refused pull may be
    // written.
    EXPECT_EQ(file_text(b.dag("m1")), before);
  }
  account.replace_stored_blob("m1", new_id, original);
  auto healed = b.pass(account);
  ASSERT_TRUE(healed) << healed.error();
  // The refused passes left nothing behind that keeps the node from arriving once it is intact.
  EXPECT_EQ(healed->pulled, 1u);
}

// A ledger of a genesis and renames, each node on the one before, as JSON lines.
std::vector<std::string> renamed_ledger(std::size_t count, const std::string& tag) {
  namespace node = memory_domain::dag::node;
  std::vector<std::string> out;
  std::vector<node::NodeId> parents;
  for (std::size_t i = 0; i < count; ++i) {
    // The first node creates the memory under the plain tag; the others rename it to "big 1", "big
    // 2" and so on, so each line can be found by its number.
    payload::Payload change = i == 0 ? payload::Payload(payload::Genesis{tag, {}})
                                     : payload::Payload(payload::Renamed{tag + " " + std::to_string(i)});
    // The start time is fixed and grows by one per node, so each node is later than its parent and
    // no system clock is involved.
    auto made = node::Node::create(parents, "a", node::Hlc{1'700'000'000'000'000 + static_cast<std::int64_t>(i), 0}, {},
                                   std::move(change));
    out.push_back(*node::write_line(made));
    // Keeps only the newest id, which makes the ledger a single chain. For the genesis the list is
    // still empty.
    parents.assign(1, made.id);
  }
  return out;
}

// A memory pulled whole in one go is read into nodes on the pool while the
// rest is opened; the ledger written is the one received, and a node that
// does not read, or does not match its id, gives the runtime's own text.
TEST(TwoDevices, AMemoryPulledInManyBatchesIsTakenInAsSentOrNotAtAll) {
  const std::vector<std::string> ledger = renamed_ledger(700, "big");
  const std::size_t damaged_at = 650;  // in the third fetch batch
  std::string altered = ledger[damaged_at];
  // Changes the letters but not the length, and leaves the "id" field alone, so the line is still
  // valid JSON whose content no longer matches its id.
  altered.replace(altered.find("big 650"), 7, "BIG 650");
  struct Case {
    std::string name;
    std::optional<std::string> replacement;  // the damaged node's line; none: all sent as made
    std::string warning_prefix;              // empty: taken in
  } cases[] = {
      {"every node as made", std::nullopt, ""},
      {"a node that is no JSON", std::string("not a node"),
       "memory sync: could not bring in big: invalid synced node: "},
      {"a node that does not match its id", altered,
       "memory sync: could not bring in big: invalid synced node: DAG node content does not match its ID: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountService account;
    Device a, b;
    // Puts the prepared ledger into A's store directly, so the test knows every line that A will
    // send.
    ASSERT_TRUE(a.service->onboard("big", ledger).value());
    ASSERT_TRUE(a.pass(account));
    if (c.replacement) {
      const std::string key_text = account.sync_key("big").value();
      std::array<std::uint8_t, 32> key{};
      std::copy(key_text.begin(), key_text.end(), key.begin());
      // Sealed with the memory's own key and A's identity, so B can open the blob and the fault
      // appears only when the content is read as a node.
      const auto sealed =
          memory_sync_codec::seal(*c.replacement, memory_sync_codec::SyncKey::from_bytes(key), a.identity).value();
      // Taken from the intact line, because the replacement may not be JSON at all.
      const std::string id(platform::json::parse(ledger[damaged_at])->find("id")->string());
      ASSERT_TRUE(account.replace_stored_blob("big", id, std::string(sealed.begin(), sealed.end())));
    }
    platform::log::Capture capture;
    auto pass = b.pass(account);
    // A memory that cannot be created here is a matter of that memory alone, so the pass succeeds
    // and the fault shows as a warning.
    ASSERT_TRUE(pass) << pass.error();
    std::vector<std::string> warned;
    for (const auto& record : capture.records()) {
      if (record.level == platform::log::Level::kWarn && record.target == "memory_sync")
        warned.push_back(record.message);
    }
    if (c.warning_prefix.empty()) {
      EXPECT_EQ(pass->onboarded, 1u);
      EXPECT_TRUE(warned.empty());
      // Comparing the files covers the order of the nodes as well as their content.
      EXPECT_EQ(file_text(b.dag("big")), file_text(a.dag("big")));
    } else {
      EXPECT_EQ(pass->onboarded, 0u);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_TRUE(warned[0].starts_with(c.warning_prefix)) << warned[0];
      // No memory is left at all, although the first two batches held only good nodes.
      EXPECT_EQ(b.service->memory_ids().value(), std::vector<std::string>{});
    }
  }
}

TEST(TwoDevices, EndToEndMemoriesNeedTheRightPassphraseAndA401IsReported) {
  AccountService account;
  Device a, b;
  a.create("m1");
  a.say("m1", "private");
  // Registered as end-to-end before A sends anything, so the nodes go up sealed with the
  // passphrase key.
  account.add_sync_memory("m1", "e2e");
  auto transport = http_transport::HttpSyncTransport::create(account.api_base(), "device-key").value();
  ASSERT_TRUE(sync_memory(*a.sync_runtime, *transport, "m1", "the right passphrase", a.identity, no_cancel()));
  // The pass leaves end-to-end memories alone on both devices.
  auto pass = b.pass(account);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(pass->onboarded, 0u);

  // B makes its own memory under the same id, so the two ledgers differ and the sync below has
  // something to move both ways. With the wrong passphrase neither B's file nor the service's
  // nodes may change.
  b.create("m1");
  const std::string before = file_text(b.dag("m1"));
  const std::size_t stored = account.stored_node_ids("m1").size();
  auto wrong = sync_memory(*b.sync_runtime, *transport, "m1", "the wrong passphrase", b.identity, no_cancel());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), memory_sync_codec::kDecryptFailed);
  EXPECT_EQ(file_text(b.dag("m1")), before);
  EXPECT_EQ(account.stored_node_ids("m1").size(), stored);

  // From here on the service accepts a different key than the transports use, so the first request
  // of the next pass is turned away.
  account.require_key("another-key");
  auto refused_transport = http_transport::HttpSyncTransport::create(account.api_base(), "device-key").value();
  auto refused = sync_all(*a.sync_runtime, *refused_transport, a.identity, no_cancel());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The sync service refused the request (HTTP 401: Invalid API key)");
  // Lets a caller tell a refused key from other failures without reading the error text.
  EXPECT_TRUE(refused_transport->key_refused());
}

}  // namespace
}  // namespace memory_sync
