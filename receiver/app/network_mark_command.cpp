#include "receiver/app/network_mark_command.h"

#include <cstdint>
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
  const kvnet::AdapterInfo* a = kvnet::home_network_candidate(list);
  if (!a) {
    kvlog::err("No home network found: no Ethernet or Wi-Fi adapter has a private address with a router. "
               "Connect this PC to your home network first.\n");
    return 1;
  }
  const std::string words = kvnet::network_identity_words(a->if_type, a->network_name, a->network_id);
  const std::string where = a->adapter_id + ", " + a->address;
  if (a->network_id.empty()) {
    kvlog::err("Cannot mark %s (%s): its router's hardware address is not in the neighbour table yet. "
               "Use the network for a moment (open a web page), then try again.\n",
               kvlog::text(words).c_str(), where.c_str());
    return 1;
  }
  if (no_save) {
    kvlog::err("Nothing was marked: --no-save keeps the data folder unchanged.\n");
    return 1;
  }
  const std::int32_t before = kvnet::network_mark(a->network_id);
  if (!kvnet::set_network_mark(a->network_id, trust ? kvnet::mark_home : kvnet::mark_none)) {
    kvlog::err("Could not save the mark in the data folder (network-marks.txt); nothing changed.\n");
    return 1;
  }
  if (trust)
    kvlog::out("Trusted as your home network: %s (%s). A running Receiver moves onto it within 30 s.\n",
               kvlog::text(words).c_str(), where.c_str());
  else if (before == kvnet::mark_home)
    kvlog::out("Forgotten: %s (%s) is no longer marked as your home network.\n", kvlog::text(words).c_str(),
               where.c_str());
  else if (before == kvnet::mark_not_home)
    kvlog::out("Forgotten: %s (%s) is no longer marked as not your home network.\n", kvlog::text(words).c_str(),
               where.c_str());
  else
    kvlog::out("Nothing to forget: %s (%s) was not marked.\n", kvlog::text(words).c_str(), where.c_str());
  return 0;
}

}  // namespace kvrx
