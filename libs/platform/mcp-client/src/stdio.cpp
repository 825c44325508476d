#include "platform/mcp_client/stdio.hpp"

#include <csignal>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/mcp_client/errors.hpp"

namespace platform::mcp_client {

namespace {

using platform::async::CancellationToken;
using platform::async::Deadline;
using platform::process::Child;
using platform::process::InputWriter;
using platform::process::OutputReader;

platform::Error from_process(const platform::process::Error& e) {
  using K = platform::process::Error::Kind;
  switch (e.kind()) {
    case K::kEnd:
      return transport_error(TransportError::Kind::kClosed, {}, share(platform::Error::from(e)));
    case K::kLineTooLong:
      return transport_error(TransportError::Kind::kProtocol, "line longer than 16 MiB",
                             share(platform::Error::from(e)));
    default:
      return transport_error(TransportError::Kind::kIo, e.message(), share(platform::Error::from(e)));
  }
}

class StdioTransport final : public Transport {
 public:
  StdioTransport(Child child, InputWriter in, OutputReader out, StdioOptions options)
      : child_(std::move(child)), in_(std::move(in)), out_(std::move(out)), options_(options) {}

  ~StdioTransport() override = default;  // the Child kills the group and reaps

  tl::expected<void, platform::Error> send(const std::string& text, const OutgoingInfo&,
                                           const CancellationToken& cancel) override {
    std::lock_guard lock(write_mutex_);
    if (!in_) return tl::unexpected(transport_error(TransportError::Kind::kClosed));
    std::string line = text;
    line.push_back('\n');
    auto written = in_->write_all(line, cancel);
    if (!written) return tl::unexpected(from_process(written.error()));
    return {};
  }

  tl::expected<Incoming, platform::Error> receive(const CancellationToken& cancel) override {
    for (;;) {
      auto line = out_.read_line(kMaxLine, cancel);
      if (!line) return tl::unexpected(from_process(line.error()));
      // Blank lines carry nothing; skip them.
      if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
      return Incoming{std::move(*line), std::nullopt};
    }
  }

  void close() override {
    {
      std::lock_guard lock(write_mutex_);
      if (closed_) return;
      closed_ = true;
      if (in_) in_->close();
      in_.reset();
    }
    const CancellationToken none = CancellationToken::none();
    auto ended = child_.wait(none, Deadline::after(options_.exit_grace));
    if (!ended) (void)child_.terminate(Deadline::after(options_.term_grace));
    // Grandchildren that kept running end with the group.
    child_.kill_group(SIGKILL);
  }

 private:
  Child child_;
  std::mutex write_mutex_;
  std::optional<InputWriter> in_;  // guarded by write_mutex_
  bool closed_ = false;            // guarded by write_mutex_
  OutputReader out_;               // used by the worker only
  StdioOptions options_;
};

}  // namespace

tl::expected<std::unique_ptr<Transport>, platform::process::Error> spawn_stdio(platform::process::Command command,
                                                                               StdioOptions options) {
  command.stdin_mode = platform::process::Stdio::kPipe;
  command.stdout_mode = platform::process::Stdio::kPipe;
  // The session's worker always reads the next message, so it reads the pipe
  // itself: an answer reaches the waiting caller with one thread hand-off less.
  // A sender writes its message into the pipe itself for the same reason (it
  // holds the write lock meanwhile, as it did while queueing).
  command.stdout_reading = platform::process::Reading::kOnReader;
  command.stdin_writing = platform::process::Writing::kOnWriter;
  auto child = Child::spawn(command);
  if (!child) return tl::unexpected(child.error());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  if (!in || !out) return tl::unexpected(platform::process::Error(platform::process::Error::Kind::kNotPiped));
  return std::make_unique<StdioTransport>(std::move(*child), std::move(*in), std::move(*out), options);
}

}  // namespace platform::mcp_client
