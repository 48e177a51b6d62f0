#pragma once
// The media accept key of a Remote gaming PC: the SRT passphrase the media listener accepts for
// it, derived afresh for each proved UDP path instead of the pairing's own passphrase.
//
// One `MediaKey` lives in the Live object, guarded by its media lock: every member function here
// expects that lock held. Times are tick milliseconds given by the caller, so tests drive them.
#include <array>
#include <cstdint>
#include <string>

namespace kvlink {

inline constexpr std::uint64_t k_media_key_expiry_ms = 60000;

// The 32 lower-case hex digits of the key for these inputs; empty when the derivation fails.
std::string media_key_derive(const std::uint8_t secret[32], const std::string& peer, std::uint32_t epoch,
                             const std::uint8_t nl[16], const std::uint8_t nonce[16]);

struct MediaGrant {
  bool granted = false;
  std::uint32_t epoch = 0;
  std::array<std::uint8_t, 16> nl = {};
};

class MediaKey {
 public:
  enum Feed : std::int32_t { idle = 0, run_going = 1, taken = 2, changed = 3 };

  ~MediaKey();

  void init(std::int32_t mode, const std::string& peer, const std::uint8_t* secret);
  void reset();
  void note_change(const std::string& old_text);
  void apply_expiry(std::uint64_t now);
  std::string current() const;

  bool take(std::string& out, std::uint64_t& out_revision);
  // The listener's check after its input opened (the expiry applied first).
  bool is_current(std::uint64_t taken_revision, std::uint64_t now);
  // The media loop's round with this generation ended: a held key goes back to idle, so a later
  // run or key for this gaming PC can start.
  void release(std::uint64_t generation);

  // Names the Remote gaming PC whose key is used; the same peer again changes nothing.
  void set_remote(const std::string& peer, const std::uint8_t secret[32]);

  std::uint64_t path_session_step(const std::string& peer, std::uint32_t address, bool keep, std::uint64_t now);
  void note_session_end(std::uint64_t session, std::uint64_t now);
  bool is_established(std::uint64_t session) const;
  std::uint64_t start_run(std::uint64_t session, std::uint32_t address, std::uint64_t now);
  bool confirm_run(std::uint64_t session, std::uint64_t run);
  bool finish_run(std::uint64_t run);
  // `random` fills nl; tests give their own. Null: the system generator.
  MediaGrant allow(std::uint64_t session, const std::string& peer, const std::uint8_t nonce[16], std::uint64_t now,
                   bool (*random)(void*, std::size_t) = nullptr);
  // The status monitor's view of the feed: receiving on a live session stops the expiry count,
  // a stopped feed starts it.
  void feed_changed(bool receiving, std::uint64_t now);
  // The forgotten pairing's key is dropped and its session ends.
  void forget(const std::string& peer);

  std::int32_t mode = 0;
  std::string peer;
  std::array<std::uint8_t, 32> secret = {};
  std::string key;
  bool has_key = false;
  std::uint32_t epoch = 0;
  std::uint32_t key_address = 0;
  std::uint64_t session = 0;
  std::uint64_t session_counter = 0;
  bool session_live = false;
  std::uint32_t session_address = 0;
  std::uint64_t run_counter = 0;
  std::uint64_t run = 0;
  std::uint64_t run_session = 0;
  std::uint32_t run_address = 0;
  bool run_done = false;
  std::uint64_t confirmed_run = 0;
  std::uint64_t key_run = 0;
  std::uint64_t revision = 0;
  std::uint64_t taken_revision = 0;
  std::int32_t feed = idle;
  std::int64_t expiry_start = -1;
};

}  // namespace kvlink
