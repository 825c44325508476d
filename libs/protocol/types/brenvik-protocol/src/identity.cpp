#include "brenvik_protocol/identity.hpp"

#include <sys/random.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>

namespace brenvik_protocol::identity {
namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The same alphabet in lower case, the form identifiers carry.
constexpr std::string_view kCrockfordLower = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::size_t kUlidChars = 26;

// The 26 characters of `value` in `alphabet`, written at `out`. 26 groups of
// 5 bits cover 130 bits: the first character carries only the top 3 bits.
void encode_ulid(const Ulid& value, std::string_view alphabet, char* out) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    high = (high << 8) | value[i];
    low = (low << 8) | value[i + 8];
  }
  for (std::size_t index = 0; index < kUlidChars; ++index) {
    const int shift = 5 * (25 - static_cast<int>(index));
    std::uint64_t group = 0;
    if (shift >= 64) {
      group = high >> (shift - 64);
    } else if (shift + 5 <= 64) {
      group = low >> shift;
    } else {
      group = (low >> shift) | (high << (64 - shift));
    }
    out[index] = alphabet[group & 31U];
  }
}
constexpr std::int64_t kMaxMillis = (std::int64_t{1} << 48) - 1;

// Bumped in a forked child, so that no thread's pool of random bytes is
// handed out twice (once by the parent, once by the child).
std::atomic<unsigned> fork_generation{0};

void fill_from_kernel(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (done == out.size()) return;
  // getrandom is always present on supported kernels; random_device reads the
  // same kernel generator by another path.
  std::random_device device;
  for (; done < out.size(); ++done) out[done] = static_cast<std::uint8_t>(device());
}

// The calling thread's own generator: bytes of the kernel CSPRNG, drawn a
// pool at a time so that making an identifier rarely needs a system call.
class ThreadRandom final : public Source {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

  void random_bytes(std::span<std::uint8_t> out) override {
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_) {
      generation_ = generation;
      used_ = pool_.size();
    }
    std::size_t done = 0;
    while (done < out.size()) {
      if (used_ == pool_.size()) {
        fill_from_kernel(pool_);
        used_ = 0;
      }
      const std::size_t take = std::min(out.size() - done, pool_.size() - used_);
      std::copy_n(pool_.begin() + static_cast<std::ptrdiff_t>(used_), take, out.begin() + static_cast<std::ptrdiff_t>(done));
      // Bytes handed out are not kept.
      std::fill_n(pool_.begin() + static_cast<std::ptrdiff_t>(used_), take, std::uint8_t{0});
      used_ += take;
      done += take;
    }
  }

 private:
  std::array<std::uint8_t, 256> pool_{};
  std::size_t used_ = pool_.size();
  unsigned generation_ = 0;
};

void register_fork_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
}

thread_local Source* installed_source = nullptr;

Source& current_source() {
  if (installed_source != nullptr) return *installed_source;
  register_fork_handler();
  thread_local ThreadRandom own;
  return own;
}

std::int64_t floor_millis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Ulid fresh_ulid() {
  Source& source = current_source();
  const std::int64_t millis = std::clamp<std::int64_t>(floor_millis(source.now()), 0, kMaxMillis);
  Ulid value{};
  for (int i = 0; i < 6; ++i) {
    value[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(millis) >> (8 * (5 - i)));
  }
  source.random_bytes(std::span<std::uint8_t>(value).subspan(6));
  return value;
}

Ulid inverted(Ulid value) {
  for (auto& byte : value) byte = static_cast<std::uint8_t>(~byte);
  return value;
}

bool descends(Kind kind) { return kind == Kind::Session; }

std::string make(Kind kind, const Ulid& value) {
  const std::string_view prefix = Identifier::prefix(kind);
  std::string text(prefix.size() + 1 + kUlidChars, '_');
  prefix.copy(text.data(), prefix.size());
  encode_ulid(value, kCrockfordLower, text.data() + prefix.size() + 1);
  return text;
}

}  // namespace

ScopedSource::ScopedSource(Source& source) : previous_(installed_source) { installed_source = &source; }

ScopedSource::~ScopedSource() { installed_source = previous_; }

std::string_view Identifier::prefix(Kind kind) {
  switch (kind) {
    case Kind::Session:
      return "ses";
    case Kind::Message:
      return "msg";
    case Kind::Part:
      return "prt";
    case Kind::Project:
      return "prj";
  }
  return "";
}

std::string Identifier::session() { return descending(Kind::Session); }
std::string Identifier::message() { return ascending(Kind::Message); }
std::string Identifier::part() { return ascending(Kind::Part); }
std::string Identifier::project() { return ascending(Kind::Project); }

std::string Identifier::ascending(Kind kind) { return make(kind, fresh_ulid()); }

std::string Identifier::descending(Kind kind) { return make(kind, inverted(fresh_ulid())); }

std::string Identifier::from_ulid(Kind kind, const Ulid& value) {
  return make(kind, descends(kind) ? inverted(value) : value);
}

std::string ulid_text(const Ulid& value) {
  std::string text(kUlidChars, '0');
  encode_ulid(value, kCrockford, text.data());
  return text;
}

std::int64_t unix_millis_now() { return std::max<std::int64_t>(0, floor_millis(current_source().now())); }

}  // namespace brenvik_protocol::identity
