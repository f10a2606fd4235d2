#pragma once
// The events a Session reports to its front end: JSON objects whose member "ev" names
// them. The engine prints each one as it is, so the first eight are its stdout protocol
// and keep their members and order (members are only ever added at the end: `code` on
// viewing and controlled is the verification code both users can compare; `pake` on
// incoming, viewing and controlled is true when the PIN was proved without the relay
// seeing it, false for the less protected kind an older peer needs); the chat and file
// events come only from a session whose front end switched those features on.
#include <functional>

#include "core/base/json.hpp"

namespace tovrel {

// Gets every event; called on the thread that caused it (relay events on the network
// thread, operation events on the caller's thread, file progress on the file worker).
using EventCallback = std::function<void(const Json& ev)>;

namespace event {

inline constexpr const char* name = "ev";

inline constexpr const char* online = "online";          // device_id, pin, packet
inline constexpr const char* offline = "offline";        // error: first 80 code points
inline constexpr const char* connecting = "connecting";  // peer: the target asked for
inline constexpr const char* incoming = "incoming";      // from: who asks; pake
inline constexpr const char* viewing = "viewing";        // peer: peer_id or null; code; pake
inline constexpr const char* controlled = "controlled";  // peer: peer_id or null; code; pake
inline constexpr const char* reset = "reset";            // the session fields were cleared
inline constexpr const char* note = "note";              // text: the message's error member as it came, or a notice

// The PIN guard. wrong-pin: count of requests refused for a wrong PIN since the last
// session or PIN change (0 when that count starts again); new-pin: pin, after new_pin().
inline constexpr const char* wrong_pin = "wrong-pin";
inline constexpr const char* new_pin = "new-pin";

// Chat: from ("" for a sealed line), text.
inline constexpr const char* chat = "chat";
// Files. Receiving: name announced; got of size written so far; done, waiting in a
// private temporary file that the front end moves into place or deletes; or refused.
inline constexpr const char* file_announced = "file-announced";  // name
inline constexpr const char* file_receiving = "file-receiving";  // got, size
inline constexpr const char* file_received = "file-received";  // name, save_as (a bare name), path (the temporary file)
inline constexpr const char* file_refused = "file-refused";    // name, reason (file_receiver.hpp)
// Sending: sent of size so far; done.
inline constexpr const char* file_sending = "file-sending";  // sent, size
inline constexpr const char* file_sent = "file-sent";        // name

}  // namespace event
}  // namespace tovrel
