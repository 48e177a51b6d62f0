/*
 * Serves live NV12 video as a media source with one stream in four modes. A class factory makes an
 * activation object, which makes the source on demand, and the source owns the stream.
 * Source::Start matches the given descriptor's current type to a mode and sets the stream running;
 * RequestSample then queues tokens that the stream's worker thread answers at a fixed pace with a
 * ring frame or a slate, sent as events. Locks nest in the order activation, source, stream.
 * Source and stream hold references to each other, so Shutdown is needed to free them.
 */
#include "camera/mf/source.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "camera/com/attributes.h"
#include "camera/ring/reader.h"
#include "receiver/bridge/camera_ring.h"
#include "camera/ring/slate.h"
#include "camera/ring/test_fault.h"

namespace kvvc::mf {

using namespace kvmf;

namespace {

// Size of the ring of waiting requests; a request beyond it is refused rather than replacing an
// older one.
constexpr std::size_t kMaxRequests = 16;
// Half a second, handed down to read_frame as its limit.
constexpr std::int64_t kReaderLimitNs = 500'000'000;
// One day, the longest single wait of the worker. The loop reads the clock again after waking, so
// a longer gap is simply waited out in pieces.
constexpr std::int64_t kMaxWaitMs = 86'400'000;

class Source;

// The one video stream. Callers' threads change its state and queue requests under mu_; one worker
// thread takes the requests and makes the samples. The worker holds mu_ while it fills a frame, so
// a call that needs the lock can wait that long.
class Stream final : public IMFMediaStream2 {
 public:
  Stream() { marshaler_.init(this); }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFMediaEventGenerator || riid == IID_IMFMediaStream ||
        riid == IID_IMFMediaStream2 || riid == IID_IAgileObject)
      return give_ref(static_cast<IMFMediaStream2*>(this), out);
    // IMarshal is not a base of this class; the marshaler member answers for it.
    if (riid == IID_IMarshal) return marshaler_.query(out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT

  HRESULT initialize(bool test_mode);
  // Closes a reference cycle, since the source already holds this stream. shutdown() breaks it
  // again.
  void set_source(IMFMediaSource* source) {
    std::lock_guard<std::mutex> l(mu_);
    source_ = source;
  }
  // The state change: with `mode` a mode to run in; with `event` the event to queue.
  HRESULT set_state(DWORD state, bool event, const PROPVARIANT* value, const CameraMode* mode);
  void shutdown();
  bool is_shut_down() {
    std::lock_guard<std::mutex> l(mu_);
    return shut_down_;
  }
  // Read without the lock: the descriptor and the types are set in initialize, before the stream
  // is handed out, and stay unchanged afterwards.
  ComPtr<IMFStreamDescriptor> descriptor() { return descriptor_; }
  const ComPtr<IMFMediaType>& type(int i) const { return types_[static_cast<std::size_t>(i)]; }

  KVMF_FORWARD_EVENTS(queue)
  HRESULT GetMediaSource(IMFMediaSource** source) override {
    if (!source) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    // source_ is empty until set_source has run and again after shutdown.
    if (shut_down_ || !source_) return MF_E_SHUTDOWN;
    *source = ComPtr<IMFMediaSource>(source_).detach();
    return S_OK;
  }
  HRESULT GetStreamDescriptor(IMFStreamDescriptor** sd) override {
    if (!sd) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return MF_E_SHUTDOWN;
    *sd = ComPtr<IMFStreamDescriptor>(descriptor_).detach();
    return S_OK;
  }
  // Just queues the token; the sample or an error arrives later as an event. A null token is a
  // valid request too, because request_count_ and not the slot's content says what is waiting.
  HRESULT RequestSample(IUnknown* token) override {
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return MF_E_SHUTDOWN;
    if (state_ != MF_STREAM_STATE_RUNNING) return MF_E_INVALIDREQUEST;
    if (request_count_ >= kMaxRequests) return MF_E_NOTACCEPTING;
    // The slot after the newest request, wrapping around: with head 14 and 5 waiting, 19 % 16
    // gives slot 3.
    requests_[(request_head_ + request_count_) % kMaxRequests] = token;
    ++request_count_;
    cv_.notify_all();
    return S_OK;
  }
  HRESULT SetStreamState(DWORD state) override {
    if (state == MF_STREAM_STATE_PAUSED) return MF_E_INVALID_STATE_TRANSITION;
    if (state != MF_STREAM_STATE_STOPPED && state != MF_STREAM_STATE_RUNNING) return E_INVALIDARG;
    // No mode is passed, so running resumes in the mode the last Start chose and fails if there
    // was none. No event is sent for this change.
    return set_state(state, false, nullptr, nullptr);
  }
  HRESULT GetStreamState(DWORD* state) override {
    if (!state) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return MF_E_SHUTDOWN;
    *state = state_;
    return S_OK;
  }

 private:
  ~Stream() = default;
  // Hands out a separate reference, so the queue can be used without holding mu_. Empty after
  // shutdown.
  ComPtr<IMFMediaEventQueue> queue() {
    std::lock_guard<std::mutex> l(mu_);
    return queue_;
  }
  // The caller must hold mu_. Requests dropped here get neither a sample nor an error event.
  void release_requests() {
    for (auto& r : requests_) r.reset();
    request_head_ = request_count_ = 0;
  }
  void worker();
  HRESULT produce_sample(IUnknown* token);

  // Guards the members below, except types_ and descriptor_, which are fixed in initialize, and
  // the join of worker_ in shutdown.
  std::mutex mu_;
  // Signalled on a new request, a state change and shutdown, the three things the worker may be
  // waiting for.
  std::condition_variable cv_;
  ComPtr<IMFMediaEventQueue> queue_;
  ComPtr<IMFMediaType> types_[4];
  ComPtr<IMFStreamDescriptor> descriptor_;
  ComPtr<IMFMediaSource> source_;
  // Started by the first run and kept through later stops. shutdown must join it, since destroying
  // a joinable std::thread ends the process.
  std::thread worker_;
  ComPtr<IUnknown> requests_[kMaxRequests];
  // Position of the oldest request and the number waiting; both index requests_ as a ring.
  std::size_t request_head_ = 0, request_count_ = 0;
  DWORD state_ = MF_STREAM_STATE_STOPPED;
  bool shut_down_ = false;
  bool test_mode_ = false;
  // Kept across stops, so sample times go on increasing after a restart.
  std::int64_t last_sample_time_ = 0;
  // A width of 0 means that no mode has been chosen yet.
  std::uint32_t width_ = 0, height_ = 0, mode_fps_ = 30;
  std::int32_t pace_fps_ = 30;
  // Earliest time, on the qpc_now_ns clock, at which the next request may be answered.
  std::int64_t next_due_ns_ = 0;
  FrameReader reader_;
  FreeThreadedPart marshaler_;
};

HRESULT Stream::initialize(bool test_mode) {
  test_mode_ = test_mode;
  HRESULT hr = MFCreateEventQueue(queue_.put());
  if (failed(hr)) return hr;
  // Borrowed pointers for the call below; types_ keeps the references.
  IMFMediaType* raw[4];
  for (int i = 0; i < 4; ++i) {
    hr = make_mode_type(modes[i], types_[i].put());
    if (failed(hr)) return hr;
    raw[i] = types_[i].get();
  }
  // Stream id 0 is the one that Source::Start and GetStreamAttributes accept.
  hr = MFCreateStreamDescriptor(0, 4, raw, descriptor_.put());
  if (failed(hr)) return hr;
  descriptor_->SetUINT32(MF_DEVICESTREAM_STREAM_ID, 0);
  descriptor_->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, PINNAME_VIDEO_CAPTURE);
  descriptor_->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, 1);
  return descriptor_->SetUINT32(MF_DEVICESTREAM_FRAMESERVER_SHARED, 1);
}

// Checks and changes happen under mu_, the event is queued after it is released. Asking for the
// present state again is allowed and still sends the event if one was requested, which
// Source::Start relies on.
HRESULT Stream::set_state(DWORD state, bool event, const PROPVARIANT* value, const CameraMode* mode) {
  ComPtr<IMFMediaEventQueue> q;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return MF_E_SHUTDOWN;
    if (state == MF_STREAM_STATE_RUNNING) {
      if (mode) {
        // A running stream accepts its own mode again but not another: going from 30 to 60 per
        // second needs a stop first.
        if (state_ == MF_STREAM_STATE_RUNNING &&
            (mode->width != width_ || mode->height != height_ || mode->fps != mode_fps_))
          return MF_E_INVALIDREQUEST;
        width_ = mode->width;
        height_ = mode->height;
        mode_fps_ = mode->fps;
      } else if (width_ == 0) {
        return MF_E_INVALIDREQUEST;  // no mode was ever chosen
      }
      if (!worker_.joinable()) {
        try {
          // The new thread's first act is to lock mu_, so it waits until this call has finished
          // the state change.
          worker_ = std::thread([this] { worker(); });
        } catch (...) {
          // std::thread reports failure by throwing, and an exception must not leave a COM method.
          return E_OUTOFMEMORY;
        }
      }
    }
    if (state != state_) {
      if (state == MF_STREAM_STATE_RUNNING) {
        // The first request after a start is due at once. A repeated start does not come through
        // here, so it cannot reset the pacing.
        next_due_ns_ = qpc_now_ns();
      } else {
        release_requests();
        reader_.drop_mapping();  // a later start looks for the broker afresh
      }
      state_ = state;
    }
    cv_.notify_all();
    // A reference taken under the lock stays usable below even if shutdown moves queue_ away
    // meanwhile.
    q = queue_;
  }
  if (!event || !q) return S_OK;
  return q->QueueEventParamVar(state == MF_STREAM_STATE_RUNNING ? MEStreamStarted : MEStreamStopped, GUID_NULL, S_OK,
                               value);
}

// Runs in three steps: raise the flag, join the worker, then clear what the worker used. A second
// call returns at once.
void Stream::shutdown() {
  ComPtr<IMFMediaEventQueue> q;
  // Declared outside the locked blocks, so these references are dropped after mu_ is free;
  // releasing the source's last one must not happen under the lock.
  ComPtr<IMFMediaSource> src;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    release_requests();
    cv_.notify_all();
  }
  // Joined without holding mu_: the worker needs the lock to wake and see shut_down_, so joining
  // under it would deadlock.
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Comes after the join, when no frame can still be in the middle of being read from the
    // mapping.
    reader_.drop_mapping();
    reader_.epoch = 0;
    reader_.next_attempt_ns = 0;
    reader_.last_frame_time_ns = 0;
    reader_.last_sequence = 0;
    q = std::move(queue_);
    src = std::move(source_);  // breaks the source <-> stream cycle
  }
  if (q) q->Shutdown();
}

// Holds mu_ except inside the condition variable's waits. After each wake it starts over and tests
// shutdown, requests, state and due time again, so a stop during a wait cannot lead to a late
// sample.
void Stream::worker() {
  std::unique_lock<std::mutex> l(mu_);
  while (!shut_down_) {
    if (request_count_ == 0 || state_ != MF_STREAM_STATE_RUNNING) {
      cv_.wait(l);
      continue;
    }
    const std::int64_t now = qpc_now_ns();
    if (now < next_due_ns_) {
      // Rounded up to whole milliseconds: 16.2 ms left waits 17. Rounding down would turn the last
      // fraction into waits of 0 ms and keep the thread spinning.
      const std::int64_t ms = std::min<std::int64_t>((next_due_ns_ - now + 999'999) / 1'000'000, kMaxWaitMs);
      cv_.wait_for(l, std::chrono::milliseconds(ms));
      continue;
    }
    // Taken out of the ring before the sample is made, so the request is used up even if making it
    // fails.
    ComPtr<IUnknown> token = std::move(requests_[request_head_]);
    request_head_ = (request_head_ + 1) % kMaxRequests;
    --request_count_;
    // Looked up again for each sample, because the writer may appear, vanish or change its rate
    // while the stream runs.
    pace_fps_ = reader_pace(reader_, mode_fps_);
    // The period is 33,333,333 ns at 30 per second and 16,666,666 ns at 60; the pace is one of
    // these two, so the division is never by zero.
    next_due_ns_ = advance_due(next_due_ns_, now, 1'000'000'000 / pace_fps_);
    HRESULT hr;
    try {
      hr = produce_sample(token.get());
    } catch (...) {
      // An exception that left the thread function would end the process; here it becomes an error
      // for this one request.
      hr = E_OUTOFMEMORY;
    }
    // The failure is reported on the stream's events and the worker carries on with the next
    // request.
    if (failed(hr) && queue_) queue_->QueueEventParamVar(MEError, GUID_NULL, hr, nullptr);
  }
}

// Called by the worker with mu_ held, which is why it may use the mode, the reader and queue_
// directly.
HRESULT Stream::produce_sample(IUnknown* token) {
  const Mode mode{static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_),
                  static_cast<std::int32_t>(mode_fps_)};
  ComPtr<IMFSample> sample;
  HRESULT hr = make_camera_sample(reader_, test_mode_, mode, pace_fps_, &last_sample_time_, sample.put());
  if (failed(hr)) return hr;
  // The token travels on the sample so that the caller can tell which request it answers; a
  // request made without one gets a sample without one.
  if (token && !fault::broken(fault::no_token) && failed(hr = sample->SetUnknown(MFSampleExtension_Token, token)))
    return hr;
  return queue_->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample.get());
}

// The media source around the single stream. Start and Stop hold mu_ from beginning to end, so two
// of them cannot mix their state changes or events. Most methods answer MF_E_SHUTDOWN once
// Shutdown has run.
class Source final : public IMFMediaSourceEx, public IMFSampleAllocatorControl, public IMFGetService, public IKsControl {
 public:
  Source() { marshaler_.init(static_cast<IMFMediaSourceEx*>(this)); }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Several bases derive from IUnknown, so IUnknown must come through the same base each time;
    // COM compares that pointer to decide whether two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == IID_IMFMediaEventGenerator || riid == IID_IMFMediaSource ||
        riid == IID_IMFMediaSourceEx || riid == IID_IAgileObject)
      return give_ref(static_cast<IMFMediaSourceEx*>(this), out);
    if (riid == IID_IMFSampleAllocatorControl) return give_ref(static_cast<IMFSampleAllocatorControl*>(this), out);
    if (riid == IID_IMFGetService) return give_ref(static_cast<IMFGetService*>(this), out);
    if (riid == IID_IKsControl) return give_ref(static_cast<IKsControl*>(this), out);
    if (riid == IID_IMarshal) return marshaler_.query(out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT

  HRESULT initialize(bool test_mode, IMFAttributes* activation_store) {
    HRESULT hr = MFCreateEventQueue(queue_.put());
    if (failed(hr)) return hr;
    if (failed(hr = MFCreateAttributes(attributes_.put(), 4))) return hr;
    // Copies what the host set on the activation object. The type and the name are written
    // afterwards, so they replace copied values under those keys.
    if (activation_store && failed(hr = activation_store->CopyAllItems(attributes_.get()))) return hr;
    attributes_->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    attributes_->SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, k_friendly_name);
    stream_ = ComPtr<Stream>::attach(new (std::nothrow) Stream());
    if (!stream_) return E_OUTOFMEMORY;
    if (failed(hr = stream_->initialize(test_mode))) return hr;
    // The returned ComPtr is a temporary, yet the raw pointer stays valid because the stream holds
    // its descriptor too.
    IMFStreamDescriptor* sd = stream_->descriptor().get();
    if (failed(hr = MFCreatePresentationDescriptor(1, &sd, presentation_.put()))) return hr;
    // Selected here so that the clones handed out start with the stream selected; Start refuses a
    // descriptor where it is not.
    presentation_->SelectStream(0);
    // Last, because from here on source and stream keep each other alive until Shutdown.
    stream_->set_source(this);
    return S_OK;
  }

  KVMF_FORWARD_EVENTS(queue)
  HRESULT GetCharacteristics(DWORD* characteristics) override {
    if (!characteristics) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return MF_E_SHUTDOWN;
    *characteristics = MFMEDIASOURCE_IS_LIVE;
    return S_OK;
  }
  HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor** pd) override {
    if (!pd) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return MF_E_SHUTDOWN;
    // Callers get a clone, so selecting or deselecting the stream on it leaves the source's own
    // descriptor as it was.
    return presentation_->Clone(pd);
  }
  HRESULT Start(IMFPresentationDescriptor* pd, const GUID* time_format, const PROPVARIANT* start) override;
  HRESULT Stop() override {
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return MF_E_SHUTDOWN;
    // The stream queues its stop event first, then the source announces its own; both go out under
    // mu_, so a Start cannot slip between them.
    HRESULT hr = stream_->set_state(MF_STREAM_STATE_STOPPED, true, nullptr, nullptr);
    if (failed(hr)) return hr;
    return queue_->QueueEventParamVar(MESourceStopped, GUID_NULL, S_OK, nullptr);
  }
  HRESULT Pause() override {
    std::lock_guard<std::mutex> l(mu_);
    return shut_down_ ? MF_E_SHUTDOWN : MF_E_INVALID_STATE_TRANSITION;
  }
  HRESULT Shutdown() override {
    ComPtr<Stream> stream;
    ComPtr<IMFMediaEventQueue> q;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (shut_down_) return MF_E_SHUTDOWN;
      shut_down_ = true;
      // Both are moved out under the lock and shut down after it is released. Stream::shutdown
      // waits for the worker, and meanwhile other calls can already get MF_E_SHUTDOWN instead of
      // blocking.
      stream = std::move(stream_);
      q = std::move(queue_);
    }
    if (stream) stream->shutdown();
    stream.reset();
    return q ? q->Shutdown() : S_OK;
  }
  HRESULT GetSourceAttributes(IMFAttributes** attributes) override {
    if (!attributes) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    if (shut_down_) return MF_E_SHUTDOWN;
    *attributes = ComPtr<IMFAttributes>(attributes_).detach();
    return S_OK;
  }
  HRESULT GetStreamAttributes(DWORD stream_id, IMFAttributes** attributes) override {
    if (!attributes) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    // The shutdown checks come before the id check, so a wrong id after shutdown still reports the
    // shutdown.
    if (shut_down_ || !stream_ || stream_->is_shut_down()) return MF_E_SHUTDOWN;
    if (stream_id != 0) return MF_E_INVALIDSTREAMNUMBER;
    return stream_->descriptor()->QueryInterface(IID_IMFAttributes, reinterpret_cast<void**>(attributes));
  }
  HRESULT SetD3DManager(IUnknown*) override {
    std::lock_guard<std::mutex> l(mu_);
    return shut_down_ ? MF_E_SHUTDOWN : S_OK;  // samples are always system memory
  }
  HRESULT SetDefaultAllocator(DWORD output_stream_id, IUnknown*) override {
    return output_stream_id == 0 ? S_OK : MF_E_INVALIDSTREAMNUMBER;
  }
  HRESULT GetAllocatorUsage(DWORD output_stream_id, DWORD* input_stream_id, DWORD* usage) override {
    if (!input_stream_id || !usage) return E_POINTER;
    if (output_stream_id != 0) return MF_E_INVALIDSTREAMNUMBER;
    *input_stream_id = 0;
    *usage = 1;  // the source makes its own samples
    return S_OK;
  }
  HRESULT GetService(REFGUID, REFIID, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> l(mu_);
    return shut_down_ ? MF_E_SHUTDOWN : MF_E_UNSUPPORTED_SERVICE;
  }
  HRESULT KsProperty(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* returned) override { return no_ks(returned); }
  HRESULT KsMethod(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* returned) override { return no_ks(returned); }
  HRESULT KsEvent(KSIDENTIFIER*, ULONG, void*, ULONG, ULONG* returned) override { return no_ks(returned); }

 private:
  ~Source() = default;
  HRESULT no_ks(ULONG* returned) {
    // Nothing is written to the caller's buffer, so the byte count is 0 on both results.
    if (returned) *returned = 0;
    std::lock_guard<std::mutex> l(mu_);
    return shut_down_ ? MF_E_SHUTDOWN : HRESULT_ERROR_SET_NOT_FOUND;  // no kernel-streaming properties
  }
  ComPtr<IMFMediaEventQueue> queue() {
    std::lock_guard<std::mutex> l(mu_);
    return queue_;
  }

  // Held while calling into the stream, whose own lock then nests inside this one; the stream must
  // not call back into the source while holding its lock.
  std::mutex mu_;
  ComPtr<IMFMediaEventQueue> queue_;
  ComPtr<IMFAttributes> attributes_;
  ComPtr<IMFPresentationDescriptor> presentation_;
  ComPtr<Stream> stream_;
  bool shut_down_ = false;
  // Set once the stream object has been announced and not reset by Stop, so later starts report an
  // updated stream rather than a new one.
  bool announced_ = false;
  FreeThreadedPart marshaler_;
};

// Checks the whole request before touching the stream, so a refused start leaves its state as it
// was and sends no events.
HRESULT Source::Start(IMFPresentationDescriptor* pd, const GUID* time_format, const PROPVARIANT* start) {
  if (!pd || !start) return E_POINTER;
  if (time_format && !(*time_format == GUID_NULL)) return MF_E_UNSUPPORTED_TIME_FORMAT;
  // A live source cannot seek, so the accepted positions are "from here" (empty) and 0.
  if (!(start->vt == VT_EMPTY || (start->vt == VT_I8 && start->hVal == 0))) return MF_E_INVALIDREQUEST;
  std::lock_guard<std::mutex> l(mu_);
  if (shut_down_) return MF_E_SHUTDOWN;
  DWORD count = 0;
  HRESULT hr = pd->GetStreamDescriptorCount(&count);
  if (failed(hr)) return hr;
  if (count != 1) return MF_E_INVALIDREQUEST;
  BOOL selected = 0;
  ComPtr<IMFStreamDescriptor> sd;
  if (failed(hr = pd->GetStreamDescriptorByIndex(0, &selected, sd.put()))) return hr;
  // Starts at an id the stream does not have, so an identifier that was not written cannot pass
  // for stream 0.
  DWORD id = 1;
  if (failed(hr = sd->GetStreamIdentifier(&id))) return hr;
  if (id != 0 || !selected) return MF_E_INVALIDREQUEST;
  ComPtr<IMFMediaTypeHandler> handler;
  ComPtr<IMFMediaType> current;
  if (failed(hr = sd->GetMediaTypeHandler(handler.put()))) return hr;
  if (failed(hr = handler->GetCurrentMediaType(current.put()))) return hr;
  const CameraMode* mode = nullptr;
  for (int i = 0; i < 4 && !mode; ++i) {
    DWORD flags = 0;
    // IsEqual answers S_FALSE when the types differ in some part. That is not a failure, and the
    // flags tell which parts agreed.
    hr = stream_->type(i)->IsEqual(current.get(), &flags);
    if (failed(hr)) return hr;
    // Major type, format type and format data must match. The remaining flag, for user data, is
    // not asked for, so a type that differs just there still selects the mode.
    const DWORD need = MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_DATA;
    if ((flags & need) == need) mode = &modes[i];
  }
  if (!mode) return MF_E_INVALIDMEDIATYPE;
  PROPVARIANT at;
  at.vt = VT_I8;
  // One time for both started events, so stream and source report the same start.
  at.hVal = MFGetSystemTime();
  // Runs the stream before it is announced, so an application can request a sample as soon as it
  // receives the stream, and a failure to run announces nothing. No event yet: the stream object
  // has to be known first.
  if (failed(hr = stream_->set_state(MF_STREAM_STATE_RUNNING, false, nullptr, mode))) return hr;
  IUnknown* stream_unk = static_cast<IMFMediaStream2*>(stream_.get());
  hr = queue_->QueueEventParamUnk(announced_ || fault::broken(fault::updated_first) ? MEUpdatedStream : MENewStream, GUID_NULL, S_OK, stream_unk);
  if (failed(hr)) return hr;
  announced_ = true;
  // The state is already running in this mode, so this call just queues MEStreamStarted and leaves
  // the pacing alone.
  if (failed(hr = stream_->set_state(MF_STREAM_STATE_RUNNING, true, &at, mode))) return hr;
  return queue_->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, &at);
}

// Passes the attribute methods through to another store, which lets an activation object act as an
// attribute store itself. What a host sets this way reaches the source, since ActivateObject
// copies the store.
#define KVMF_FORWARD_ATTRIBUTES(store)                                                                           \
  HRESULT GetItem(REFGUID k, PROPVARIANT* v) override { return store->GetItem(k, v); }                           \
  HRESULT GetItemType(REFGUID k, MF_ATTRIBUTE_TYPE* t) override { return store->GetItemType(k, t); }             \
  HRESULT CompareItem(REFGUID k, const PROPVARIANT& v, BOOL* r) override { return store->CompareItem(k, v, r); } \
  HRESULT Compare(IMFAttributes* a, MF_ATTRIBUTES_MATCH_TYPE t, BOOL* r) override { return store->Compare(a, t, r); } \
  HRESULT GetUINT32(REFGUID k, UINT32* v) override { return store->GetUINT32(k, v); }                           \
  HRESULT GetUINT64(REFGUID k, UINT64* v) override { return store->GetUINT64(k, v); }                           \
  HRESULT GetDouble(REFGUID k, double* v) override { return store->GetDouble(k, v); }                           \
  HRESULT GetGUID(REFGUID k, GUID* v) override { return store->GetGUID(k, v); }                                 \
  HRESULT GetStringLength(REFGUID k, UINT32* n) override { return store->GetStringLength(k, n); }               \
  HRESULT GetString(REFGUID k, WCHAR* v, UINT32 s, UINT32* n) override { return store->GetString(k, v, s, n); } \
  HRESULT GetAllocatedString(REFGUID k, WCHAR** v, UINT32* n) override { return store->GetAllocatedString(k, v, n); } \
  HRESULT GetBlobSize(REFGUID k, UINT32* n) override { return store->GetBlobSize(k, n); }                       \
  HRESULT GetBlob(REFGUID k, BYTE* b, UINT32 s, UINT32* n) override { return store->GetBlob(k, b, s, n); }       \
  HRESULT GetAllocatedBlob(REFGUID k, BYTE** b, UINT32* n) override { return store->GetAllocatedBlob(k, b, n); } \
  HRESULT GetUnknown(REFGUID k, REFIID i, void** o) override { return store->GetUnknown(k, i, o); }             \
  HRESULT SetItem(REFGUID k, const PROPVARIANT& v) override { return store->SetItem(k, v); }                    \
  HRESULT DeleteItem(REFGUID k) override { return store->DeleteItem(k); }                                       \
  HRESULT DeleteAllItems() override { return store->DeleteAllItems(); }                                         \
  HRESULT SetUINT32(REFGUID k, UINT32 v) override { return store->SetUINT32(k, v); }                            \
  HRESULT SetUINT64(REFGUID k, UINT64 v) override { return store->SetUINT64(k, v); }                            \
  HRESULT SetDouble(REFGUID k, double v) override { return store->SetDouble(k, v); }                            \
  HRESULT SetGUID(REFGUID k, REFGUID v) override { return store->SetGUID(k, v); }                               \
  HRESULT SetString(REFGUID k, const WCHAR* v) override { return store->SetString(k, v); }                      \
  HRESULT SetBlob(REFGUID k, const BYTE* b, UINT32 n) override { return store->SetBlob(k, b, n); }              \
  HRESULT SetUnknown(REFGUID k, IUnknown* v) override { return store->SetUnknown(k, v); }                       \
  HRESULT LockStore() override { return store->LockStore(); }                                                   \
  HRESULT UnlockStore() override { return store->UnlockStore(); }                                               \
  HRESULT GetCount(UINT32* n) override { return store->GetCount(n); }                                           \
  HRESULT GetItemByIndex(UINT32 i, GUID* k, PROPVARIANT* v) override { return store->GetItemByIndex(i, k, v); } \
  HRESULT CopyAllItems(IMFAttributes* d) override { return store->CopyAllItems(d); }

// Holds at most one source. Repeated ActivateObject calls return that same source until
// ShutdownObject or DetachObject lets go of it.
class Activation final : public IMFActivate {
 public:
  explicit Activation(ComPtr<IMFAttributes> store) : store_(std::move(store)) { marshaler_.init(this); }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMFAttributes || riid == IID_IMFActivate || riid == IID_IAgileObject)
      return give_ref(static_cast<IMFActivate*>(this), out);
    if (riid == IID_IMarshal) return marshaler_.query(out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  KVMF_FORWARD_ATTRIBUTES(store_)

  HRESULT ActivateObject(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> l(mu_);
    if (source_) return source_->QueryInterface(riid, out);
    auto fresh = ComPtr<Source>::attach(new (std::nothrow) Source());
    if (!fresh) return E_OUTOFMEMORY;
    UINT32 test = 0;
    // A flag that is missing or of another type counts as off. It is read when a source is
    // created, so changing it later does not affect the existing one.
    if (failed(store_->GetUINT32(k_local_test, &test))) test = 0;
    HRESULT hr = fresh->initialize(test != 0, store_.get());
    // The interface is queried before the source is kept, so an unsupported riid leaves the
    // activation object without a source.
    if (succeeded(hr)) hr = fresh->QueryInterface(riid, out);
    if (failed(hr)) {
      // Breaks the cycle that initialize may have closed; releasing `fresh` alone would then leave
      // source and stream holding each other.
      fresh->Shutdown();
      return hr;
    }
    source_ = fresh;
    return S_OK;
  }
  HRESULT ShutdownObject() override {
    ComPtr<Source> s;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Moved out so that the shutdown, which may wait for the worker thread, runs without mu_.
      s = std::move(source_);
    }
    if (!s) return S_OK;
    const HRESULT hr = s->Shutdown();
    // The application may have shut the source down itself; that is success here, since the result
    // is the same.
    return hr == MF_E_SHUTDOWN ? S_OK : hr;
  }
  // Lets go of the source without shutting it down. It lives on with whoever uses it, who must
  // shut it down, and the next ActivateObject makes a new one.
  HRESULT DetachObject() override {
    std::lock_guard<std::mutex> l(mu_);
    source_.reset();
    return S_OK;
  }

 private:
  ~Activation() = default;
  std::mutex mu_;
  ComPtr<IMFAttributes> store_;
  ComPtr<Source> source_;
  FreeThreadedPart marshaler_;
};

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) return give_ref(static_cast<IClassFactory*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    ComPtr<IMFAttributes> store;
    HRESULT hr = MFCreateAttributes(store.put(), 4);
    if (failed(hr)) return hr;
    // A fresh store for each activation object, so attributes set on one do not show on another.
    auto a = ComPtr<Activation>::attach(new (std::nothrow) Activation(store));
    if (!a) return E_OUTOFMEMORY;
    // If riid is not supported, the local reference is the last one and the object goes away here.
    return a->QueryInterface(riid, out);
  }
  // There is no lock to count: DllCanUnloadNow answers S_FALSE regardless, so the library stays
  // loaded anyway.
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  ~Factory() = default;
};

}  // namespace

// Allocates a buffer, fills it and wraps it in a timed sample. `last_sample_time` is read and
// updated, so the caller must pass the same variable for the whole life of a stream; `out` is set
// on success alone.
HRESULT make_camera_sample(FrameReader& reader, bool test_mode, const Mode& mode, std::int32_t pace,
                           std::int64_t* last_sample_time, IMFSample** out) {
  if (!out || !last_sample_time) return E_POINTER;
  // NV12 takes one byte per pixel for brightness and half as much again for colour: 1920 x 1080 x
  // 3 / 2 is 3,110,400 bytes.
  const DWORD size = static_cast<DWORD>(mode.width) * static_cast<DWORD>(mode.height) * 3 / 2;
  ComPtr<IMFMediaBuffer> buffer;
  HRESULT hr = MFCreateMemoryBuffer(size, buffer.put());
  if (failed(hr)) return hr;
  BYTE* data = nullptr;
  hr = buffer->Lock(&data, nullptr, nullptr);
  if (failed(hr)) return hr;
  // Cannot fail for lack of a picture: without a frame it draws the slate, so a request still gets
  // its sample.
  fill_picture_or_slate(reader, test_mode, data, mode, kReaderLimitNs);
  *last_sample_time = next_sample_time(MFGetSystemTime(), *last_sample_time);
  buffer->Unlock();
  // A new buffer's current length is 0, and readers take the length from there, so without this
  // the sample would look empty.
  if (failed(hr = buffer->SetCurrentLength(size))) return hr;
  ComPtr<IMFSample> sample;
  if (failed(hr = MFCreateSample(sample.put()))) return hr;
  if (failed(hr = sample->AddBuffer(buffer.get()))) return hr;
  sample->SetSampleTime(*last_sample_time);
  // In units of 100 ns: 333,333 at a pace of 30 and 166,666 at 60. It follows the actual pace, not
  // the mode's nominal rate.
  sample->SetSampleDuration(10'000'000 / (fault::broken(fault::half_duration) ? 60 : pace));
  *out = sample.detach();
  return S_OK;
}

// Builds the type that is offered for a mode and that Source::Start later compares with the
// application's choice. An attribute changed here therefore also changes what counts as a match.
HRESULT make_mode_type(const CameraMode& mode, IMFMediaType** out) {
  if (!out) return E_POINTER;
  ComPtr<IMFMediaType> t;
  HRESULT hr = MFCreateMediaType(t.put());
  if (failed(hr)) return hr;
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  t->SetUINT64(MF_MT_FRAME_SIZE, pack_2u32(mode.width, mode.height));
  t->SetUINT64(MF_MT_FRAME_RATE, pack_2u32(mode.fps, 1));
  t->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pack_2u32(1, 1));
  t->SetUINT32(MF_MT_INTERLACE_MODE, 2);
  t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  t->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
  // Has to agree with the buffer size computed in make_camera_sample.
  t->SetUINT32(MF_MT_SAMPLE_SIZE, mode.width * mode.height * 3 / 2);
  // Equal to the width, so rows follow each other without padding, which is how the sample size is
  // computed too.
  t->SetUINT32(MF_MT_DEFAULT_STRIDE, mode.width);
  t->SetUINT32(MF_MT_YUV_MATRIX, 1);
  t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, 2);
  t->SetUINT32(MF_MT_VIDEO_PRIMARIES, 2);
  hr = t->SetUINT32(MF_MT_TRANSFER_FUNCTION, 5);
  if (failed(hr)) return hr;
  *out = t.detach();
  return S_OK;
}

void fill_picture_or_slate(FrameReader& reader, bool test_mode, std::uint8_t* dest, const Mode& mode,
                           std::int64_t limit_ns) {
  // Gives read_frame the first try; whenever it declines, the whole picture is drawn below.
  if (reader.read_frame(test_mode, dest, mode, qpc_now_ns(), limit_ns)) return;
  const bool have_view = reader.view.valid();
  // A view may be mapped although no frame could be read. Its header then helps to choose the
  // slate; without a view the zeros passed on lead to variant 0.
  const RingHeader* h = have_view ? ring_header(reader.view.data()) : nullptr;
  const int variant = slate_variant(have_view, h ? ring_load(h->rate_class) : 0, h ? ring_load(h->heartbeat_ns) : 0,
                                    qpc_now_ns());
  fill_slate_or_black(dest, mode.width, mode.height, variant);
}

// Without a mapped view the rate is taken as 0, which pace_fps turns into 30.
std::int32_t reader_pace(const FrameReader& reader, std::uint32_t mode_fps) {
  const bool have_view = reader.view.valid();
  const std::int32_t rate = have_view ? ring_load(ring_header(reader.view.data())->rate_class) : 0;
  return pace_fps(have_view, rate, mode_fps);
}

// Reduces writer rate and mode to 30 or 60 and takes the lower. Writer 60 in a 60 mode gives 60;
// writer 60 in a 30 mode gives 30; no writer in a 60 mode gives 30; a rate class of 45 counts as
// 30.
std::int32_t pace_fps(bool have_view, std::int32_t rate_class, std::uint32_t mode_fps) {
  const std::int32_t w = have_view && rate_class >= 60 ? 60 : 30;
  const std::int32_t m = mode_fps >= 60 ? 60 : 30;
  return std::min(w, m);
}

// Steps from the due time rather than from now, so small delays don't add up: due at 100 with a
// period of 33, served at 110, the next is due at 133. Served at 200, the next is due at 233, so
// missed slots are skipped instead of sent in a burst.
std::int64_t advance_due(std::int64_t next_due_ns, std::int64_t now_ns, std::int64_t period_ns) {
  const std::int64_t next = next_due_ns + period_ns;
  return next > now_ns ? next : now_ns + period_ns;
}

// Keeps sample times strictly increasing even if the clock stands still or goes back: with a last
// time of 500, a clock of 500 or 480 gives 501.
std::int64_t next_sample_time(std::int64_t system_time, std::int64_t last_sample_time) {
  return system_time > last_sample_time ? system_time : last_sample_time + 1;
}

int slate_variant(bool have_view, std::int32_t rate_class, std::int64_t heartbeat_ns, std::int64_t now_ns) {
  const std::int64_t h = heartbeat_ns;
  return have_view && rate_class == -1 && h > 0 && now_ns - h < 500'000'000 && now_ns + 500'000'000 >= h ? 1 : 0;
}

// Serves a single class id. `out` is cleared before the id is checked, so a refused caller is left
// with null rather than a stale pointer.
HRESULT get_class_object(REFCLSID clsid, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(clsid == k_source_clsid)) return CLASS_E_CLASSNOTAVAILABLE;
  auto f = ComPtr<Factory>::attach(new (std::nothrow) Factory());
  if (!f) return E_OUTOFMEMORY;
  return f->QueryInterface(riid, out);
}

}  // namespace kvvc::mf
