// The part of the adapter seam that is the same on every host: the identity text, the installed
// category lookups and the profile source in use.
#include "platform/adapters.h"

#include <mutex>

#include "platform/adapters_host.h"

namespace kvos {
namespace {

struct CategoryLookups {
  std::mutex mutex;
  std::vector<CategoryLookup> lookups;
};
CategoryLookups& category_lookups() {
  static auto* l = new CategoryLookups;
  return *l;
}

std::mutex& source_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::shared_ptr<const NetworkProfileSource>& source_slot() {
  static auto* slot = new std::shared_ptr<const NetworkProfileSource>(detail::host_profile_source());
  return *slot;
}

}  // namespace

namespace detail {

std::optional<CategoryAnswer> ask_category_lookups(const AdapterAddress& adapter, const NetworkIdentity& identity,
                                                   std::string_view network_id) {
  std::vector<CategoryLookup> lookups;
  {
    std::lock_guard<std::mutex> lock(category_lookups().mutex);
    lookups = category_lookups().lookups;
  }
  // Asked outside the lock: a lookup may take its time (a bus call) or install lookups itself.
  for (const CategoryLookup& lookup : lookups) {
    if (!lookup) continue;
    std::optional<CategoryAnswer> answer = lookup(adapter, identity, network_id);
    if (answer) return answer;
  }
  return std::nullopt;
}

}  // namespace detail

std::string network_id_text(const NetworkIdentity& identity) {
  if (identity.gateway_mac.empty()) return {};
  std::string out = "gw=" + identity.gateway_mac;
  if (identity.wifi) {
    static const char hex[] = "0123456789abcdef";
    out += ";ssid=";
    for (unsigned char c : identity.ssid) {
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::int32_t network_category_of_list(std::int32_t list_category) {
  switch (list_category) {
    case 0: return 1;  // NLM_NETWORK_CATEGORY_PUBLIC
    case 1: return 2;  // NLM_NETWORK_CATEGORY_PRIVATE
    case 2: return 3;  // NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED
    default: return 0;
  }
}

std::map<std::string, NetworkProfile> network_list_profiles(const std::vector<NetworkListAnswer>& answers,
                                                            bool complete) {
  std::map<std::string, NetworkProfile> out;
  if (!complete) return out;
  for (const NetworkListAnswer& a : answers) {
    if (a.adapter_id.empty()) return {};
    NetworkProfile p;
    if (a.read && a.connected) {
      p.category = network_category_of_list(a.list_category);
      p.network_id = a.network_id;
      p.network_name = a.network_name;
      if (p.category != 0) p.category_from = "Windows";
    }
    std::string key = a.adapter_id;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto [it, fresh] = out.emplace(key, p);
    if (!fresh && (it->second.category != p.category || it->second.network_id != p.network_id))
      it->second = NetworkProfile{};
  }
  return out;
}

void set_network_category_lookups(std::vector<CategoryLookup> lookups) {
  std::lock_guard<std::mutex> lock(category_lookups().mutex);
  category_lookups().lookups = std::move(lookups);
}

std::shared_ptr<const NetworkProfileSource> network_profile_source() {
  std::lock_guard<std::mutex> lock(source_mutex());
  return source_slot();
}

void set_network_profile_source(std::shared_ptr<const NetworkProfileSource> source) {
  std::lock_guard<std::mutex> lock(source_mutex());
  source_slot() = source ? std::move(source) : detail::host_profile_source();
}

}  // namespace kvos
