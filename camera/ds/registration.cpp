#include "camera/ds/registration.h"

#include "platform/class_registration.h"

namespace kvvc::ds {
namespace {

constexpr kvmf::HRESULT k_class_not_registered = kvmf::hr_of(0x80040201u);  // SELFREG_E_CLASS

}  // namespace

kvmf::HRESULT register_server() {
  // The library registers the file it was loaded from, wherever the user put it.
  const std::string path = kvos::module_path_of(reinterpret_cast<const void*>(&register_server));
  if (path.empty()) return k_class_not_registered;
  if (!kvos::register_inproc_class(k_filter_clsid_text, path, "Both") ||
      !kvos::register_category_instance(k_video_input_category_text, k_filter_clsid_text, k_friendly_name)) {
    unregister_server();  // nothing half-registered stays behind
    return k_class_not_registered;
  }
  return kvmf::S_OK;
}

kvmf::HRESULT unregister_server() {
  const bool listed = kvos::unregister_category_instance(k_video_input_category_text, k_filter_clsid_text);
  const bool library = kvos::unregister_inproc_class(k_filter_clsid_text);
  return listed && library ? kvmf::S_OK : k_class_not_registered;
}

}  // namespace kvvc::ds
