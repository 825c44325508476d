// Memory sync speed beside baselines doing the same work in the same run,
// best of several rounds each, ours and the baseline alternating:
//   a first pull of 100,000 nodes from the mock account service by a full
//   pass on a fresh device, against onboarding the same plain node bytes
//   into a fresh memory;
//   a pass over 20 memories of 5,000 nodes each, all in sync, against the
//   same 41 requests made with the bare HTTP client.
#include <bench_support/compare.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <memory_domain/dag/node.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_sync/http_transport.hpp>
#include <memory_sync/sync.hpp>
#include <ostrel_http/body_reader.hpp>
#include <ostrel_http/client.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>

#include "testing_support/account_service/account_service.hpp"
#include "testing_support/memory_sync/service_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = memory_domain;
using Clock = std::chrono::steady_clock;
using testing_support::account_service::AccountService;
using testing_support::memory_sync::ServiceRuntime;

using bench_support::compare;
using bench_support::Pair;
using bench_support::target;

// Used for setup errors and for rounds that did the wrong amount of work, so a time is never
// reported for a pass that moved too few or too many nodes.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "memory_sync_bench: %s\n", why.c_str());
  std::exit(1);
}

// A ledger of a genesis and renames, each node on the one before, as JSON lines.
std::vector<std::string> ledger_lines(std::size_t count, const std::string& tag) {
  // Each node needs the id of the one before, so the chain is built in order. A count of 2 with
  // tag "t" gives the genesis "t" and a rename to "t 1" followed by 60 x characters, padding that
  // makes each rename line longer.
  std::vector<std::string> lines;
  lines.reserve(count);
  std::vector<md::dag::node::NodeId> parents;
  for (std::size_t i = 0; i < count; ++i) {
    md::dag::payload::Payload change =
        i == 0 ? md::dag::payload::Payload(md::dag::payload::Genesis{tag, {}})
               : md::dag::payload::Payload(
                     md::dag::payload::Renamed{tag + " " + std::to_string(i) + std::string(60, 'x')});
    auto node = md::dag::node::Node::create(parents, "bench",
                                            md::dag::node::Hlc{1'700'000'000'000'000 + static_cast<std::int64_t>(i), 0},
                                            {}, std::move(change));
    lines.push_back(*md::dag::node::write_line(node));
    // Swaps the only parent for the node just written, so the ledger never branches.
    parents.assign(1, node.id);
  }
  return lines;
}

// One device: a memory service over its own folder.
struct Device {
  fs::path root;
  // Declared before the service and the sync runtime, which work on its handle, so that it is
  // destroyed after them.
  platform::async::Runtime runtime;
  std::shared_ptr<memory_service::service::MemoryService> service;
  std::unique_ptr<ServiceRuntime> sync;
  // Generated once per device and used for each of its passes. Each Device built inside a timed
  // round therefore joins the account under an identity of its own.
  memory_sync_codec::DeviceIdentity identity = memory_sync_codec::DeviceIdentity::generate();

  // The folder has to exist before the service is made over it, and the sync runtime comes last
  // because it wraps that service.
  explicit Device(fs::path folder) : root(std::move(folder)) {
    fs::create_directories(root);
    service = ServiceRuntime::make_service(root, runtime.handle());
    if (!service) die("memory service");
    sync = std::make_unique<ServiceRuntime>(service);
  }
  // Takes things down in the reverse order of creation and deletes the folder only once nothing
  // here uses it. For devices made inside a timed body this cleanup is part of the measured time,
  // on both sides alike.
  ~Device() {
    sync.reset();
    service.reset();
    fs::remove_all(root);
  }

  // Runs one full sync with a new transport and returns its counts, which callers test. Any error
  // ends the process.
  memory_sync::SyncPass pass(const AccountService& account) {
    auto transport = memory_sync::http_transport::HttpSyncTransport::create(account.api_base(), "bench-key");
    if (!transport) die(transport.error());
    auto pass = memory_sync::sync_all(*sync, **transport, identity, platform::async::CancellationToken::none());
    if (!pass) die(pass.error());
    return *pass;
  }
};

void bench_first_pull(const fs::path& root) {
  AccountService account;
  // Built once. The source device and the baseline onboard these same lines, so both sides deal
  // with identical nodes.
  const auto lines = ledger_lines(100'000, "pull");
  {
    // The source lives only in this scope. It uploads the whole ledger and is removed, so the
    // timed pulls can get the nodes only from the account.
    Device source(root / "source");
    if (auto made = source.service->onboard("big", lines); !made) die(made.error().message());
    const auto pushed = source.pass(account);
    if (pushed.pushed != lines.size()) die("the source pushed " + std::to_string(pushed.pushed) + " nodes");
  }
  // Only the baseline body raises this, so a pull and the baseline after it share a number:
  // pull-0, then plain-0, then pull-1.
  int round = 0;
  const Pair p = compare(
      3,
      [&] {
        Device fresh(root / ("pull-" + std::to_string(round)));
        const auto pass = fresh.pass(account);
        // The account holds one memory, so a fresh device must onboard exactly one. Anything else
        // means the pull did not do the work being timed.
        if (pass.onboarded != 1) die("nothing onboarded");
      },
      [&] {
        Device fresh(root / ("plain-" + std::to_string(round++)));
        // Both the result and the value inside it are tested, so a call that succeeds but yields
        // false also ends the run.
        if (auto made = fresh.service->onboard("big", lines); !made || !*made) die("baseline onboarding");
      });
  target("sync_pull_100k", p, 2.5, "s", 1.0);
}

void bench_quiet_pass(const fs::path& root) {
  AccountService account;
  // One device serves all the rounds. Its memories are onboarded and pushed before the timing, so
  // the timed passes find nothing to move.
  Device device(root / "quiet");
  std::vector<std::string> ids;
  for (int m = 0; m < 20; ++m) {
    const std::string id = "mem-" + std::to_string(m);
    ids.push_back(id);
    if (auto made = device.service->onboard(id, ledger_lines(5'000, id)); !made) die(made.error().message());
  }
  device.pass(account);  // pushes everything once
  const auto client = ostrel_http::Client::create();
  if (!client) die("http client");
  const std::string base = account.api_base();
  // Sends the same key as the device's transport and accepts only status 200. The body is read to
  // its end so that the transfer is timed, up to a limit of 256 << 20 = 268,435,456 bytes.
  auto bare_get = [&](const std::string& url) {
    auto response = client->execute(ostrel_http::Request::get(url).header("Authorization", "Bearer bench-key"),
                                    platform::async::CancellationToken::none());
    if (!response || response->status() != 200) die("bare request " + url);
    auto body = ostrel_http::read_body(*response, platform::async::CancellationToken::none(),
                                       ostrel_http::BodyLimit::fail_above(std::size_t{256} << 20));
    if (!body) die("bare body");
  };
  const Pair p = compare(
      5,
      [&] {
        const auto pass = device.pass(account);
        // Any node moved in either direction means the memories were not in step, and the time
        // would not be that of a quiet pass.
        if (pass.pushed != 0 || pass.pulled != 0) die("the quiet pass moved nodes");
      },
      [&] {
        // One listing plus two requests for each of the 20 memories: 1 + 20 * 2 = 41.
        bare_get(base + "/memories");
        for (const std::string& id : ids) {
          bare_get(base + "/memories/" + id + "/sync");
          bare_get(base + "/memories/" + id + "/nodes");
        }
      });
  target("sync_quiet_pass", p, 1.3, "ms", 1000.0);
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  // The process id keeps runs going on at the same time in separate folders. With TMPDIR unset,
  // getenv returns null and /tmp is used.
  const fs::path root = fs::path(base != nullptr ? base : "/tmp") / ("memory-sync-bench-" + std::to_string(::getpid()));
  // Clears whatever an earlier process with the same id may have left, so the devices start from
  // empty folders.
  fs::remove_all(root);
  fs::create_directories(root);
  bench_first_pull(root);
  bench_quiet_pass(root);
  fs::remove_all(root);
  return 0;
}
