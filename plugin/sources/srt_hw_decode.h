#pragma once
// Whether the SRT source's picture decodes on the GPU (FFmpeg's D3D11VA) or on the CPU, and when a
// GPU decoder that stopped working hands over to the CPU for the rest of the connection. No FFmpeg
// type here: the connection asks FFmpeg and feeds the answers in.
#include <string>
#include <vector>

namespace kvsources {

// What asking for a D3D11VA device for a connection gave.
enum class HwDevice {
  not_asked,      // hardware decoding is switched off in the source's settings
  not_in_ffmpeg,  // the FFmpeg in use was built without D3D11VA
  failed,         // FFmpeg has it, but no device was made (no adapter, no driver)
  made,
};

struct VideoDecodeChoice {
  bool gpu = false;
  std::string note;  // the line that says why the CPU decodes; empty when nothing needs saying
};
// The choice for the connection on `port`; `error` is FFmpeg's text for a failed device.
VideoDecodeChoice choose_video_decode(int port, HwDevice device, const std::string& error);

// The connection's line for its picture stream: "video %dx%d decode: GPU (D3D11VA)" or "... CPU".
std::string video_decode_line(int width, int height, bool gpu);

// The decoder's pixel format choice with a D3D11VA device: the hardware format when the decoder
// offers it, else the choice FFmpeg would make itself.
int choose_hw_pixel_format(const std::vector<int>& offered, int hardware, int default_choice);

// The health of a GPU decoder over one connection. Each decode step is reported; the answer says
// when to leave the GPU: at once when the device failed (lost, reset, out of memory, a picture that
// could not be copied out), or after 30 packets in a row that it refused as bad data while giving
// no picture (a stream this GPU cannot decode). A picture starts the count again.
class HwDecodeWatch {
 public:
  enum class Step {
    picture,       // a picture came out
    nothing_yet,   // the decoder wants more input, or a picture was dropped for another cause
    bad_data,      // the decoder refused the packet's data
    device_error,  // any other failure of the GPU decoder or of copying its picture out
  };
  static constexpr int kRefusalsInARow = 30;
  // True exactly once: when this step ends GPU decoding for the connection.
  bool note(Step step);
  bool failed() const { return failed_; }
  // Why GPU decoding ended, for the log; empty while it has not.
  const std::string& reason() const { return reason_; }

 private:
  int refusals_ = 0;
  bool failed_ = false;
  std::string reason_;
};
// What a GPU decoder's failed send or receive (FFmpeg's result, below 0) tells the watch: waiting for
// input or the end of the stream is no failure, refused data counts toward the refusals, anything
// else (a lost or reset device, no memory, an I/O error of the driver) ends GPU decoding at once.
HwDecodeWatch::Step hw_step_of_result(int ffmpeg_result);

// The line that says the connection on `port` decodes on the CPU from now on.
std::string hw_decode_stopped_line(int port, const std::string& reason);

}  // namespace kvsources
