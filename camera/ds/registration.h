#pragma once
// The capture filter's own registration (regsvr32 KorvanelCamDS.dll): the class with its library
// and its entry in the video input device category, where capture applications and the receiver
// find the camera as "Korvanel Game".
#include "camera/com/com.h"

namespace kvvc::ds {

inline constexpr const char* k_filter_clsid_text = "{CC4271B0-1BB8-4914-AC11-A417D1934FD3}";
inline constexpr const char* k_video_input_category_text = "{860BB310-5D01-11d0-BD3B-00A0C911CE86}";
inline constexpr const char* k_friendly_name = "Korvanel Game";

// Registers the class (this library's file, threading model "Both") and lists it in the video
// input device category; SELFREG_E_CLASS, with nothing left registered, when either cannot be written.
kvmf::HRESULT register_server();
// Removes both; SELFREG_E_CLASS when a part could not be removed.
kvmf::HRESULT unregister_server();

}  // namespace kvvc::ds
