#pragma once
// The file names of FFmpeg's libraries and of libsrt as this system's FFmpeg folder holds them
// (each system names its shared libraries its own way).
#include <string>
#include <vector>

namespace kvos {

// The file of FFmpeg's library `name` ("avutil", "avcodec", "avformat") of ABI version `major`.
std::string ffmpeg_library_file(const std::string& name, int major);
// The files libsrt may have beside FFmpeg, the most likely first.
std::vector<std::string> srt_library_files();
// FFmpeg's name of the hardware device type the SRT source decodes its picture with on this system
// ("d3d11va" on Windows); empty where it tries none (Linux): the CPU decodes and nothing is said.
const char* ffmpeg_hw_decode_device();

}  // namespace kvos
