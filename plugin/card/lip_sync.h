#pragma once
// Lip sync: lines up the streaming PC's webcam with the gaming PC's microphone. The gaming PC
// starts a test over the control path (lip.start), beeps into its mic while a light flashes in
// front of the webcam, and asks for the result (lip.finish). Meanwhile one sound track of the SRT
// source and the webcam's brightness as OBS renders it are recorded; the finish pairs beeps and
// flashes and sets a video delay filter "Korvanel lip-sync" on the webcam so the picture waits for
// the sound. cams reports the webcam and its present lip-sync delay.
#include <obs.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kvcard {

inline constexpr char kLipFilterName[] = "Korvanel lip-sync";
inline constexpr int kLipDefaultSecs = 15;
inline constexpr int kLipRate = 48000;

// OBS's output states as the test sees them, and the source card mode uses (a new reference or
// null); set at module load.
struct LipSyncEnv {
  std::function<bool()> streaming, recording, virtualcam;
  std::function<obs_source_t*()> card_source;
};
LipSyncEnv& lip_sync_env();

// The webcam kind on this platform (Video Capture Device).
const char* lip_webcam_kind();

// The handlers of lip.start, lip.finish and cams: one control-path message in, one answer out.
std::string lip_start(std::string_view message);
std::string lip_finish(std::string_view message);
std::string lip_cams_reply(std::string_view message);
// All three by message kind (empty for another kind).
std::string lip_command(std::string_view kind, std::string_view message);

// Puts the measured offset on the webcam's "Korvanel lip-sync" filter: rounded, at most 500 ms on
// a webcam that is not asynchronous (Render Delay's limit); an existing filter keeps its kind.
// False when a new filter could not be made.
bool lip_delay_apply(obs_source_t* camera, double offset_ms, const char* name);

// Every converted sound block of every track of the SRT source (its sound thread).
void lip_record_audio(int track, const float* const* planes, int frames, int rate, std::int64_t time_ns);

// Module load adds the render callback; unload removes it and ends a recording, freeing its buffers
// and the probe's surfaces in the graphics context.
void lip_sync_attach();
void lip_sync_detach();

// For tests: whether a test records, and whether its buffers exist.
bool lip_sync_recording();
bool lip_sync_holds_buffers();
int lip_sync_capacity_s();    // the sound buffer's length in seconds (at 48 kHz)
std::int64_t lip_sync_end();  // the highest sample index written + 1

}  // namespace kvcard
