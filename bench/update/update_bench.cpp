// Update verification and installation against their plain baselines:
// minisign verification of 100 MB (prehashed) beside libsodium's BLAKE2b-512
// of the same bytes, and installing a 100 MB archive beside a plain
// libarchive extraction of it.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <platform/crypto/base64.hpp>
#include <platform/crypto/minisign.hpp>

#include "ostrel_self_update/install_adapter.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace minisign = platform::crypto::minisign;

// Returns the shortest wall time of `rounds` runs, in seconds. The minimum is kept because
// interference from the rest of the machine can only lengthen a run. With zero rounds the result
// stays at 1e99.
double best_of(int rounds, const std::function<void()>& work) {
  double best = 1e99;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Takes times in seconds and prints milliseconds. With ours 0.103 and baseline 0.100 the ratio is
// 1.030, which meets a goal of 1.05. A MISS changes only the printed word, not the exit code of
// `main`.
void report(const char* name, double ours, double baseline, double goal) {
  const double ratio = ours / baseline;
  std::printf("target %s: ours=%.2fms baseline=%.2fms ratio=%.3f goal <=%.2f %s\n", name, ours * 1e3, baseline * 1e3,
              ratio, goal, ratio <= goal ? "ok" : "MISS");
}

// Random bytes do not compress, so the archive made from them stays about as large as the data
// itself.
std::string bench_noise(std::size_t size) {
  std::string out(size, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

// A prehashed minisign key and signature of `data`, made with libsodium.
std::pair<minisign::PublicKey, minisign::Signature> sign_prehashed(const std::string& data) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  minisign::PublicKey key;
  // A minisign signature names its key by this id, so the same eight bytes go into both the key
  // and the signature.
  key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
  std::copy(pk.begin(), pk.end(), key.key.begin());
  minisign::Signature sig;
  sig.algorithm = minisign::Algorithm::kPrehashed;
  sig.key_id = key.key_id;
  sig.trusted_comment = "bench";
  // The digest is 64 bytes, BLAKE2b-512 without a key. The first signature covers this digest
  // rather than the data, which is what `kPrehashed` declares.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  crypto_sign_detached(sig.signature.data(), nullptr, digest.data(), digest.size(), sk.data());
  // The global signature covers the 64 signature bytes followed by the trusted comment, here 69
  // bytes in all, so it can only be made after the first signature.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  crypto_sign_detached(sig.global_signature.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                       global.size(), sk.data());
  return {key, sig};
}

std::string build_archive(const std::string& big) {
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(out.get());
  archive_write_set_filter_option(out.get(), "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(out.get());
  std::string bytes;
  // The callback appends each finished piece to `bytes` and returns the full length, which tells
  // libarchive that nothing is left to write again.
  archive_write_open(
      out.get(), &bytes, nullptr,
      [](archive*, void* sink, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  // A null `content` stands for one of the two short texts, chosen by path in the loop; `big` is
  // pointed to, not copied.
  const struct {
    const char* path;
    const std::string* content;
    mode_t mode;
  } files[] = {{"n/bin/ostrel-vovi", nullptr, 0755},
               {"n/bin/data.bin", &big, 0644},
               {"n/share/ostrel-vovi/release.json", nullptr, 0644}};
  const std::string program = "#!/bin/sh\n";
  const std::string release = R"({"version":"0.2.0"})";
  for (const auto& f : files) {
    const std::string& content =
        f.content != nullptr ? *f.content : (std::strcmp(f.path, "n/bin/ostrel-vovi") == 0 ? program : release);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, f.path);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, f.mode);
    // Tar stores the size in the header, ahead of the content, so it must be set before the header
    // is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(out.get(), entry);
    archive_write_data(out.get(), content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the end of the tar and gzip streams into `bytes`, so it has to happen before
  // the return; the deleter would run too late for that.
  archive_write_close(out.get());
  return bytes;
}

// The baseline: the same archive extracted as it is into `root`.
void plain_extract(const std::string& bytes, const fs::path& root) {
  archive* in = archive_read_new();
  archive* out = archive_write_disk_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  archive_read_open_memory(in, bytes.data(), bytes.size());
  archive_entry* entry = nullptr;
  while (archive_read_next_header(in, &entry) == ARCHIVE_OK) {
    const fs::path target = root / archive_entry_pathname(entry);
    // The entry is redirected beneath `root`: `n/bin/data.bin` becomes `<root>/n/bin/data.bin`.
    // The disk writer creates missing parent directories.
    archive_entry_set_pathname(entry, target.c_str());
    archive_write_header(out, entry);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (archive_read_data_block(in, &block, &size, &offset) == ARCHIVE_OK) {
      archive_write_data_block(out, block, size, offset);
    }
    archive_write_finish_entry(out);
  }
  archive_write_close(out);
  archive_write_free(out);
  archive_read_free(in);
}

}  // namespace

int main() {
  // A repeated initialisation returns 1, so only a negative result is a failure. This comes before
  // any key or random bytes are made.
  if (sodium_init() < 0) return 1;
  // 104,857,600 bytes, used both as the signed message and as the archive's large file.
  const std::string data = bench_noise(100u << 20);

  const auto [key, signature] = sign_prehashed(data);
  // Checked once up front because the timed rounds discard the result, and the time of a refused
  // signature would say nothing.
  if (!minisign::verify(data, key, signature)) {
    std::fprintf(stderr, "the bench signature does not verify\n");
    return 1;
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // Rounds alternate between the two, so that both see the same machine.
  double hash_only = 1e99;
  double verify = 1e99;
  for (int round = 0; round < 7; ++round) {
    hash_only = std::min(hash_only, best_of(1, [&] {
      crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
    }));
    verify = std::min(verify, best_of(1, [&] { (void)minisign::verify(data, key, signature); }));
  }
  report("minisign_verify_100mb", verify, hash_only, 1.05);

  // `mkdtemp` replaces the six X characters in place, so the path is kept in a writable string.
  std::string pattern = (fs::temp_directory_path() / "update-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const std::string archive_bytes = build_archive(data);
  const fs::path bundle = root / "ostrel-vovi";
  // The first extraction supplies the existing bundle: its top directory `n` is renamed to the
  // bundle path, within the same temporary root.
  plain_extract(archive_bytes, root / "first");
  fs::rename(root / "first" / "n", bundle);
  // The same version that `build_archive` writes into `release.json`.
  const ostrel_self_update::install_adapter::Expectation expected{.version = "0.2.0", .profile = {}, .profile_of = {}};
  // Every round targets the same bundle path, and a failed install aborts, so its time is never
  // reported.
  const double install = best_of(3, [&] {
    if (!ostrel_self_update::install_adapter::install(archive_bytes, bundle, expected)) std::abort();
  });
  // The tree is removed inside the timed work, so the baseline includes the deletion and the next
  // round extracts into a fresh directory.
  const double extract = best_of(3, [&] {
    const fs::path target = root / "plain";
    plain_extract(archive_bytes, target);
    std::error_code ec;
    fs::remove_all(target, ec);
  });
  report("install_100mb", install, extract, 1.2);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
