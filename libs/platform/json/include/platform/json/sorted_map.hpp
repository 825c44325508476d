#pragma once
// The codec of string-keyed std::map: a JSON object whose members are written
// in ascending byte order of their keys. Reading a repeated key takes the last
// value. Declare the map with std::less<> (transparent lookup):
//
//   std::map<std::string, Record, std::less<>> tools;   // {"a":{…},"b":{…}}

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <platform/json/codec.hpp>

namespace platform::json {

template <class V, class A>
struct Codec<std::map<std::string, V, std::less<>, A>> {
  using Map = std::map<std::string, V, std::less<>, A>;
  static constexpr bool kCanFail = write_can_fail<V>();
  static bool read(Map& out, Node in, ReadContext& cx) {
    OrderedMap<V> read;
    if (!Codec<OrderedMap<V>>::read(read, in, cx)) return false;
    out.clear();
    for (std::size_t i = 0; i < read.size(); ++i) out.insert_or_assign(read.at(i).first, std::move(read.value_at(i)));
    return true;
  }
  static bool write(const Map& in, Sink& out) {
    const TypeOps& ops = ops_of<V>();
    out.begin_object();
    for (const auto& [key, value] : in) {
      out.key(key);
      if (!ops.write(ops.context, &value, out)) return false;
    }
    out.end_object();
    return true;
  }
  static bool is_empty(const Map& in) { return in.empty(); }
};

}  // namespace platform::json
