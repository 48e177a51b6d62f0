#pragma once
// The local camera delay and mic offset of the streaming PC: the one record of what the plug-in
// changed in the user's scene collection (localdelay.json beside card.json), so that it can take
// the changes back after a crash, a save in the middle of a change, a rename or a switch.
//
// All of it lives on OBS's UI thread; no lock.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvcard {

inline constexpr std::size_t kUuidMax = 47;
inline constexpr std::size_t kCollectionMax = 255;
inline constexpr std::size_t kSourceNameMax = 127;
inline constexpr std::size_t kCamUndoMax = 4;
inline constexpr char kLocalDelayFile[] = "localdelay.json";

// One mic's record.
struct MicSlot {
  bool have = false;
  bool staged = false;  // went through the 1 ns step: an offset of exactly 1 ns counts as 0
  bool done = false;    // closed: a new change starts from the original
  std::int32_t ms = 0;
  std::int64_t base_ns = 0;     // the original offset
  std::int64_t applied_ns = 0;  // what the plug-in set last (or is setting)
  std::vector<std::int64_t> alt_ns;  // earlier values the plug-in set since the last load (at most 8)
  bool user = false;         // the value is the user's
  bool uncommitted = false;  // a 1 ns step is still waiting
  std::string uuid, collection, name;

  bool active() const { return have && !done; }
  bool operator==(const MicSlot&) const = default;
};

struct CamUndoPair {
  std::string source_uuid, filter_uuid;
  bool operator==(const CamUndoPair&) const = default;
};

struct LocalDelayRecord {
  bool have = false;  // a camera delay exists
  std::string source_uuid, filter_uuid, collection, source_name;
  std::int32_t ms = 0;
  MicSlot mic;
  MicSlot mic2;  // "other mic", only from files of an earlier version
  std::vector<CamUndoPair> cam_undo;  // filters removed since OBS last loaded the collection

  bool operator==(const LocalDelayRecord&) const = default;
};

// The record as the file holds it, keys in their fixed order (absent parts left out).
std::string local_delay_json(const LocalDelayRecord& record);
// The record from the file's JSON text (the reading rules: invalid uuids disable their part, the
// other mic moves into an empty main slot, "cam_undo" pairs scanned up to 4).
LocalDelayRecord local_delay_parse(const char* json);

// The file, its cache and the pending record.
class LocalDelayStore {
 public:
  // `folder`: OBS's module config folder of the plug-in; empty: no path (every read fails).
  void reset(std::string folder);
  const std::string& folder() const { return folder_; }
  std::string path() const { return folder_.empty() ? std::string() : folder_ + "/" + kLocalDelayFile; }

  // The one way to read the record: the pending record, else the cache, else the file.
  bool get(LocalDelayRecord* out);
  // 1 read, 0 no file and no backup (the empty record), -1 unreadable.
  int file_read(LocalDelayRecord* out) const;
  // Written safely (temporary file renamed over, the old one kept as the backup); on success the
  // cache, and the pending record is dropped.
  bool file_write(const LocalDelayRecord& record);
  void flush_pending();
  void keep_pending(const LocalDelayRecord& record);
  bool pending() const { return pending_; }

 private:
  std::string folder_;
  LocalDelayRecord cache_, pending_record_;
  bool cache_valid_ = false;
  bool pending_ = false;
};

}  // namespace kvcard
