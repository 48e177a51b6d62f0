// The dongle's GPU or CPU choices with the system's answers fed in: the NVDEC probe's reasons, the
// load's choice and texts, and a decoder thread giving NVDEC up.
#include "plugin/dongle/dongle_gpu_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kvdongle {
namespace {

// Walks the probe step by step: with the first n answers true the reason must be the text of step
// n + 1, and it must stay so when the steps after the failing one are set to true as well.
TEST(DongleGpuChoice, NvdecReasonIsTheFirstFailingStep) {
  struct Case {
    int steps_ok;  // how many steps from the first succeeded
    const char* reason;
  };
  // One case for each possible number of succeeded steps, 0 to 7. Three and four share a text, so
  // the missing MJPEG decoder and the missing CUDA device context can't be told apart by the
  // reason.
  const Case cases[] = {
      {0, "no NVIDIA driver (nvcuda.dll)"},      {1, "OBS's FFmpeg not found"},
      {2, "OBS isn't drawing on an NVIDIA GPU"}, {3, "NVDEC unavailable"},
      {4, "NVDEC unavailable"},                  {5, "CUDA context failed"},
      {6, "NVDEC MJPEG wouldn't open"},          {7, ""},
  };
  for (const Case& c : cases) {
    KvdNvdecAnswers a;
    // The pointers must stand in the order in which the probe takes its steps, as steps_ok counts
    // along this array. A new probe step needs an entry here, a case above and a higher bound than
    // 7 in the second loop.
    bool* steps[] = {&a.cuda_ready,          &a.ffmpeg_ready,    &a.adapter_is_cuda, &a.mjpeg_decoder,
                     &a.cuda_device_context, &a.primary_context, &a.codec_opened};
    for (int i = 0; i < c.steps_ok; ++i) *steps[i] = true;
    // With steps_ok 2 the driver and FFmpeg are there and the adapter is not: the reason is the
    // adapter's. The loop below then sets entries 3 to 6 and leaves entry 2 false, so the same
    // text is expected again.
    EXPECT_EQ(kvd_nvdec_reason(a), c.reason) << c.steps_ok;
    // A later step's answer never hides an earlier failure.
    for (int i = c.steps_ok + 1; i < 7; ++i) *steps[i] = true;
    EXPECT_EQ(kvd_nvdec_reason(a), c.reason) << c.steps_ok << " with the later steps answering yes";
  }
}

// Feeds whole sets of load answers through the choice and both texts, so that the log's mode line
// and the status's decode text can't drift away from the flags they describe.
TEST(DongleGpuChoice, LoadChoosesThePathAndSaysWhy) {
  // Expected when NVDEC would open but nobody asked for it; the same words appear in the mode line
  // and in the decode text.
  const std::string by_default = "CPU decode by default (dongle MJPEG is 4:2:2; NVDEC not verified on dongle hardware yet)";
  struct Case {
    const char* what;
    // Filled by position in the cases: d3d11, probe_reason, nvdec_asked, effect_made,
    // effect_error. A field put in the middle of KvdGpuAnswers would shift these values.
    KvdGpuAnswers answers;
    bool ffmpeg_ready;
    bool gpu_path, nvdec;
    std::string mode, text;
  };
  // The failing shader case expects nvdec true with gpu_path false: the two flags are independent,
  // and NVDEC matters only to a caller that also has the GPU path. An empty shader error is shown
  // as a question mark.
  const Case cases[] = {
      {"OpenGL", {false, "", true, true, ""}, true, false, false, "CPU mode (OBS isn't using Direct3D 11)",
       "CPU (OBS's FFmpeg) (no GPU path: OBS isn't using Direct3D 11)"},
      {"OpenGL without OBS's FFmpeg", {false, "", false, false, ""}, false, false, false,
       "CPU mode (OBS isn't using Direct3D 11)", "none: OBS's FFmpeg is missing"},
      {"D3D11, NVDEC asked and opening", {true, "", true, true, ""}, true, true, true,
       "GPU mode: NVDEC straight into OBS's textures", "NVIDIA GPU (NVDEC), straight to OBS's textures"},
      {"D3D11, NVDEC not asked", {true, "", false, true, ""}, true, true, false,
       "D3D11 mode, CPU decode (" + by_default + ")", "CPU (OBS's FFmpeg), drawn on OBS's GPU (no NVDEC: " + by_default + ")"},
      {"D3D11, no NVIDIA driver", {true, "no NVIDIA driver (nvcuda.dll)", true, true, ""}, true, true, false,
       "D3D11 mode, CPU decode (no NVIDIA driver (nvcuda.dll))",
       "CPU (OBS's FFmpeg), drawn on OBS's GPU (no NVDEC: no NVIDIA driver (nvcuda.dll))"},
      {"D3D11, adapter not NVIDIA", {true, "OBS isn't drawing on an NVIDIA GPU", true, true, ""}, true, true, false,
       "D3D11 mode, CPU decode (OBS isn't drawing on an NVIDIA GPU)",
       "CPU (OBS's FFmpeg), drawn on OBS's GPU (no NVDEC: OBS isn't drawing on an NVIDIA GPU)"},
      {"D3D11, the shader failing", {true, "", true, false, "error X3000"}, true, false, true,
       "CPU mode (the shader didn't compile: error X3000)",
       "CPU (OBS's FFmpeg) (no GPU path: the shader didn't compile: error X3000)"},
      {"D3D11, the shader failing without a text", {true, "", false, false, ""}, true, false, false,
       "CPU mode (the shader didn't compile: ?)", "CPU (OBS's FFmpeg) (no GPU path: the shader didn't compile: ?)"},
  };
  for (const Case& c : cases) {
    const KvdGpuChoice choice = kvd_choose_gpu(c.answers);
    EXPECT_EQ(choice.gpu_path, c.gpu_path) << c.what;
    EXPECT_EQ(choice.nvdec, c.nvdec) << c.what;
    EXPECT_EQ(kvd_mode_line(choice, c.answers.d3d11), c.mode) << c.what;
    EXPECT_EQ(kvd_decode_text(choice, c.ffmpeg_ready), c.text) << c.what;
  }
  // The drawing path on another renderer (the tests' switch on OpenGL) names itself so.
  EXPECT_EQ(kvd_mode_line({true, false, "test switch"}, false), "GPU drawing, CPU decode (test switch)");
}

// The arguments are the CUDA format, the frames context and the NV12 layout; each one missing on
// its own is enough for a refusal.
TEST(DongleGpuChoice, OnlyNv12InCudaMemoryIsTaken) {
  EXPECT_TRUE(kvd_nvdec_accepts(true, true, true));
  EXPECT_FALSE(kvd_nvdec_accepts(true, true, false));  // NV16 (4:2:2) and any other layout
  EXPECT_FALSE(kvd_nvdec_accepts(true, false, true));
  EXPECT_FALSE(kvd_nvdec_accepts(false, true, true));
}

// A device lost mid-stream makes every decode fail: like every refusal, the 30th in a row turns
// NVDEC off for the thread, once; a picture taken in between starts the count again.
TEST(DongleGpuChoice, ThirtyRefusalsInARowTurnNvdecOff) {
  // 29 refusals, one accepted picture and 29 more make 58 refusals without turning NVDEC off,
  // since the count starts again at the accepted one. The next refusal is the 30th in a row and
  // the one that returns true.
  KvdNvdecRefusals r;
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(r.refused());
  r.accepted();
  for (int i = 1; i < KvdNvdecRefusals::kInARow; ++i) EXPECT_FALSE(r.refused()) << i;
  EXPECT_TRUE(r.in_use());
  EXPECT_TRUE(r.refused());
  EXPECT_FALSE(r.in_use());
  // Once off, a refusal never reports the switch again, even over 100 more, so a caller that logs
  // on true logs once. An accepted picture doesn't bring NVDEC back either.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(r.refused());
  r.accepted();
  EXPECT_FALSE(r.in_use()) << "off for good";
  EXPECT_STREQ(kNvdecRefusedLine, "[Korvanel Dongle] NVDEC refused 30 frames in a row: decoding on the CPU from now on");
}

// Checks when the textures may be kept. The size has to match in both routes; an NVDEC picture
// also needs them registered, unless no CUDA context is known.
TEST(DongleGpuChoice, TexturesAreRemadeForANewSizeOrForCuda) {
  KvdTextureState fitted;
  fitted.luma = true;
  // 4:2:0 chroma has half the height of the luma: 1080 / 2 = 540.
  fitted.width = 1920, fitted.height = 1080, fitted.chroma_height = 540;
  struct Case {
    const char* what;
    KvdTextureState t;
    int w, h;
    bool gpu_picture;
    bool fits;
  };
  KvdTextureState none;
  // The states build on each other: `cuda` is the fitted textures with a known context but no
  // registration, which must force a remake for an NVDEC picture, and `registered` adds the
  // registration that lets them stay.
  KvdTextureState cuda = fitted;
  cuda.cuda_context = true;
  KvdTextureState registered = cuda;
  registered.registered = true;
  const Case cases[] = {
      {"no textures yet", none, 1920, 1080, false, false},
      {"same size, picture in memory", fitted, 1920, 1080, false, true},
      {"a 1280x720 picture after 1920x1080 ones", fitted, 1280, 720, false, false},
      {"NVDEC picture, no CUDA context known", fitted, 1920, 1080, true, true},
      {"NVDEC picture, textures not registered yet", cuda, 1920, 1080, true, false},
      {"NVDEC picture, textures registered", registered, 1920, 1080, true, true},
      {"NVDEC picture of another size", registered, 1280, 720, true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(kvd_textures_fit(c.t, c.w, c.h, c.gpu_picture), c.fits) << c.what;
}

// The sizes stay zero in these states: the route depends on which textures exist, on their
// registration and on the device context. An NVDEC picture without registered textures fails and
// doesn't fall back to an upload from memory.
TEST(DongleGpuChoice, UploadRoutesAndTheirFailures) {
  KvdTextureState t;
  t.luma = true;
  KvdTextureState registered = t;
  registered.registered = true;
  KvdTextureState no_luma;
  struct Case {
    const char* what;
    bool gpu_picture;
    KvdTextureState t;
    bool chroma, context;
    KvdUpload route;
  };
  const Case cases[] = {
      {"NVDEC picture, registered", true, registered, true, true, KvdUpload::gpu_copy},
      {"NVDEC picture, registration failed", true, t, true, true, KvdUpload::fails},
      {"picture in memory", false, t, true, true, KvdUpload::from_memory},
      {"no device context", false, t, true, false, KvdUpload::fails},
      {"chroma texture not made", false, t, false, true, KvdUpload::fails},
      {"luma texture not made", false, no_luma, true, true, KvdUpload::fails},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kvd_upload_route(c.gpu_picture, c.t, c.chroma, c.context), c.route) << c.what;
}

// The draw's pick: the newest picture decoded by the time its frame is due, never one ahead of it.
TEST(DongleGpuChoice, TheDrawPicksTheNewestPictureNotAheadOfTheDueFrame) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> ids;
    std::int64_t due;
    std::size_t pick;  // ids.size(): none
  };
  // For {9, 7, 10, 12} with 11 due, the pick starts at 9, passes over 7, moves to 10 and leaves
  // out 12 as ahead: index 2. For {11} with 10 due nothing qualifies and the count, 1, comes back.
  const Case cases[] = {
      {"8, 9, 11 waiting, 10 due", {8, 9, 11}, 10, 1},
      {"then 11 due", {9, 11}, 11, 1},
      {"only a picture ahead", {11}, 10, 1},
      {"nothing waiting", {}, 10, 0},
      {"the due picture itself", {10, 11}, 10, 0},
      {"equal ids: the first", {9, 9, 12}, 10, 0},
      {"out of order", {9, 7, 10, 12}, 11, 2},
      {"all behind: the newest", {3, 4, 5}, 100, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kvd_pick_picture(c.ids.size(), c.due, [&](std::size_t i) { return c.ids[i]; }), c.pick) << c.what;
}

}  // namespace
}  // namespace kvdongle
