#pragma once
// The tool resources one answer attempt's run owns: the toolbox lent to the
// responder beside the memory's own navigation tools, and the operation that
// shuts those resources down when the run ends. Built by the caller's tool
// factory; the runner closes it once, whatever the run's outcome.
//
// Move-only; one thread at a time.

#include <memory>

#include <memory_retrieval/navigation.hpp>
#include <platform/async/future.hpp>
#include <platform/async/unique_function.hpp>

#include "memory_service/error.hpp"

namespace memory_service::memory::attempt_tools {

class AttemptToolOwner {
 public:
  using Close = platform::async::UniqueFunction<platform::async::Future<error::Result<void>>()>;

  AttemptToolOwner(std::unique_ptr<memory_retrieval::navigation::Toolbox> toolbox, Close close)
      : toolbox_(std::move(toolbox)), close_(std::move(close)) {}
  AttemptToolOwner(AttemptToolOwner&&) noexcept = default;
  AttemptToolOwner& operator=(AttemptToolOwner&&) noexcept = default;

  // The attempt's toolbox; null once closed.
  memory_retrieval::navigation::Toolbox* toolbox() const { return toolbox_.get(); }

  // Drops the toolbox, then runs the close operation to its end and gives
  // its outcome. A close future that did not settle is an internal error.
  error::Result<void> close() &&;

 private:
  std::unique_ptr<memory_retrieval::navigation::Toolbox> toolbox_;
  Close close_;
};

}  // namespace memory_service::memory::attempt_tools
