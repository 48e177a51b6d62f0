// The picture codec through the Windows Imaging Component.
#include "platform/picture_codec.h"

#include <windows.h>
// After windows.h: these use its types.
#include <objbase.h>
#include <wincodec.h>

#include <cstring>

namespace kvos {
namespace {

template <typename T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

// The thread in the multithreaded apartment for one call, left again when joining it succeeded
// (a thread already in another apartment is used as it is).
struct Apartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Apartment() = default;
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

bool factory(Com<IWICImagingFactory>& f) {
  return SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                    reinterpret_cast<void**>(f.put())));
}

}  // namespace

bool decode_picture(const std::uint8_t* bytes, std::size_t n, PictureFormat format, const PictureLimits& limits,
                    std::uint32_t& width, std::uint32_t& height, std::vector<std::uint8_t>& bgra) {
  bgra.clear();
  width = height = 0;
  if (!bytes || n == 0 || n > 0xFFFFFFFFu) return false;
  Apartment apartment;
  Com<IWICImagingFactory> f;
  Com<IWICStream> stream;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  Com<IWICFormatConverter> converter;
  // The decoder of the format the first bytes named, not one the factory would pick by guessing.
  const GUID& container = format == PictureFormat::jpeg ? GUID_ContainerFormatJpeg : GUID_ContainerFormatPng;
  if (!factory(f) || FAILED(f->CreateStream(stream.put())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes), static_cast<DWORD>(n))) ||
      FAILED(f->CreateDecoder(container, nullptr, decoder.put())) ||
      FAILED(decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand)))
    return false;
  UINT frames = 0;
  if (FAILED(decoder->GetFrameCount(&frames)) || frames != 1 || FAILED(decoder->GetFrame(0, frame.put()))) return false;
  UINT w = 0, h = 0;
  if (FAILED(frame->GetSize(&w, &h)) || !limits.fits(w, h)) return false;
  if (FAILED(f->CreateFormatConverter(converter.put())) ||
      FAILED(converter->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return false;
  const std::uint64_t stride = std::uint64_t{w} * 4, size = stride * h;
  if (size > 0xFFFFFFFFu) return false;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size));
  if (FAILED(converter->CopyPixels(nullptr, static_cast<UINT>(stride), static_cast<UINT>(size), pixels.data())))
    return false;
  width = w;
  height = h;
  bgra = std::move(pixels);
  return true;
}

bool encode_jpeg(const std::uint8_t* bgr, std::uint32_t width, std::uint32_t height, float quality,
                 std::vector<std::uint8_t>& out) {
  if (!bgr || width == 0 || height == 0 || width > k_picture_codec_max_side || height > k_picture_codec_max_side)
    return false;
  if (!(quality >= 0.0f && quality <= 1.0f)) return false;
  const std::uint64_t stride = std::uint64_t{width} * 3, size = stride * height;
  if (size > 0xFFFFFFFFu) return false;
  Apartment apartment;
  Com<IWICImagingFactory> f;
  Com<IStream> stream;
  Com<IWICBitmapEncoder> encoder;
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> options;
  if (!factory(f) || FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.put())) ||
      FAILED(f->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put())) ||
      FAILED(encoder->Initialize(stream.p, WICBitmapEncoderNoCache)) ||
      FAILED(encoder->CreateNewFrame(frame.put(), options.put())))
    return false;
  PROPBAG2 name{};
  name.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_R4;
  value.fltVal = quality;
  if (FAILED(options->Write(1, &name, &value)) || FAILED(frame->Initialize(options.p)) ||
      FAILED(frame->SetSize(width, height)))
    return false;
  // The encoder must keep exactly the format it is given: any other would need a conversion here.
  WICPixelFormatGUID pixel_format = GUID_WICPixelFormat24bppBGR;
  if (FAILED(frame->SetPixelFormat(&pixel_format)) || pixel_format != GUID_WICPixelFormat24bppBGR) return false;
  if (FAILED(frame->WritePixels(height, static_cast<UINT>(stride), static_cast<UINT>(size), const_cast<BYTE*>(bgr))) ||
      FAILED(frame->Commit()) || FAILED(encoder->Commit()))
    return false;
  STATSTG stat{};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart == 0 ||
      stat.cbSize.QuadPart > 0xFFFFFFFFu)
    return false;
  std::vector<std::uint8_t> file(static_cast<std::size_t>(stat.cbSize.QuadPart));
  LARGE_INTEGER start{};
  ULONG got = 0;
  if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr)) ||
      FAILED(stream->Read(file.data(), static_cast<ULONG>(file.size()), &got)) || got != file.size())
    return false;
  out = std::move(file);
  return true;
}

}  // namespace kvos
