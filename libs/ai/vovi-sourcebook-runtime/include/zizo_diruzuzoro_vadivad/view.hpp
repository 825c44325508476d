#pragma once
// The texts and rules the SourceBooks panels show: a book's one-line
// summary, a source's status line, the links in pasted text, and whether a
// book's sources have all finished. Pure; callable from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sb_domain/model.hpp>

#include "zizo_diruzuzoro_vadivad/runtime.hpp"

namespace zizo_diruzuzoro_vadivad::view {

// What a book that could not be opened says in place of its counts.
inline constexpr std::string_view kUnopenedSummary =
    "This SourceBook could not be opened; its files are left as they are.";

std::string summary(const BookView& book);
// Pieces between Unicode whitespace that begin "https://", "http://" or "www.".
std::vector<std::string> links_in(std::string_view text);
// The status text and whether it reports a failure.
std::pair<std::string, bool> status(const sb_domain::model::Source& source);
bool settled(const std::vector<sb_domain::model::Source>& sources);
bool settled(const sb_domain::model::Source& source);

}  // namespace zizo_diruzuzoro_vadivad::view
