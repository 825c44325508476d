#pragma once
// This device's sync identity, kept in the access profile's private document
// "device_key": the 32-byte Ed25519 seed as a JSON array of 32 integers
// (two-space indentation), at most 4096 bytes. The first call on a device
// makes and saves one; a document holding a list of another length is
// replaced; one that is not a list of bytes fails. Reading and first use run
// under the document's private lease (5 s), so two callers at once, in one
// process or two, get the same identity.
//
// Blocks (file work on the blocking pool): call from a task.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <memory_sync_codec/device_identity.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/future.hpp>

namespace ostrel_vovi::native_access {
class AccessProfile;
}

namespace ostrel_vovi::memory_sync {

inline constexpr std::string_view kDeviceKeyUnreadable = "Could not read the device key";
inline constexpr std::string_view kDeviceKeyUnsaved = "Could not save the device key";

tl::expected<memory_sync_codec::DeviceIdentity, std::string> device_identity(
    const std::shared_ptr<const native_access::AccessProfile>& profile,
    const platform::async::CancellationToken& token);

// `device_identity` on the calling thread, for a caller that would only wait
// for its job (a task's own thread). Blocks.
tl::expected<memory_sync_codec::DeviceIdentity, std::string> device_identity_blocking(
    const std::shared_ptr<const native_access::AccessProfile>& profile,
    const platform::async::CancellationToken& token);

// `device_identity` in two steps, so that the read can run beside other work:
// `start_device_identity` reads the saved identity on the blocking pool
// under the lease and writes nothing (none: no document, or a list of another
// length); `finish_device_identity` waits for it and, when none was saved,
// makes one as `device_identity` does. The finish blocks: call it from a task.
using SavedIdentity = tl::expected<std::optional<memory_sync_codec::DeviceIdentity>, std::string>;
platform::async::Future<SavedIdentity> start_device_identity(
    const std::shared_ptr<const native_access::AccessProfile>& profile,
    const platform::async::CancellationToken& token);
tl::expected<memory_sync_codec::DeviceIdentity, std::string> finish_device_identity(
    platform::async::Future<SavedIdentity> started, const std::shared_ptr<const native_access::AccessProfile>& profile,
    const platform::async::CancellationToken& token);

}  // namespace ostrel_vovi::memory_sync
