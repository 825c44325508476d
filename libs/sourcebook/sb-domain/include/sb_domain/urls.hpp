#pragma once
// Links the user adds to a SourceBook: normalisation, the video site's video
// ids, the kind of a link, and watch links. Pure; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include <ostrel_services/defaults.hpp>

#include "sb_domain/model.hpp"

namespace sb_domain::urls {

// The video site's host names by role, compared on lower-case host text
// after a leading "www." and then "m." are removed.
struct VideoSite {
  std::string short_link_host = std::string(ostrel_services::defaults::kVideoShortHost);
  std::string main_host = std::string(ostrel_services::defaults::kVideoMainHost);
  std::string music_host = std::string(ostrel_services::defaults::kVideoMusicHost);
  std::string embed_host = std::string(ostrel_services::defaults::kVideoEmbedHost);
  // Host of watch links.
  std::string watch_host = std::string(ostrel_services::defaults::kVideoWatchHost);
};

const VideoSite& default_video_site();

// The link as the user wrote it, trimmed of whitespace and of quotes and angle
// brackets, with "https://" put before it when it has no "://"; nothing when it
// does not parse as an http(s) URL whose host holds a ".".
std::optional<std::string> normalise_url(std::string_view text);

// The 11-character video id of a link to the video site, or nothing.
std::optional<std::string> video_id(std::string_view text, const VideoSite& site = default_video_site());

// youtube for a link with a video id, pdf for a path ending in ".pdf" (any
// case), otherwise web.
model::Kind kind_of_url(std::string_view text, const VideoSite& site = default_video_site());

// "https://<watch host>/watch?v=<id>", with "&t=<whole seconds>s" for a start
// other than 0.
std::string watch_url(std::string_view id, std::optional<double> start = std::nullopt,
                      const VideoSite& site = default_video_site());

}  // namespace sb_domain::urls
