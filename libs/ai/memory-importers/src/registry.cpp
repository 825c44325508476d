/*
 * Turns a source string from the user into transcripts by choosing one of four importers and
 * running it. The constructor derives each importer's folders and limits from the settings;
 * load_transcripts then splits the source into path and selector, checks that the path exists,
 * picks the importer by name or by asking each in turn, and passes on its transcripts and notes. A
 * separate helper reduces an uploaded file's name to a small ASCII set.
 */
#include "memory_importers/registry.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <platform/log/log.hpp>

#include "files.hpp"

namespace memory_importers::registry {
namespace {

const platform::log::Logger kLog{"memory_importers::registry"};

// ASCII only, whatever the locale: "/" and each byte of a multi-byte UTF-8 character are refused.
bool is_safe_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

// Downloads comes first and the extra folders keep their order. Repeats are dropped by comparing
// paths as written, so two spellings of one folder both stay.
std::vector<std::filesystem::path> ImportSettings::export_dirs() const {
  std::vector<std::filesystem::path> out{home / "Downloads"};
  for (const auto& dir : extra_export_dirs) {
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
  }
  return out;
}

// Only the user's own "~" is expanded: "~/a.zip" becomes a.zip under `home`, while "~bob/a.zip" is
// kept as a relative path.
std::filesystem::path ImportSettings::expand_user(std::string_view text) const {
  if (text == "~") return home;
  if (text.starts_with("~/")) return home / std::filesystem::path(std::string(text.substr(2)));
  return std::filesystem::path(std::string(text));
}

// The importers' arguments read settings_, since the parameter has been moved from; settings_ must
// therefore be declared before them in the class. A set codex_home replaces the whole ".codex"
// folder, and "sessions" is added either way.
ImporterRegistry::ImporterRegistry(ImportSettings settings)
    : settings_(std::move(settings)),
      codex_(settings_.codex_home.value_or(settings_.home / ".codex") / "sessions", settings_.limits),
      claude_code_(settings_.home / ".claude" / "projects", settings_.limits),
      claude_ai_(settings_.export_dirs(), settings_.limits),
      simple_(settings_.limits) {}

tl::expected<Imported, ImportError> ImporterRegistry::load_transcripts(std::string_view source,
                                                                       std::string_view importer) const {
  // The first "#" ends the path: "a.zip#42" gives "a.zip" and selector "42", while "a.zip#" gives
  // the path with no selector.
  const std::size_t hash = source.find('#');
  const std::string_view path_text = source.substr(0, hash);
  std::optional<std::string_view> selector;
  if (hash != std::string_view::npos && hash + 1 < source.size()) selector = source.substr(hash + 1);
  const std::filesystem::path path = settings_.expand_user(path_text);

  // Any metadata failure, a refused permission included, reads as a missing file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(ImportError::not_found(path));

  const Importer* chosen = nullptr;
  if (importer == "auto") {
    // The first importer to accept the path wins, so the order decides when several would. A named
    // importer skips can_load, and its load reports a file it cannot read.
    for (const Importer* candidate : std::initializer_list<const Importer*>{&codex_, &claude_code_, &claude_ai_, &simple_}) {
      if (candidate->can_load(path)) {
        chosen = candidate;
        break;
      }
    }
    if (chosen == nullptr) return tl::unexpected(ImportError::no_importer(path));
  } else if (importer == "codex") {
    chosen = &codex_;
  } else if (importer == "claude_code") {
    chosen = &claude_code_;
  } else if (importer == "claude_ai") {
    chosen = &claude_ai_;
  } else if (importer == "simple") {
    chosen = &simple_;
  } else {
    return tl::unexpected(ImportError::unknown_importer(std::string(importer)));
  }

  Imported out;
  if (chosen == &claude_ai_) {
    if (selector) {
      auto one = claude_ai_.load_one(path, selector);
      if (!one) return tl::unexpected(std::move(one.error()));
      out.transcripts.push_back(std::move(one->transcript));
      out.notes = std::move(one->notes);
    } else {
      auto all = claude_ai_.load_all(path);
      if (!all) return tl::unexpected(std::move(all.error()));
      out = std::move(*all);
    }
  } else {
    auto one = chosen->load(path);
    if (!one) return tl::unexpected(std::move(one.error()));
    out.transcripts.push_back(std::move(one->transcript));
    out.notes = std::move(one->notes);
  }
  // Notes do not fail the load: the transcripts are still returned, and the log gets the number of
  // notes and the place of the first.
  if (!out.notes.empty()) {
    kLog.warn("Import source read with gaps", {{"source", files::display(path)},
                                               {"importer", chosen->name()},
                                               {"notes", out.notes.size()},
                                               {"first", out.notes.front().place}});
  }
  return out;
}

// Each run of refused bytes becomes one "_": "my (1).zip" gives "my_1_.zip". A name without a
// final component, such as ".." or "/", gets the fixed name.
std::string safe_upload_name(const std::filesystem::path& name) {
  const std::string last = files::file_name(name).value_or(std::string());
  std::string out;
  bool in_run = false;
  for (char c : last) {
    if (is_safe_name_byte(static_cast<unsigned char>(c))) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  if (out.empty() || out == "." || out == "..") return "claude-export.zip";
  return out;
}

}  // namespace memory_importers::registry
