#pragma once
// The scene editor's shared blocks, made and owned by the OBS plug-in and opened per access by the
// receiver's edit relay: the edit block (one request slot written by the relay, answer, state,
// meters and sound-check slots written by the plug-in, three words written by the relay) and the
// edit frame block (a small BGRA picture of the scene being edited). All integers little-endian,
// all times monotonic nanoseconds.
#include <cstddef>
#include <cstdint>

namespace kvedit {

inline constexpr char kEditBlockName[] = "Local\\KorvanelEdit";
inline constexpr char kEditWakeName[] = "Local\\KorvanelEditWake";
inline constexpr char kEditFrameBlockName[] = "Local\\KorvanelEditFrame";
inline constexpr std::uint32_t kEditMagic = 0x54494445;  // the bytes "EDIT"
inline constexpr std::uint32_t kEditVersion = 4;
inline constexpr std::uint32_t kEditFrameMagic = 0x31524645;  // the bytes "EFR1"
inline constexpr std::uint32_t kEditFrameVersion = 1;

// Text rooms of the slots; a text is always shorter than its room (a NUL follows it).
inline constexpr std::uint32_t kRequestRoom = 16384;
inline constexpr std::uint32_t kAnswerRoom = 65536;
inline constexpr std::uint32_t kStateRoom = 1024;
inline constexpr std::uint32_t kMetersRoom = 1025;
inline constexpr std::uint32_t kSoundcheckRoom = 40256;

// The header every slot begins with; the text follows it.
struct EditSlot {
  std::uint32_t seq;  // odd while its writer is inside
  std::uint32_t ticket_session;
  std::uint32_t ticket_request;
  std::uint32_t length;
  std::int64_t time_ns;
};
static_assert(sizeof(EditSlot) == 24);
static_assert(offsetof(EditSlot, ticket_session) == 4 && offsetof(EditSlot, ticket_request) == 8);
static_assert(offsetof(EditSlot, length) == 12 && offsetof(EditSlot, time_ns) == 16);

template <std::uint32_t Room, std::uint32_t Pad = 0>
struct EditSlotOf {
  EditSlot head;
  char text[Room];
  char padding[Pad ? Pad : 1];
};
template <std::uint32_t Room>
struct EditSlotOf<Room, 0> {
  EditSlot head;
  char text[Room];
};

struct EditBlock {
  std::uint32_t magic;
  std::uint32_t version;
  std::int64_t watch_until;  // relay: now + 5 s at each state read
  std::uint64_t grant_word;  // relay: the active gaming PC's grant generation, 0 while off
  EditSlotOf<kRequestRoom> request;
  EditSlotOf<kAnswerRoom> answer;
  EditSlotOf<kStateRoom> state;
  EditSlotOf<kMetersRoom, 7> meters;
  std::uint64_t clip_word;  // relay: the wanted sound-check connection in the low 32 bits
  EditSlotOf<kSoundcheckRoom> soundcheck;
};
static_assert(sizeof(EditBlock) == 124384);
static_assert(offsetof(EditBlock, watch_until) == 8 && offsetof(EditBlock, grant_word) == 16);
static_assert(offsetof(EditBlock, request) == 24 && sizeof(EditBlock::request) == 16408);
static_assert(offsetof(EditBlock, request.text) == 48);
static_assert(offsetof(EditBlock, answer) == 16432 && sizeof(EditBlock::answer) == 65560);
static_assert(offsetof(EditBlock, answer.text) == 16456);
static_assert(offsetof(EditBlock, state) == 81992 && sizeof(EditBlock::state) == 1048);
static_assert(offsetof(EditBlock, state.text) == 82016);
static_assert(offsetof(EditBlock, meters) == 83040 && sizeof(EditBlock::meters) == 1056);
static_assert(offsetof(EditBlock, meters.text) == 83064);
static_assert(offsetof(EditBlock, clip_word) == 84096);
static_assert(offsetof(EditBlock, soundcheck) == 84104 && sizeof(EditBlock::soundcheck) == 40280);
static_assert(offsetof(EditBlock, soundcheck.text) == 84128);
inline constexpr std::size_t kEditBlockSize = sizeof(EditBlock);

struct EditFrameBlock {
  std::uint32_t magic;    // "EFR1"; 0 until the first picture and after the host stops
  std::uint32_t version;  // 1
  std::uint32_t seq;      // odd while the picture is written
  std::uint32_t width;    // 1..640
  std::uint32_t height;   // 1..360
  std::uint32_t frame_no;  // 1 for the plug-in's first read-back, +1 each; 0 none
  std::int64_t capture_ns;
  char key[40];    // the scene's uuid, NUL-padded
  char label[72];  // the rev the picture shows
  std::uint8_t reserved[32];
  std::uint8_t pixels[640 * 360 * 4];  // BGRA rows, top first, packed width x 4
};
static_assert(sizeof(EditFrameBlock) == 921776);
static_assert(offsetof(EditFrameBlock, seq) == 8 && offsetof(EditFrameBlock, width) == 12);
static_assert(offsetof(EditFrameBlock, height) == 16 && offsetof(EditFrameBlock, frame_no) == 20);
static_assert(offsetof(EditFrameBlock, capture_ns) == 24 && offsetof(EditFrameBlock, key) == 32);
static_assert(offsetof(EditFrameBlock, label) == 72 && offsetof(EditFrameBlock, reserved) == 144);
static_assert(offsetof(EditFrameBlock, pixels) == 176);
inline constexpr std::size_t kEditFrameBlockSize = sizeof(EditFrameBlock);

// The kind letters a request tag may start with.
inline constexpr char kEditLetters[] = "ourapisltckfxwmbevdyj";
inline bool edit_letter_ok(char c) {
  for (const char* p = kEditLetters; *p; ++p)
    if (*p == c) return true;
  return false;
}

}  // namespace kvedit
