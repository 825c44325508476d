/*
 * Runs one shell command for a tool call and turns its exit status and output into a titled
 * result, or an error. The JSON arguments are decoded, a blank or denied command is refused, and
 * the call then goes either to the sandbox or to a local login shell. On the local path two reader
 * tasks drain stdout and stderr into bounded buffers while the caller waits for the process, then
 * for the readers, under one deadline. The buffers become text pieces with counted gaps, so the
 * final cut gives the same notice and offsets as if the whole output had been held. Both paths
 * share that cut and the title rule.
 */
#include "brenvik_tools_bash/bash.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <brenvik_sandbox/sandbox.hpp>
#include <brenvik_util/bash_permission.hpp>
#include <brenvik_util/string.hpp>
#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>
#include <platform/process/process.hpp>
#include <platform/text/utf8.hpp>

namespace brenvik_tools_bash {

// Built on the first call and returned by reference afterwards; the function-local static makes
// that first build thread-safe. The schema's `description` has no field here, so a call is
// accepted whatever that member holds.
const platform::json::Record<BashArgs>& describe(platform::json::Tag<BashArgs>) {
  namespace json = platform::json;
  static const json::Record<BashArgs> r{"BashArgs", {
      json::field("command", &BashArgs::command),
      json::field("workdir", &BashArgs::workdir),
      json::field("timeout", &BashArgs::timeout),
      json::field("run_in_background", &BashArgs::run_in_background, json::defaulted),
  }};
  return r;
}

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace process = platform::process;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::tool::ToolResult;
using platform::async::CancellationToken;

const platform::log::Logger kLog{"brenvik_tools_bash"};

constexpr std::size_t kTitleLimit = 50;
constexpr std::size_t kTitleCut = 47;
// Bytes set aside for the truncation notice. The notice stays shorter than this even with a
// 20-digit count, so head, notice and tail together stay within the limit.
constexpr std::size_t kTailReserve = 100;
// Bytes kept from each end of each stream; what lies between is counted only.
constexpr std::size_t kKeep = kOutputLimit;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
constexpr std::size_t kPipeBuffer = std::size_t{256} << 10;

// A repeated key keeps the last value given. Callers list members in the order they should appear
// in the written JSON.
json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.insert_or_assign(std::string(key), value);
  return json::Value(std::move(out));
}

json::Value property(std::string_view type, std::string_view description) {
  return object({{"type", type}, {"description", description}});
}

// A text given as pieces, some of them only a length (bytes of a stream that
// were counted but not kept).
struct Piece {
  std::string text;
  std::uint64_t gap = 0;  // bytes left out after `text`
};

// Presents the pieces as one long text whose offsets count the gaps too, so cutting code can work
// with positions in the full stream although part of it is absent. With pieces {"abc", gap 5} and
// {"de", 0} the size is 10, and offset 8 is 'd'.
class PieceText {
 public:
  explicit PieceText(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
    for (const Piece& p : pieces_) length_ += p.text.size() + p.gap;
  }
  std::uint64_t size() const { return length_; }

  // The byte at `at`; 0 inside a gap.
  unsigned char at(std::uint64_t at) const {
    for (const Piece& p : pieces_) {
      if (at < p.text.size()) return static_cast<unsigned char>(p.text[at]);
      at -= p.text.size();
      if (at < p.gap) return 0;
      at -= p.gap;
    }
    return 0;
  }

  // The kept bytes of [from, to).
  std::string slice(std::uint64_t from, std::uint64_t to) const {
    std::string out;
    std::uint64_t base = 0;
    for (const Piece& p : pieces_) {
      const std::uint64_t end = base + p.text.size();
      if (from < end && to > base) {
        const std::uint64_t a = std::max(from, base) - base;
        const std::uint64_t b = std::min(to, end) - base;
        out.append(p.text, a, b - a);
      }
      base = end + p.gap;
    }
    return out;
  }

 private:
  std::vector<Piece> pieces_;
  std::uint64_t length_ = 0;
};

// UTF-8 continuation bytes have the form 10xxxxxx; a cut placed just before one would split a
// character.
bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Keeps about two thirds of the limit from the start and the rest, less the notice's reserve, from
// the end. For 30001 ASCII bytes and a limit of 30000 the head is 20000, the tail 9900, and the
// notice reports 101. The counts are bytes, although the notice says chars.
std::pair<std::string, bool> truncate_pieces(const PieceText& text, std::size_t limit) {
  const std::uint64_t length = text.size();
  if (length <= limit) return {text.slice(0, length), false};
  // The head moves back to a character boundary and the tail start moves forward, so neither side
  // begins or ends inside a character. The tail length is computed after the head has moved, so
  // bytes the head gives up are added to the tail.
  std::uint64_t head = (2 * static_cast<std::uint64_t>(limit)) / 3;
  while (head > 0 && continuation(text.at(head))) --head;
  // Unsigned arithmetic: the test keeps a small limit from wrapping around. With a limit of 200
  // the head is 133 and no tail is kept.
  const std::uint64_t tail_length = limit > head + kTailReserve ? limit - head - kTailReserve : 0;
  std::uint64_t tail_start = length - tail_length;
  while (tail_start < length && continuation(text.at(tail_start))) ++tail_start;
  const std::uint64_t omitted = length - head - tail_length;
  std::string out = text.slice(0, head);
  out += "\n\n... [truncated " + std::to_string(omitted) + " chars] ...\n\n";
  out += text.slice(tail_start, length);
  return {std::move(out), true};
}

// What a reader kept of one stream.
struct Capture {
  std::string head;
  std::string tail;
  std::uint64_t total = 0;

  // Fills `head` first and sends the rest to `tail`, so memory stays bounded however much the
  // command prints. `total` counts the dropped bytes too, which later gives the gap.
  void add(std::string_view bytes) {
    total += bytes.size();
    if (head.size() < kKeep) {
      const std::size_t take = std::min(bytes.size(), kKeep - head.size());
      head.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    tail.append(bytes);
    // Trimmed only once it has doubled, so the cost of moving bytes is spread over many reads
    // instead of being paid on each one.
    if (tail.size() > 2 * kKeep) tail.erase(0, tail.size() - kKeep);
  }

  // The stream as pieces of valid UTF-8 (each invalid sequence replaced).
  void append_to(std::vector<Piece>& pieces) && {
    if (tail.size() > kKeep) tail.erase(0, tail.size() - kKeep);
    // Taken from the raw sizes, before decoding, since replacing invalid bytes can change the
    // length of the text.
    const std::uint64_t gap = total - head.size() - tail.size();
    Piece first;
    // With nothing dropped the two halves are adjacent, so they are joined before decoding.
    // Decoded apart, a character lying across the join would turn into replacement characters.
    if (gap == 0) {
      platform::text::append_lossy_utf8(first.text, head + tail);
      pieces.push_back(std::move(first));
      return;
    }
    platform::text::append_lossy_utf8(first.text, head);
    first.gap = gap;
    pieces.push_back(std::move(first));
    Piece last;
    platform::text::append_lossy_utf8(last.text, tail);
    pieces.push_back(std::move(last));
  }

  bool empty() const { return total == 0; }
};

// The caller may name the shell in its pass-through slot; an unset or empty slot falls back to
// `bash`.
std::string shell_program(const ToolContext& ctx) {
  const auto& text = ctx.pass_through.texts[kShellProgramText];
  return text && !text->empty() ? *text : std::string("bash");
}

// Resolves symbolic links and dot segments, so that `within` compares real locations. A path that
// does not exist gives nullopt, not an exception.
std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::canonical(path, error);
  if (error) return std::nullopt;
  return out;
}

// Compares component by component, so /a/bc is not within /a/b although the strings share a
// prefix. A path counts as within itself. Both arguments are expected in canonical form, as
// nothing here resolves `..`.
bool within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::string title_for(const std::string& command, bool success, std::int32_t exit_code) {
  std::string title = truncate_command(command);
  if (!success) title += " (exit code: " + std::to_string(exit_code) + ")";
  return title;
}

// Sets `truncated` in both cases, so the caller's metadata can report it without looking at the
// text.
std::string cut_output(const std::string& command, const PieceText& text, bool& truncated) {
  auto [out, cut] = truncate_pieces(text, kOutputLimit);
  truncated = cut;
  if (cut) kLog.warn("Output truncated to " + std::to_string(kOutputLimit) + " chars", {{"command", command}});
  return std::move(out);
}

// The sandbox gets its own name for the folder, while the metadata reports both names. The call
// waits for the command to finish even when `run_in_background` is set. A non-zero exit is still a
// result, not an error; only a failure of the sandbox itself is.
ToolResult run_sandboxed(const BashArgs& args, const fs::path& workdir, std::uint64_t timeout_ms,
                         const ToolContext& ctx) {
  const fs::path inside = ctx.to_sandbox_path(workdir);
  kLog.debug("Executing bash command in sandbox", {{"command", args.command},
                                                  {"host_workdir", workdir.string()},
                                                  {"sandbox_workdir", inside.string()},
                                                  {"timeout_ms", timeout_ms},
                                                  {"sandboxed", true}});
  auto ran = ctx.sandbox->run_command(args.command, inside, std::chrono::milliseconds(timeout_ms),
                                      brenvik_sandbox::RunOptions{}, ctx.abort);
  if (!ran) return tl::unexpected(ToolError::execution_failed("Sandbox execution failed: " + ran.error().message()));
  bool truncated = false;
  // `combined()` arrives as one finished string, so it forms a single piece without a gap.
  const std::string text = cut_output(args.command, PieceText({Piece{ran->combined(), 0}}), truncated);
  return ToolOutput{title_for(args.command, ran->success, ran->exit_code), text,
                    object({{"exit_code", static_cast<std::int64_t>(ran->exit_code)},
                            {"workdir", workdir.string()},
                            {"sandbox_workdir", inside.string()},
                            {"sandboxed", true},
                            {"truncated", truncated}})};
}

}  // namespace

// Only the first line is used, and a carriage return is dropped only when it stood before that
// newline. The limits are bytes: a line of 50 is kept whole, while one of 60 becomes 47 plus three
// dots, or slightly less when a character lies across the cut.
std::string truncate_command(std::string_view command) {
  std::string_view line = command;
  if (const auto newline = line.find('\n'); newline != std::string_view::npos) {
    line = line.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (line.size() <= kTitleLimit) return std::string(line);
  return std::string(brenvik_util::string::truncate_to_char_boundary(line, kTitleCut)) + "...";
}

// The same cut for text held entirely in memory.
std::pair<std::string, bool> truncate_output(std::string_view text, std::size_t limit) {
  return truncate_pieces(PieceText({Piece{std::string(text), 0}}), limit);
}

std::string BashTool::description() const {
  return "Runs a shell command in the working folder and returns its output.";
}

json::Value BashTool::parameters_schema() const {
  return object({{"type", "object"},
                 {"required", json::Array{json::Value("command"), json::Value("description")}},
                 {"properties",
                  object({{"command", property("string", "The command to execute")},
                          {"description", property("string", "Clear, concise description of what this command does")},
                          {"workdir", property("string", "The working directory to run the command in")},
                          {"timeout", property("number", "Optional timeout in milliseconds (max 600000)")},
                          {"run_in_background", property("boolean", "Run the command in background")}})}});
}

ToolResult BashTool::execute(json::Value value, const ToolContext& ctx) const {
  auto read = json::read_value<BashArgs>(value);
  if (!read) return tl::unexpected(ToolError::validation("Invalid arguments: " + read.error().message()));
  const BashArgs& args = *read;

  {
    // Only white space (in the Unicode sense): refused. The command itself
    // is used as given, never trimmed.
    const std::string& text = args.command;
    // The loop steps by whole decoded characters, so U+3000 moves it on by three bytes. An empty
    // command never enters the loop and stays blank. Invalid UTF-8 counts as content, so it is not
    // refused here.
    const std::size_t start = 0, end = text.size();
    auto space_at = [&](std::size_t at, std::size_t& length) {
      const auto d = platform::text::decode_at(text, at);
      length = d.length;
      const char32_t c = d.code_point;
      return d.valid && ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                         c == 0x3000);
    };
    bool blank = true;
    for (std::size_t at = start; at < end;) {
      std::size_t length = 1;
      if (!space_at(at, length)) {
        blank = false;
        break;
      }
      at += length;
    }
    if (blank) return tl::unexpected(ToolError::validation("Command cannot be empty"));
  }

  using brenvik_util::bash_permission::BashPermission;
  // Checked before any folder is resolved and before the sandbox branch, so a denied command is
  // refused on both paths.
  switch (brenvik_util::bash_permission::BashPermissionConfig::defaults().check(args.command)) {
    case BashPermission::Deny:
      kLog.warn("Bash command denied by permission config", {{"command", args.command}});
      return tl::unexpected(ToolError::permission_denied(
          "Command '" + truncate_command(args.command) +
          "' is not allowed. This command has been blocked by the permission configuration."));
    case BashPermission::Ask:
      kLog.info("Bash command requires user approval", {{"command", args.command}});
      break;
    case BashPermission::Allow:
      kLog.debug("Bash command allowed by permission config", {{"command", args.command}});
      break;
  }

  // A relative folder is taken inside the working folder, not the process's.
  fs::path workdir = args.workdir ? fs::path(*args.workdir) : ctx.directory;
  if (!workdir.is_absolute()) workdir = ctx.directory / workdir;
  // A longer request is lowered to the maximum, not refused. Zero is kept as given and means an
  // immediate deadline, not an unlimited run.
  const std::uint64_t timeout_ms = std::min(args.timeout.value_or(kDefaultTimeoutMs), kMaxTimeoutMs);

  if (ctx.sandbox) {
    kLog.info("Routing bash command through sandbox", {{"command", args.command}});
    return run_sandboxed(args, workdir, timeout_ms, ctx);
  }
  kLog.debug("No sandbox available, executing directly", {{"command", args.command}});

  // The fence fails closed: a root that cannot be made canonical refuses.
  const auto root = canonical_path(ctx.root);
  const auto folder = canonical_path(workdir);
  // A folder that cannot be resolved is let through this test only to reach the `stat` below, so a
  // missing folder gets the message that it does not exist instead of one about the project root.
  if (!root || (folder && !within(*folder, *root))) {
    kLog.warn("Bash command attempted to run outside project root",
              {{"workdir", workdir.string()}, {"root", ctx.root.string()}});
    return tl::unexpected(ToolError::permission_denied("Cannot execute commands in '" + workdir.string() +
                                                       "' - directory is outside the project root"));
  }
  struct stat st {};
  // Tests only that the path can be reached. A regular file passes and then fails at spawn, when
  // the child tries to enter it.
  if (::stat(workdir.c_str(), &st) != 0) {
    return tl::unexpected(ToolError::validation("Working directory does not exist: " + workdir.string()));
  }
  kLog.debug("Executing bash command", {{"command", args.command},
                                       {"workdir", workdir.string()},
                                       {"timeout_ms", timeout_ms},
                                       {"sandboxed", false}});

  // The command is passed as one argument to `-c`, so the shell alone interprets its quoting; `-l`
  // makes the shell load the user's profile.
  process::Command command(shell_program(ctx), {"-l", "-c", args.command});
  command.cwd = workdir;
  // With no input to read, a command that asks a question sees end of file at once instead of
  // waiting for the deadline. The git variable below likewise stops credential prompts on a
  // terminal.
  command.stdin_mode = process::Stdio::kNull;
  command.set_env("TERM", "dumb").set_env("GIT_TERMINAL_PROMPT", "0").set_env("NO_COLOR", "1");
  command.output_buffer_limit = kPipeBuffer;
  command.stderr_overflow = process::Overflow::kWait;
  // Nothing will read a background command's output, so it gets no pipes that could fill up and
  // block it. It also starts without the call's abort token, so stopping the turn does not stop
  // it.
  if (args.run_in_background) {
    command.stdout_mode = process::Stdio::kNull;
    command.stderr_mode = process::Stdio::kNull;
  }
  auto child = process::Child::spawn(command, args.run_in_background ? CancellationToken::none() : ctx.abort);
  if (!child) {
    std::string detail = child.error().detail();
    const std::string prefix = command.program + ": ";
    // The program name is cut from the front of the detail, so the message carries only the
    // system's reason, such as "No such file or directory".
    if (detail.starts_with(prefix)) detail.erase(0, prefix.size());
    return tl::unexpected(ToolError::execution_failed("Failed to spawn process: " + detail));
  }

  // Returns before the deadline is set up, so the timeout does not apply to a background command.
  if (args.run_in_background) {
    std::move(*child).detach();
    return ToolOutput{"Started in background: " + truncate_command(args.command),
                      "Command started in background. Its output is not captured.",
                      object({{"background", true}, {"workdir", workdir.string()}})};
  }

  // One deadline covers the wait for the process and both joins below, so the three steps together
  // cannot take three times the timeout.
  const auto deadline = platform::async::Deadline::after(std::chrono::milliseconds(timeout_ms));
  platform::async::RuntimeHandle runtime = runtime_;
  // Each pipe gets its own task, started before the wait: a child that fills a pipe nobody reads
  // would block and never exit. A missing reader gives an empty capture, and when reading ends for
  // whatever reason the bytes gathered so far are returned.
  auto drain = [&runtime](std::optional<process::OutputReader> reader, const char* name) {
    return runtime.spawn(name, [reader = std::move(reader)](const CancellationToken& token) mutable {
      Capture capture;
      if (!reader) return capture;
      while (true) {
        auto got = reader->read_some(kReadChunk, token);
        if (!got) break;
        capture.add(*got);
      }
      return capture;
    });
  };
  auto out_task = drain(child->take_stdout(), "bash stdout");
  auto err_task = drain(child->take_stderr(), "bash stderr");
  auto stop_readers = [&] {
    out_task.abort();
    err_task.abort();
  };
  auto timed_out = [&] {
    stop_readers();  // the child is dropped on return, which kills its group
    return tl::unexpected(
        ToolError::execution_failed("Command timed out after " + std::to_string(timeout_ms) + "ms"));
  };

  auto status = child->wait(ctx.abort, deadline);
  if (!status) {
    stop_readers();
    if (status.error().kind() == process::Error::Kind::kTimedOut) return timed_out();
    if (status.error().kind() == process::Error::Kind::kCancelled) return tl::unexpected(ToolError::cancelled());
    return tl::unexpected(ToolError::execution_failed("Process error: " + status.error().message()));
  }
  Capture outputs[2];
  // The shell's exit does not mean its output is complete. A job it left behind can hold the pipes
  // open, so the joins may wait until the deadline and turn an exited shell into a timeout.
  for (int i = 0; i < 2; ++i) {
    auto joined = (i == 0 ? out_task : err_task).join(ctx.abort, deadline);
    if (!joined) {
      if (joined.error().kind == platform::async::JoinError::Kind::kTimedOut) return timed_out();
      if (joined.error().kind == platform::async::JoinError::Kind::kCancelled && ctx.abort.is_cancelled()) {
        stop_readers();
        return tl::unexpected(ToolError::cancelled());
      }
      continue;  // a reader that failed read nothing
    }
    outputs[i] = std::move(*joined);
  }
  // Exited, and both pipes closed: let the child go without signalling it.
  std::move(*child).detach();

  // A process ended by a signal has no exit code and is reported as -1, which also marks the title
  // as failed.
  const std::int32_t exit_code = status->code ? static_cast<std::int32_t>(*status->code) : -1;
  const bool has_out = !outputs[0].empty();
  const bool has_err = !outputs[1].empty();
  std::vector<Piece> pieces;
  std::move(outputs[0]).append_to(pieces);
  // The heading separates the streams only when both have bytes; stderr alone is shown without it.
  if (has_err) {
    if (has_out) pieces.push_back(Piece{"\n\n--- stderr ---\n", 0});
    std::move(outputs[1]).append_to(pieces);
  }
  bool truncated = false;
  std::string text = cut_output(args.command, PieceText(std::move(pieces)), truncated);
  return ToolOutput{title_for(args.command, exit_code == 0 && status->code.has_value(), exit_code), std::move(text),
                    object({{"exit_code", static_cast<std::int64_t>(exit_code)},
                            {"workdir", workdir.string()},
                            {"truncated", truncated}})};
}

}  // namespace brenvik_tools_bash
