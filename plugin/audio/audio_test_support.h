#pragma once
// The fixture of the sound tests in the libobs host: the tone source registered, and after each
// test the meters and return captures let go, the output channels emptied and the sources removed.
#include <gtest/gtest.h>

#include "plugin/audio/audio_items.h"
#include "plugin/audio/audio_streams.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"

namespace kvtest {

class SoundHostTest : public ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    register_tone_source();
  }
  void TearDown() override {
    kvaudio::level_meters_release();
    kvaudio::return_capture_release();
    for (std::uint32_t ch = 0; ch < 7; ++ch) obs_set_output_source(ch, nullptr);
    made_.clear();
  }
  MadeSources made_;
};

}  // namespace kvtest
