#pragma once
// `NativeMemoryHost`: the native tool side of a profile's memories. It keeps
// the profile's tool configuration, one approval control per memory (where
// every review of that memory's attempts and the interface's review card
// meet) and one file-read record per memory conversation (so that the file
// tools' read-before-write guard remembers reads of earlier attempts), and
// makes each memory's tool factory. Entries are made on first use and kept
// as long as the host.
//
// Shared (std::shared_ptr); every member is thread-safe. The maps' locks are
// held only for a lookup or an insertion.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel_vovi_native_memory_tools/memory_factory.hpp"

namespace ostrel_vovi_native_memory_tools::host {

class NativeMemoryHost : public std::enable_shared_from_this<NativeMemoryHost> {
 public:
  static std::shared_ptr<NativeMemoryHost> create(std::shared_ptr<const factory::NativeToolConfig> config);

  // The memory's control, made with the default clock on first use.
  std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> approvals(std::string_view memory_id);
  // The read record of one memory conversation, made empty on first use.
  std::shared_ptr<brenvik_util::file_time::FileTimeState> file_times(std::string_view memory_id,
                                                                    std::string_view conversation_id);

  // The tool factory of `memory`: checks the attempt, then the approved
  // factory with this memory's control and the conversation's read record.
  static factory::ToolFactory factory(std::shared_ptr<NativeMemoryHost> host, memory_service::memory::Memory memory);

  const std::shared_ptr<const factory::NativeToolConfig>& config() const { return config_; }

  explicit NativeMemoryHost(std::shared_ptr<const factory::NativeToolConfig> config) : config_(std::move(config)) {}

 private:
  const std::shared_ptr<const factory::NativeToolConfig> config_;
  std::mutex approvals_mutex_;
  std::map<std::string, std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl>, std::less<>> approvals_;
  std::mutex file_times_mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<brenvik_util::file_time::FileTimeState>> file_times_;
};

}  // namespace ostrel_vovi_native_memory_tools::host
