#pragma once
// A value of T kept on the heap, so that a large member of a rarely used
// payload kind does not set the size of every payload (a std::variant is as
// large as its largest alternative). It behaves as a T: copies are deep,
// equality compares the values, and it converts to T& and const T&, so code
// that reads the member mostly reads it as before (members through `->`).
//
// A default-made or moved-from box holds no allocation and reads as T{}; the
// first mutable access makes its T. Its JSON form is T's. Plain value; any
// thread, like T.

#include <memory>
#include <utility>

#include <platform/json/codec.hpp>

namespace memory_domain::dag {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const T& value) : value_(std::make_unique<T>(value)) {}
  Boxed(T&& value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(const T& value) {
    get() = value;
    return *this;
  }
  Boxed& operator=(T&& value) {
    get() = std::move(value);
    return *this;
  }
  ~Boxed() = default;

  const T& get() const { return value_ ? *value_ : empty(); }
  T& get() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }

  operator const T&() const { return get(); }
  operator T&() { return get(); }
  const T& operator*() const { return get(); }
  T& operator*() { return get(); }
  const T* operator->() const { return &get(); }
  T* operator->() { return &get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return a.get() == b.get(); }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }
  std::unique_ptr<T> value_;  // null reads as T{}
};

}  // namespace memory_domain::dag

template <class T>
struct platform::json::Codec<memory_domain::dag::Boxed<T>> {
  static constexpr bool kCanFail = write_can_fail<T>();
  static bool read(memory_domain::dag::Boxed<T>& out, Node in, ReadContext& cx) {
    const TypeOps& ops = ops_of<T>();
    return ops.read(ops.context, &out.get(), in, cx);
  }
  static bool write(const memory_domain::dag::Boxed<T>& in, Sink& out) {
    const TypeOps& ops = ops_of<T>();
    return ops.write(ops.context, &in.get(), out);
  }
};
