#pragma once
// A capture graph's far end, for driving a capture filter as applications do: a renderer input pin
// that behaves like the usual graph base classes (during ReceiveConnection it asks the connecting
// pin its direction, its info and its connection type, answers its allocator requirements, may
// offer its own allocator, which can grant short buffers, and takes only the modes it is told to)
// and records every sample it receives; a reference clock moved by hand; a bare filter graph.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "camera/com/dshow.h"

namespace kvtest::ds {

using namespace kvmf;

struct Received {
  REFERENCE_TIME start = 0, end = 0;
  HRESULT time_hr = 0;
  bool sync = false, discontinuity = false, preroll = false;
  LONG length = 0;
  std::int64_t mono_ns = 0;        // when it arrived (steady clock)
  std::vector<std::uint8_t> pixels;  // only when the pin keeps pixels
};

// What one ReceiveConnection was offered.
struct Offer {
  LONG width = 0, height = 0;
  REFERENCE_TIME avg_time = 0;
  bool accepted = false;
};

// The answers the connecting pin gave to the calls back during ReceiveConnection.
struct CallBacks {
  int count = 0;
  HRESULT direction_hr = E_FAIL, info_hr = E_FAIL, media_type_hr = E_FAIL;
  PIN_DIRECTION direction = PINDIR_INPUT, info_direction = PINDIR_INPUT;
  std::u16string info_name;
};

class RendererPin final : public IPin, public IMemInputPin {
 public:
  struct Options {
    // Modes (width, height, frames per second) whose types the pin takes.
    struct Size {
      LONG width, height;
      int fps;
    };
    std::vector<Size> accepted = {{1280, 720, 30}, {1920, 1080, 30}, {1280, 720, 60}, {1920, 1080, 60}};
    bool offer_allocator = false;  // GetAllocator hands out the pin's own allocator
    LONG grant_bytes = 0;          // not 0: the own allocator grants at most this many bytes a buffer
    bool has_requirements = false;  // GetAllocatorRequirements answers `requirements`
    ALLOCATOR_PROPERTIES requirements{};
    bool keep_pixels = false;   // each Received keeps a copy of the sample's bytes
    bool hold_samples = false;  // samples are kept until release_held(): the allocator runs dry
    // Samples wait in a queue for take() instead of being recorded: an application's reading loop.
    // A reader that falls behind loses the oldest beyond `queue_limit`.
    bool queue = false;
    std::size_t queue_limit = 64;
  };
  static RendererPin* create(Options options);

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override;
  HRESULT Disconnect() override;
  HRESULT ConnectedTo(IPin** pin) override;
  HRESULT ConnectionMediaType(AM_MEDIA_TYPE* type) override;
  HRESULT QueryPinInfo(PIN_INFO* info) override;
  HRESULT QueryDirection(PIN_DIRECTION* dir) override {
    if (!dir) return E_POINTER;
    *dir = PINDIR_INPUT;
    return S_OK;
  }
  HRESULT QueryId(WCHAR** id) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* type) override { return type && accepts(*type) ? S_OK : S_FALSE; }
  HRESULT EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT EndOfStream() override { return S_OK; }
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }
  HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  HRESULT GetAllocator(IMemAllocator** allocator) override;
  HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL read_only) override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
  HRESULT ReceiveCanBlock() override { return S_FALSE; }

  // The oldest queued sample, waiting up to `timeout_ms` for one; false when none came.
  bool take(Received* out, int timeout_ms);
  // Waits until at least `n` samples arrived; false after `timeout_ms`.
  bool wait_received(std::size_t n, int timeout_ms);
  std::vector<Received> received();
  std::vector<Offer> offers();
  CallBacks call_backs();
  int disconnects();
  bool connected();
  IMemAllocator* notified_allocator();  // no new reference
  void release_held();
  // GetBuffer calls made on the pin's own allocator (counted as they begin).
  std::atomic<int> get_buffer_calls{0};

 private:
  explicit RendererPin(Options options) : options_(std::move(options)) {}
  ~RendererPin();
  bool accepts(const AM_MEDIA_TYPE& type) const;

  Options options_;
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  ComPtr<IPin> connected_;
  AM_MEDIA_TYPE type_{};
  ComPtr<IMemAllocator> own_allocator_, notified_;
  std::vector<Offer> offers_;
  CallBacks call_backs_;
  std::vector<Received> received_;
  std::deque<Received> queue_;
  std::vector<ComPtr<IMediaSample>> held_;
  int disconnects_ = 0;
};

// A reference clock whose time the test sets; GetTime fails while `fail` is set.
class ManualClock final : public IReferenceClock {
 public:
  static ManualClock* create() { return new ManualClock(); }
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTime(REFERENCE_TIME* time) override {
    if (!time) return E_POINTER;
    if (fail.load()) return E_FAIL;
    *time = now.load();
    return S_OK;
  }
  HRESULT AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HANDLE, DWORD_PTR*) override { return E_NOTIMPL; }
  HRESULT AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HANDLE, DWORD_PTR*) override { return E_NOTIMPL; }
  HRESULT Unadvise(DWORD_PTR) override { return E_NOTIMPL; }
  std::atomic<REFERENCE_TIME> now{0};
  std::atomic<bool> fail{false};

 private:
  ManualClock() = default;
  std::atomic<ULONG> refs_{1};
};

// A filter graph that only holds a name for the filters joining it.
class BareGraph final : public IFilterGraph {
 public:
  static BareGraph* create() { return new BareGraph(); }
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  ULONG refs() const { return refs_.load(); }
  HRESULT AddFilter(IBaseFilter*, const WCHAR*) override { return E_NOTIMPL; }
  HRESULT RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
  HRESULT EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  HRESULT FindFilterByName(const WCHAR*, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT Disconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT SetDefaultSyncSource() override { return E_NOTIMPL; }

 private:
  BareGraph() = default;
  std::atomic<ULONG> refs_{1};
};

// The width, height and frame time of a type's video format block (zeros without one).
void video_format(const AM_MEDIA_TYPE& type, LONG* width, LONG* height, REFERENCE_TIME* avg_time);

}  // namespace kvtest::ds
