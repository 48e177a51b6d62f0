// Reaching the host's C++ on the host's own terms: a class compiled here the way OBS's browser
// module declares its widget factory (a virtual destructor first, then three members, then the
// one called), whose table this compiler lays out as OBS's compiler on this system does.
#include "platform/host_cxx.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct Calls {
  std::string text;
  void* first = nullptr;
  void* third = nullptr;
  int wrong = 0;  // calls of any other member
};

struct FactoryLike {
  virtual ~FactoryLike() { ++calls->wrong; }
  virtual bool one() { return ++calls->wrong, true; }
  virtual bool two() { return ++calls->wrong, true; }
  virtual bool three() { return ++calls->wrong, true; }
  virtual void* make(void* first, const std::string& text, void* third) {
    calls->text = text;
    calls->first = first;
    calls->third = third;
    return &calls->text;
  }
  Calls* calls = nullptr;
};

TEST(HostCxx, TheFifthDeclaredMemberIsCalledWithTheTextAsTheHostsString) {
  const std::string texts[] = {"", "short", std::string(15, 'x'), std::string(16, 'y'),
                               "http://absolute/C:/Users/a%20b/AppData/Local/Korvanel/obs-dock.html"};
  for (const std::string& text : texts) {
    Calls calls;
    auto* factory = new FactoryLike;
    factory->calls = &calls;
    int marker = 0;
    void* got = kvos::host_call_with_text(factory, kvos::host_virtual_slot_after_destructor(4), nullptr, text, &marker);
    EXPECT_EQ(got, &calls.text) << text;
    EXPECT_EQ(calls.text, text);
    EXPECT_EQ(calls.first, nullptr);
    EXPECT_EQ(calls.third, &marker);
    EXPECT_EQ(calls.wrong, 0) << "another member was called for slot " << kvos::host_virtual_slot_after_destructor(4);
    factory->calls = &calls;
    delete factory;
  }
  EXPECT_EQ(kvos::host_call_with_text(nullptr, 5, nullptr, "x", nullptr), nullptr);
}

}  // namespace
