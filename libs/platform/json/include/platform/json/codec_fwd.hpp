#pragma once
// The names a header needs to declare a record's codec (`describe`) without
// the codec itself: include this in public headers and codec.hpp in the .cpp
// that defines the tables or reads and writes records.
//
//   const platform::json::Record<Turn>& describe(platform::json::Tag<Turn>);
//   const platform::json::Enum<Phase>& describe(platform::json::Tag<Phase>);

namespace platform::json {

// The argument `describe` is found by.
template <class T>
struct Tag {};

// Marks a record whose writes can fail (`Record<T, kWritesCanFail>`).
inline constexpr bool kWritesCanFail = true;

template <class T, bool kMayFail = false>
class Record;

template <class E>
class Enum;

template <class V, bool kMayFail = false>
class Union;

template <class V>
class OrderedMap;

}  // namespace platform::json
