#pragma once
// The viewer page's bridge object: hands the user's input events to the session.
#include "core/json.hpp"
#include "core/session.hpp"
#include "webui/window/window.hpp"

namespace tovrel {

class ViewerAPI {
public:
    explicit ViewerAPI(Session& session) : session(session) {}

    // The session sends it while it views; input that cannot be sealed or sent is lost
    // quietly, since the page has no one to tell. Never raises.
    void input(const Json& ev);

    // The bridge of the viewer window: `input` with the page's one argument.
    BridgeHandler handler();

    Session& session;
};

}  // namespace tovrel
