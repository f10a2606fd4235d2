#pragma once
// The fields of one client end's session: the peer's public key, the session key, the
// role, the peer and the request waiting for an answer. Each is read and written as one
// whole value
// under a lock held only for that access: handlers write them on the network thread,
// operations on the front end's threads, and the worker loops read them every round.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/seal.hpp"

namespace tovrel {

// The two roles of an end in a session; absent while there is none.
namespace role {
inline constexpr const char* viewer = "viewer";          // asked, views and sends input
inline constexpr const char* controlled = "controlled";  // accepted, shares and obeys input
}  // namespace role

class SessionFields {
public:
    std::optional<std::string> peer_pub() const;
    std::optional<SessionKey> key() const;
    std::optional<std::string> role() const;
    std::optional<std::string> peer_id() const;
    void set_peer_pub(std::string pub);
    void set_role(std::string role);
    void set_key(const SessionKey& key);
    void set_peer_id(std::string id);
    // The role and the key together, so no reader sees one without the other.
    void begin(std::string role, const SessionKey& key);
    // The key while this end holds one in `role`.
    std::optional<SessionKey> key_as(std::string_view role) const;
    bool keyed_as(std::string_view role) const { return key_as(role).has_value(); }

    // An incoming request now waits for this end's answer.
    void expect_answer();
    // Takes the waiting request, so it is answered once; false when none waits.
    bool take_request();

    // Clears key, role, peer, the peer's public key and any waiting request: a new
    // session needs the peer's key of that time.
    void clear();

private:
    mutable std::mutex mu_;
    std::optional<std::string> peer_pub_;
    std::optional<SessionKey> key_;
    std::optional<std::string> role_;
    std::optional<std::string> peer_id_;
    bool request_ = false;  // an incoming request waits for the answer
};

}  // namespace tovrel
