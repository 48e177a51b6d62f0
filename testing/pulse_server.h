#pragma once
// A PulseAudio server of a test's own: its own runtime folder, no default script, anonymous access
// on its socket, null sinks whose monitors serve as capture sources, and the command-line tools to
// set source properties, suspend sinks and play raw sound into them. It ends with its holder (and
// by itself a little after the last client left, should the test die).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sound_capture.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvtest {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // False (with the reason in why()) when the server did not come up.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  // The address libpulse connects to ("unix:<runtime>/native").
  std::string address() const;

  // A null sink named `name` in `format` ("s16le", "s24le", "s32le", "float32le", "u8") with
  // `channels` and `rate` (and the server's default channel map unless one is given, such as
  // "front-left,front-right,mono") and the module's own description unless one is given (any text
  // without a single quote); its monitor is the source "<name>.monitor". False when it failed.
  bool add_null_sink(const std::string& name, const std::string& format, int channels, int rate,
                     const std::string& channel_map = "", const std::string& description = "");
  // Unloads a null sink made by add_null_sink (its streams end).
  bool remove_null_sink(const std::string& name);
  // Sets properties ("key=value") on a source.
  bool set_source_properties(const std::string& source, const std::vector<std::string>& properties);
  bool suspend_sink(const std::string& sink, bool suspend);
  // Makes a sink the server's default output.
  bool set_default_sink(const std::string& sink);
  // Plays raw bytes in the sink's format into it (in the background; the player ends after it).
  bool play(const std::string& sink, const std::string& format, int channels, int rate, const std::string& bytes);
  // Stops the server now (its clients see their streams fail).
  void stop();

 private:
  int tool(const std::vector<std::string>& argv, std::vector<std::string>* lines = nullptr);
  std::vector<std::string> env() const;

  TempDir dir_;
  std::string runtime_, home_;  // the server's folders, as its programs see them
  std::unique_ptr<Child> server_;
  std::vector<std::unique_ptr<Child>> players_;
  bool ready_ = false;
  std::string why_;
  int plays_ = 0;
  std::map<std::string, std::string> modules_;  // sink name -> module index
};

// A captured sample as a fraction of full scale: sample `channel` of the frame at `frame`, in the
// capture's format (32-bit float, or 16-bit little-endian integers over 32768).
double captured_sample(const kvos::SoundFormat& format, const std::uint8_t* frame, int channel);

}  // namespace kvtest
