#pragma once
// The client thread: one curl multi handle, the transfers it drives, and the
// command queue through which other threads add, cancel and resume them.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "body_channel.hpp"
#include "ostrel_http/client.hpp"

namespace ostrel_http::detail {

// State both sides of one transfer use: the limits are constant after
// construction, the flags atomics, the spare buffers under their mutex.
struct TransferFlags {
  TransferFlags(std::size_t chunk, std::size_t spares) : chunk_bytes(chunk), most_spares(spares) {}

  // Largest chunk the transfer gathers.
  const std::size_t chunk_bytes;
  const std::size_t most_spares;
  // The transfer waits for the reader to make room in the channel.
  std::atomic<bool> paused{false};
  // Bytes in the channel, not yet read. Counted once an item is in and
  // uncounted when the reader took it, so it can dip below zero for a moment
  // (a chunk taken before its sender counted it), never above what is held.
  std::atomic<std::int64_t> buffered{0};

  // Buffers of a whole chunk's room for a bulk body, set aside by the reader
  // to replace each one that left with a chunk: the reader's thread frees
  // chunks and takes this room right after, so the allocator hands back
  // memory that is still mapped. Buffers the client thread took would be
  // freed far from where they came from, and the allocator returns such
  // memory to the system, so every chunk would fault its pages in anew. At
  // most `most_spares` are kept; as each replaces one that left, a transfer
  // holds at most two buffers more than its channel does.
  void offer_spare();
  std::string take_spare();

 private:
  std::mutex spare_mutex_;
  std::vector<std::string> spares_;  // guarded by spare_mutex_
};

class Engine;

// The reader's side of one transfer, shared by its pending response and body.
struct TransferLink {
  std::shared_ptr<Engine> engine;
  std::uint64_t id = 0;
  std::shared_ptr<TransferFlags> flags;
  ItemReceiver receiver;
  bool cancelled = false;

  // After the reader took an item of `bytes` in a buffer of `room`: wake the
  // transfer if it paused.
  void took(std::size_t bytes, std::size_t room);
  void cancel();
};

class Transfer;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static tl::expected<std::shared_ptr<Engine>, HttpError> create(ClientOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const ClientOptions& options() const { return options_; }

  // Starts a transfer for a validated request.
  std::shared_ptr<TransferLink> start(Request request);
  void cancel(std::uint64_t id);
  void resume(std::uint64_t id);

 private:
  struct Add {
    std::unique_ptr<Transfer> transfer;
  };
  struct Cancel {
    std::uint64_t id;
  };
  struct Resume {
    std::uint64_t id;
  };
  using Command = std::variant<Add, Cancel, Resume>;

  explicit Engine(ClientOptions options, CURLM* multi);
  void post(Command command);
  void run();
  void apply(Command& command);
  void finish(CURL* easy, CURLcode result);
  void drop(std::uint64_t id);

  const ClientOptions options_;

  // Set once at construction; used by the client thread only (and by
  // `curl_multi_wakeup`, which is safe from any thread).
  CURLM* multi_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::deque<Command> commands_;
  bool stopping_ = false;

  std::atomic<std::uint64_t> next_id_{1};

  // Client thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;

  std::thread thread_;
};

}  // namespace ostrel_http::detail
