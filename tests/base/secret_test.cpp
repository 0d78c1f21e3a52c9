#include "base/secret.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvane::secret {
namespace {

TEST(Secret, WipeClearsPlainStrings) {
  std::string s = "a secret that is long enough for the heap";
  const char* data = s.data();
  const std::size_t n = s.size();
  wipe(s);
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(data[i], '\0');
}

TEST(Secret, StringWipesItsInlineBufferOnDestruction) {
  // Short secrets live inside the object (no heap block for the allocator to wipe); the destructor
  // must clear them. Construct in place so the storage can be inspected after destruction.
  alignas(String) unsigned char storage[sizeof(String)];
  auto* s = new (storage) String("pin1234");
  const char* inline_data = s->data();
  const bool is_inline = inline_data >= reinterpret_cast<const char*>(storage) &&
                         inline_data < reinterpret_cast<const char*>(storage) + sizeof storage;
  ASSERT_TRUE(is_inline);
  const std::ptrdiff_t offset = inline_data - reinterpret_cast<const char*>(storage);
  s->~String();
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(storage[offset + i], 0) << i;
}

}  // namespace
}  // namespace corvane::secret
