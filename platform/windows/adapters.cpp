// Adapters from the IP Helper's adapter table; the trust category of each adapter's network from
// the Network List Manager; a network's identity from the routing and neighbour tables and the
// WLAN service.
#include "platform/adapters.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <netlistmgr.h>
#include <objbase.h>
#include <wlanapi.h>

#include <cstdio>
#include <map>

#include "platform/adapters_host.h"
#include "platform/windows/wide.h"
#include "platform/windows/wlan.h"

namespace kvos {
namespace {

constexpr ULONG k_first_buffer = 32768;
constexpr int k_max_calls = 3;

// The IPv4 adapter table (gateways in, DNS servers, multicast and anycast out); empty on failure.
std::vector<unsigned char> adapter_table() {
  const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_ANYCAST;
  ULONG size = k_first_buffer;
  for (int call = 0; call < k_max_calls; ++call) {
    std::vector<unsigned char> buf(size);
    const ULONG r = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                         reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (r == NO_ERROR) return buf;
    // An empty table is an answer too: this PC has no IPv4 adapter.
    if (r == ERROR_NO_DATA) return std::vector<unsigned char>(sizeof(IP_ADAPTER_ADDRESSES), 0);
    if (r != ERROR_BUFFER_OVERFLOW) break;
  }
  return {};
}

const IP_ADAPTER_ADDRESSES* first_adapter(const std::vector<unsigned char>& table) {
  const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(table.data());
  return a && a->Length != 0 ? a : nullptr;
}

std::uint32_t host_order(const SOCKADDR* sa) {
  if (!sa || sa->sa_family != AF_INET) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

std::string guid_text(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

template <typename T>
struct ComRef {
  T* p = nullptr;
  ~ComRef() {
    if (p) p->Release();
  }
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
};

// One connection's answer; `read` stays false when its network, state, id or category cannot be had.
NetworkListAnswer answer_of(INetworkConnection* connection, const GUID& adapter) {
  NetworkListAnswer e;
  e.adapter_id = guid_text(adapter);
  ComRef<INetwork> network;
  VARIANT_BOOL connected = VARIANT_FALSE;
  GUID id{};
  NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PUBLIC;
  if (FAILED(connection->GetNetwork(&network.p)) || !network.p) return e;
  if (FAILED(network.p->get_IsConnected(&connected))) return e;
  if (FAILED(network.p->GetNetworkId(&id)) || FAILED(network.p->GetCategory(&category))) return e;
  e.read = true;
  e.connected = connected == VARIANT_TRUE;
  e.list_category = static_cast<std::int32_t>(category);
  e.network_id = guid_text(id);
  BSTR name = nullptr;
  if (SUCCEEDED(network.p->GetName(&name)) && name) {
    const std::size_t n = SysStringLen(name);
    e.network_name = win::narrow(std::wstring(name, n < 64 ? n : 64));
    SysFreeString(name);
  }
  return e;
}

// Every connection's network, filed under its adapter's GUID text in lower case
// (network_list_profiles decides what the walk's answers mean).
std::map<std::string, NetworkProfile> network_list() {
  std::vector<NetworkListAnswer> answers;
  bool complete = false;
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    ComRef<INetworkListManager> nlm;
    ComRef<IEnumNetworkConnections> connections;
    if (SUCCEEDED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                   reinterpret_cast<void**>(&nlm.p))) &&
        SUCCEEDED(nlm.p->GetNetworkConnections(&connections.p)) && connections.p) {
      HRESULT hr = S_OK;
      for (;;) {
        ComRef<INetworkConnection> c;
        ULONG fetched = 0;
        hr = connections.p->Next(1, &c.p, &fetched);
        if (hr != S_OK || fetched != 1 || !c.p) break;
        GUID adapter{};
        if (FAILED(c.p->GetAdapterId(&adapter))) {
          answers.push_back(NetworkListAnswer{});  // an answer without its adapter
          continue;
        }
        answers.push_back(answer_of(c.p, adapter));
      }
      complete = hr == S_FALSE;
    }
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return network_list_profiles(answers, complete);
}

// The name of the Wi-Fi network the interface is associated with; empty when none.
std::string wifi_ssid(const NET_LUID& luid) {
  const win::Wlan& w = win::wlan();
  GUID guid{};
  if (!w.open || ConvertInterfaceLuidToGuid(&luid, &guid) != NO_ERROR) return {};
  DWORD version = 0;
  HANDLE client = nullptr;
  if (w.open(2, nullptr, &version, &client) != ERROR_SUCCESS) return {};
  std::string out;
  DWORD size = 0;
  void* data = nullptr;
  if (w.query(client, &guid, wlan_intf_opcode_current_connection, nullptr, &size, &data, nullptr) == ERROR_SUCCESS &&
      data) {
    if (size >= sizeof(WLAN_CONNECTION_ATTRIBUTES)) {
      const auto* c = static_cast<const WLAN_CONNECTION_ATTRIBUTES*>(data);
      const DOT11_SSID& ssid = c->wlanAssociationAttributes.dot11Ssid;
      if (c->isState == wlan_interface_state_connected)
        out.assign(reinterpret_cast<const char*>(ssid.ucSSID),
                   ssid.uSSIDLength <= DOT11_SSID_MAX_LENGTH ? ssid.uSSIDLength : DOT11_SSID_MAX_LENGTH);
    }
    w.free(data);
  }
  w.close(client, nullptr);
  return out;
}

// The default route's gateway of the interface (lowest metric), host order; 0 when it has none.
std::uint32_t default_gateway_of(const NET_LUID& luid) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR || !table) return 0;
  std::uint32_t best = 0;
  ULONG best_metric = ~0ul;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    if (r.InterfaceLuid.Value != luid.Value || r.DestinationPrefix.PrefixLength != 0) continue;
    const std::uint32_t gw = ntohl(r.NextHop.Ipv4.sin_addr.s_addr);
    if (r.NextHop.si_family != AF_INET || gw == 0) continue;
    if (best != 0 && r.Metric >= best_metric) continue;
    best = gw;
    best_metric = r.Metric;
  }
  FreeMibTable(table);
  return best;
}

// The neighbour table's hardware address of the address on the interface, "3c:22:fb:01:02:03";
// empty when the entry is missing, not reachable or all zero.
std::string neighbour_mac(std::uint32_t address, const NET_LUID& luid) {
  MIB_IPNET_ROW2 row{};
  row.InterfaceLuid = luid;
  row.Address.Ipv4.sin_family = AF_INET;
  row.Address.Ipv4.sin_addr.s_addr = htonl(address);
  if (GetIpNetEntry2(&row) != NO_ERROR || row.PhysicalAddressLength != 6) return {};
  if (row.State == NlnsUnreachable || row.State == NlnsIncomplete) return {};
  bool nonzero = false;
  for (ULONG i = 0; i < 6; ++i) nonzero = nonzero || row.PhysicalAddress[i] != 0;
  if (!nonzero) return {};
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", row.PhysicalAddress[0], row.PhysicalAddress[1],
                row.PhysicalAddress[2], row.PhysicalAddress[3], row.PhysicalAddress[4], row.PhysicalAddress[5]);
  return buf;
}

// The adapter of this name in a fresh table: its LUID and description.
struct AdapterFacts {
  bool found = false;
  NET_LUID luid{};
  std::string description;
};

AdapterFacts facts_of(const std::string& if_name) {
  AdapterFacts f;
  const std::vector<unsigned char> table = adapter_table();
  for (const IP_ADAPTER_ADDRESSES* a = first_adapter(table); a; a = a->Next) {
    if (!a->AdapterName || lower(a->AdapterName) != lower(if_name)) continue;
    f.found = true;
    f.luid = a->Luid;
    f.description = a->Description ? win::narrow(a->Description) : std::string();
    break;
  }
  return f;
}

class WindowsProfiles final : public NetworkProfileSource {
 public:
  // Windows keeps a trust category per network itself: the Network List Manager's answer is the
  // category, and no lookup of the program's overrides it.
  NetworkProfile profile(const AdapterAddress& adapter) const override {
    NetworkProfile p;
    const AdapterFacts facts = facts_of(adapter.if_name);
    p.description = facts.description;
    if (adapter.type == if_type::loopback) return p;
    const std::map<std::string, NetworkProfile> networks = network_list();
    const auto it = networks.find(lower(adapter.if_name));
    if (it == networks.end()) return p;
    p.category = it->second.category;
    p.network_id = it->second.network_id;
    p.network_name = it->second.network_name;
    p.category_from = it->second.category_from;
    return p;
  }
};

}  // namespace

std::shared_ptr<const NetworkProfileSource> detail::host_profile_source() {
  return std::make_shared<WindowsProfiles>();
}

bool enumerate_adapter_addresses(std::vector<AdapterAddress>* out) {
  out->clear();
  const std::vector<unsigned char> table = adapter_table();
  if (table.empty()) return false;
  for (const IP_ADAPTER_ADDRESSES* a = first_adapter(table); a; a = a->Next) {
    bool gateway = false;
    for (const IP_ADAPTER_GATEWAY_ADDRESS_LH* g = a->FirstGatewayAddress; g; g = g->Next)
      gateway = gateway || host_order(g->Address.lpSockaddr) != 0;
    MIB_IF_ROW2 row{};
    row.InterfaceLuid = a->Luid;
    const bool hardware = GetIfEntry2(&row) == NO_ERROR && row.InterfaceAndOperStatusFlags.HardwareInterface;
    for (const IP_ADAPTER_UNICAST_ADDRESS_LH* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      AdapterAddress r;
      r.if_name = a->AdapterName ? a->AdapterName : "";
      r.address = host_order(u->Address.lpSockaddr);
      r.prefix_len = u->OnLinkPrefixLength;
      r.type = a->IfType;  // the seam's type numbers are the adapter table's own
      r.up = a->OperStatus == IfOperStatusUp;
      r.has_gateway = gateway;
      r.hardware = hardware;
      r.preferred = u->DadState == IpDadStatePreferred;
      out->push_back(std::move(r));
    }
  }
  return true;
}

NetworkIdentity network_identity(const AdapterAddress& adapter) {
  NetworkIdentity id;
  const AdapterFacts facts = facts_of(adapter.if_name);
  if (!facts.found) return id;
  const std::uint32_t gateway = default_gateway_of(facts.luid);
  if (gateway != 0) id.gateway_mac = neighbour_mac(gateway, facts.luid);
  id.wifi = adapter.type == if_type::wifi;
  if (id.wifi) id.ssid = wifi_ssid(facts.luid);
  return id;
}

}  // namespace kvos
