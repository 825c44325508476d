#pragma once
// Rendering steps shared by the context's sources: the page renderer with
// the book's sources already loaded, and small text pieces.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sb_chat/context.hpp"

namespace sb_chat::context::detail {

// `render_page` over `sources` (the shelf's sources, loaded by the caller).
std::string render_page_with(const Shelf& shelf, const sb_domain::model::Page& page, Passages& passages,
                             std::size_t limit, const std::vector<std::string>& preferred,
                             const std::vector<sb_domain::model::Source>& sources);

// "“" + text + "”".
std::string curly(std::string_view text);

}  // namespace sb_chat::context::detail
