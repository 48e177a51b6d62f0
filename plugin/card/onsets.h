#pragma once
// The measuring primitives every sync check shares: when a test flash shows in a series of picture
// brightness samples, and when a 1 kHz test beep starts in a mono recording. Pure computations over
// arrays the caller owns; times are signed nanoseconds on OBS's video frame clock.
#include <cstdint>

namespace kvcard {

inline constexpr int kLumaCapacity = 7200;  // samples one check keeps (57,600 bytes per array)
inline constexpr int kOnsetMax = 64;        // onsets every caller asks for

// Mean picture brightness (0..255) of rendered frames with their frame times, in render order.
struct LumaSeries {
  std::int64_t* times = nullptr;
  double* values = nullptr;
  int count = 0;
};

struct BeepFlashMatch {
  std::uint8_t ok = 0;
  std::int32_t pairs = 0;
  std::int32_t used = 0;
  double offset_ms = 0;
  double spread_ms = 0;
  char why[96] = {};
};

// Sort comparator: -1 when a < b, 1 when b < a, 0 otherwise (NaN equals everything).
int compare_double(double a, double b);
// The median of n values (0 for n <= 0); the caller's array stays as it was.
double median_of(const double* values, int n);

// Moments at which the luma series jumps up; at most out_max, returns how many were written.
int detect_flash_onsets(const std::int64_t* times, const double* values, int count, std::int64_t* out, int out_max);
// Starts of 1 kHz beeps found with a 2 ms window.
int detect_beep_edges(const float* samples, std::int64_t count, int rate, std::int64_t start_ns, std::int64_t* out,
                      int out_max);
// Starts of 1 kHz beeps found with a 20 ms window that also asks the tone to dominate the sound.
int beep_onsets(const float* samples, std::int64_t count, int rate, std::int64_t start_ns, std::int64_t* out,
                int out_max);
// Pairs each beep with its nearest flash (within 600 ms) and turns the agreeing pairs into the
// picture delay that puts them together.
BeepFlashMatch match_beeps_to_flashes(const std::int64_t* beeps, int beep_count, const std::int64_t* flashes,
                                      int flash_count, double extra_ms, double tol_ms, int min_pairs);

}  // namespace kvcard
