#pragma once
// Compact text together with the depth a parser meets in it, for a writer
// that will want to know whether the text reads back under a depth limit
// (ParseOptions::max_depth) without parsing it.

#include <cstddef>
#include <string>

#include <tl/expected.hpp>

#include <platform/json/codec.hpp>

namespace platform::json {

namespace detail {
tl::expected<std::size_t, Error> write_compact_text_nesting(const TypeOps& ops, const void* in, std::string& out);
}  // namespace detail

// Appends `in`'s compact text, as `try_write_text` does, and answers the
// deepest nesting of arrays and objects in it: 0 for a scalar, 1 for a flat
// array or object. On failure nothing is appended.
template <class T>
tl::expected<std::size_t, Error> try_write_compact_text_nesting(std::string& out, const T& in) {
  return detail::write_compact_text_nesting(ops_of<T>(), &in, out);
}

}  // namespace platform::json
