/*
 * Runs the watched send and body-reading calls against a local model server, with scripted clocks
 * in most tests. A test queues a reply, starts a request, and waits for the headers through
 * patient or send_patiently; the body tests then pass the response to bytes and read it with next.
 * The server controls delays, silence and cuts in real time, while the clocks control how much
 * time the watch believes has passed. This lets a test show a stall or an hour of sleep quickly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ostrel_http/client.hpp"
#include "ostrel_http/native_watch.hpp"
#include "platform/async/cancellation.hpp"
#include "testing_support/manual_time.hpp"
#include "testing_support/model_server/model_server.hpp"
#include "testing_support/wait.hpp"

namespace ostrel_http::native_watch {
namespace {

using platform::async::CancellationToken;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;
using namespace std::chrono_literals;

// Clocks that move on every reading: each continuous reading adds `awake_step`
// of awake time, and the reading numbered `sleep_at` (counting from 1) finds
// that the machine slept an hour before it.
class SteppingClocks final : public brenvik_util::suspend_clock::Clocks {
 public:
  SteppingClocks(Duration awake_step, int sleep_at) : awake_step_(awake_step), sleep_at_(sleep_at) {}

  // Does not move time itself; only a continuous reading does, so readings() counts those alone.
  Duration awake() const override { return Duration(awake_.load()); }
  std::optional<Duration> continuous() const override {
    // Incremented before the comparison, so the first reading is number 1 and a sleep_at of 0
    // never matches.
    const int reading = ++readings_;
    awake_ += awake_step_.count();
    continuous_ += awake_step_.count();
    // Only the continuous clock gains the hour, which makes the two clocks drift apart as they do
    // in a real sleep. With steps of 10 ms and sleep_at 4, the fourth reading finds 40 ms awake
    // against one hour and 40 ms.
    if (reading == sleep_at_) continuous_ += std::chrono::nanoseconds(std::chrono::hours(1)).count();
    return Duration(continuous_.load());
  }
  int readings() const { return readings_.load(); }

 private:
  const Duration awake_step_;
  const int sleep_at_;
  // Mutable because the clock interface reads through const methods, while here a reading changes
  // the state.
  mutable std::atomic<int> readings_{0};
  mutable std::atomic<std::int64_t> awake_{0};
  mutable std::atomic<std::int64_t> continuous_{0};
};

WatchOptions with_clocks(std::shared_ptr<const brenvik_util::suspend_clock::Clocks> clocks) {
  WatchOptions options;
  options.clocks = std::move(clocks);
  return options;
}

class WatchedExchange : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests use server_ and client_
  // without checking them.
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_TRUE(server_);
    auto client = Client::create();
    ASSERT_TRUE(client.has_value());
    client_.emplace(std::move(*client));
  }
  // Returns without waiting for the reply; the caller hands the pending response to patient.
  PendingResponse send() { return client_->send(Request::post(server_->base_url() + "/chat/completions").json("{}")); }

  std::unique_ptr<ModelServer> server_;
  std::optional<Client> client_;
  // No test cancels it, so an early end comes from the watch or the transport.
  CancellationToken token_;
};

TEST_F(WatchedExchange, WaitingForHeadersNeverStalls) {
  Reply slow = Reply::json(200, "{}");
  slow.header_delay = 200ms;
  server_->enqueue_chat(slow);
  // Every reading adds 100 s of awake time: far past any stall limit.
  auto clocks = std::make_shared<SteppingClocks>(std::chrono::seconds(100), 0);
  auto response = patient(send(), true, token_, with_clocks(clocks));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status(), 200);
  // More than two readings show that the watch kept checking during the delay, so the missing
  // stall is a decision and not a watch that never ran.
  EXPECT_GT(clocks->readings(), 2);
}

TEST_F(WatchedExchange, SleepWhileWaitingForHeadersInterrupts) {
  Reply slow = Reply::json(200, "{}");
  slow.header_delay = 30000ms;
  server_->enqueue_chat(slow);
  // The first three readings lie 10 ms apart and pass; the fourth jumps by an hour. The test
  // therefore ends long before the 30 s header delay.
  auto clocks = std::make_shared<SteppingClocks>(std::chrono::milliseconds(10), 4);
  auto response = patient(send(), true, token_, with_clocks(clocks));
  ASSERT_FALSE(response.has_value());
  ASSERT_TRUE(response.error().is_interrupted());
  EXPECT_EQ(response.error().interruption()->kind, Interruption::Kind::kSystemResumed);
  EXPECT_EQ(io_error(response.error()).message(), "The system resumed during the request");
}

TEST_F(WatchedExchange, ASleepAsSoonAsTheServerHasTheRequestInterrupts) {
  // The watch counts from before the send: the sleep comes once the server
  // has the request, which may be before the wait for the headers begins.
  Reply slow = Reply::json(200, "{}");
  slow.header_delay = 30000ms;  // held until the server stops
  server_->enqueue_chat(slow);
  testing_support::ManualTime time;
  WatchOptions options;
  options.clocks = time.suspend_clocks();
  // The main thread is blocked in send_patiently, so the sleep has to come from a second thread.
  std::thread sleeper([&] {
    // ASSERT returns only from this lambda. If the request never arrives, no sleep is made and the
    // checks below fail.
    ASSERT_TRUE(server_->wait_for_requests(1));
    time.suspend(std::chrono::hours(1));
  });
  Request request = Request::post(server_->base_url() + "/chat/completions").json("{}");
  // Takes the client and the request rather than a pending response, so that it can take its first
  // sample before sending.
  auto response = send_patiently(*client_, std::move(request), true, token_, options);
  // Joined before the first ASSERT: leaving the test with the thread still joinable would end the
  // whole process.
  sleeper.join();
  ASSERT_FALSE(response.has_value());
  ASSERT_TRUE(response.error().is_interrupted());
  EXPECT_EQ(response.error().interruption()->kind, Interruption::Kind::kSystemResumed);
}

TEST_F(WatchedExchange, InterruptionWinsOverAResponseInTheSameWakeUp) {
  server_->enqueue_chat(Reply::json(200, "{}"));
  PendingResponse pending = send();
  // Wait until the response is there, so the first wake-up finds it.
  ASSERT_TRUE(testing_support::wait_until([&] { return pending.ready(); }));
  // The first reading starts the watch; the second, taken with the response, finds a sleep.
  auto clocks = std::make_shared<SteppingClocks>(std::chrono::milliseconds(1), 2);
  auto response = patient(std::move(pending), true, token_, with_clocks(clocks));
  ASSERT_FALSE(response.has_value());
  ASSERT_TRUE(response.error().is_interrupted());
  // Exactly two readings prove that the verdict came from the wake-up that also had the response,
  // not from a later one.
  EXPECT_EQ(clocks->readings(), 2);
}

TEST_F(WatchedExchange, UnwatchedWaitIgnoresTheClock) {
  server_->enqueue_chat(Reply::json(200, "{}"));
  // The sleep sits on the very first reading, so even one look at the clock would show up in the
  // count below.
  auto clocks = std::make_shared<SteppingClocks>(std::chrono::milliseconds(1), 1);
  auto response = patient(send(), false, token_, with_clocks(clocks));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(clocks->readings(), 0);
}

TEST_F(WatchedExchange, SilentBodyStallsAndEnds) {
  Reply stalled = Reply::event_stream({"data: one\n\n"});
  stalled.end = Reply::End::kStall;
  server_->enqueue_chat(stalled);
  // The same fast clock serves both phases. It cannot stall the wait for headers, but in the body
  // a few silent readings of 100 s each reach the limit.
  auto clocks = std::make_shared<SteppingClocks>(std::chrono::seconds(100), 0);
  auto response = patient(send(), true, token_, with_clocks(clocks));
  ASSERT_TRUE(response.has_value());
  WatchedBytes body = bytes(std::move(*response), true, with_clocks(clocks));
  auto first = body.next(token_);
  // next gives an optional around a result: the outer test asks whether there is an item at all,
  // the inner one whether it is a chunk or an error. Hence the double dereference below.
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, "data: one\n\n");
  auto stalled_item = body.next(token_);
  ASSERT_TRUE(stalled_item.has_value());
  ASSERT_FALSE(stalled_item->has_value());
  ASSERT_TRUE(stalled_item->error().is_interrupted());
  EXPECT_EQ(stalled_item->error().interruption()->kind, Interruption::Kind::kStreamStalled);
  EXPECT_EQ(io_error(stalled_item->error()).message(), "The connected stream stopped sending bytes");
  // The stall is the last item; after it the body reports its end instead of waiting on the silent
  // connection.
  EXPECT_FALSE(body.next(token_).has_value());
}

TEST_F(WatchedExchange, SleepDuringTheBodyInterruptsOnce) {
  Reply stalled = Reply::event_stream({"data: one\n\n"});
  stalled.end = Reply::End::kStall;
  server_->enqueue_chat(stalled);
  // The headers are awaited unwatched, so the clock made below counts body readings only and
  // reading 5 falls within the body.
  auto response = patient(send(), false, token_);
  ASSERT_TRUE(response.has_value());
  auto clocks = std::make_shared<SteppingClocks>(std::chrono::milliseconds(10), 5);
  WatchedBytes body = bytes(std::move(*response), true, with_clocks(clocks));
  std::vector<std::string> chunks;
  std::optional<WatchError> error;
  // Ends only on an empty item. Because reading goes on after an error, the loop also relies on
  // the body ending once it has been interrupted.
  while (auto item = body.next(token_)) {
    if (!*item) {
      error = item->error();
      continue;
    }
    chunks.push_back(**item);
  }
  // The chunk that came before the sleep must be delivered, and delivered once.
  EXPECT_EQ(chunks, std::vector<std::string>{"data: one\n\n"});
  ASSERT_TRUE(error.has_value());
  ASSERT_TRUE(error->is_interrupted());
  EXPECT_EQ(error->interruption()->kind, Interruption::Kind::kSystemResumed);
}

TEST_F(WatchedExchange, TransportErrorsPassThrough) {
  Reply cut = Reply::event_stream({"data: partial"});
  cut.end = Reply::End::kCut;
  server_->enqueue_chat(cut);
  server_->enqueue_chat(Reply::event_stream({"data: a\n\n", "data: b\n\n"}));
  // The replies are queued in loop order: the watched pass gets the cut stream, the unwatched pass
  // the complete one. Changing either order breaks the expectations below.
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched);
    auto response = patient(send(), watched, token_);
    ASSERT_TRUE(response.has_value());
    // No clocks are passed, so the default options apply.
    WatchedBytes body = bytes(std::move(*response), watched);
    std::string all;
    std::optional<WatchError> error;
    while (auto item = body.next(token_)) {
      if (!*item) {
        error = item->error();
        continue;
      }
      // Chunks are joined because the transport may split the bytes differently from the server's
      // writes.
      all += **item;
    }
    if (watched) {
      // Bytes received before the cut are handed out ahead of the error.
      EXPECT_EQ(all, "data: partial");
      ASSERT_TRUE(error.has_value());
      // A non-null transport error shows that the cut was not turned into an interruption.
      ASSERT_NE(error->transport(), nullptr);
      EXPECT_TRUE(error->transport()->is_body());
    } else {
      EXPECT_EQ(all, "data: a\n\ndata: b\n\n");
      EXPECT_FALSE(error.has_value());
    }
  }
}

}  // namespace
}  // namespace ostrel_http::native_watch
