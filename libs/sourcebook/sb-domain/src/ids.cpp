/*
 * Makes UTC timestamps to the second and random ids with a prefix.
 */
#include "sb_domain/ids.hpp"

#include <ctime>

#include <platform/crypto/random.hpp>

namespace sb_domain {

// Floors rather than truncates, so a time half a second before 1970 falls in 23:59:59.
std::string format_time(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[40];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return std::string(buffer, n);
}

std::string now() { return format_time(std::chrono::system_clock::now()); }

// A UUID has 32 digits, the most this returns; the 13th is always the version, 4.
std::string random_hex(std::size_t length) {
  std::string hex;
  hex.reserve(32);
  for (char c : platform::crypto::uuid_v4())
    if (c != '-') hex.push_back(c);
  hex.resize(std::min(length, hex.size()));
  return hex;
}

std::string new_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += random_hex(10);
  return id;
}

}  // namespace sb_domain
