#pragma once
// The memory steps of opening a profile: the memory runtime over the
// profile folder (taking over the writer lease the opening holds), the
// memory connection built from the access profile, then its SourceBooks and
// native tools.
//
// `connect_memory` fills the connector's `connect`; the step blocks and runs
// on the opening's task.

#include <platform/async/runtime.hpp>

#include "ostrel_vovi/memory_live/sourcebooks.hpp"
#include "ostrel_vovi/native_access/profile.hpp"

namespace ostrel_vovi::memory_live {

// `sourcebooks` says how the profile's SourceBooks open (with_sourcebooks).
void connect_memory(native_access::profile::ProfileConnector& connector, platform::async::RuntimeHandle runtime,
                    SourcebookSetup sourcebooks = {});

}  // namespace ostrel_vovi::memory_live
