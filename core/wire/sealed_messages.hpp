#pragma once
// Sealed messages: sealed blobs on the binary channel whose plaintext is the JSON text of
// one object, named by its member "t". Input events (input_events.hpp) are the kinds the
// viewer sends; "chatmsg" is a chat line some peers send sealed instead of as a control
// message; "clipboard" carries clipboard text both ways (clipboard_message.hpp). The
// names are shared with peers of other builds, so they never change alone.
namespace tovrel::sealed {

// The member that names a sealed message's kind; one letter, since it rides in every
// input event.
inline constexpr const char* kind = "t";

// A chat line from the peer: s, the text.
inline constexpr const char* chatmsg = "chatmsg";
namespace member {
inline constexpr const char* chat_text = "s";
}  // namespace member

// Clipboard text from the peer's clipboard: s, the text; without s, the peer's greeting
// at the start of a session, saying that it takes clipboard messages.
inline constexpr const char* clipboard = "clipboard";
namespace member {
inline constexpr const char* clipboard_text = "s";
}  // namespace member

// The viewer's receipt of a screen frame: f, the frame's number (frame_ack.hpp). Small,
// at most one per frame; a peer that does not take it drops it like any unknown kind.
inline constexpr const char* ack = "ack";
namespace member {
inline constexpr const char* acked_frame = "f";
}  // namespace member

// What video an end can take and make, sent by both ends once the session has its key:
// dec and enc, lists of codec names best first (video_frame.hpp). The sharing end sends
// video frames in the best codec it encodes that the peer decodes; a peer that says
// nothing gets JPEG frames.
inline constexpr const char* video = "video";
namespace member {
inline constexpr const char* decodes = "dec";
inline constexpr const char* encodes = "enc";
}  // namespace member

// The viewer asks for a key frame: it cannot decode what comes next without one (a frame
// lost or refused, a new window).
inline constexpr const char* key_frame = "key-frame";

// The viewer says how many pixels it shows the picture in: w and h, whole numbers, sent
// when its window's size settles. The sharing end encodes video no larger than fits in
// them; a viewer that never says gets the monitor's own size.
inline constexpr const char* view = "view";
namespace member {
inline constexpr const char* view_width = "w";
inline constexpr const char* view_height = "h";
}  // namespace member

}  // namespace tovrel::sealed
