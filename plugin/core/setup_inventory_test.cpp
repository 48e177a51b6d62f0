// The setup inventory in a real libobs: the same bytes for an unchanged OBS, a device list that
// keeps each enabled device once, and the request's two files through the request handler.
#include "plugin/core/setup_inventory.h"

#include <obs.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/setup_apply.h"
#include "plugin/core/setup_files.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

struct Device {
  const char* id;
  bool disabled;
};
// What the stand-in microphone source lists; a test changes it between two inventories.
std::vector<Device> g_microphones = {{"mic-b", false}, {"mic-a", false}, {"mic-b", false}, {"", false}, {"off", true}};

// A stand-in under the microphone capture's id whose "device_id" list holds g_microphones.
void register_microphone_source() {
  // SetUp calls this before each fixture test, but the type is registered on the first call alone,
  // because libobs turns down a second source type with an id it already knows.
  static bool done = false;
  if (done) return;
  done = true;
  // Static storage lets the captureless lambda below return its address; a lambda with captures
  // would not convert to the plain function pointers OBS expects.
  static obs_source_info info = {};
  info.id = "pulse_input_capture";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_AUDIO;
  info.get_name = [](void*) { return "mic stand-in"; };
  // A null result would count as a failed creation. The pointer is just a non-null marker, so
  // destroy has nothing to free.
  info.create = [](obs_data_t*, obs_source_t*) -> void* { return &info; };
  info.destroy = [](void*) {};
  // The list is built from g_microphones on each call, so a change to the vector shows in the next
  // inventory without registering the type again.
  info.get_properties = [](void*) {
    obs_properties_t* props = obs_properties_create();
    obs_property_t* list =
        obs_properties_add_list(props, "device_id", "Device", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    for (const Device& d : g_microphones) {
      const size_t i = obs_property_list_add_string(list, d.id, d.id);
      // A disabled item stays in the property list, so it is the inventory that has to leave "off"
      // out.
      if (d.disabled) obs_property_list_item_disable(list, i, true);
    }
    return props;
  };
  obs_register_source(&info);
}

class SetupInventory : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base SetUp ends only that function, so this one must return by itself before
    // it touches OBS.
    if (IsSkipped()) return;
    register_microphone_source();
    // The root is accepted as OBS's settings folder while it holds "basic"; the last test removes
    // that folder to get the refusal.
    ASSERT_TRUE(kvos::make_dirs(root_ + "/basic"));
    m_.frontend = &fe_;
    m_.options.config_dir = root_ + "/plugin_config/korvanel-receiver";
    m_.options.data_dir = dir_.file("data");
    }
  // Must stay above root_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  kvtest::TempDir dir_;
  std::string root_ = dir_.file("config/obs-studio");
  kvtest::FakeFrontend fe_;
  kvplugin::Module m_;
};

TEST_F(SetupInventory, TheSameOBSGivesTheSameBytesAndADeviceChangesThem) {
  const std::string first = kvplugin::obs_inventory_json();
  EXPECT_EQ(kvplugin::obs_inventory_json(), first);
  kvplugin::ObsData parsed(obs_data_create_from_json(first.c_str()));
  ASSERT_TRUE(parsed) << first;
  EXPECT_STREQ(obs_data_get_string(parsed.get(), "obs_version"), obs_get_version_string());
  // Five listed devices leave two: the second "mic-b", the empty id and the disabled "off" drop
  // out, and the rest is sorted.
  EXPECT_NE(first.find(",\"audio_inputs\":[\"mic-a\",\"mic-b\"]"), std::string::npos) << first;
  EXPECT_NE(first.find("\"pulse_input_capture\""), std::string::npos) << "the input types are listed";
  EXPECT_EQ(first.find("audio_outputs"), std::string::npos) << "OBS without the type lists no member";

  EXPECT_EQ(first.back(), '}');

  g_microphones.push_back({"usb-mic \"quoted\"", false});
  const std::string second = kvplugin::obs_inventory_json();
  // The vector outlives the test, so the extra device is taken out before the checks.
  g_microphones.pop_back();
  EXPECT_NE(second, first);
  EXPECT_NE(second.find("\"usb-mic \\\"quoted\\\"\""), std::string::npos) << second;

  // A camera type whose list needs a source of its own, here one without that list property.
  kvtest::register_card_kinds();
  EXPECT_EQ(kvplugin::obs_inventory_json().find("video_devices"), std::string::npos);
}

TEST(SetupInventoryText, StringArraysAreSortedOnceEach) {
  std::string text = "{\"a\":1";
  // The last item holds one backslash, which the JSON text must show as two.
  kvplugin::append_string_array(text, "list", {"b", "a", "b", "c\\d"});
  // An empty list still writes its member, unlike append_property_list for an unknown type, which
  // appends nothing. The closing brace is left to the caller.
  kvplugin::append_string_array(text, "empty", {});
  EXPECT_EQ(text, "{\"a\":1,\"list\":[\"a\",\"b\",\"c\\\\d\"],\"empty\":[]");
}

TEST_F(SetupInventory, TheRequestWritesTheInventoryAndWhereTheConfigurationIs) {
  EXPECT_TRUE(kvplugin::setup_inventory_request(m_));
  EXPECT_EQ(kvtest::read_file(root_ + "/korvanel-setup/inventory.json"), kvplugin::obs_inventory_json());
  kvplugin::ObsData config(obs_data_create_from_json_file(dir_.file("data/obs-setup-config.json").c_str()));
  ASSERT_TRUE(config);
  EXPECT_EQ(obs_data_get_string(config.get(), "config"), root_);

  std::filesystem::remove_all(root_ + "/basic");
  EXPECT_FALSE(kvplugin::setup_inventory_request(m_));
  std::string reply;
  EXPECT_FALSE(kvplugin::setup_apply_request(m_, "20261227-070000", &reply));
  EXPECT_EQ(reply, "OBS settings folder not found.");
  // This id is one digit short after the hyphen. The folder is still missing, yet the reply is
  // about the preview, so the id is checked before the folder.
  EXPECT_FALSE(kvplugin::setup_apply_request(m_, "20261227-07000", &reply));
  EXPECT_EQ(reply, "Invalid setup preview.");
}

}  // namespace
