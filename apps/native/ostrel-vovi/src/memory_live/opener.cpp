/*
 * Installs the callback that turns a profile folder into a memory connection. The callback opens
 * the memory runtime with the writer lease, builds the account's connection on it, then attaches
 * the SourceBook tools; the first step that fails returns its error text. Setting the callback
 * opens nothing by itself.
 */
#include "ostrel_vovi/memory_live/opener.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <brenvik_storage/transaction.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/memory_live/sourcebooks.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"

namespace ostrel_vovi::memory_live {

namespace profile = native_access::profile;

void connect_memory(profile::ProfileConnector& connector, platform::async::RuntimeHandle runtime,
                    SourcebookSetup sourcebooks) {
  // Handle and setup are captured by value because the callback can run after connect_memory has
  // returned. The setup is passed on without a move, so a second call still finds it whole.
  connector.connect = [runtime, sourcebooks = std::move(sourcebooks)](const std::filesystem::path& folder,
                                const std::shared_ptr<native_access::AccessProfile>& access,
                                profile::WriterLease writer, const platform::async::CancellationToken& token)
      -> tl::expected<std::shared_ptr<memory_ui::MemoryConnection>, std::string> {
    // The runtime takes the writer lease over; the opening's handle is left
    // empty, so the lock goes when the runtime does.
    std::optional<brenvik_storage::transaction::OperationLease> held;
    // Without a writer, held stays empty and the runtime is opened with no lease.
    if (writer) held.emplace(std::move(*writer));
    auto memory =
        vovi_memory_runtime::MemoryRuntime::open(folder, build_provider(access), runtime, std::move(held), token);
    if (!memory) return tl::unexpected(std::move(memory.error()));
    auto connection = build_connection(access, std::move(*memory), token);
    if (!connection) return tl::unexpected(std::move(connection.error()));
    auto tooled = with_sourcebooks(std::move(*connection), access, folder, runtime, runtime.clock(), sourcebooks);
    if (!tooled) return tl::unexpected(std::move(tooled.error()));
    return std::make_shared<memory_ui::MemoryConnection>(std::move(*tooled));
  };
}

}  // namespace ostrel_vovi::memory_live
