#include "sb_ingest/extraction.hpp"

#include <csignal>
#include <thread>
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

IngestError reader_failed(std::string_view what) {
  return IngestError::failed("reading failed: the reader " + std::string(what));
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

Result run_child(const ChildOptions& options, Format format, std::string_view document, std::string_view argument,
                 const platform::async::CancellationToken& token) {
  namespace process = platform::process;
  process::ignore_sigpipe();
  const std::chrono::seconds cpu = options.cpu_limit.value_or(cpu_limit(document.size()));
  process::Command command(options.program.string());
  command.arg(format == Format::kWeb ? "web" : "pdf");
  command.arg("--cpu-seconds=" + std::to_string(cpu.count()));
  command.arg("--");
  command.arg(std::string(argument));
  for (const auto& [key, value] : options.env) command.set_env(key, value);
  command.stdin_mode = process::Stdio::kPipe;
  command.output_buffer_limit = kMaxAnswerBytes + 1;
  auto child = process::Child::spawn(command, token);
  if (!child) return tl::unexpected(IngestError::failed("reading failed: " + child.error().message()));
  const auto deadline = platform::async::Deadline::after(cpu + kWallGrace);

  auto input = child->take_stdin();
  auto output = child->take_stdout();
  auto errors = child->take_stderr();
  // The document goes in on its own thread, so a child that answers before
  // reading all of it never blocks the parent.
  std::thread writer([&input, document, &token, deadline] {
    if (!input) return;
    (void)input->write_all(document, token, deadline);
    input->close();
  });
  auto answer = output->read_to_end(kMaxAnswerBytes, token, deadline);
  auto status = child->wait(token, deadline);
  const bool timed_out = (!answer && answer.error().kind() == process::Error::Kind::kTimedOut) ||
                         (!status && status.error().kind() == process::Error::Kind::kTimedOut);
  if (!status || timed_out) child->kill_group();
  writer.join();
  if (errors) {
    auto text = errors->read_to_end(kMaxStderrBytes, platform::async::CancellationToken::none(),
                                    platform::async::Deadline::after(std::chrono::seconds(1)));
    if (text && !text->empty()) {
      platform::log::write(platform::log::Level::kDebug, "sb_ingest", "extraction program said",
                           {{"stderr", *text}});
    }
  }
  if (token.is_cancelled()) return tl::unexpected(reader_failed("was stopped"));
  if (timed_out) return tl::unexpected(reader_failed("took too long"));
  if (!status) return tl::unexpected(reader_failed("stopped unexpectedly"));
  if (status->signal) {
    if (*status->signal == SIGXCPU) return tl::unexpected(reader_failed("took too long"));
    return tl::unexpected(reader_failed("stopped with signal " + std::to_string(*status->signal)));
  }
  if (status->code == kOutOfMemoryExit) return tl::unexpected(reader_failed("ran out of memory"));
  if (status->code != 0 || !answer) return tl::unexpected(reader_failed("stopped unexpectedly"));
  auto result = decode(*answer);
  if (!result) return tl::unexpected(reader_failed("stopped unexpectedly"));
  return std::move(*result);
}

}  // namespace sb_ingest::extraction
