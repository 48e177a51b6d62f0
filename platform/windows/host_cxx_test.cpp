// Reaching OBS for Windows' C++ from a module this compiler built: the widget factory's fifth
// operation is table slot 4 (MSVC gives the virtual destructor one slot), and the text arrives as
// MSVC's x64 std::string, read here by its byte offsets: the text in place up to 15 characters
// (capacity 15), else a pointer to it, then the length at 16 and the capacity at 24.
#include "platform/host_cxx.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Seen {
  std::string text;
  std::uint64_t size = 0, capacity = 0;
  bool in_place = false, nul = false;
  void* self = nullptr;
  void* first = nullptr;
  void* third = nullptr;
  int wrong = 0;
} seen;

void* create_widget(void* self, void* first, const void* text, void* third) {
  const auto* bytes = static_cast<const unsigned char*>(text);
  std::memcpy(&seen.size, bytes + 16, 8);
  std::memcpy(&seen.capacity, bytes + 24, 8);
  seen.in_place = seen.capacity == 15;
  const char* chars = reinterpret_cast<const char*>(bytes);
  if (!seen.in_place) std::memcpy(&chars, bytes, sizeof chars);
  seen.text.assign(chars, seen.size);
  seen.nul = chars[seen.size] == '\0';
  seen.self = self;
  seen.first = first;
  seen.third = third;
  return &seen;
}
void* other_slot() {
  ++seen.wrong;
  return nullptr;
}

const void* const table[] = {
    reinterpret_cast<const void*>(&other_slot), reinterpret_cast<const void*>(&other_slot),
    reinterpret_cast<const void*>(&other_slot), reinterpret_cast<const void*>(&other_slot),
    reinterpret_cast<const void*>(&create_widget), reinterpret_cast<const void*>(&other_slot),
};
struct Factory {
  const void* const* vtable = table;
};

TEST(HostCxx, TheFifthOperationGetsMSVCsStringInPlaceOrByPointer) {
  const struct {
    std::string text;
    bool in_place;
  } cases[] = {
      {"", true},
      {"short", true},
      {std::string(15, 'x'), true},
      {std::string(16, 'y'), false},
      {"http://absolute/C:/Users/a%20b/AppData/Local/Korvanel/obs-dock.html", false},
  };
  for (const auto& c : cases) {
    seen = Seen{};
    Factory factory;
    int marker = 0;
    void* got = kvos::host_call_with_text(&factory, kvos::host_virtual_slot_after_destructor(4), nullptr, c.text, &marker);
    EXPECT_EQ(got, &seen) << c.text;
    EXPECT_EQ(seen.wrong, 0) << c.text;
    EXPECT_EQ(seen.self, &factory);
    EXPECT_EQ(seen.first, nullptr);
    EXPECT_EQ(seen.third, &marker);
    EXPECT_EQ(seen.text, c.text);
    EXPECT_EQ(seen.size, c.text.size());
    EXPECT_EQ(seen.in_place, c.in_place) << c.text;
    EXPECT_GE(seen.capacity, seen.size);
    EXPECT_TRUE(seen.nul) << c.text;
  }
}

}  // namespace
