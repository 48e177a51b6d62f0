#include "testing/home_lan.h"

#include "platform/file.h"
#include "testing/child.h"

namespace kvtest {

namespace {
constexpr const char* k_ip = "/usr/sbin/ip";
}

HomeLan::~HomeLan() {
  if (made_home_) run_program({k_ip, "netns", "del", home_});
  if (made_lan_) run_program({k_ip, "netns", "del", lan_});
}

bool HomeLan::make(const std::string& router_mac, std::string* why) {
  const std::string tag = std::to_string(kvos::current_process_id());
  home_ = "kvhome" + tag;
  lan_ = "kvlan" + tag;
  if (run_program({k_ip, "netns", "add", home_}) != 0) {
    *why = "network namespaces cannot be made here (ip netns add failed; needs root and iproute2)";
    return false;
  }
  made_home_ = true;
  if (run_program({k_ip, "netns", "add", lan_}) != 0) {
    *why = "a second network namespace cannot be made here";
    return false;
  }
  made_lan_ = true;
  const std::vector<std::vector<std::string>> steps = {
      {k_ip, "-n", home_, "link", "add", "kvh", "type", "veth", "peer", "name", "kvl", "netns", lan_},
      {k_ip, "-n", lan_, "link", "set", "kvl", "address", router_mac},
      {k_ip, "-n", home_, "addr", "add", std::string(home_address) + "/24", "dev", "kvh"},
      {k_ip, "-n", lan_, "addr", "add", std::string(router_address) + "/24", "dev", "kvl"},
      {k_ip, "-n", lan_, "addr", "add", std::string(gaming_pc_address) + "/24", "dev", "kvl"},
      {k_ip, "-n", home_, "link", "set", "lo", "up"},
      {k_ip, "-n", lan_, "link", "set", "lo", "up"},
      {k_ip, "-n", home_, "link", "set", "kvh", "up"},
      {k_ip, "-n", lan_, "link", "set", "kvl", "up"},
      {k_ip, "-n", home_, "route", "add", "default", "via", router_address, "dev", "kvh"},
      {k_ip, "-n", lan_, "route", "add", "default", "via", home_address, "dev", "kvl"},
  };
  for (const auto& step : steps) {
    if (run_program(step) != 0) {
      *why = "could not set up the home LAN's namespaces";
      return false;
    }
  }
  return set_router_mac(router_mac);
}

bool HomeLan::set_router_mac(const std::string& mac) {
  // The router's entry in the neighbour table is what a streaming PC that has used its network holds.
  return run_program({k_ip, "-n", lan_, "link", "set", "kvl", "address", mac}) == 0 &&
         run_program({k_ip, "-n", home_, "neigh", "replace", router_address, "lladdr", mac, "dev", "kvh", "nud",
                      "permanent"}) == 0;
}

std::vector<std::string> HomeLan::in_home(const std::vector<std::string>& argv) const {
  const std::string dev = "/sys/devices/virtual/net/kvh";
  std::vector<std::string> out = {k_ip, "netns", "exec", home_, "unshare", "-m", "/bin/sh", "-c",
                                  "mount -t tmpfs kvh " + dev + " && echo 1 > " + dev + "/type && mkdir " + dev +
                                      "/device && exec \"$@\"",
                                  "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> HomeLan::in_lan(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {k_ip, "netns", "exec", lan_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace kvtest
