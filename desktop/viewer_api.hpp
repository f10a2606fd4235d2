#pragma once
// The viewer page's bridge object: hands the user's input events and the window's size
// to the session.
#include <functional>

#include "core/base/json.hpp"
#include "core/session/session.hpp"
#include "desktop/window/window.hpp"

namespace tovrel {

class ViewerAPI {
public:
    // `current`: whether the window still belongs to the session that views now; an older
    // viewer window left open must never type into a later session.
    ViewerAPI(Session& session, std::function<bool()> current) : session(session), current(std::move(current)) {}

    // The session sends it while it views and the window is current; input that cannot be
    // sealed or sent is lost quietly, since the page has no one to tell. Never raises.
    void input(const Json& ev);

    // The window shows the picture in `args` [w, h] pixels: the session says it to the
    // sharing end (Session::show_area). Anything else is dropped. Never raises.
    void view(const Json& args);

    // The bridge of the viewer window: `input` with the page's one argument, `view`.
    BridgeHandler handler();

    Session& session;
    std::function<bool()> current;
};

}  // namespace tovrel
