#pragma once
// Whether some process of this machine holds a UDP port, read from the system's socket tables, so
// a test can wait until a listener is up without binding the port itself (a probing bind would
// race the listener for it).
namespace kvtest {

bool udp_port_bound(int port);
// Waits up to timeout_ms for udp_port_bound(port).
bool wait_udp_port_bound(int port, int timeout_ms = 30000);

}  // namespace kvtest
