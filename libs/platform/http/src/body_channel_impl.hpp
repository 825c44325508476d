/*
 * Adapts the two ends of the runtime's bounded channel to the transfer's own result types.
 * `make_channel` builds a connected pair, while a default-constructed end has no channel and
 * behaves as a closed one. The receiving end can hold one item that `ready` took off the channel
 * early; `recv` hands that item out before it touches the channel again, so the order is kept.
 */
#pragma once
// The transfer's items travel on the runtime's bounded channel.

#include "platform/async/cancellation.hpp"
#include "platform/async/mpsc.hpp"

namespace ostrel_http::detail {

class ItemSender {
 public:
  ItemSender() = default;
  explicit ItemSender(platform::async::mpsc::Sender<Item> sender) : sender_(std::move(sender)) {}

  // Sends the item when there is room now; on kFull the item is left as it was.
  SendResult try_send(Item& item) {
    if (!sender_) return SendResult::kClosed;
    auto sent = sender_->try_send(std::move(item));
    if (sent) return SendResult::kSent;
    // The channel was given the item by move, so a failed send carries it back in the error.
    // Putting it back lets the caller offer the same item again after kFull.
    item = std::move(sent.error().value);
    return sent.error().kind == platform::async::TrySendError<Item>::Kind::kFull ? SendResult::kFull
                                                                                 : SendResult::kClosed;
  }

 private:
  std::optional<platform::async::mpsc::Sender<Item>> sender_;
};

class ItemReceiver {
 public:
  ItemReceiver() = default;
  explicit ItemReceiver(platform::async::mpsc::Receiver<Item> receiver) : receiver_(std::move(receiver)) {}

  RecvResult recv(const platform::async::CancellationToken& token, const platform::async::Deadline& deadline) {
    // A held item wins over a cancelled token or a passed deadline, neither of which is looked at
    // here.
    if (peeked_) {
      RecvResult out{RecvResult::Kind::kItem, std::move(peeked_)};
      // Moving out of an optional leaves it engaged, so without the reset the next call would
      // deliver an emptied item.
      peeked_.reset();
      return out;
    }
    if (!receiver_) return RecvResult{RecvResult::Kind::kClosed, std::nullopt};
    auto got = receiver_->recv(token, deadline);
    if (got) return RecvResult{RecvResult::Kind::kItem, std::move(*got)};
    switch (got.error()) {
      case platform::async::WaitError::kCancelled:
        return RecvResult{RecvResult::Kind::kCancelled, std::nullopt};
      case platform::async::WaitError::kTimedOut:
        return RecvResult{RecvResult::Kind::kDeadline, std::nullopt};
      case platform::async::WaitError::kClosed:
        break;
    }
    return RecvResult{RecvResult::Kind::kClosed, std::nullopt};
  }

  // Whether an item (or the end) can be taken now.
  bool ready() {
    if (peeked_) return true;
    // Counts as ready because `recv` would report kClosed at once instead of waiting.
    if (!receiver_) return true;
    auto got = receiver_->try_recv();
    if (got) {
      peeked_ = std::move(*got);
      return true;
    }
    return got.error() == platform::async::TryRecvError::kClosed;
  }

 private:
  std::optional<platform::async::mpsc::Receiver<Item>> receiver_;
  std::optional<Item> peeked_;
};

inline std::pair<ItemSender, ItemReceiver> make_channel(std::size_t capacity) {
  auto [tx, rx] = platform::async::mpsc::channel<Item>(capacity);
  return {ItemSender(std::move(tx)), ItemReceiver(std::move(rx))};
}

}  // namespace ostrel_http::detail
