#pragma once
// Shared between the context builder and the audience scoping.

#include "memory_pipeline/context.hpp"

namespace memory_pipeline::context::detail {

// "wiki_pages" from the hits: each page rendered, in hit order; items are the
// slugs of the rendered pages when `rendered_only`, else of every hit.
ContextSection wiki_pages_section(const memory_domain::state::MemoryState& state,
                                  const memory_retrieval::base::RetrievalResult& retrieval, bool rendered_only);

}  // namespace memory_pipeline::context::detail
