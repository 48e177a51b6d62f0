#include "platform/windows/com_audio.h"

namespace kvos::win {
namespace {

// The two sample sub-formats, spelled out: the import libraries do not carry them.
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

}  // namespace

bool read_wave_format(const WAVEFORMATEX* wf, WaveLayout* out) {
  if (!wf) return false;
  WaveLayout l;
  l.rate = wf->nSamplesPerSec;
  l.channels = wf->nChannels;
  l.container_bits = wf->wBitsPerSample;
  if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // The extension past WAVEFORMATEX is 22 bytes: valid bits, channel mask, sub-format.
    if (wf->cbSize <= 21) return false;
    const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wf);
    if (IsEqualGUID(ext->SubFormat, kSubtypeFloat)) {
      if (l.container_bits != 32) return false;
      l.is_float = true;
    } else if (IsEqualGUID(ext->SubFormat, kSubtypePcm)) {
      if (l.container_bits != 16 && l.container_bits != 24 && l.container_bits != 32) return false;
    } else {
      return false;
    }
    l.valid_bits = ext->Samples.wValidBitsPerSample ? ext->Samples.wValidBitsPerSample : l.container_bits;
    l.channel_mask = ext->dwChannelMask;
  } else if (wf->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    if (l.container_bits != 32) return false;
    l.is_float = true;
    l.valid_bits = 32;
  } else if (wf->wFormatTag == WAVE_FORMAT_PCM) {
    if (l.container_bits != 16 && l.container_bits != 24 && l.container_bits != 32) return false;
    l.valid_bits = l.container_bits;
  } else {
    return false;
  }
  if (l.valid_bits > l.container_bits || l.valid_bits < 8) return false;
  if (wf->nBlockAlign != l.channels * l.container_bits / 8) return false;
  *out = l;
  return true;
}

std::u16string friendly_name(IMMDevice* endpoint) {
  // PKEY_Device_FriendlyName, spelled out: the import library does not carry it.
  static const PROPERTYKEY kFriendlyName = {
      {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
  std::u16string name;
  IPropertyStore* props = nullptr;
  if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &props))) return name;
  PROPVARIANT v;
  PropVariantInit(&v);
  if (SUCCEEDED(props->GetValue(kFriendlyName, &v)) && v.vt == VT_LPWSTR && v.pwszVal)
    name = reinterpret_cast<const char16_t*>(v.pwszVal);
  PropVariantClear(&v);
  props->Release();
  return name;
}

std::u16string take_co_string(LPWSTR s) {
  if (!s) return {};
  std::u16string out(reinterpret_cast<const char16_t*>(s));
  CoTaskMemFree(s);
  return out;
}

}  // namespace kvos::win
