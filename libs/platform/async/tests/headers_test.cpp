// Every public header compiles on its own and together.
#include "platform/async/broadcast.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/future.hpp"
#include "platform/async/main_thread.hpp"
#include "platform/async/mpsc.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/pending.hpp"
#include "platform/async/processors.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/rwlock.hpp"
#include "platform/async/select.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/task_context.hpp"
#include "platform/async/task_group.hpp"
#include "platform/async/watch.hpp"

#include <gtest/gtest.h>

namespace platform::async {
namespace {

// Templates are only compiled in full when used, so this creates each channel kind, lock, task and
// group once. Move-only pointers go through the oneshot and mpsc channels, which would fail to
// build if the instantiated code copied a value.
TEST(Headers, InstantiateEveryTemplate) {
  auto [otx, orx] = oneshot::channel<std::unique_ptr<int>>();
  auto [mtx, mrx] = mpsc::channel<std::unique_ptr<int>>(2);
  auto [utx, urx] = mpsc::unbounded_channel<std::unique_ptr<int>>();
  auto [wtx, wrx] = watch::channel<int>(0);
  auto [btx, brx] = broadcast::channel<int>(4);
  Mutex<int> mutex{1};
  RwLock<int> rwlock{2};
  Runtime runtime;
  // Work may take the cancellation token or nothing, and may return a value or void; this spawn
  // and the next cover one form of each.
  auto handle = runtime.spawn("t", [](const CancellationToken&) { return 1; });
  auto plain = runtime.spawn("v", [] {});
  auto future = runtime.spawn_blocking([] { return std::string("x"); });
  EXPECT_EQ(handle.join(CancellationToken::none()).value(), 1);
  EXPECT_TRUE(plain.join(CancellationToken::none()).has_value());
  EXPECT_EQ(future.get(CancellationToken::none()).value(), "x");
  // The group's type parameter is its error type: the spawned work returns nothing, and the join
  // is checked only for success.
  TaskGroup<std::string> group(runtime.handle());
  group.spawn("g", [] {});
  EXPECT_TRUE(group.join(CancellationToken::none()).has_value());
}

}  // namespace
}  // namespace platform::async
