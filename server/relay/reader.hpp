#pragma once
// The reader of an admitted relay connection: every message of the device, read whole
// straight into the string that goes on to its peer, handed to the hub, until the connection
// ends.
#include "server/hub/hub.hpp"
#include "server/relay/relay_stream.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

namespace tovrel {

class RelaySession;
class RelayServing;

class Reader {
public:
    explicit Reader(RelaySession& session) : session_(session) {}

    // Until the connection ends (and with it `serving`, also when a stopping server drops
    // the loop); its end is logged.
    net::awaitable<void> run(RelayServing serving);

    std::size_t room() const { return room_; }  // of the read buffer, while a message comes in

private:
    net::awaitable<std::tuple<boost::system::error_code, std::string>> read_message();
    // To the hub on this thread; a text whose handling waits on a store comes back instead.
    std::optional<ControlText> hand_to_hub(RelayMessagePtr message);
    // A text to the hub on the store workers; nothing more is read until it is done, so a
    // later message cannot overtake it. False when the connection is to end (why says why).
    net::awaitable<bool> hand_to_workers(ControlText text, std::string& why);

    RelaySession& session_;
    std::size_t room_ = 0;
    bool busy_ = false;  // the last message was bigger than a first piece on a busy connection
};

}  // namespace tovrel
