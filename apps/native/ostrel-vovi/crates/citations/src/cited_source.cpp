/*
 * Describes how a CitedSource maps to JSON fields, for the platform codec that reads and writes
 * it.
 */
#include "ostrel_vovi_citations/cited_source.hpp"

#include <platform/json/codec.hpp>

namespace ostrel_vovi_citations {

namespace json = platform::json;

const json::Record<CitedSource>& describe(json::Tag<CitedSource>) {
  // The field order is the order in which keys are written and also the position in the array
  // form, so moving an entry changes both. Only book and start may be left out, and in an array
  // only from the end; an absent start is written as null.
  static const json::Record<CitedSource> r{"CitedSource",
                                           {
                                               json::field("n", &CitedSource::n),
                                               json::field("title", &CitedSource::title),
                                               json::field("kind", &CitedSource::kind),
                                               json::field("label", &CitedSource::label),
                                               json::field("excerpt", &CitedSource::excerpt),
                                               json::field("url", &CitedSource::url),
                                               json::field("book", &CitedSource::book, json::defaulted,
                                                           json::may_end_array),
                                               json::field("start", &CitedSource::start, json::null_when_absent,
                                                           json::may_end_array),
                                           }};
  return r;
}

}  // namespace ostrel_vovi_citations
