#pragma once
// Control messages: JSON objects in the relay's text frames, named by their member "type".
// Every name here is shared with the relay and with peers of other builds: the relay reads
// the client-to-relay kinds and writes the relay-to-client kinds, and "chat" and
// "file-meta" pass through it to the peer unchanged. None can change on one side alone.
namespace tovrel::control {

// The member that names a message's kind; it comes first in every message this end writes.
inline constexpr const char* type = "type";

// Client to relay.
inline constexpr const char* hello = "hello";          // admission: ticket
inline constexpr const char* key = "key";              // this end's public key: pub (also relay to client)
inline constexpr const char* connect = "connect";      // ask to view: target, pin (or the PIN proof's opening)
inline constexpr const char* accept = "accept";        // answer to incoming
inline constexpr const char* reject = "reject";        // answer to incoming (also a refused PIN: reason)
inline constexpr const char* end = "end";              // end the session
inline constexpr const char* chat = "chat";            // chat line: text (relay to client: from, text)
inline constexpr const char* file_meta = "file-meta";  // a file is coming: fid, name, size
// The owner drew a new PIN: the relay forgets the wrong-PIN refusals it counted for this
// device. Relays that do not know it ignore it.
inline constexpr const char* new_pin = "new-pin";

// The PIN proof of a request (core/crypto/pin_proof.hpp), passed on by the relay unchanged
// between the requester and the target while the request waits: y and pub from the
// target, then mac each way. Relays that do not know it drop it, and the request fails.
inline constexpr const char* pake = "pake";

// Relay to client.
inline constexpr const char* ready = "ready";        // admitted: device_id, packet
inline constexpr const char* incoming = "incoming";  // someone asks to view: from, pin
inline constexpr const char* accepted = "accepted";  // the target accepted
inline constexpr const char* rejected = "rejected";  // the target refused
inline constexpr const char* offline = "offline";    // the target is not online
inline constexpr const char* error = "error";        // the request failed: error
inline constexpr const char* ended = "ended";        // the peer ended the session

// Members, named as the relay names them.
namespace member {
inline constexpr const char* ticket = "ticket";
inline constexpr const char* pub = "pub";
inline constexpr const char* target = "target";
inline constexpr const char* pin = "pin";
inline constexpr const char* from = "from";
inline constexpr const char* error = "error";
inline constexpr const char* text = "text";
inline constexpr const char* fid = "fid";
inline constexpr const char* name = "name";
inline constexpr const char* size = "size";
inline constexpr const char* device_id = "device_id";
inline constexpr const char* packet = "packet";
// On a reject: why. Only "pin" exists; the relay counts those against the target's PIN
// guard. Relays and peers that do not know it see a plain reject.
inline constexpr const char* reason = "reason";
// In a pake message: the target's CPace point and public key, and either end's tag.
inline constexpr const char* y = "y";
inline constexpr const char* mac = "mac";
}  // namespace member

namespace reason {
inline constexpr const char* wrong_pin = "pin";
}  // namespace reason

}  // namespace tovrel::control
