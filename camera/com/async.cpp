// Asynchronous results and the work queue that invokes their callbacks, the free-threaded
// marshaler the camera's objects aggregate, and the memory stream marshal data goes through.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "camera/com/attributes.h"

namespace kvmf {

namespace {

// Answered only by results made here: MFInvokeCallback takes no other kind.
constexpr GUID kOwnResult = {0x6b1f33d0, 0x5a7e, 0x4c1b, {0x9e, 0x42, 0x1d, 0x0c, 0x8a, 0x73, 0x22, 0x5e}};

// One asynchronous operation as its callback sees it: the object it belongs to, the caller's state
// and a status. The three pointers are set once in the constructor and never change, so they are
// read without a lock.
class AsyncResult final : public IMFAsyncResult {
 public:
  AsyncResult(IUnknown* object, IMFAsyncCallback* callback, IUnknown* state)
      : object_(object), callback_(callback), state_(state) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The private id is answered with the same IMFAsyncResult pointer as the public one. That
    // answer is what lets MFInvokeCallback and the queue cast the pointer down to AsyncResult.
    if (riid == IID_IUnknown || riid == IID_IMFAsyncResult || riid == kOwnResult)
      return give_ref(static_cast<IMFAsyncResult*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT GetState(IUnknown** state) override {
    if (!state) return E_POINTER;
    *state = ComPtr<IUnknown>(state_).detach();
    // Without a state the caller gets both a null pointer and E_POINTER; GetObject answers a
    // missing object the same way.
    return state_ ? S_OK : E_POINTER;
  }
  HRESULT GetStatus() override { return status_.load(); }
  HRESULT SetStatus(HRESULT status) override {
    status_.store(status);
    return S_OK;
  }
  HRESULT GetObject(IUnknown** object) override {
    if (!object) return E_POINTER;
    *object = ComPtr<IUnknown>(object_).detach();
    return object_ ? S_OK : E_POINTER;
  }
  // The pointer is borrowed: it stays good only while the caller keeps the result itself alive.
  IUnknown* GetStateNoAddRef() override { return state_.get(); }
  IMFAsyncCallback* callback() const { return callback_.get(); }

 private:
  ~AsyncResult() = default;
  ComPtr<IUnknown> object_;
  ComPtr<IMFAsyncCallback> callback_;
  ComPtr<IUnknown> state_;
  // Atomic because one thread may set the status while the queue's thread reads it inside the
  // callback.
  std::atomic<HRESULT> status_{S_OK};
};

// One thread that runs callbacks in the order they were posted. It lives as long as the process
// (the camera library is never unloaded) and is never joined, so an exit while a callback runs
// cannot hang.
class WorkQueue {
 public:
  static WorkQueue& instance() {
    // Allocated and never deleted, so no destructor takes the mutex and the deque away from the
    // detached thread while the process exits.
    static WorkQueue* q = new WorkQueue();
    return *q;
  }
  // Takes over the caller's reference and starts the thread on the first call. A failed thread
  // start and a failed push both come back as E_OUTOFMEMORY.
  HRESULT post(ComPtr<IMFAsyncResult> result) {
    std::lock_guard<std::mutex> l(mu_);
    try {
      if (!started_) {
        std::thread([this] { run(); }).detach();
        // Set only after the thread exists, so a start that threw is tried again by the next post.
        started_ = true;
      }
      items_.push_back(std::move(result));
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    cv_.notify_one();
    return S_OK;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      // The condition is tested before sleeping, so an item posted before the thread first got
      // here is not missed, and a spurious wake-up goes back to sleep.
      cv_.wait(l, [this] { return !items_.empty(); });
      ComPtr<IMFAsyncResult> r = std::move(items_.front());
      items_.pop_front();
      // The callback runs without the lock, so it may post more work itself. If A posts C while B
      // is waiting, the order is A, B, C.
      l.unlock();
      try {
        // Neither the cast nor the call is checked here: MFInvokeCallback lets in only results
        // that answered kOwnResult and have a callback.
        static_cast<AsyncResult*>(r.get())->callback()->Invoke(r.get());
      } catch (...) {
        // A callback's failure is its own; the queue goes on with the next one.
      }
      // Dropped before the lock is taken again. This may be the last reference, and destroying the
      // result can release objects whose destructors post; with the non-recursive mutex held, that
      // would deadlock.
      r.reset();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ComPtr<IMFAsyncResult>> items_;
  bool started_ = false;
};

// Marshal data of the free-threaded marshaler: the flags and the interface pointer itself.
struct MarshalData {
  // The MSHLFLAGS value given at marshaling; it decides whether the data owns a reference and
  // whether one unmarshal uses it up.
  std::uint32_t flags;
  // Written as zero; it puts the pointer at offset 8, so the 16 bytes have no uninitialized
  // padding.
  std::uint32_t reserved;
  std::uint64_t pointer;
};

// The data is a raw pointer, which means something only within one address space, so other
// contexts are refused.
bool in_process(DWORD context) { return context == MSHCTX_INPROC || context == MSHCTX_CROSSCTX; }

// The marshaler's own identity answers IUnknown and IMarshal; the IMarshal face hands its
// IUnknown calls to the outer object, as aggregation wants.
class FreeThreadedMarshaler final : public IUnknown {
 public:
  // Without an outer object the marshaler is its own outer, so the IMarshal face always has
  // somewhere to send its IUnknown calls.
  explicit FreeThreadedMarshaler(IUnknown* outer) : outer_(outer ? outer : this), marshal_(this) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown) return give_ref(static_cast<IUnknown*>(this), out);
    // The reference given here is counted on the outer object, because Marshal::AddRef forwards
    // there. The marshaler's own count does not change.
    if (riid == IID_IMarshal) return give_ref(static_cast<IMarshal*>(&marshal_), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT

 private:
  class Marshal final : public IMarshal {
   public:
    explicit Marshal(FreeThreadedMarshaler* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** out) override { return owner_->outer_->QueryInterface(riid, out); }
    ULONG AddRef() override { return owner_->outer_->AddRef(); }
    ULONG Release() override { return owner_->outer_->Release(); }
    HRESULT GetUnmarshalClass(REFIID, void*, DWORD context, void*, DWORD, GUID* clsid) override {
      if (!clsid) return E_POINTER;
      if (!in_process(context)) return E_NOTIMPL;
      *clsid = CLSID_InProcFreeMarshaler;
      return S_OK;
    }
    HRESULT GetMarshalSizeMax(REFIID, void*, DWORD context, void*, DWORD, DWORD* size) override {
      if (!size) return E_POINTER;
      if (!in_process(context)) return E_NOTIMPL;
      *size = sizeof(MarshalData);
      return S_OK;
    }
    // Takes a reference through the query and writes the pointer to the stream. Normal and
    // table-strong data keep that reference; it is given back by UnmarshalInterface (normal data)
    // or ReleaseMarshalData.
    HRESULT MarshalInterface(IStream* stream, REFIID riid, void* pv, DWORD context, void*, DWORD flags) override {
      if (!stream || !pv) return E_POINTER;
      if (!in_process(context)) return E_NOTIMPL;
      if (flags > MSHLFLAGS_TABLEWEAK) return E_INVALIDARG;
      void* held = nullptr;
      HRESULT hr = static_cast<IUnknown*>(pv)->QueryInterface(riid, &held);
      if (failed(hr)) return hr;
      MarshalData d{flags, 0, reinterpret_cast<std::uintptr_t>(held)};
      if (flags == MSHLFLAGS_TABLEWEAK) static_cast<IUnknown*>(held)->Release();  // a weak entry holds nothing
      ULONG written = 0;
      hr = stream->Write(&d, sizeof d, &written);
      // A short write counts as a failure too. Nobody could read the data back to free its
      // reference, so it is released here, except for a weak entry, which gave it up above.
      if (failed(hr) || written != sizeof d) {
        if (flags != MSHLFLAGS_TABLEWEAK) static_cast<IUnknown*>(held)->Release();
        return failed(hr) ? hr : E_FAIL;
      }
      return S_OK;
    }
    HRESULT UnmarshalInterface(IStream* stream, REFIID riid, void** out) override {
      if (!stream || !out) return E_POINTER;
      *out = nullptr;
      MarshalData d;
      HRESULT hr = read(stream, &d);
      if (failed(hr)) return hr;
      auto* unk = reinterpret_cast<IUnknown*>(static_cast<std::uintptr_t>(d.pointer));
      // Queried before the data's reference is released: that may be the object's last one. Normal
      // data is used up even when this query fails, while table data keeps its state and can be
      // read again after a seek back.
      hr = unk->QueryInterface(riid, out);
      // Normal data is good for one unmarshal, which takes over the reference it held.
      if (d.flags == MSHLFLAGS_NORMAL) unk->Release();
      return hr;
    }
    // Gives up data that will not be unmarshaled again. It reads from the stream's current
    // position, so the caller has to seek to the start of the data first.
    HRESULT ReleaseMarshalData(IStream* stream) override {
      if (!stream) return E_POINTER;
      MarshalData d;
      const HRESULT hr = read(stream, &d);
      if (failed(hr)) return hr;
      if (d.flags != MSHLFLAGS_TABLEWEAK) reinterpret_cast<IUnknown*>(static_cast<std::uintptr_t>(d.pointer))->Release();
      return S_OK;
    }
    HRESULT DisconnectObject(DWORD) override { return S_OK; }  // nothing refers to it from outside

   private:
    static HRESULT read(IStream* stream, MarshalData* d) {
      ULONG got = 0;
      const HRESULT hr = stream->Read(d, sizeof *d, &got);
      if (failed(hr)) return hr;
      // A stream that ends early answers S_FALSE, which is not a failure, so the byte count has to
      // be checked as well.
      return got == sizeof *d && d->flags <= MSHLFLAGS_TABLEWEAK && d->pointer != 0 ? S_OK : E_INVALIDARG;
    }
    FreeThreadedMarshaler* owner_;
  };

  ~FreeThreadedMarshaler() = default;
  // Held without a reference: the outer object owns the marshaler, and a counted pointer back
  // would keep both alive for ever.
  IUnknown* outer_;
  Marshal marshal_;
};

// A growing byte buffer with one position shared by Read, Write and Seek, so whoever wrote data
// must seek back before reading it. The lock covers single calls, not a seek followed by a read.
class MemoryStream final : public IStream {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IStream) return give_ref(static_cast<IStream*>(this), out);
    return E_NOINTERFACE;
  }
  KVMF_REFCOUNT
  HRESULT Read(void* buf, ULONG size, ULONG* read) override {
    if (!buf && size) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    // The position may lie past the end after Seek or SetSize, and the unsigned subtraction would
    // then wrap. With 16 bytes, position 10 and a request for 16, n is 6 and the answer S_FALSE.
    const std::size_t n = at_ < bytes_.size() ? std::min<std::size_t>(size, bytes_.size() - at_) : 0;
    if (n) std::memcpy(buf, bytes_.data() + at_, n);
    at_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return n == size ? S_OK : S_FALSE;
  }
  HRESULT Write(const void* buf, ULONG size, ULONG* written) override {
    if (!buf && size) return E_POINTER;
    std::lock_guard<std::mutex> l(mu_);
    try {
      // Grown before anything is copied, so running out of memory leaves bytes and position as
      // they were. Writing 4 bytes at position 20 of a 16-byte stream gives 24 bytes, with zeros
      // in 16 to 19.
      if (bytes_.size() < at_ + size) bytes_.resize(at_ + size);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    if (size) std::memcpy(bytes_.data() + at_, buf, size);
    at_ += size;
    if (written) *written = size;
    return S_OK;
  }
  HRESULT Seek(LONGLONG move, DWORD origin, UINT64* position) override {
    std::lock_guard<std::mutex> l(mu_);
    const LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                          : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(at_)
                          : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(bytes_.size())
                                                      : -1;
    // An unknown origin arrives here as -1.
    if (base < 0) return E_INVALIDARG;
    // Checked before adding, so the sum can neither go below zero nor overflow. From the end of 16
    // bytes, a move of -16 gives 0 and -17 is refused; a target past the end is allowed.
    if ((move < 0 && -move > base) || (move > 0 && move > (INT64_MAX - base))) return E_INVALIDARG;
    at_ = static_cast<std::size_t>(base + move);
    if (position) *position = at_;
    return S_OK;
  }
  HRESULT SetSize(UINT64 size) override {
    std::lock_guard<std::mutex> l(mu_);
    try {
      // The position stays where it is, even if the stream is now shorter; Read then returns
      // nothing.
      bytes_.resize(static_cast<std::size_t>(size));
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  // Marshal data needs only reading, writing and seeking.
  HRESULT CopyTo(IStream*, UINT64, UINT64*, UINT64*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(UINT64, UINT64, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(UINT64, UINT64, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  ~MemoryStream() = default;
  std::mutex mu_;
  std::vector<BYTE> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

HRESULT MFCreateAsyncResult(IUnknown* object, IMFAsyncCallback* callback, IUnknown* state, IMFAsyncResult** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The count starts at 1, and that reference is the caller's, so no AddRef follows.
  auto* r = new (std::nothrow) AsyncResult(object, callback, state);
  if (!r) return E_OUTOFMEMORY;
  *out = r;
  return S_OK;
}

HRESULT MFInvokeCallback(IMFAsyncResult* result) {
  if (!result) return E_POINTER;
  void* check = nullptr;
  if (failed(result->QueryInterface(kOwnResult, &check))) return E_INVALIDARG;
  // Takes over the reference the query added, so it is released on the early return below and
  // otherwise moves into the queue, keeping the result alive after the caller lets go.
  auto r = ComPtr<IMFAsyncResult>::attach(static_cast<IMFAsyncResult*>(check));
  // Refused here, since the queue's thread would call through the null pointer.
  if (!static_cast<AsyncResult*>(r.get())->callback()) return E_POINTER;
  return WorkQueue::instance().post(std::move(r));
}

// Returns the marshaler's own IUnknown with a count of 1. The outer object keeps it and asks it
// for IMarshal; it must outlive the marshaler's use of the uncounted outer pointer.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler) {
  if (!marshaler) return E_POINTER;
  *marshaler = new (std::nothrow) FreeThreadedMarshaler(outer);
  return *marshaler ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateStreamOnMemory(IStream** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) MemoryStream();
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace kvmf
