// The credential lease against a second process that holds it.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <platform/async/runtime.hpp>

#include "auth_test_support.hpp"
#include "brenvik_auth/storage.hpp"

namespace brenvik_auth {
namespace {

namespace async = platform::async;
using storage::ApiKey;
using storage::AuthStorage;

class LeaseTest : public ::testing::Test {
 protected:
  // A second process holding the lease on the profile's credentials.lock.
  platform::process::Child hold_lease() {
    auto holder = auth_test::start_helper({"hold-lease", (profile_ / "coordination").string(), "credentials"});
    auto out = holder.take_stdout();
    auto line = out->read_line(1024, async::CancellationToken::none(), async::Deadline::after(std::chrono::seconds{30}));
    EXPECT_EQ(line.value_or("<none>"), "held");
    return holder;
  }

  auth_test::Profile profile_;
  async::ManualClock clock_;
  async::Runtime runtime_{{.clock = &clock_}};
  std::shared_ptr<auth_test::MemoryBackend> backend_ = std::make_shared<auth_test::MemoryBackend>();
};

// The lease wait runs on the runtime's clock: each operation gives up once
// that clock has moved two seconds on.
TEST_F(LeaseTest, EveryOperationGivesUpAfterTwoSecondsWhileAnotherProcessHoldsTheLease) {
  backend_->put(R"({"a":{"type":"cli"}})");
  auto store = AuthStorage::with_secret_backend(profile_.credentials(), backend_, runtime_.handle());
  {
    auto holder = hold_lease();
    const struct {
      const char* name;
      std::function<tl::expected<void, AuthError>()> run;
    } operations[] = {
        {"all", [&]() -> tl::expected<void, AuthError> {
           auto r = store.all().get();
           if (!r) return tl::unexpected(r.error());
           return {};
         }},
        {"set", [&] { return store.set("b", ApiKey{"k"}).get(); }},
        {"remove", [&] { return store.remove("a").get(); }},
        {"load", [&]() -> tl::expected<void, AuthError> {
           auto r = store.target().load();
           if (!r) return tl::unexpected(r.error());
           return {};
         }},
    };
    for (const auto& op : operations) {
      SCOPED_TRACE(op.name);
      auto running = std::async(std::launch::async, op.run);
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      clock_.advance(std::chrono::milliseconds{1999});
      ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "still waiting just before the two seconds";
      EXPECT_EQ(running.wait_for(std::chrono::seconds{0}), std::future_status::timeout);
      clock_.advance(std::chrono::milliseconds{1});
      auto result = running.get();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), AuthError::Kind::Unavailable);
    }
    EXPECT_EQ(backend_->secret(), R"({"a":{"type":"cli"}})");
    // Reading without the lease is not held up.
    EXPECT_TRUE(store.target().load_unlocked().has_value());
  }
  // The holder is gone (its standard input closed): the lease is free again.
  EXPECT_TRUE(store.set("b", ApiKey{"k"}).get().has_value());
}

TEST_F(LeaseTest, FileModeChangesWaitForTheSameLockFile) {
  auto store = AuthStorage::in_file(profile_.credentials(), runtime_.handle());
  std::optional<platform::process::Child> holder(hold_lease());
  auto pending = store.set("a", ApiKey{"k"});
  EXPECT_FALSE(pending.is_ready());
  holder.reset();  // the holder ends, and with it its lock
  auto result = pending.get();
  EXPECT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(std::filesystem::exists(profile_.credentials()));
}

}  // namespace
}  // namespace brenvik_auth
