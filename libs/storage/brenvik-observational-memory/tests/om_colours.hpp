#pragma once
// The priority emojis as the tests write them.

#include <string>

namespace om_colours {

inline const std::string kRed = "\xF0\x9F\x94\xB4";
inline const std::string kYellow = "\xF0\x9F\x9F\xA1";
inline const std::string kGreen = "\xF0\x9F\x9F\xA2";

}  // namespace om_colours
