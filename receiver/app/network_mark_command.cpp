/*
 * Lists the network adapters, has the mark set or cleared for the current network, and turns the
 * outcome into a printed line and an exit code. `trust` chooses between marking and forgetting.
 */
#include "receiver/app/network_mark_command.h"

#include <string>
#include <vector>

#include "receiver/core/log.h"
#include "receiver/link/network.h"
#include "receiver/link/network_marks.h"
#include "receiver/link/rx_process.h"

namespace kvrx {

int network_mark_command(bool trust) {
  kvnet::install_network_category_lookups();
  std::vector<kvnet::AdapterInfo> list;
  if (!kvnet::AdapterProbe::refresh(list, 10000)) {
    kvlog::err("The network adapters did not answer within 10 s; nothing was marked. Try again.\n");
    return 1;
  }
  const kvnet::MarkOutcome outcome = kvnet::mark_current_network(list, trust);
  // The outcome's text is printed either way, on the error or the normal output.
  if (!outcome.ok) {
    kvlog::err("%s\n", kvlog::text(outcome.text).c_str());
    return 1;
  }
  kvlog::out("%s%s\n", kvlog::text(outcome.text).c_str(), trust ? " A running Receiver moves onto it within 30 s." : "");
  return 0;
}

}  // namespace kvrx
