#include "sb_ingest/extraction.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <utility>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/process/process.hpp>

namespace sb_ingest::extraction {

namespace {

namespace json = platform::json;

constexpr std::size_t kMaxStderrBytes = 64 * 1024;
constexpr std::chrono::seconds kWallGrace{60};
// How long a running server may take to start a worker before it counts as
// ended.
constexpr std::chrono::seconds kServerReply{10};
// The capacity asked for the worker's input and output pipes: a 100-page
// PDF and its answer fit, so neither side waits on the other mid-transfer
// (the default 64 KiB takes a wake-up of the reader per 64 KiB). Kept small
// beside the per-user total of pipe buffers the kernel allows (64 MiB by
// default), past which every new pipe of the user gets a minimal one.
constexpr int kPipeBytes = 256 << 10;

const platform::log::Logger& extraction_log() {
  static const platform::log::Logger logger("sb_ingest::extraction");
  return logger;
}

// `text` for the user; `detail` for the log.
IngestError reader_failed(std::string_view text, std::string_view detail) {
  extraction_log().warn("the extraction program failed", {{"detail", std::string(detail)}});
  return IngestError::failed(std::string(text));
}

std::string string_at(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  const std::string* text = value ? value->if_string() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

std::string encode(const Result& result) {
  // Written straight out, in the member order {"title","meta","blocks",
  // "skipped"} (or {"error"}), without building a tree of copies first.
  std::string out;
  if (!result) {
    out += "{\"error\":";
    json::append_string(out, result.error().message());
    out += '}';
    return out;
  }
  std::size_t size = 64 + result->title.size();
  for (const auto& block : result->blocks) size += block.text.size() + block.heading.size() + 64;
  out.reserve(size);
  out += "{\"title\":";
  json::append_string(out, result->title);
  out += ",\"meta\":";
  json::append_text(out, json::Value(result->meta));
  out += ",\"blocks\":[";
  bool first = true;
  for (const auto& block : result->blocks) {
    if (!first) out += ',';
    first = false;
    out += "{\"text\":";
    json::append_string(out, block.text);
    out += ",\"heading\":";
    json::append_string(out, block.heading);
    out += ",\"locator\":";
    json::append_text(out, json::Value(block.locator));
    out += '}';
  }
  out += "],\"skipped\":";
  out += std::to_string(result->skipped);
  out += '}';
  return out;
}

std::optional<Result> decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  json::Object* object = parsed->if_object();
  if (!object) return std::nullopt;
  if (const json::Value* error = object->find("error")) {
    const std::string* message = error->if_string();
    if (!message) return std::nullopt;
    return Result(tl::unexpected(IngestError::failed(*message)));
  }
  Document document;
  document.title = string_at(*object, "title");
  if (json::Value* meta = object->find("meta"); meta && meta->if_object()) document.meta = std::move(meta->object());
  json::Value* blocks = object->find("blocks");
  if (!blocks || !blocks->if_array()) return std::nullopt;
  document.blocks.reserve(blocks->array().size());
  for (auto& item : blocks->array()) {
    json::Object* b = item.if_object();
    if (!b) return std::nullopt;
    sb_domain::model::Block block;
    block.text = string_at(*b, "text");
    block.heading = string_at(*b, "heading");
    if (json::Value* locator = b->find("locator"); locator && locator->if_object()) {
      block.locator = std::move(locator->object());
    }
    document.blocks.push_back(std::move(block));
  }
  if (const json::Value* skipped = object->find("skipped")) {
    if (auto n = skipped->as_u64()) document.skipped = static_cast<std::size_t>(*n);
  }
  return Result(std::move(document));
}

std::chrono::seconds cpu_limit(std::size_t bytes) {
  const std::size_t mib = bytes >> 20;
  const std::size_t seconds = 60 + 2 * mib;
  return std::chrono::seconds(seconds > 600 ? 600 : seconds);
}

std::string worker_header(std::string_view argument) {
  std::string out = std::to_string(argument.size());
  out += '\n';
  out += argument;
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_worker_input(std::string_view input) {
  const std::size_t line = input.find('\n');
  if (line == std::string_view::npos || line == 0 || line > 20) return std::nullopt;
  std::size_t size = 0;
  auto [end, error] = std::from_chars(input.data(), input.data() + line, size);
  if (error != std::errc() || end != input.data() + line || size > input.size() - line - 1) return std::nullopt;
  return std::pair(input.substr(line + 1, size), input.substr(line + 1 + size));
}

namespace {

// A descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// Milliseconds for poll() until `deadline`, rounded up; -1 for never.
int poll_timeout(const platform::async::Deadline& deadline) {
  const auto left = deadline.remaining();
  if (!left) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// One message from a job socket, waiting until `deadline`; empty at its end
// or when the deadline passed (`timed_out` says which).
std::string receive(int socket, const platform::async::Deadline& deadline, bool& timed_out) {
  timed_out = false;
  for (;;) {
    pollfd fd{socket, POLLIN, 0};
    const int n = ::poll(&fd, 1, poll_timeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timed_out = true;
      return {};
    }
    if (n < 0) return {};
    char text[256];
    const ssize_t got = ::recv(socket, text, sizeof text, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    return std::string(text, static_cast<std::size_t>(got));
  }
}

std::optional<long> number_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What became of a worker: its answer and how it ended.
struct Outcome {
  std::string answer;
  std::string errors;  // the last kMaxStderrBytes of its standard error
  std::optional<platform::process::ExitStatus> status;
  bool timed_out = false;
  bool too_large = false;
  bool server_gone = false;  // the job socket ended without the worker's end
  // The answer read back as soon as it was whole, while the worker still
  // ends; it counts only once the worker's end says so.
  bool answer_whole = false;
  std::optional<Result> decoded;
};

// The worker's job after it started: the document in, the answer and its
// standard error out, and its end from the server, until all are done or
// the deadline or a cancel ends the wait. Single-threaded: one poll loop.
Outcome follow(Fd& in, int out, int err, int job, int wake, std::string_view header, std::string_view document,
               const platform::async::Deadline& deadline, const platform::async::CancellationToken& token) {
  Outcome outcome;
  std::string_view pending[2] = {header, document};
  int next = 0;
  bool out_open = true;
  bool err_open = true;
  bool job_open = true;
  std::string chunk(64 * 1024, '\0');
  while (out_open || err_open || (job_open && !outcome.status)) {
    if (token.is_cancelled()) return outcome;
    pollfd fds[5] = {
        {in ? in.get() : -1, POLLOUT, 0}, {out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0},
        {job_open && !outcome.status ? job : -1, POLLIN, 0}, {wake, POLLIN, 0},
    };
    const int n = ::poll(fds, 5, poll_timeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      outcome.timed_out = true;
      return outcome;
    }
    if (n < 0) return outcome;
    if (fds[4].revents != 0) return outcome;  // cancelled
    if (fds[0].revents != 0) {
      while (next < 2 && pending[next].empty()) ++next;
      if (next < 2) {
        const ssize_t wrote = ::write(in.get(), pending[next].data(), pending[next].size());
        if (wrote > 0) {
          pending[next].remove_prefix(static_cast<std::size_t>(wrote));
        } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
          in.reset();  // the worker stopped reading (it ended)
        }
        while (next < 2 && pending[next].empty()) ++next;
      }
      // Closed once written, so the worker sees the end of its input.
      if (next == 2) in.reset();
    }
    if (fds[1].revents != 0) {
      const ssize_t got = ::read(out, chunk.data(), chunk.size());
      if (got > 0) {
        outcome.answer.append(chunk.data(), static_cast<std::size_t>(got));
        if (outcome.answer.size() > kMaxAnswerBytes) {
          outcome.too_large = true;
          return outcome;
        }
      } else if (got == 0) {
        out_open = false;
        outcome.answer_whole = true;
        outcome.decoded = decode(outcome.answer);
      } else if (errno != EINTR && errno != EAGAIN) {
        out_open = false;
      }
    }
    if (fds[2].revents != 0) {
      const ssize_t got = ::read(err, chunk.data(), chunk.size());
      if (got > 0) {
        outcome.errors.append(chunk.data(), static_cast<std::size_t>(got));
        if (outcome.errors.size() > kMaxStderrBytes) {
          outcome.errors.erase(0, outcome.errors.size() - kMaxStderrBytes);
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        err_open = false;
      }
    }
    if (fds[3].revents != 0) {
      char text[64];
      const ssize_t got = ::recv(job, text, sizeof text, 0);
      if (got > 0) {
        const std::string_view message(text, static_cast<std::size_t>(got));
        platform::process::ExitStatus status;
        if (auto code = number_after(message, "exit ")) status.code = static_cast<int>(*code);
        if (auto signal = number_after(message, "signal ")) status.signal = static_cast<int>(*signal);
        if (status.code || status.signal) outcome.status = status;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        job_open = false;  // the server ended: its worker with it
        outcome.server_gone = true;
      }
    }
  }
  return outcome;
}

}  // namespace

// The serving program, and our end of its control socket.
struct Extractor::Server {
  platform::process::Child child;
  Fd control;
};

Extractor::Extractor(ChildOptions options) : options_(std::move(options)) {}

Extractor::~Extractor() {
  // Closing the control socket ends the server; the Child kills its group and
  // reaps it in any case. Its workers die with it.
  std::lock_guard lock(mutex_);
  server_.reset();
}

int Extractor::server_pid() const {
  std::lock_guard lock(mutex_);
  return server_ ? server_->child.pid() : -1;
}

tl::expected<std::shared_ptr<Extractor::Server>, IngestError> Extractor::server(
    const std::shared_ptr<Server>& failed) {
  namespace process = platform::process;
  std::lock_guard lock(mutex_);
  if (server_ && (server_ == failed || server_->child.try_wait())) server_.reset();
  if (server_) return server_;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return tl::unexpected(reader_failed(failure::kNoResources, std::string("socketpair: ") + std::strerror(errno)));
  }
  Fd ours(pair[0]);
  Fd theirs(pair[1]);
  process::Command command(options_.program.string());
  command.arg("serve");
  for (const auto& [key, value] : options_.env) command.set_env(key, value);
  command.stdin_mode = process::Stdio::kDescriptor;
  command.stdin_descriptor = theirs.get();
  command.stdout_mode = process::Stdio::kNull;
  command.stderr_mode = process::Stdio::kInherit;
  auto child = process::Child::spawn(command);
  if (!child) return tl::unexpected(reader_failed(failure::kCannotStart, child.error().message()));
  server_ = std::make_shared<Server>(Server{std::move(*child), std::move(ours)});
  return server_;
}

Result Extractor::run(Format format, std::string_view document, std::string_view argument,
                      const platform::async::CancellationToken& token) {
  namespace process = platform::process;
  process::ignore_sigpipe();
  const std::chrono::seconds cpu = options_.cpu_limit.value_or(cpu_limit(document.size()));
  const auto deadline = platform::async::Deadline::after(cpu + kWallGrace);
  const std::string request = std::string(format == Format::kWeb ? "web " : "pdf ") + std::to_string(cpu.count());

  // Starts the worker: its pipes and job socket go to the server, which
  // answers with the worker's process id. A server that has ended is started
  // again, once.
  Fd in, out, err, job;
  long pid = -1;
  std::shared_ptr<Server> failed;
  for (int attempt = 0; attempt < 2 && pid < 0; ++attempt) {
    auto server = this->server(failed);
    if (!server) return tl::unexpected(server.error());
    Fd in_read, out_write, err_write, job_theirs;
    int pair[2];
    if (!make_pipe(in_read, in) || !make_pipe(out, out_write) || !make_pipe(err, err_write) ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return tl::unexpected(reader_failed(failure::kNoResources, std::string("pipes: ") + std::strerror(errno)));
    }
    (void)::fcntl(in.get(), F_SETPIPE_SZ, kPipeBytes);  // failing that, the default
    (void)::fcntl(out.get(), F_SETPIPE_SZ, kPipeBytes);
    job = Fd(pair[0]);
    job_theirs = Fd(pair[1]);
    const int passed[4] = {in_read.get(), out_write.get(), err_write.get(), job_theirs.get()};
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof passed)] = {};
    iovec iov{const_cast<char*>(request.data()), request.size()};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = room;
    message.msg_controllen = sizeof room;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof passed);
    std::memcpy(CMSG_DATA(rights), passed, sizeof passed);
    ssize_t sent = -1;
    while ((sent = ::sendmsg((*server)->control.get(), &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent < 0) {
      failed = *server;  // it has ended
      continue;
    }
    job_theirs.reset();
    bool timed_out = false;
    const std::string reply = receive(job.get(), platform::async::Deadline::after(kServerReply), timed_out);
    if (auto started = number_after(reply, "pid "); started && *started > 0) {
      pid = *started;
      break;
    }
    if (reply.starts_with("failed ")) {
      return tl::unexpected(reader_failed(failure::kCannotStart,
                                          process::Error(process::Error::Kind::kSpawnFailed,
                                                         options_.program.string() + ": " + reply.substr(7))
                                              .message()));
    }
    failed = *server;  // ended, or does not answer
  }
  if (pid < 0) return tl::unexpected(reader_failed(failure::kStopped, "the server did not start a worker"));
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  if (options_.on_worker) options_.on_worker(static_cast<int>(pid));

  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC));
  auto cancel = token.on_cancel([wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  });
  const std::string header = worker_header(argument);
  Outcome outcome = follow(in, out.get(), err.get(), job.get(), wake->get(), header, document, deadline, token);
  cancel.reset();
  // Unreaped until the job socket closes, so the group is still the worker's
  // (unless the server has gone: then the worker died with it, and its id
  // may be another's by now).
  if (!outcome.status && !outcome.server_gone) ::killpg(static_cast<pid_t>(pid), SIGKILL);
  job.reset();
  if (!outcome.errors.empty()) {
    platform::log::write(platform::log::Level::kDebug, "sb_ingest", "extraction program said",
                         {{"stderr", outcome.errors}});
  }
  const bool pdf = format == Format::kPdf;
  const std::string_view too_long = pdf ? failure::kTooLongPdf : failure::kTooLongWeb;
  if (token.is_cancelled()) return tl::unexpected(reader_failed(failure::kCancelled, "cancelled"));
  if (outcome.timed_out) return tl::unexpected(reader_failed(too_long, "wall-time bound passed"));
  if (!outcome.status) return tl::unexpected(reader_failed(failure::kStopped, "no end reported for the worker"));
  if (outcome.status->signal) {
    const std::string detail = "worker ended by signal " + std::to_string(*outcome.status->signal);
    if (*outcome.status->signal == SIGXCPU) return tl::unexpected(reader_failed(too_long, detail));
    return tl::unexpected(reader_failed(failure::kStopped, detail));
  }
  if (outcome.status->code == kOutOfMemoryExit) {
    return tl::unexpected(reader_failed(pdf ? failure::kNoMemoryPdf : failure::kNoMemoryWeb, "out of memory"));
  }
  if (outcome.status->code != 0) {
    return tl::unexpected(
        reader_failed(failure::kStopped, "worker exit code " + std::to_string(outcome.status->code.value_or(-1))));
  }
  auto result = outcome.answer_whole ? std::move(outcome.decoded) : decode(outcome.answer);
  if (!result) return tl::unexpected(reader_failed(failure::kStopped, "the worker's answer could not be read"));
  return std::move(*result);
}

}  // namespace sb_ingest::extraction
