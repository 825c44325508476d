/*
 * Reads a source into titled blocks by one of three routes: YouTube sources go through the caption
 * requests, "file:" origins are extracted from the bytes handed in, and the rest is fetched and
 * extracted as a PDF or a web page. PDF and web documents go to the shared extractor through
 * blocking(), while captions are parsed directly in the calling function. A step that fails ends
 * the read with its IngestError, except the closing oEmbed lookup, which only adds names.
 */
#include <re2/re2.h>

#include <utility>

#include <ostrel_http/url.hpp>
#include <platform/json/parse.hpp>
#include <sb_domain/urls.hpp>

#include "sb_ingest/reader.hpp"
#include "sb_ingest/youtube.hpp"

namespace sb_ingest::reader {

namespace {

namespace json = platform::json;
using sb_domain::model::Kind;
using sb_domain::model::Source;

// The function-local static compiles the pattern once, on first use, and its initialisation is
// thread-safe. The single capture group is the key without its quotes.
const RE2& player_key_pattern() {
  static const RE2 pattern(R"re("INNERTUBE_API_KEY":\s*"([a-zA-Z0-9_-]+)")re");
  return pattern;
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A fetch whose failure is the read's failure.
tl::expected<http_client::Fetched, IngestError> checked(tl::expected<http_client::Fetched, std::string> fetched) {
  // The transport failure is tested first because a status exists only once there is an answer. A
  // 404 becomes http_status(404), while a 204 passes with whatever body it has.
  if (!fetched) return tl::unexpected(IngestError::unreachable(std::move(fetched.error())));
  if (!success(fetched->status)) return tl::unexpected(IngestError::http_status(fetched->status));
  return std::move(*fetched);
}

// A value that is no object, a missing key and a member that is no string all give the empty
// string, so callers test only for empty.
std::string string_at(const json::Value& value, std::string_view key) {
  const json::Object* object = value.if_object();
  const json::Value* found = object ? object->find(key) : nullptr;
  const std::string* text = found ? found->if_string() : nullptr;
  return text ? *text : std::string();
}

bool is_pdf(const http_client::Fetched& fetched) {
  // Either sign is enough: a PDF served as application/octet-stream is still recognised by its
  // leading bytes.
  if (fetched.content_type.find("pdf") != std::string::npos) return true;
  return fetched.body.size() > 4 && fetched.body.starts_with("%PDF-");
}

// The last path segment of `origin` as written, or the origin itself.
std::string pdf_fallback_title(const std::string& origin) {
  auto url = ostrel_http::Url::parse(origin);
  if (url) {
    const std::string& path = url->path();
    const std::size_t slash = path.rfind('/');
    // "/papers/a.pdf" gives "a.pdf"; "/papers/" leaves an empty segment, so the whole origin is
    // returned instead.
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!last.empty()) return last;
  }
  return origin;
}

// Leaves `hold` unset; link() fills it, and the file of a fetched PDF, after the extraction.
Extracted from_document(extraction::Document document, Kind kind, std::optional<std::string> file) {
  Extracted out;
  out.title = std::move(document.title);
  out.meta = std::move(document.meta);
  out.blocks = std::move(document.blocks);
  out.file = std::move(file);
  out.kind = kind;
  out.skipped = document.skipped;
  return out;
}

}  // namespace

// Escapes byte by byte, so a two-byte UTF-8 "é" becomes "%C3%A9" and a space "%20". Escaping "&"
// and "?" too keeps a whole URL inside one query parameter.
std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kHex; as
    // unsigned, 0xC3 splits into 12 and 3, giving "C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// The extractor is built from options_, as the parameter has been moved from by then. Members
// initialise in declaration order, so options_ has to be declared before extractor_.
DefaultReader::DefaultReader(std::shared_ptr<http_client::Fetcher> fetcher, platform::async::RuntimeHandle runtime,
                             ReaderOptions options)
    : fetcher_(std::move(fetcher)),
      runtime_(std::move(runtime)),
      options_(std::move(options)),
      extractor_(std::make_shared<extraction::Extractor>(options_.extractor)) {}

ReadResult DefaultReader::read(const Source& source, const std::optional<std::string>& bytes,
                               const platform::async::CancellationToken& token) {
  if (source.kind == Kind::kYoutube) return video(source, token);
  if (source.origin.size() >= 5 && source.origin.starts_with("file:")) {
    if (!bytes) return tl::unexpected(IngestError::failed("the uploaded file is missing"));
    std::string title(source.meta_str("filename").value_or(source.title));
    // The task gets its own copy of the caller's bytes, and the file name, or else the source's
    // title, as its argument.
    auto read = extract(extraction::Format::kPdf, std::make_shared<std::string>(*bytes), std::move(title), token);
    if (read) read->file.reset();  // the upload is stored already
    return read;
  }
  return link(source, token);
}

ReadResult DefaultReader::extract(extraction::Format format, std::shared_ptr<std::string> document,
                                  std::string argument, const platform::async::CancellationToken& token) {
  // The closure owns all it uses and captures the extractor's shared pointer instead of `this`.
  // The token goes in twice: run() ends its worker on a cancel, and blocking() receives it as
  // well.
  return blocking(
      runtime_,
      [extractor = extractor_, format, document = std::move(document), argument = std::move(argument),
       token]() -> ReadResult {
        auto result = extractor->run(format, *document, argument, token);
        if (!result) return tl::unexpected(result.error());
        return from_document(std::move(*result), format == extraction::Format::kPdf ? Kind::kPdf : Kind::kWeb,
                             std::nullopt);
      },
      token);
}

ReadResult DefaultReader::link(const Source& source, const platform::async::CancellationToken& token) {
  auto fetched = checked(fetcher_->get(source.origin, token));
  if (!fetched) return tl::unexpected(fetched.error());
  // One copy of the body at a time: the extraction reads the one kept.
  ReadResult read;
  if (is_pdf(*fetched)) {
    // Only the pointer is shared with the extraction, so the same string can be moved into the
    // result afterwards without a second copy of the PDF.
    auto document = std::make_shared<std::string>(std::move(fetched->body));
    read = extract(extraction::Format::kPdf, document, pdf_fallback_title(source.origin.str()), token);
    if (read) read->file = std::move(*document);  // the extraction has ended
  } else {
    read = extract(extraction::Format::kWeb, std::make_shared<std::string>(fetched->take_text()), fetched->url, token);
  }
  // Moved into the result so that it outlives `fetched`; when the read failed, it goes with
  // `fetched` on return.
  if (read) read->hold = std::move(fetched->hold);
  return read;
}

// The requests depend on each other in order: the watch page gives the key, the key opens the
// player answer, and that lists the caption tracks. An id stored in the meta wins over one taken
// from the origin, and with neither no request is made.
ReadResult DefaultReader::video(const Source& source, const platform::async::CancellationToken& token) {
  std::string id(source.meta_str("video_id").value_or(""));
  if (id.empty()) id = sb_domain::urls::video_id(source.origin).value_or("");
  if (id.empty()) return tl::unexpected(IngestError::failed("not a YouTube video URL"));
  const std::string& base = options_.video_origin;

  // Each answer goes before the next is asked for (the fetcher's budget).
  std::string key;
  {
    auto page = checked(fetcher_->get(base + "/watch?v=" + id, token));
    if (!page) return tl::unexpected(page.error());
    const std::string page_text = page->take_text();
    // The captcha marker is looked for only when no key was found, so a page that holds both still
    // counts as readable.
    if (!RE2::PartialMatch(page_text, player_key_pattern(), &key)) {
      if (page_text.find("g-recaptcha") != std::string::npos) return tl::unexpected(IngestError::blocked());
      return tl::unexpected(IngestError::failed("YouTube's page could not be read"));
    }
  }

  // Builds {"context":{"client":{"clientName":...,"clientVersion":...}},"videoId":id} from the
  // inside out, each object moved into the one around it.
  json::Object client;
  client.insert_or_assign("clientName", "ANDROID");
  client.insert_or_assign("clientVersion", "20.10.38");
  json::Object context;
  context.insert_or_assign("client", std::move(client));
  json::Object body;
  body.insert_or_assign("context", std::move(context));
  body.insert_or_assign("videoId", id);
  // Called on the spot, so that the raw answer is gone when the lambda returns and only the parsed
  // value stays.
  auto player = [&]() -> tl::expected<json::Value, IngestError> {
    auto answer = checked(fetcher_->post_json(base + "/youtubei/v1/player?key=" + key, json::Value(body), token));
    if (!answer) return tl::unexpected(answer.error());
    auto parsed = json::parse(answer->take_text());
    if (!parsed) return tl::unexpected(IngestError::failed("YouTube's answer could not be read"));
    return std::move(*parsed);
  }();
  if (!player) return tl::unexpected(player.error());

  // tracks() already tells unavailable, blocked and captionless videos apart; choose() comes back
  // empty only for an empty list.
  auto listed = youtube::tracks(*player);
  if (!listed) return tl::unexpected(listed.error());
  auto track = youtube::choose(*listed);
  if (!track) return tl::unexpected(IngestError::no_captions());
  auto blocks = [&]() -> tl::expected<std::vector<sb_domain::model::Block>, IngestError> {
    auto captions = checked(fetcher_->get(track->url, token));
    if (!captions) return tl::unexpected(captions.error());
    return youtube::parse_transcript(captions->take_text());
  }();
  if (!blocks) return tl::unexpected(blocks.error());
  // The transcript parser reports no errors, so an unreadable document shows up here as no blocks.
  // The back() call below also relies on this check.
  if (blocks->empty()) return tl::unexpected(IngestError::no_captions());

  Extracted out;
  out.meta.insert_or_assign("captions", track->language);
  out.meta.insert_or_assign("auto_captions", track->automatic);
  // The duration is the end of the last caption line: if that is 61.4 seconds, 61.4 is stored even
  // when the video runs on.
  if (const json::Value* end = blocks->back().locator.find("end")) out.meta.insert_or_assign("duration", *end);

  // oEmbed only names the video and its channel: its failure is no failure.
  std::string title;
  std::string author;
  // Not passed through checked(), so an error status does not end the read; a body that does not
  // parse leaves both names empty.
  auto oembed = fetcher_->get(base + "/oembed?format=json&url=" + encode_query_value(source.origin), token);
  if (oembed) {
    if (auto parsed = json::parse(oembed->text())) {
      title = string_at(*parsed, "title");
      author = string_at(*parsed, "author_name");
    }
  }
  out.meta.insert_or_assign("video_id", id);
  // With no author the "channel" member is left out rather than stored blank, whereas the title
  // falls back to one made from the id.
  if (!author.empty()) out.meta.insert_or_assign("channel", author);
  out.title = title.empty() ? "YouTube video " + id : title;
  out.blocks = std::move(*blocks);
  out.kind = Kind::kYoutube;
  return out;
}

}  // namespace sb_ingest::reader
