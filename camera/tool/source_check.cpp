// Stage 3 of the check: the camera source of the loaded library, driven the way the system's
// camera service and applications drive it, fed by a child writer in another process through the
// check's own broker.
#include <chrono>
#include <cstring>
#include <thread>

#include "camera/com/com.h"
#include "camera/mf/host.h"
#include "camera/mf/source.h"
#include "camera/ring/slate.h"
#include "receiver/bridge/camera_writer.h"
#include "camera/tool/verify.h"
#include "platform/program.h"

namespace kvvc::tool {

using namespace kvmf;

// Tells a waiting picture from a live one: 0 for plain black, 1 or 2 for the cached slate of
// variant 0 or 1, and -1 for anything else, bad arguments included. Callers test for >= 0 to mean
// "no live picture". Width and height must be even and from 2x2 to 1920x1080, since NV12 keeps one
// chroma pair for each 2x2 block.
std::int32_t slate_kind(const std::uint8_t* bytes, std::size_t length, std::int32_t w, std::int32_t h) {
  if (!bytes || w < 2 || h < 2 || w > 1920 || h > 1080 || (w & 1) || (h & 1)) return -1;
  const std::size_t luma = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  // NV12 is a full luma plane followed by half as many chroma bytes: 1920x1080 gives 2,073,600 +
  // 1,036,800 = 3,110,400. A longer buffer is accepted, but only these first bytes are compared.
  const std::size_t total = luma * 3 / 2;
  if (length < total) return -1;
  bool black = true;
  // Black means Y 16 throughout and both chroma values 128. Keeping the flag in the loop condition
  // ends the scan at the first other byte, so a live picture usually costs only a few reads here.
  for (std::size_t i = 0; black && i < luma; ++i) black = bytes[i] == 16;
  for (std::size_t i = luma; black && i < total; ++i) black = bytes[i] == 128;
  if (black) return 0;
  for (int variant = 0; variant < 2; ++variant) {
    try {
      // The slate must match byte for byte at this exact size; a scaled or slightly altered one
      // counts as a live picture. The size test before memcmp keeps the comparison inside the
      // cached picture.
      const SlatePicture s = slate_cache_get(variant, w, h);
      if (s && s->size() >= total && std::memcmp(s->data(), bytes, total) == 0) return variant + 1;
    } catch (...) {
      // An exception while the slate is fetched becomes "not a slate", so callers need no handler
      // of their own.
      return -1;
    }
  }
  return -1;
}

namespace {

using Clock = std::chrono::steady_clock;
using kvvc::CameraMode;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Holds an activation object and shuts it down when it ends.
struct OwnedActivation {
  ComPtr<IMFActivate> activation;
  // Covers the early returns, where a failed step leaves without shutting the source down. Declare
  // it before the pointers obtained from the activation: locals are destroyed in reverse order, so
  // those references are dropped before the shutdown.
  ~OwnedActivation() { release_owned_activation(); }
  void release_owned_activation() {
    if (activation) activation->ShutdownObject();
    // Clearing the pointer makes a repeated call do nothing.
    activation.reset();
  }
};

// Runs the whole stage on one factory. run drives a single source through four mode_pass calls and
// shuts it down, then reader_pass repeats a shorter check on a fresh source through a reader.
// Pictures come from a child process, so the checks depend on waits between starting or killing
// that child and asking for a frame.
class SourceCheck {
 public:
  SourceCheck(const kvos::DynamicLibrary& library, VerifyState& state) : library_(library), state_(state) {}
  Hresult run();

 private:
  // A failing step: its line, and its result.
  Hresult step(const char* what, HRESULT hr) {
    // The result passes through unchanged, which lets calls be chained with || and stop at the
    // first failure. Steps nest, so one failure can print several lines, the innermost first.
    if (failed(hr)) print_failed(state_.o.err, what, hr);
    return hr;
  }
  Hresult VerifyType(IMFMediaType* type, const CameraMode& mode);
  Hresult VerifyRejection(IMFMediaSource* source, IMFMediaType* good, const PROPVARIANT& start, bool subtype);
  Hresult WaitEvent(IMFMediaEventGenerator* g, MediaEventType expected, ComPtr<IMFMediaEvent>* out = nullptr);
  Hresult GetFrame(IMFMediaStream* stream, IUnknown* token, ComPtr<IMFSample>* out);
  Hresult ExpectFrame(IMFMediaStream* stream, IUnknown* token, const CameraMode& mode, std::uint32_t expected,
                      bool letterboxed);
  Hresult CheckPixels(IMFSample* sample, const CameraMode& mode, std::uint32_t expected, bool letterboxed);
  Hresult CheckBytes(const std::uint8_t* pixels, std::size_t size, const CameraMode& mode, std::uint32_t expected,
                     bool letterboxed);
  Hresult Child(std::uint32_t brightness);
  Hresult end_child();
  Hresult mode_pass(std::uint32_t i, IMFMediaSourceEx* source, IMFPresentationDescriptor* presentation,
                    IMFMediaTypeHandler* handler, ComPtr<IMFMediaStream2>* stream);
  Hresult reader_pass();

  const kvos::DynamicLibrary& library_;
  // Belongs to the caller and holds the output streams, the test broker and the current child, so
  // the broker and child are not tied to the lifetime of this object.
  VerifyState& state_;
  // Also serves as the request token in mode_pass: a token only needs an identity that can be
  // recognised when it comes back.
  ComPtr<IClassFactory> factory_;
  // Time of the last sample GetFrame accepted, in 100 ns units. It is not reset between modes, so
  // timestamps must keep rising across a stop and restart of the source. Starting from 0 means the
  // first sample needs a time above 0.
  std::int64_t last_ = 0;
};

// Reads seven attributes and then compares them with the mode. A missing attribute prints its own
// line and returns its error, while a wrong value gives a plain E_FAIL.
Hresult SourceCheck::VerifyType(IMFMediaType* type, const CameraMode& mode) {
  UINT64 size = 0, rate = 0;
  GUID format{};
  UINT32 stride = 0, bytes = 0, matrix = 0, range = 0;
  HRESULT hr;
  if (failed(hr = step("MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)", type->GetUINT64(MF_MT_FRAME_SIZE, &size))) ||
      failed(hr = step("MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &n, &d)", type->GetUINT64(MF_MT_FRAME_RATE, &rate))) ||
      failed(hr = step("type->GetGUID(MF_MT_SUBTYPE, &format)", type->GetGUID(MF_MT_SUBTYPE, &format))) ||
      failed(hr = step("type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)", type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride))) ||
      failed(hr = step("type->GetUINT32(MF_MT_SAMPLE_SIZE, &bytes)", type->GetUINT32(MF_MT_SAMPLE_SIZE, &bytes))) ||
      failed(hr = step("type->GetUINT32(MF_MT_YUV_MATRIX, &matrix)", type->GetUINT32(MF_MT_YUV_MATRIX, &matrix))) ||
      failed(hr = step("type->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &range)", type->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &range))))
    return hr;
  // The stride equals the width, so rows carry no padding, and the sample size follows from that:
  // 1920x1080 must report 3,110,400 bytes.
  const bool ok = size == pack_2u32(mode.width, mode.height) && rate == pack_2u32(mode.fps, 1) &&
                  format == MFVideoFormat_NV12 && stride == mode.width && bytes == mode.width * mode.height * 3 / 2 &&
                  matrix == 1 && range == 2;
  return ok ? S_OK : E_FAIL;
}

// Offers the source a type that differs from a good one in a single attribute, so a refusal can
// only be about that attribute. With subtype true the format becomes YUY2, otherwise the rate
// becomes 25/1.
Hresult SourceCheck::VerifyRejection(IMFMediaSource* source, IMFMediaType* good, const PROPVARIANT& start, bool subtype) {
  ComPtr<IMFMediaType> bad;
  HRESULT hr;
  if (failed(hr = step("MFCreateMediaType(&bad)", MFCreateMediaType(bad.put())))) return hr;
  if (failed(hr = step("good->CopyAllItems(bad.Get())", good->CopyAllItems(bad.get())))) return hr;
  if (subtype) {
    if (failed(hr = step("bad->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2)", bad->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2))))
      return hr;
  } else if (failed(hr = step("MFSetAttributeRatio(bad.Get(), MF_MT_FRAME_RATE, 25, 1)",
                              bad->SetUINT64(MF_MT_FRAME_RATE, pack_2u32(25, 1))))) {
    // A rate no mode has: 60/1 on a 30 fps mode's type is the 60 fps mode of that size, which the
    // source rightly takes as that mode, so only a rate of no mode shows a source that ignores it.
    return hr;
  }
  // Start takes a presentation descriptor rather than a type, so the bad type is wrapped in a
  // complete one: a stream offering only that type, with the type current and the stream selected.
  // Leaving out either of the last two would give the source another reason to refuse.
  IMFMediaType* offered[1] = {bad.get()};
  ComPtr<IMFStreamDescriptor> stream;
  ComPtr<IMFMediaTypeHandler> handler;
  ComPtr<IMFPresentationDescriptor> descriptor;
  if (failed(hr = step("MFCreateStreamDescriptor(0, 1, offered, &stream)", MFCreateStreamDescriptor(0, 1, offered, stream.put()))) ||
      failed(hr = step("stream->GetMediaTypeHandler(&handler)", stream->GetMediaTypeHandler(handler.put()))) ||
      failed(hr = step("handler->SetCurrentMediaType(bad.Get())", handler->SetCurrentMediaType(bad.get()))))
    return hr;
  IMFStreamDescriptor* streams[1] = {stream.get()};
  if (failed(hr = step("MFCreatePresentationDescriptor(1, streams, &descriptor)",
                       MFCreatePresentationDescriptor(1, streams, descriptor.put()))) ||
      failed(hr = step("descriptor->SelectStream(0)", descriptor->SelectStream(0))))
    return hr;
  // Only this one error passes; success and other failures both count as E_FAIL. The refusal must
  // also leave the event queue empty, because mode_pass next starts the same source and WaitEvent
  // accepts nothing ahead of the event it expects.
  return source->Start(descriptor.get(), &GUID_NULL, &start) == MF_E_INVALIDMEDIATYPE ? S_OK : E_FAIL;
}

// Takes the next event from the queue and demands that it is the expected one. Nothing is skipped,
// so the order of calls in mode_pass is itself a check of the source's event order. out is set
// only on success.
Hresult SourceCheck::WaitEvent(IMFMediaEventGenerator* g, MediaEventType expected, ComPtr<IMFMediaEvent>* out) {
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  ComPtr<IMFMediaEvent> event;
  for (;;) {
    // Polling without blocking is what makes the three-second limit possible; a blocking GetEvent
    // would hang the check on a source that never sends the event.
    const HRESULT hr = g->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
    if (hr == MF_E_NO_EVENTS_AVAILABLE) {
      if (Clock::now() >= deadline) return k_timeout;
      sleep_ms(2);
      continue;
    }
    if (failed(hr)) return step("hr", hr);
    break;
  }
  // The event carries a status of its own: GetEvent can succeed in delivering an event that
  // reports a failure. It is tested before the type, so the source's error is returned rather than
  // a mismatch.
  HRESULT status = S_OK;
  HRESULT hr = event->GetStatus(&status);
  if (failed(hr)) return step("event->GetStatus(&event_status)", hr);
  if (failed(status)) return step("event_status", status);
  MediaEventType type = 0;
  if (failed(hr = event->GetType(&type))) return step("event->GetType(&type)", hr);
  if (type != expected) {
    std::fprintf(state_.o.err, "Expected event %u, received %u\n", static_cast<unsigned>(expected), static_cast<unsigned>(type));
    return k_unexpected;
  }
  if (out) *out = event;
  return S_OK;
}

// Requests one sample and checks what accompanies it: the same token, a later time than the
// previous sample and the fixed duration. Pixels are left to CheckPixels. The stream must be
// started, with no unread event in its queue.
Hresult SourceCheck::GetFrame(IMFMediaStream* stream, IUnknown* token, ComPtr<IMFSample>* out) {
  HRESULT hr;
  if (failed(hr = step("stream->RequestSample(token)", stream->RequestSample(token)))) return hr;
  ComPtr<IMFMediaEvent> event;
  if (failed(hr = step("WaitEvent(stream, MEMediaSample, &event)", WaitEvent(stream, MEMediaSample, &event)))) return hr;
  PROPVARIANT value;
  if (failed(hr = step("event->GetValue(&value)", event->GetValue(&value)))) return hr;
  if (value.vt != VT_UNKNOWN || !value.punkVal) {
    PropVariantClear(&value);
    return step("hr", k_unexpected);
  }
  ComPtr<IMFSample> sample;
  // The query takes a reference of its own before PropVariantClear drops the one held by the
  // value. Clearing first could destroy the sample.
  hr = value.punkVal->QueryInterface(IID_IMFSample, sample.put_void());
  PropVariantClear(&value);
  if (failed(hr)) return step("hr", hr);
  ComPtr<IUnknown> returned, sent;
  LONGLONG time = 0, duration = 0;
  if (failed(hr = step("sample->GetUnknown(MFSampleExtension_Token, IID_PPV_ARGS(&returned))",
                       sample->GetUnknown(MFSampleExtension_Token, IID_IUnknown, returned.put_void()))) ||
      failed(hr = step("sample->GetSampleTime(&time)", sample->GetSampleTime(&time))) ||
      failed(hr = step("sample->GetSampleDuration(&duration)", sample->GetSampleDuration(&duration))))
    return hr;
  // COM guarantees one stable pointer per object only for IUnknown, so both sides are brought to
  // that interface before they are compared.
  token->QueryInterface(IID_IUnknown, sent.put_void());
  // Sample times are in 100 ns units, so 333'333 is 33.3333 ms. The same duration is demanded
  // whatever the mode. An equal timestamp fails as well as an earlier one.
  if (returned.get() != sent.get() || time <= last_ || duration != 333'333) return E_FAIL;
  last_ = time;
  *out = sample;
  return S_OK;
}

// Judges a picture from a few points. An expected value of 16 stands for "no live picture" and
// accepts black or either slate; other values are the luma the child was told to write, with fixed
// chroma 90 and 166.
Hresult SourceCheck::CheckBytes(const std::uint8_t* pixels, std::size_t size, const CameraMode& mode,
                                std::uint32_t expected, bool letterboxed) {
  const std::size_t w = mode.width, h = mode.height;
  if (size != w * h * 3 / 2) return E_FAIL;
  // The centre shows the picture itself, while the first byte is the top left corner, which lies
  // in the black bars when the picture is letterboxed. At 1920x1080 the centre is byte 540 * 1920
  // + 960 = 1,037,760.
  const std::uint8_t centre = pixels[(h / 2) * w + w / 2], edge = pixels[0];
  // Chroma has half the rows but the same row length, hence h / 4 for its middle row. At 1920x1080
  // this is 2,073,600 + 270 * 1920 + 960 = 2,592,960. The offset w / 2 must be even to land on U,
  // with V right after it.
  const std::size_t uv = w * h + (h / 4) * w + w / 2;
  const std::uint8_t u = pixels[uv], v = pixels[uv + 1];
  const bool ok = expected == 16
                      ? slate_kind(pixels, size, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)) >= 0
                      : centre == expected && edge == (letterboxed ? 16u : expected) && u == 90 && v == 166;
  if (!ok)
    std::fprintf(state_.o.err, "Pixels for %dx%d expected Y=%u, actual center=%u edge=%u U=%u V=%u bytes=%lu\n",
                 static_cast<int>(w), static_cast<int>(h), expected, centre, edge, u, v, static_cast<unsigned long>(size));
  return ok ? S_OK : E_FAIL;
}

Hresult SourceCheck::CheckPixels(IMFSample* sample, const CameraMode& mode, std::uint32_t expected, bool letterboxed) {
  ComPtr<IMFMediaBuffer> buffer;
  HRESULT hr;
  if (failed(hr = step("sample->ConvertToContiguousBuffer(&buffer)", sample->ConvertToContiguousBuffer(buffer.put()))))
    return hr;
  BYTE* pixels = nullptr;
  DWORD size = 0;
  if (failed(hr = step("buffer->Lock(&pixels, nullptr, &size)", buffer->Lock(&pixels, nullptr, &size)))) return hr;
  // The result is kept until after Unlock, so the buffer is unlocked on a mismatch too.
  const Hresult r = CheckBytes(pixels, size, mode, expected, letterboxed);
  buffer->Unlock();
  return r;
}

// Gets a frame and checks its pixels. When 16 is expected the very first frame must already be a
// slate or black, so callers do their waiting beforehand; for a live picture, waiting frames are
// passed over.
Hresult SourceCheck::ExpectFrame(IMFMediaStream* stream, IUnknown* token, const CameraMode& mode, std::uint32_t expected,
                                 bool letterboxed) {
  const auto start = Clock::now();
  ComPtr<IMFSample> sample;
  HRESULT hr = step("GetFrame(stream, token, sample, last)", GetFrame(stream, token, &sample));
  if (failed(hr)) return hr;
  if (expected != 16) {
    // The writer's picture may not have come yet: slates and black are passed over for 500 ms.
    while (Clock::now() < start + std::chrono::milliseconds(500)) {
      ComPtr<IMFMediaBuffer> buffer;
      BYTE* pixels = nullptr;
      DWORD size = 0;
      // A failure here only ends the loop. CheckPixels then makes the same two calls on the same
      // sample and reports the error if it persists.
      if (failed(sample->ConvertToContiguousBuffer(buffer.put())) || failed(buffer->Lock(&pixels, nullptr, &size))) break;
      const bool waiting = size > (mode.height / 2) * mode.width + mode.width / 2 &&
                           slate_kind(pixels, size, static_cast<std::int32_t>(mode.width), static_cast<std::int32_t>(mode.height)) >= 0;
      buffer->Unlock();
      if (!waiting) break;
      // Each replacement passes the token and timestamp checks too. If time runs out on a slate,
      // that slate goes to CheckPixels and fails there.
      if (failed(hr = step("GetFrame(stream, token, sample, last)", GetFrame(stream, token, &sample)))) return hr;
    }
  }
  return CheckPixels(sample.get(), mode, expected, letterboxed);
}

// Starts this same program again as the writer, so the pictures cross a real process boundary.
// Success means only that the process was started, not that it holds the lease or has written
// anything, which is why callers sleep 800 ms before expecting its picture.
Hresult SourceCheck::Child(std::uint32_t brightness) {
  const std::string self = kvos::current_program_path();
  if (self.empty() || self.size() >= 4096) return E_FAIL;
  kvos::ErrorCode e = 0;
  kvos::Process child = kvos::Process::spawn(self, {self, "--test-writer", std::to_string(brightness)}, {}, &e);
  if (!child.valid()) return hresult_from_win32(e ? e : kvos::err::gen_failure);
  // end_child and reader_pass reach the process through this, and there is room for one, so the
  // previous child must be finished before the next is started.
  state_.child = std::move(child);
  return S_OK;
}

// Kills the child instead of asking it to finish, so the source has to notice by itself that the
// pictures stopped. Waiting for the exit ensures the process is gone before a successor starts.
Hresult SourceCheck::end_child() {
  if (!state_.child.valid()) return E_FAIL;
  state_.child.kill();
  return state_.child.wait(1000) ? S_OK : E_FAIL;
}

// Takes the source through one full cycle: refuse bad types, start, slate, live picture, slate
// after the writer dies, live picture from a second writer, stop. It leaves the source stopped and
// no child running, which the next cycle relies on.
Hresult SourceCheck::mode_pass(std::uint32_t i, IMFMediaSourceEx* source, IMFPresentationDescriptor* presentation,
                               IMFMediaTypeHandler* handler, ComPtr<IMFMediaStream2>* stream_slot) {
  const CameraMode& mode = kvvc::modes[i];
  // The two writers use different brightness, so a leftover picture of the first cannot pass for
  // the second's. Luma 80 is the picture expected with bars: mode 0 sees 80 with bars and then 112
  // without, the other modes the reverse.
  const std::uint32_t b1 = i == 0 ? 80 : 112, b2 = i == 0 ? 112 : 80;
  IUnknown* token = factory_.get();
  ComPtr<IMFMediaType> type;
  HRESULT hr;
  // The handler belongs to the stream descriptor inside presentation, so making the type current
  // here is what selects the mode for the later Start.
  if (failed(hr = step("handler->GetMediaTypeByIndex(i, &type)", handler->GetMediaTypeByIndex(i, type.put()))) ||
      failed(hr = step("VerifyType(type.Get(), mode)", VerifyType(type.get(), mode))) ||
      failed(hr = step("handler->SetCurrentMediaType(type.Get())", handler->SetCurrentMediaType(type.get()))))
    return hr;
  PROPVARIANT start;
  if (failed(hr = step("VerifyRejection(source.Get(), type.Get(), start, true)", VerifyRejection(source, type.get(), start, true))))
    return hr;
  if (mode.fps == 30 &&
      failed(hr = step("VerifyRejection(source.Get(), type.Get(), start, false)", VerifyRejection(source, type.get(), start, false))))
    return hr;
  if (failed(hr = step("source->Start(presentation.Get(), &GUID_NULL, &start)", source->Start(presentation, &GUID_NULL, &start))))
    return hr;
  ComPtr<IMFMediaEvent> announcement;
  // The first start announces a new stream and later starts of the same source an updated one. The
  // event's value is the stream object that the rest of the cycle uses.
  if (failed(hr = step("WaitEvent(source.Get(), i ? MEUpdatedStream : MENewStream, &announcement)",
                       WaitEvent(source, i ? MEUpdatedStream : MENewStream, &announcement))))
    return hr;
  PROPVARIANT value;
  if (failed(hr = step("announcement->GetValue(&value)", announcement->GetValue(&value)))) return hr;
  if (value.vt != VT_UNKNOWN || !value.punkVal) {
    PropVariantClear(&value);
    return step("hr", k_unexpected);
  }
  ComPtr<IMFMediaStream2> stream;
  hr = value.punkVal->QueryInterface(IID_IMFMediaStream2, stream.put_void());
  PropVariantClear(&value);
  if (failed(step("hr", hr))) return hr;
  *stream_slot = stream;
  // These wait on two separate queues, the stream's and the source's. Both must be emptied here,
  // or the next WaitEvent would meet a stale event.
  if (failed(hr = step("WaitEvent(stream.Get(), MEStreamStarted)", WaitEvent(stream.get(), MEStreamStarted))) ||
      failed(hr = step("WaitEvent(source.Get(), MESourceStarted)", WaitEvent(source, MESourceStarted))))
    return hr;
  if (failed(hr = step("ExpectFrame(stream.Get(), factory.Get(), mode, 16, false, last)",
                       ExpectFrame(stream.get(), token, mode, 16, false))))
    return hr;
  if (failed(hr = step("Child(brightness, child)", Child(b1)))) return hr;
  sleep_ms(800);
  if (failed(hr = step("ExpectFrame(stream.Get(), factory.Get(), mode, brightness, i == 0, last)",
                       ExpectFrame(stream.get(), token, mode, b1, i == 0))))
    return hr;
  // One writer at a time: the child holds the lease.
  FrameWriterLease second;
  // The lease is tried from this process while the child writes, and getting it would mean two
  // writers on one ring.
  if (second.acquire(true, qpc_now_ns())) return E_FAIL;
  // Restarts the broker under a running child. The pause outlasts the half second for which a
  // writer keeps its old ring after its last successful check, and the source must then show a
  // slate.
  if (i != 0) {
    stop_test_broker(state_.broker);
    sleep_ms(610);
    if (failed(hr = step("ExpectFrame(stream.Get(), factory.Get(), mode, 16, false, last)",
                         ExpectFrame(stream.get(), token, mode, 16, false))))
      return hr;
    state_.broker = make_test_broker();
    if (!run_test_broker(state_.broker.get(), state_.o)) return E_FAIL;
    // The child was not restarted, so a live picture here proves that both it and the source found
    // the new broker. ExpectFrame's own 500 ms allowance is the only wait.
    if (failed(hr = step("ExpectFrame(stream.Get(), factory.Get(), mode, brightness, false, last)",
                         ExpectFrame(stream.get(), token, mode, b1, false))))
      return hr;
  }
  if (failed(end_child())) return E_FAIL;
  // Gives the dead writer's last picture time to lapse, since the check for 16 allows no second
  // frame.
  sleep_ms(550);
  if (failed(hr = step("ExpectFrame(stream.Get(), factory.Get(), mode, 16, false, last)",
                       ExpectFrame(stream.get(), token, mode, 16, false))))
    return hr;
  // A new process must be able to take over the lease of one that was killed while holding it.
  if (failed(hr = step("Child(recovered, child)", Child(b2)))) return hr;
  sleep_ms(800);
  if (failed(hr = step("ExpectFrame(stream.Get(), factory.Get(), mode, recovered, i != 0, last)",
                       ExpectFrame(stream.get(), token, mode, b2, i != 0))))
    return hr;
  if (failed(end_child())) return E_FAIL;
  if (failed(hr = step("source->Stop()", source->Stop())) ||
      failed(hr = step("WaitEvent(stream.Get(), MEStreamStopped)", WaitEvent(stream.get(), MEStreamStopped))) ||
      failed(hr = step("WaitEvent(source.Get(), MESourceStopped)", WaitEvent(source, MESourceStopped))))
    return hr;
  // A stopped stream refuses requests with this error, while after shutdown run expects
  // MF_E_SHUTDOWN instead.
  if (stream->RequestSample(nullptr) != MF_E_INVALIDREQUEST) return E_FAIL;
  // The next cycle begins by expecting a slate, so the killed child's pictures must have lapsed by
  // then.
  sleep_ms(550);
  return S_OK;
}

// Repeats the check as an application would, through a reader that makes its own sample requests.
// Tokens and last_ therefore play no part, and CheckBytes is applied directly to the bytes read.
Hresult SourceCheck::reader_pass() {
  OwnedActivation reader_source;
  ComPtr<IMFMediaSource> reader_media;
  HRESULT hr;
  if (failed(hr = step("factory->CreateInstance(nullptr, IID_PPV_ARGS(&reader_source.activation))",
                       factory_->CreateInstance(nullptr, IID_IMFActivate, reader_source.activation.put_void()))) ||
      failed(hr = step("reader_source.activation->SetUINT32(local_test, TRUE)",
                       reader_source.activation->SetUINT32(kvvc::mf::k_local_test, 1))) ||
      failed(hr = step("reader_source.activation->ActivateObject(IID_PPV_ARGS(&reader_media))",
                       reader_source.activation->ActivateObject(IID_IMFMediaSource, reader_media.put_void()))))
    return hr;
  ComPtr<IMFPresentationDescriptor> pd;
  ComPtr<IMFStreamDescriptor> sd;
  ComPtr<IMFMediaTypeHandler> handler;
  ComPtr<IMFMediaType> reader_type;
  BOOL selected = 0;
  // The first three steps print the same call, so the line alone does not tell which of them
  // failed.
  if (failed(hr = step("MFCreateSourceReaderFromMediaSource(reader_media.Get(), nullptr, &reader)",
                       reader_media->CreatePresentationDescriptor(pd.put()))) ||
      failed(hr = step("MFCreateSourceReaderFromMediaSource(reader_media.Get(), nullptr, &reader)",
                       pd->GetStreamDescriptorByIndex(0, &selected, sd.put()))) ||
      failed(hr = step("MFCreateSourceReaderFromMediaSource(reader_media.Get(), nullptr, &reader)",
                       sd->GetMediaTypeHandler(handler.put()))) ||
      failed(hr = step("reader->GetNativeMediaType(0, 1, &reader_type)", handler->GetMediaTypeByIndex(1, reader_type.put()))))
    return hr;
  kvvc::mf::SyncSourceReader reader;
  std::string why;
  if (failed(hr = step("reader->SetCurrentMediaType(0, nullptr, reader_type.Get())", reader.open(reader_media.get(), 1, &why))) ||
      failed(hr = step("VerifyType(reader_type.Get(), kvvc::modes[1])", VerifyType(reader_type.get(), kvvc::modes[1]))))
    return hr;
  if (failed(hr = step("Child(112, child)", Child(112)))) return hr;
  sleep_ms(800);
  const CameraMode& mode = kvvc::modes[1];
  for (int n = 0; n < 16; ++n) {
    kvvc::mf::ReadSample s;
    if (failed(reader.read(&s, 3000))) return E_FAIL;
    // 1'037'760 is the centre byte at 1920x1080, so a shorter sample skips the slate test and goes
    // to CheckBytes, which rejects its size.
    const bool waiting = s.nv12.size() > 1'037'760 && slate_kind(s.nv12.data(), s.nv12.size(), 1920, 1080) >= 0;
    // Up to 15 waiting frames are passed over; the sixteenth is checked whatever it shows, so a
    // writer that never appears ends in a failure.
    if (waiting && n < 15) continue;
    if (failed(hr = step("CheckPixels(sample.Get(), kvvc::modes[1], 112, false)",
                         CheckBytes(s.nv12.data(), s.nv12.size(), mode, 112, false))))
      return hr;
    break;
  }
  // This child is not killed: it must finish by itself within six seconds, which also covers the
  // writer's normal exit.
  if (!state_.child.wait(6000)) return E_FAIL;
  std::fprintf(state_.o.out,
               "PASS: direct COM and Source Reader, both modes, rejection, decoded NV12, two-process writer, slate and recovery\n");
  std::fflush(state_.o.out);
  return S_OK;
}

Hresult SourceCheck::run() {
  using GetClassObject = HRESULT (*)(const GUID&, const GUID&, void**);
  // Starts as null so that the test after bind can tell that the entry point was not found.
  GetClassObject get_factory = nullptr;
  library_.bind("DllGetClassObject", get_factory);
  if (!get_factory) return hresult_from_win32(127);  // the procedure is not in the library
  HRESULT hr;
  if (failed(hr = step("get_factory(clsid, IID_PPV_ARGS(&factory))",
                       get_factory(kvvc::mf::k_source_clsid, IID_IClassFactory, factory_.put_void()))))
    return hr;
  OwnedActivation owned;
  ComPtr<IMFMediaSourceEx> source;
  if (failed(hr = step("factory->CreateInstance(nullptr, IID_PPV_ARGS(&owned.activation))",
                       factory_->CreateInstance(nullptr, IID_IMFActivate, owned.activation.put_void()))) ||
      failed(hr = step("owned.activation->SetUINT32(local_test, TRUE)", owned.activation->SetUINT32(kvvc::mf::k_local_test, 1))) ||
      failed(hr = step("owned.activation->ActivateObject(IID_PPV_ARGS(&source))",
                       owned.activation->ActivateObject(IID_IMFMediaSourceEx, source.put_void()))))
    return hr;
  ComPtr<IMFPresentationDescriptor> presentation;
  ComPtr<IMFStreamDescriptor> descriptor;
  ComPtr<IMFMediaTypeHandler> handler;
  BOOL selected = 0;
  DWORD count = 0;
  if (failed(hr = step("source->CreatePresentationDescriptor(&presentation)", source->CreatePresentationDescriptor(presentation.put()))) ||
      failed(hr = step("presentation->GetStreamDescriptorByIndex(0, &selected, &descriptor)",
                       presentation->GetStreamDescriptorByIndex(0, &selected, descriptor.put()))) ||
      failed(hr = step("descriptor->GetMediaTypeHandler(&handler)", descriptor->GetMediaTypeHandler(handler.put()))) ||
      failed(hr = step("handler->GetMediaTypeCount(&count)", handler->GetMediaTypeCount(&count))))
    return hr;
  // mode_pass uses one index for both the handler's types and kvvc::modes, so the source must
  // offer exactly four, in the same order.
  if (!selected || count != 4) return E_FAIL;
  ComPtr<IMFMediaStream2> stream;
  for (std::uint32_t i = 0; i < 4; ++i)
    if (failed(hr = mode_pass(i, source.get(), presentation.get(), handler.get(), &stream))) return hr;
  // Shut down explicitly rather than left to the destructor, so that the result can be checked and
  // the stream, still referenced here, can be asked once more.
  if (failed(hr = step("owned.activation->ShutdownObject()", owned.activation->ShutdownObject()))) return hr;
  if (stream->RequestSample(nullptr) != MF_E_SHUTDOWN) return E_FAIL;
  return reader_pass();
}

}  // namespace

// The check object lives only for this call, so its factory reference is released before the
// caller gets control back and can unload the library.
Hresult verify_camera_source(const kvos::DynamicLibrary& library, VerifyState& state) {
  SourceCheck check(library, state);
  return check.run();
}

}  // namespace kvvc::tool
