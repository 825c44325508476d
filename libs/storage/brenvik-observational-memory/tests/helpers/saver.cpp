// Saves versions 1, 2, 3, ... of a memory state into the memory folder given
// as its argument, printing "saved N" after each, until it is killed.

#include <cstdio>

#include "../saved_versions.hpp"
#include "brenvik_observational_memory/persistence.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const brenvik_observational_memory::ObservationPersistence files{argv[1]};
  for (std::uint32_t n = 1;; ++n) {
    if (auto saved = files.save(om_saved_versions::version(n)); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().message().c_str());
      return 1;
    }
    std::printf("saved %u\n", n);
    std::fflush(stdout);
  }
}
