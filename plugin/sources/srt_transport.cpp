/*
 * Binds an SRT listener, lets an accept thread hand new connections to a reading thread, and
 * serves the received messages as bytes in whatever sizes the caller asks for. An accepted socket
 * waits in pending_ until take_pending() removes it, and use_session() then makes it the one
 * read() pulls from. The socket handles are atomics swapped with exchange, so whoever gets a real
 * handle out owns it and must close it or pass it on. open_listener() has to come first, since it
 * fetches the function table used everywhere else. After an address change, close() must run
 * before open_listener() will bind again.
 */
#include "plugin/sources/srt_transport.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/sockaddr.h"
#include "plugin/core/plugin_log.h"
#include "plugin/sources/srt_rules.h"
#include "receiver/core/secrets.h"

namespace kvsources {

namespace {

// Steady clock, so wall-clock adjustments cannot disturb the one-second address check.
std::uint64_t tick_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

template <typename F>
bool resolve(const kvos::DynamicLibrary& lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(lib.symbol(name));
  return *out != nullptr;
}

std::unique_ptr<SrtApi> load_api(const kvos::DynamicLibrary& lib) {
  auto api = std::make_unique<SrtApi>();
  bool ok = resolve(lib, "srt_startup", &api->startup) && resolve(lib, "srt_create_socket", &api->create_socket) &&
            resolve(lib, "srt_setsockflag", &api->setsockflag) && resolve(lib, "srt_getsockflag", &api->getsockflag) &&
            resolve(lib, "srt_bind", &api->bind) && resolve(lib, "srt_listen", &api->listen) &&
            resolve(lib, "srt_accept", &api->accept) && resolve(lib, "srt_recvmsg", &api->recvmsg) &&
            resolve(lib, "srt_close", &api->close) && resolve(lib, "srt_getlasterror", &api->getlasterror) &&
            resolve(lib, "srt_getlasterror_str", &api->getlasterror_str);
  // The && chain stops at the first missing symbol, so a partly filled table is discarded here and
  // never reaches a caller.
  if (!ok) return nullptr;
  // The results are ignored on purpose: a null pointer marks the entry as absent, and callers test
  // it before use.
  resolve(lib, "srt_listen_callback", &api->listen_callback);
  resolve(lib, "srt_setloglevel", &api->setloglevel);
  if (api->startup() < 0) return nullptr;
  api->started = true;
  api->library_path = lib.path();
  if (api->setloglevel) api->setloglevel(2);  // errors only: libsrt's notices would flood OBS's log
  return api;
}

}  // namespace

std::vector<std::string> default_srt_library_names() { return {"libsrt-gnutls.so.1.5", "libsrt.so.1.5"}; }

const SrtApi* srt_api(const std::vector<std::string>& names) {
  // One library per process and per list of names: a second start of another build could not share
  // its state with the first.
  static std::mutex lock;
  // Failures are stored too: a null result for a list of names is final for the process, even if a
  // library turns up later. Found tables are never freed, so the raw pointers stay good.
  static std::vector<std::pair<std::vector<std::string>, const SrtApi*>> done;
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [n, api] : done)
    if (n == names) return api;
  const SrtApi* found = nullptr;
  // All names are tried among the loaded libraries before any is opened, so a loaded second choice
  // wins over a first choice that would have to be loaded.
  for (const std::string& name : names) {
    kvos::DynamicLibrary lib = kvos::DynamicLibrary::find_loaded(name);
    if (!lib.valid()) continue;
    found = load_api(lib).release();
    if (found) break;
  }
  for (std::size_t i = 0; !found && i < names.size(); ++i) {
    kvos::DynamicLibrary lib = kvos::DynamicLibrary::open(names[i]);
    if (lib.valid()) found = load_api(lib).release();
  }
  done.emplace_back(names, found);
  return found;
}

SrtTransport::SrtTransport(std::atomic<bool>* stop, std::function<std::uint32_t()> listen_address,
                           std::vector<std::string> library_names)
    : stop_(stop), listen_address_(std::move(listen_address)), library_names_(std::move(library_names)) {}

SrtTransport::~SrtTransport() {
  close();
  kvcore::wipe_bytes(passphrase_.data(), passphrase_.size());
}

void SrtTransport::set_passphrase(std::string_view text) {
  std::unique_lock<std::shared_mutex> guard(passphrase_lock_);
  // Wiped before assigning, because a shorter text would leave old bytes behind and a longer one
  // may move to a new buffer. Text beyond 47 bytes is cut off silently.
  kvcore::wipe_bytes(passphrase_.data(), passphrase_.size());
  passphrase_.assign(text.substr(0, 47));
}

void SrtTransport::set_note(std::string text) {
  std::lock_guard<std::mutex> guard(text_lock_);
  note_ = std::move(text);
  if (note_.size() > 159) note_.resize(159);
}

std::string SrtTransport::note() const {
  std::lock_guard<std::mutex> guard(text_lock_);
  return note_;
}

std::string SrtTransport::peer() const {
  std::lock_guard<std::mutex> guard(text_lock_);
  return peer_;
}

// Succeeds only if the option reads back exactly as set, so a value the library accepts but
// adjusts counts as a mismatch.
bool SrtTransport::set_and_check(int socket, int option, int value) {
  if (api_->setsockflag(socket, option, &value, sizeof value) < 0) return false;
  int back = 0;
  int len = sizeof back;
  return api_->getsockflag(socket, option, &back, &len) >= 0 && back == value;
}

// Called by libsrt for each incoming connection before it is accepted; 0 lets it go on, -1 rejects
// it. The passphrase is read afresh each time, so a change applies to the next connection without
// reopening the listener.
int SrtTransport::listen_hook(void* opaque, int ns, int, const void*, const char*) {
  auto* self = static_cast<SrtTransport*>(opaque);
  std::string copy;
  {
    std::shared_lock<std::shared_mutex> guard(self->passphrase_lock_);
    copy = self->passphrase_;
  }
  // Unpaired (no passphrase): nobody is let in.
  int verdict = -1;
  if (!copy.empty() &&
      self->api_->setsockflag(ns, srto::passphrase, copy.data(), static_cast<int>(copy.size())) >= 0)
    verdict = 0;
  kvcore::wipe_bytes(copy.data(), copy.size());
  return verdict;
}

bool SrtTransport::open_listener(int port, int latency_ms) {
  if (open_.load()) return true;
  if (!api_tried_) {
    // Set before the lookup, so a failed search is not repeated by this object.
    api_tried_ = true;
    api_ = srt_api(library_names_);
  }
  if (!api_) {
    set_note("srt.dll not found (looked for libsrt-gnutls.so.1.5 and libsrt.so.1.5)");
    return false;
  }
  latency_ms_ = latency_ms;
  const int s = api_->create_socket();
  if (s < 0) {
    set_note(std::string("srt_create_socket: ") + api_->getlasterror_str());
    return false;
  }
  struct {
    int on = 0, seconds = 0;
  } no_linger;
  api_->setsockflag(s, srto::linger, &no_linger, sizeof no_linger);
  // Each failed setting adds its own bit. Only 0x8 and 0x20, the encryption ones, abort the
  // opening; if just the latency fails, the listener still opens with 0x2 in the note.
  unsigned mismatch = 0;
  if (!set_and_check(s, srto::rcvsyn, 1)) mismatch |= 0x1;
  if (!set_and_check(s, srto::latency, latency_ms)) mismatch |= 0x2;
  if (!set_and_check(s, srto::peer_idle_timeout, 3000)) mismatch |= 0x4;
  if (!set_and_check(s, srto::enforced_encryption, 1)) mismatch |= 0x20;
  if (api_->listen_callback) {
    if (api_->listen_callback(s, &SrtTransport::listen_hook, this) < 0) mismatch |= 0x8;
  } else {
    // Without the callback the passphrase is fixed on the listener itself, so a later
    // set_passphrase() takes effect only after a reopen. An empty one makes the opening fail.
    std::string copy;
    {
      std::shared_lock<std::shared_mutex> guard(passphrase_lock_);
      copy = passphrase_;
    }
    if (copy.empty() || api_->setsockflag(s, srto::passphrase, copy.data(), static_cast<int>(copy.size())) < 0)
      mismatch |= 0x8;
    kvcore::wipe_bytes(copy.data(), copy.size());
  }
  char text[200];
  if (mismatch & (0x8 | 0x20)) {
    std::snprintf(text, sizeof text, "stream encryption could not be set up (0x%x)", mismatch);
    set_note(text);
    api_->close(s);
    return false;
  }
  std::uint32_t address = listen_address_();
  if (address == 0) address = kLoopback;
  const kvos::RawSockAddr sa = kvos::ipv4_sockaddr(address, static_cast<std::uint16_t>(port));
  if (api_->bind(s, sa.bytes, sa.length) < 0 || api_->listen(s, 4) < 0) {
    int sys = 0;
    // The error is fetched before close(s), a further library call that could replace it.
    api_->getlasterror(&sys);
    std::snprintf(text, sizeof text, "bind/listen %s:%d: %s (system error %d)", ipv4_text(address).c_str(), port,
                  api_->getlasterror_str(), sys);
    set_note(text);
    api_->close(s);
    return false;
  }
  bound_ = address;
  next_check_ms_ = tick_ms() + 1000;
  reset_.store(false);
  // Handle and open flag are stored before the thread starts, because accept_loop() reads both.
  // open_ goes false only in close(), which joins the old thread, so the assignment below never
  // replaces a running one.
  listener_.store(s);
  open_.store(true);
  accept_thread_ = std::thread([this] { accept_loop(); });
  if (mismatch) {
    std::snprintf(text, sizeof text, "option read-back mismatch 0x%x", mismatch);
    set_note(text);
  } else {
    set_note({});
  }
  return true;
}

void SrtTransport::accept_loop() {
  while (!stop_->load()) {
    unsigned char raw[128] = {};
    int len = sizeof raw;
    const int ns = api_->accept(listener_.load(), raw, &len);
    if (ns < 0) {
      // A failed accept ends the thread when stopping or closed; otherwise it is retried after a
      // short pause, which keeps a lasting error from spinning.
      if (stop_->load() || !open_.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The 100 ms receive timeout is what lets a blocked read() look at stop, address and pending
    // connection again while no data comes. A failure here is only noted and the connection is
    // kept.
    if (!set_and_check(ns, srto::rcvsyn, 1) || !set_and_check(ns, srto::rcvtimeo, 100))
      set_note("session socket options not applied (read-back mismatch)");
    std::uint32_t a = 0;
    std::uint16_t p = 0;
    char text[64];
    if (kvos::sockaddr_to_ipv4(raw, len, &a, &p))
      std::snprintf(text, sizeof text, "%s:%d", ipv4_text(a).c_str(), p);
    else
      std::snprintf(text, sizeof text, "?:0");
    {
      std::lock_guard<std::mutex> guard(text_lock_);
      peer_ = text;
    }
    // The newest connection wins: one that was still waiting is closed here, as nobody else holds
    // its handle any more.
    const int old = pending_.exchange(ns);
    if (old != kSrtNoSocket) api_->close(old);
  }
}

int SrtTransport::take_pending() { return pending_.exchange(kSrtNoSocket); }

void SrtTransport::use_session(int socket) {
  close_session();
  session_.store(socket);
  buffer_pos_ = buffer_len_ = 0;
}

bool SrtTransport::address_unchanged() {
  // Once set, reset_ holds the answer at false, even if the old address returns, until close() or
  // a new open clears it.
  if (reset_.load()) return false;
  const std::uint64_t now = tick_ms();
  if (now < next_check_ms_) return true;
  next_check_ms_ = now + 1000;
  std::uint32_t a = listen_address_();
  // Same substitution as in open_listener(), so a listener bound to loopback for lack of an
  // address does not look changed.
  if (a == 0) a = kLoopback;
  if (a != bound_) reset_.store(true);
  return !reset_.load();
}

std::int64_t SrtTransport::read(std::uint8_t* out, int size) {
  if (size <= 0) return 0;
  if (!address_unchanged()) return kReadExit;
  // Leftovers of the last message go out before anything new is received. With a size of 500, a
  // 1316-byte message is returned as 500, 500 and 316 bytes over three calls.
  if (buffer_pos_ < buffer_len_) {
    const int n = std::min(size, buffer_len_ - buffer_pos_);
    std::memcpy(out, buffer_ + buffer_pos_, static_cast<std::size_t>(n));
    buffer_pos_ += n;
    return n;
  }
  while (!stop_->load()) {
    if (!address_unchanged()) return kReadExit;
    if (pending()) return kReadEnd;  // a restarted sender: give this connection up for it
    const int r = api_->recvmsg(session_.load(), buffer_, sizeof buffer_);
    if (r > 0) {
      const int n = std::min(size, r);
      std::memcpy(out, buffer_, static_cast<std::size_t>(n));
      buffer_pos_ = n;
      buffer_len_ = r;
      return n;
    }
    const int code = api_->getlasterror(nullptr);
    // No data yet or a timeout just goes round the loop, repeating the checks above; any other
    // error ends the connection.
    if (code == kSrtNoDataYet || code == kSrtTimeout) continue;
    return kReadEnd;
  }
  return kReadExit;
}

void SrtTransport::close_session() {
  // The exchange makes a second call harmless: it finds no socket and closes nothing.
  const int s = session_.exchange(kSrtNoSocket);
  if (s != kSrtNoSocket && api_) api_->close(s);
  buffer_pos_ = buffer_len_ = 0;
}

void SrtTransport::close() {
  // Cleared before the listener is closed, so that the accept thread, woken by the failing accept,
  // sees it and returns instead of retrying.
  open_.store(false);
  const int l = listener_.exchange(kSrtNoSocket);
  if (l != kSrtNoSocket && api_) api_->close(l);
  if (accept_thread_.joinable()) accept_thread_.join();
  close_session();
  // Emptied only after the join, since the accept thread could still have put a connection here
  // until then.
  const int p = pending_.exchange(kSrtNoSocket);
  if (p != kSrtNoSocket && api_) api_->close(p);
  reset_.store(false);
}

}  // namespace kvsources
