#pragma once
// Noise-burst sound sources for music check tests in the libobs host: white noise whose loudness
// follows a seeded pattern of 50 ms blocks on OBS's clock, so two sources of one seed carry the
// same sound. Settings: "seed", "level" (linear, default 1), "music" (plays only while
// `noise_music_on` is set, as the gaming PC's test sound during its music phases).
#include <obs.h>

#include <atomic>
#include <initializer_list>

namespace kvtest {

extern std::atomic<bool> noise_music_on;

// Registers the noise under each id not registered yet (once per id and process), and a
// streaming service "rtmp_common" whose settings are the service's ("service": the platform).
void register_noise_kinds(std::initializer_list<const char*> ids);

}  // namespace kvtest
