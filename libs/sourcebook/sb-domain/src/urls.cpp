/*
 * Tidies links typed by a user, tells video, PDF and web links apart, and builds watch links. The
 * hosts that count as the video site come from a VideoSite, so the same rules work for other
 * hosts. kind_of_url relies on video_id to recognise a video, and watch_url goes the opposite way,
 * from an ID back to a link.
 */
#include "sb_domain/urls.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <ostrel_http/url.hpp>
#include <platform/text/utf8.hpp>

namespace sb_domain::urls {

namespace {

bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool valid_id(std::string_view id) {
  if (id.size() != 11) return false;
  for (char c : id)
    if (!is_id_char(c)) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The result has at least one element: "/" gives one empty segment, and "/v/abc/" gives "v", "abc"
// and an empty one.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Drops the fraction, so 90.9 gives 90. The range checks come before the cast because casting an
// out-of-range double is undefined; the upper literal rounds to 2^63 as a double, hence >= and not
// >.
std::int64_t whole_seconds(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

}  // namespace

const VideoSite& default_video_site() {
  static const VideoSite site;
  return site;
}

// Removes surrounding quotes and angle brackets and puts https in front when no scheme is given.
// Other schemes and hosts without a dot give none.
std::optional<std::string> normalise_url(std::string_view text) {
  text = platform::text::trim(text);
  auto is_wrap = [](char c) { return c == '"' || c == '\'' || c == '<' || c == '>'; };
  while (!text.empty() && is_wrap(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_wrap(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string candidate = text.find("://") != std::string_view::npos ? std::string(text) : "https://" + std::string(text);
  auto url = ostrel_http::Url::parse(candidate);
  if (!url || url->host().empty()) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  if (url->host().find('.') == std::string::npos) return std::nullopt;
  // The user's own text, not the parser's serialisation.
  return candidate;
}

std::optional<std::string> video_id(std::string_view text, const VideoSite& site) {
  auto url = ostrel_http::Url::parse(platform::text::trim(text));
  if (!url || url->host().empty()) return std::nullopt;
  std::string_view host = url->host();
  const std::string lowered = ascii_lower(host);
  // host now views lowered, which must stay alive for the comparisons below.
  host = lowered;
  if (host.starts_with("www.")) host.remove_prefix(4);
  if (host.starts_with("m.")) host.remove_prefix(2);

  std::optional<std::string> candidate;
  const std::vector<std::string_view> segments = path_segments(url->path());
  if (host == site.short_link_host) {
    if (!segments.empty()) candidate = std::string(segments.front());
  } else if (host == site.main_host || host == site.music_host || host == site.embed_host) {
    if (url->path() == "/watch") {
      if (url->query()) candidate = ostrel_http::form_value(*url->query(), "v");
    } else if (segments.size() >= 2 && (segments[0] == "v" || segments[0] == "live" ||
                                        segments[0] == "embed" || segments[0] == "shorts")) {
      candidate = std::string(segments[1]);
    }
  }
  // The branches above take whatever stands in the ID's place, so a path such as "/embed/list"
  // gets this far and is turned down here for its length.
  if (!candidate || !valid_id(*candidate)) return std::nullopt;
  return candidate;
}

// The video check comes first. Only the path is tested for the extension, in any letter case, so
// "/a.PDF?x=1" is still a PDF. Text that does not parse counts as web.
model::Kind kind_of_url(std::string_view text, const VideoSite& site) {
  if (video_id(text, site)) return model::Kind::kYoutube;
  auto url = ostrel_http::Url::parse(text);
  if (!url) return model::Kind::kWeb;
  return ascii_lower(url->path()).ends_with(".pdf") ? model::Kind::kPdf : model::Kind::kWeb;
}

// The ID is inserted without escaping, so it must already be in URL form. A start of 90.7 adds
// "&t=90s"; a start of 0 adds nothing.
std::string watch_url(std::string_view id, std::optional<double> start, const VideoSite& site) {
  std::string out = "https://" + site.watch_host + "/watch?v=";
  out.append(id);
  if (start && *start != 0) {
    out += "&t=";
    out += std::to_string(whole_seconds(*start));
    out += 's';
  }
  return out;
}

}  // namespace sb_domain::urls
