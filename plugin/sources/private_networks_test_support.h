#pragma once
// A network profile source that files the adapters whose name begins with a prefix under the
// private category and every other one under the public one, as the provider of a PC that knows
// its networks would.
#include <string>
#include <utility>

#include "platform/adapters.h"

namespace kvtest {

class PrivateByName final : public kvos::NetworkProfileSource {
 public:
  explicit PrivateByName(std::string prefix) : prefix_(std::move(prefix)) {}
  kvos::NetworkProfile profile(const kvos::AdapterAddress& a) const override {
    kvos::NetworkProfile p;
    p.category = a.if_name.rfind(prefix_, 0) == 0 ? 2 : 1;
    return p;
  }

 private:
  std::string prefix_;
};

}  // namespace kvtest
