#pragma once
// The SRT side of the plug-in's own SRT source: one encrypted listener per port, a thread that
// accepts connections (a newer one always takes over from the running one), and the read function
// the demuxer pulls the received MPEG-TS from. The SRT library is not linked: the one OBS's FFmpeg
// brought into the process is used, else it is loaded, so two builds never both start.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"

namespace kvsources {

// The library names looked for, first among those loaded, then loaded in this order.
std::vector<std::string> default_srt_library_names();

// The SRT entry points, resolved once per process.
struct SrtApi {
  int (*startup)() = nullptr;
  int (*create_socket)() = nullptr;
  int (*setsockflag)(int, int, const void*, int) = nullptr;
  int (*getsockflag)(int, int, void*, int*) = nullptr;
  int (*bind)(int, const void*, int) = nullptr;
  int (*listen)(int, int) = nullptr;
  int (*accept)(int, void*, int*) = nullptr;
  int (*recvmsg)(int, char*, int) = nullptr;
  int (*close)(int) = nullptr;
  int (*getlasterror)(int*) = nullptr;
  const char* (*getlasterror_str)() = nullptr;
  using ListenHook = int (*)(void* opaque, int ns, int hs_version, const void* peer, const char* stream_id);
  int (*listen_callback)(int, ListenHook, void*) = nullptr;  // optional
  void (*setloglevel)(int) = nullptr;                        // optional
  bool started = false;
  std::string library_path;
};

// Resolves the entry points from the first library found; null when none has all the required
// ones or startup fails.
const SrtApi* srt_api(const std::vector<std::string>& names);

inline constexpr int kSrtNoSocket = -1;
inline constexpr std::int64_t kReadEnd = -1;   // end of this connection
inline constexpr std::int64_t kReadExit = -2;  // stop, or the listen address changed

class SrtTransport {
 public:
  // `listen_address`: the address the listener is to bind now (host order), asked at each open and
  // at most once a second while open; `library_names`: where the SRT library is looked for.
  SrtTransport(std::atomic<bool>* stop, std::function<std::uint32_t()> listen_address,
               std::vector<std::string> library_names = default_srt_library_names());
  ~SrtTransport();
  SrtTransport(const SrtTransport&) = delete;
  SrtTransport& operator=(const SrtTransport&) = delete;

  void set_passphrase(std::string_view text);
  std::uint32_t read_listen_address() const { return listen_address_(); }

  bool listener_open() const { return open_.load(); }
  // Opens the listener on `port` (a no-op while it is open); the reason of a failure in note().
  bool open_listener(int port, int latency_ms);
  // A connection the accept thread took that the worker has not: exchanged for none.
  int take_pending();
  bool pending() const { return pending_.load() != kSrtNoSocket; }
  // The session the worker reads from now.
  void use_session(int socket);
  // The demuxer's read: bytes copied, kReadEnd or kReadExit.
  std::int64_t read(std::uint8_t* buffer, int size);
  // True while the listen address is what the listener is bound to (checked at most once a second).
  bool address_unchanged();
  bool reset_requested() const { return reset_.load(); }
  void close_session();
  void close();  // listener, accept thread, session and pending connection

  std::string note() const;
  std::string peer() const;
  std::uint32_t bound_address() const { return bound_; }
  const SrtApi* api() const { return api_; }

 private:
  static int listen_hook(void* opaque, int ns, int hs_version, const void* peer, const char* stream_id);
  void accept_loop();
  void set_note(std::string text);
  bool set_and_check(int socket, int option, int value);

  std::atomic<bool>* stop_;
  std::function<std::uint32_t()> listen_address_;
  std::vector<std::string> library_names_;
  const SrtApi* api_ = nullptr;
  bool api_tried_ = false;
  std::atomic<int> listener_{kSrtNoSocket};
  std::atomic<int> session_{kSrtNoSocket};
  std::atomic<int> pending_{kSrtNoSocket};
  std::atomic<bool> open_{false};
  std::thread accept_thread_;
  int latency_ms_ = 120;
  char buffer_[2048];
  int buffer_pos_ = 0, buffer_len_ = 0;
  mutable std::mutex text_lock_;
  std::string note_, peer_;
  mutable std::shared_mutex passphrase_lock_;
  std::string passphrase_;
  std::uint32_t bound_ = 0;
  std::uint64_t next_check_ms_ = 0;
  std::atomic<bool> reset_{false};
};

// The libsrt option numbers used.
namespace srto {
inline constexpr int rcvsyn = 2, linger = 7, rcvtimeo = 14, latency = 23, passphrase = 26, enforced_encryption = 53,
                     peer_idle_timeout = 55;
}
inline constexpr int kSrtNoDataYet = 6002, kSrtTimeout = 6003;

}  // namespace kvsources
