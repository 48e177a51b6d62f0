#pragma once
// The receiver's requests to OBS as its request-channel tests make them, with what comes back from
// each of the two plug-ins they run against: the stand-in plug-in process (testing/tools/
// kv_fake_plugin, whose answers the command words choose) and the real plug-in loaded in a libobs
// host (whose answers are its own: an empty scene "Korvanel test scene", no stream service, no
// Gaming PC source yet, none of the optional features). The rows run in order against one plug-in.
#include <cstdint>

namespace kvtest {

inline constexpr char kRequestTestScene[] = "Korvanel test scene";

// A text command (request kind 11) as obs_request_wait gives it back.
struct TextOutcome {
  bool ok;
  int status;
  const char* text;  // the reply when ok, else the error
};
struct TextCommandCase {
  const char* command;
  TextOutcome stand_in;
  TextOutcome plugin;
};
inline constexpr TextCommandCase kTextCommandCases[] = {
    {"chan list", {true, 200, "reply:chan list"}, {true, 200, R"({"t":"chan.list","tracks":[]})"}},
    {"code2 x", {false, 409, "Try again"}, {false, 409, "Unknown card command"}},
    {"code0 x", {false, 409, "Refused by the test"}, {false, 409, "Unknown card command"}},
    {"noreply x", {false, 502, "Update Korvanel in OBS"}, {false, 409, "Unknown card command"}},
    {"mc undo", {true, 200, "reply:mc undo"},
     {false, 409, "There is nothing to undo."}},
    {"set 3", {true, 200, "reply:set 3"}, {false, 409, "That card isn't listed any more. Look again."}},
    {"list", {true, 200, "reply:list"}, {true, 200, R"({"t":"card.list","sources":[],"sel":""})"}},
};

// A setup command (request kind 12) as obs_request_checked gives it back ("" when it worked).
struct SetupCommandCase {
  const char* command;
  const char* stand_in;
  const char* plugin;
};
inline constexpr SetupCommandCase kSetupCommandCases[] = {
    {"inventory", "", "Couldn't read the Live OBS inventory."},
    {"code0 apply 1", "Refused by the test", "The OBS plugin could not apply this request."},
    {"apply {}", "", "Invalid setup preview."},
};

// A request of another kind, written with obs_apply_request and read with obs_request_answer.
struct KindOutcome {
  std::int32_t code;
  const char* text;
};
struct RequestKindCase {
  std::uint32_t kind;
  const char* argument;
  KindOutcome stand_in;
  KindOutcome plugin;
};
inline constexpr RequestKindCase kRequestKindCases[] = {
    {3, "", {1, "ok"}, {1, "Stream ended"}},
    {4, "", {1, "ok"}, {0, "This scene has no Korvanel Gaming PC source"}},
    {5, "", {1, "ok"}, {0, "This scene has no Korvanel Dongle source"}},
    {2, "", {1, "ok"}, {0, "Not live: add a platform first"}},
    {2, "prog=1234567", {1, "ok"}, {0, "Nothing was started. Hold again."}},
    {2, "prog=00000000", {1, "ok"}, {0, "Nothing was started. Hold again."}},
    {2, "pic=game;;pic=card", {1, "ok"}, {0, "Nothing was started. Hold again."}},
    {2, "pic=game;", {1, "ok"}, {0, "Nothing was started. Hold again."}},
    {7, "", {1, "ok"}, {1, "scenes=0 video=0 cam=0 mic=0 app=0 done=0"}},
    {99, "", {1, "ok"}, {0, "Unknown request"}},
    {1, "", {1, "ok"}, {1, "Added to \"Korvanel test scene\""}},
    {4, "", {1, "ok"}, {1, "Showing your gaming PC"}},
};

}  // namespace kvtest
