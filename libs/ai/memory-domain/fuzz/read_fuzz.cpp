// The memory-domain readers over arbitrary bytes. The first byte picks the
// reader, the rest is its input. Reading never crashes, and whatever reads
// writes back to a text that reads to an equal value. Times are written in
// whole microseconds, so a value is compared after its first write: reading
// that text back and writing again gives the same bytes and an equal value.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "memory_domain/audience.hpp"
#include "memory_domain/config.hpp"
#include "memory_domain/events.hpp"
#include "memory_domain/ids.hpp"
#include "memory_domain/memory.hpp"
#include "memory_domain/models.hpp"
#include "memory_domain/state.hpp"
#include "memory_domain/transcript.hpp"
#include "memory_domain/wiki/op.hpp"
#include "memory_domain/wiki/records.hpp"

namespace {

namespace json = platform::json;
namespace ids = memory_domain::ids;
namespace config = memory_domain::config;

template <class T>
std::optional<T> round_trip(std::string_view text) {
  auto first = json::read_text<T>(text);
  if (!first) return std::nullopt;
  const std::string written = json::write_text(*first);
  auto again = json::read_text<T>(written);
  if (!again || json::write_text(*again) != written) std::abort();
  auto from_value = json::read_value<T>(json::write_value(*first));
  if (!from_value || !(*from_value == *again)) std::abort();
  auto twice = json::read_text<T>(json::write_text(*again));
  if (!twice || !(*twice == *again)) std::abort();
  return std::move(*first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 22) {
    case 0:
      if (auto time = ids::parse_time(text)) {
        if (ids::parse_time(ids::format_time(*time)) != time->truncated_to_micros()) std::abort();
        if (!ids::parse_time(ids::isoformat(*time))) std::abort();
      }
      break;
    case 1:
      if (auto time = round_trip<ids::Time>(text)) {
        if (json::read_text<ids::Time>(json::write_text(*time)) != time->truncated_to_micros()) std::abort();
      }
      break;
    case 2: round_trip<std::optional<ids::Time>>(text); break;
    case 3: round_trip<config::MemoryConfig>(text); break;
    case 4: round_trip<config::Thresholds>(text); break;
    case 5: round_trip<config::RetrievalConfig>(text); break;
    case 6: round_trip<memory_domain::models::Conversation>(text); break;
    case 7: round_trip<memory_domain::models::Message>(text); break;
    case 8: round_trip<memory_domain::models::Observation>(text); break;
    case 9: round_trip<memory_domain::models::Reflection>(text); break;
    case 10: round_trip<memory_domain::audience::Audience>(text); break;
    case 11: round_trip<memory_domain::audience::ViewerNote>(text); break;
    case 12: round_trip<memory_domain::memory::MemoryMeta>(text); break;
    case 13: round_trip<memory_domain::memory::SnapshotRecord>(text); break;
    case 14: round_trip<memory_domain::memory::QueueItem>(text); break;
    case 15: round_trip<memory_domain::transcript::Transcript>(text); break;
    case 16: round_trip<memory_domain::events::Event>(text); break;
    case 17: round_trip<memory_domain::state::CompactionStats>(text); break;
    case 18:
      if (auto audience = json::read_text<memory_domain::audience::Audience>(text)) {
        (void)memory_domain::audience::same_viewer(text, text);
        (void)memory_domain::audience::validate_note(text, text);
      }
      break;
    case 19: round_trip<memory_domain::wiki::Wiki>(text); break;
    case 20: round_trip<memory_domain::models::WikiPage>(text); break;
    case 21: round_trip<std::vector<memory_domain::models::WikiOp>>(text); break;
  }
  return 0;
}
