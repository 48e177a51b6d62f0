// The lock is a machine-wide named mutex: under Wine every process of the run's prefix meets on
// one wineserver, which is also the one owner of that prefix's broker, classes and cameras, so
// runs in other prefixes neither wait for it nor need to. A holder that dies leaves the mutex
// abandoned, which the next taker counts as free.
#include "testing/machine_lock.h"

#include <cstdint>

#include "platform/named_objects.h"

namespace kvtest {

struct MachineLock::Hold {
  kvos::NamedLock lock;
};

MachineLock::MachineLock(const std::string& name) {
  // The longest wait the lock takes: no test holds it nearly that long.
  constexpr std::uint32_t k_wait_ms = 0xFFFFFFFEu;
  auto hold = std::make_unique<Hold>();
  hold->lock = kvos::NamedLock::acquire("Global\\korvanel-test-" + name, k_wait_ms);
  if (hold->lock.held()) hold_ = std::move(hold);
}

MachineLock::~MachineLock() = default;

}  // namespace kvtest
