#pragma once
// The viewer page's bridge object: sends the user's input events to the controlled end.
#include "core/json.hpp"
#include "webui/window/window.hpp"

namespace tovrel {

class App;

class ViewerAPI {
public:
    explicit ViewerAPI(App& app) : app(app) {}

    // While this end views: seals the event's JSON text and submits it without waiting.
    // Otherwise nothing. Never raises.
    void input(const Json& ev);

    // The bridge of the viewer window: `input` with the page's one argument.
    BridgeHandler handler();

    App& app;
};

}  // namespace tovrel
