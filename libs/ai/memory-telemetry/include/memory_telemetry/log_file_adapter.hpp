#pragma once
// Opening the log file at start-up: its folder is created, a file above
// 20,971,520 bytes is first moved to the same name with ".1" appended
// (replacing an older one), then the file is opened for appending. During a
// run the file grows without limit.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <tl/expected.hpp>

namespace memory_telemetry::log_file_adapter {

inline constexpr std::uintmax_t kRotateAbove = 20'971'520;

using LogFile = std::shared_ptr<std::FILE>;

tl::expected<LogFile, std::error_code> open_log(const std::filesystem::path& path);

}  // namespace memory_telemetry::log_file_adapter
