// Installs an archive over an install folder, for tests that kill it midway:
//   install_child <archive> <install folder> <version>
// Writes "ready" once the archive is read, then installs; exit 0 on success.
#include <cstdio>
#include <fstream>
#include <string>

#include "ostrel_self_update/install_adapter.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::string archive(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(archive.data(), static_cast<std::streamsize>(archive.size()));
  std::puts("ready");
  std::fflush(stdout);
  const auto result = ostrel_self_update::install_adapter::install(archive, argv[2], {.version = argv[3], .profile = {}, .profile_of = {}});
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
