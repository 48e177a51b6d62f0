#pragma once
// What a report says about this PC: the system's release, the processor and the memory, and the
// processor's busy time for a load sample.
#include <cstdint>
#include <string>
#include <vector>

namespace kvos {

// The system's name and release as one line ("Linux 6.1.0-18-amd64"); empty when unknown.
std::string system_release();
// The processor's model name (at most 128 bytes); empty when unknown.
std::string cpu_model();
unsigned cpu_threads();
std::uint64_t total_memory_bytes();  // 0 when unknown

// The processors' time counters since boot, all processors together (any unit; only differences
// count).
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
bool cpu_times(CpuTimes* out);
// The processor time this process has used, user and system together, in nanoseconds.
std::uint64_t process_cpu_ns();

}  // namespace kvos

namespace kvos {

// The PRETTY_NAME of /etc/os-release (else /usr/lib/os-release), quotes taken off; empty when
// neither names one.
std::string os_pretty_name();
// The kernel's release ("6.1.0-18-amd64"); empty when unknown.
std::string kernel_release();
// On Windows, the report's version line "Windows <major>.<minor> build <build>" as ntdll's
// RtlGetVersion gives them (all three 0 when it cannot be asked); empty on every other system,
// whose report says its kernel and distribution instead.
std::string windows_version_line();
// Windows' build number as RtlGetVersion gives it (19045 for Windows 10 22H2, 22000 and up for
// Windows 11); 0 on every other system and when it cannot be asked.
std::uint32_t windows_build();

// One graphics card of the kernel's display (DRM) class.
struct GpuCard {
  std::string driver;          // the kernel module's name ("i915", "amdgpu"...)
  std::string pci_id;          // "8086:46a6" (vendor:device), empty when not a PCI device
  std::string driver_version;  // the module's version text, empty when none
};
// The cards of /sys/class/drm (card0, card1..., connectors left out), in name order.
std::vector<GpuCard> gpu_cards();

// One network interface of /sys/class/net.
struct NetLink {
  std::string name;
  std::uint32_t type = 0;    // 6 Ethernet, 24 loopback, 71 Wi-Fi, 131 tunnel, 1 other
  bool up = false;           // operationally up
  std::uint64_t speed_bps = 0;  // link speed, 0 when the interface gives none
};
std::vector<NetLink> net_links();

}  // namespace kvos
