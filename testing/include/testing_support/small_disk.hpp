#pragma once
// A full disk for a test, made for real: `mount_small_disk` puts a small
// tmpfs over a folder in a mount namespace of the calling process alone (a
// user namespace too when the process is not root), so nothing outside the
// process sees it and it goes when the process ends; `fill_disk` then takes
// every byte left. Writes below the folder then fail with ENOSPC, as on a
// disk that filled up.
//
// `mount_small_disk` must be called while the process has one thread (first
// thing in a test helper's main); a test runs such a helper as its child.
// Where the system allows no namespace (some containers), it says why, and
// the test reports a skip.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace testing_support {

tl::expected<void, std::string> mount_small_disk(const std::filesystem::path& folder, std::uint64_t bytes);

// Writes zeros to `file` until the file system holding it has no room left;
// an error other than ENOSPC fails it.
tl::expected<void, std::string> fill_disk(const std::filesystem::path& file);

// What a helper prints first when `mount_small_disk` failed, and the test
// skips on.
inline constexpr std::string_view kNoSmallDisk = "no small disk: ";

}  // namespace testing_support
