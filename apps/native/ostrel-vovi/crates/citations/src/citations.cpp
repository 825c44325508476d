#include "ostrel_vovi_citations/citations.hpp"

namespace ostrel_vovi_citations {

bool stays_in_app(std::string_view url, std::string_view embed_prefix) {
  if (url.size() <= embed_prefix.size() || url.substr(0, embed_prefix.size()) != embed_prefix) return false;
  return url.substr(embed_prefix.size()).find("://") == std::string_view::npos;
}

}  // namespace ostrel_vovi_citations
