#pragma once
// The canonical text of a JSON value: equal values give the same bytes whatever
// the order in which their objects' keys were inserted. Users hash or compare
// it (ledger node hashes, input fingerprints, repeated-call keys).
//
//   {"b":1,"a":[true,null,"x"]}   →   {"a":[true,null,"x"],"b":1}
//
// - object members sorted by the unsigned bytes of their unescaped UTF-8 keys
//   (a key that is a prefix of another first); not RFC 8785's UTF-16 order;
// - numbers exactly as the value holds their text (1 and 1.0 differ);
// - strings escaped by the JSON layer's escaper; no whitespace anywhere.
//
// The walk keeps its own stack, so any nesting depth is written without deep
// recursion. Pure; any thread.

#include <string>

#include <platform/json/value.hpp>

namespace brenvik_protocol::json_value {

std::string canonical_json(const platform::json::Value& value);

// Appends the canonical text of `value` to `out`.
void append_canonical_json(std::string& out, const platform::json::Value& value);

}  // namespace brenvik_protocol::json_value
