// Buffers for secrets: their memory is wiped before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::secret {

// Overwrites n bytes at p with zeros in a way the compiler cannot elide.
void wipe(void* p, std::size_t n) noexcept;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes of a secret (keys, seeds, frames). Every buffer it ever used is wiped when released.
using Bytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Text of a secret. The heap buffer is wiped by the allocator; the inline (short-string) buffer is
// wiped by the destructor, so short secrets are covered too.
class String : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  using Base::Base;
  String(const String&) = default;
  String(String&&) = default;
  String& operator=(const String&) = default;
  String& operator=(String&&) = default;
  explicit String(std::string_view s) : Base(s.data(), s.size()) {}
  ~String() { wipe(data(), capacity()); }
  std::string_view view() const noexcept { return {data(), size()}; }
};

// Wipes a std::string's whole buffer (for texts that had to pass through a plain string).
inline void wipe(std::string& s) noexcept {
  wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace corvane::secret
