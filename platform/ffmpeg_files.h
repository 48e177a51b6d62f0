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

// OBS Studio's FFmpeg folder for the folder its installer registered (the default value of
// HKEY_LOCAL_MACHINE\SOFTWARE\OBS Studio), ending in a backslash: "<registered>\bin\64bit\", or
// "C:\Program Files\obs-studio\bin\64bit\" when nothing, or empty text, was registered.
std::string obs_ffmpeg_dir_for(const std::string& registered);
// That folder on this system, where the plug-in loads OBS's FFmpeg from when the process has not
// loaded it (Windows; the registered value is read as text of at most 520 bytes). Empty where the
// plug-in's FFmpeg is always the one it was linked with (Linux).
std::string obs_ffmpeg_dir();

}  // namespace kvos
