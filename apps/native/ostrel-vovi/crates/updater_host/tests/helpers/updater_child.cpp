// A stand-in for the desktop program, run as <install>/bin/ostrel-vovi by the
// end-to-end test. The old version (release.json 0.1.10) checks and installs
// through the host; the new one writes its version and arguments to the file
// named by OV_UPDATE_REPORT and exits 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <platform/async/cancellation.hpp>

#include "ostrel_self_update/install_adapter.hpp"
#include "ostrel_vovi_updater_host/updater_host.hpp"

namespace {

std::string child_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const char* report = std::getenv("OV_UPDATE_REPORT");
  const char* ca = std::getenv("OV_UPDATE_CA");
  if (report == nullptr || ca == nullptr) return 2;
  const auto bundle = ostrel_self_update::install_adapter::running_bundle();
  if (!bundle) return 3;
  const auto resources = *bundle / "share/ostrel-vovi";
  const std::string release = child_read(resources / "release.json");
  if (release.find("\"0.1.10\"") == std::string::npos) {
    std::ofstream out(report, std::ios::binary);
    out << "version " << (release.find("\"0.2.0\"") != std::string::npos ? "0.2.0" : "?") << "\n";
    for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
    return 0;
  }
  ostrel_vovi_updater_host::HostOptions options;
  options.ca_file = ca;
  const std::string marker = std::string(report) + ".exit-hook";
  auto updater = ostrel_vovi_updater_host::updater_with(
      resources, [marker] { std::ofstream(marker) << "ran\n"; }, options);
  if (!updater) return 4;
  const auto token = platform::async::CancellationToken::none();
  const auto found = updater->check_now(token);
  if (!std::holds_alternative<ostrel_vovi_updates::check_result::Waiting>(found)) return 5;
  const std::string failure = updater->install_now(token);
  std::fprintf(stderr, "%s\n", failure.c_str());
  return 1;
}
