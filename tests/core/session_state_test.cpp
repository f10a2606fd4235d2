// The session fields shared by the engine and the desktop client: the binary channel's
// routing with and without a front end's own kinds, input for the controlled end only,
// and reset letting go of what the viewer still held.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/session_state.hpp"
#include "fake_devices.hpp"

namespace tovrel::test {
namespace {

const SessionKey key_a{1, 2, 3};
const SessionKey key_b{9, 8, 7};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes sealed(const SessionKey& k, const std::string& text) { return seal_message(k, bytes_of(text)); }

struct StateFixture {
    std::shared_ptr<InputLog> log = std::make_shared<InputLog>();
    SessionState state{[log = log] { return std::make_unique<FakeInput>(log); }};

    explicit StateFixture(const std::optional<std::string>& role) {
        state.set_key(key_a);
        if (role) state.set_role(*role);
    }
};

TEST(SessionState, RoutesWhatTheEngineKeepsAndTheDesktopDrops) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0 not json";
    const struct {
        const char* name;
        std::string role;
        Bytes msg;
        bool kept_plain;    // in the slot without routes
        bool kept_desktop;  // in the slot with drop_unused
    } cases[] = {
        {"picture", "viewer", sealed(key_a, jpeg), true, true},
        {"object without t", "viewer", sealed(key_a, R"({"x": 1})"), true, true},
        {"input at the viewer", "viewer", sealed(key_a, R"({"t": "kd", "k": "a"})"), true, false},
        {"JSON that is no object", "viewer", sealed(key_a, "[1, 2]"), true, false},
        {"another key", "viewer", sealed(key_b, jpeg), false, false},
        {"too short to open", "viewer", Bytes{1, 2, 3}, false, false},
        {"input while controlled", "controlled", sealed(key_a, R"({"t": "kd", "k": "a"})"), false, false},
    };
    for (const bool desktop : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (desktop ? " (desktop)" : " (engine)"));
            StateFixture f(c.role);
            MediaRoutes routes;
            routes.drop_unused = desktop;
            f.state.route_media(c.msg, routes);
            const auto frame = f.state.take_frame();
            EXPECT_EQ(frame.has_value(), desktop ? c.kept_desktop : c.kept_plain);
            if (frame) {
                EXPECT_EQ(*frame, decrypt(key_a, c.msg));
            }
            EXPECT_FALSE(f.state.take_frame());  // taking empties the slot
            EXPECT_EQ(f.state.has_injector(), c.role == "controlled");
        }
    }
}

TEST(SessionState, NothingIsOpenedWithoutAKeyAndHooksSeeOnlyTheirKinds) {
    StateFixture f("viewer");
    int raw = 0;
    std::vector<Json> objects;
    MediaRoutes routes;
    routes.before_open = [&](const Bytes& m) {
        ++raw;
        return m[0] == 0x46;
    };
    routes.object = [&](const Json& v) {
        objects.push_back(v);
        return v.value("t", "") == "chatmsg";
    };

    f.state.route_media(Bytes{0x46, 1, 2, 3}, routes);
    f.state.route_media(sealed(key_a, R"({"t": "chatmsg", "s": "hi"})"), routes);
    f.state.route_media(sealed(key_a, R"({"t": "mm", "x": 0.5, "y": 0.5})"), routes);
    EXPECT_EQ(raw, 3);
    ASSERT_EQ(objects.size(), 1u);  // input events never reach the hook
    EXPECT_EQ(objects[0]["s"], "hi");
    EXPECT_EQ(f.state.take_frame(), bytes_of(R"({"t": "mm", "x": 0.5, "y": 0.5})"));

    f.state.reset();
    f.state.route_media(sealed(key_a, "frame"), routes);
    EXPECT_EQ(raw, 3);
    EXPECT_FALSE(f.state.take_frame());
}

TEST(SessionState, ResetClearsTheSessionAndReleasesHeldInput) {
    StateFixture f("controlled");
    f.state.set_peer_id("P");
    f.state.set_peer_pub("pub");
    f.state.route_media(sealed(key_a, R"({"t": "kd", "k": "a"})"));
    f.state.route_media(sealed(key_a, R"({"t": "md", "b": "left"})"));
    f.state.put_frame(bytes_of("old"));
    EXPECT_TRUE(f.state.keyed_as("controlled"));
    EXPECT_FALSE(f.state.keyed_as("viewer"));

    f.state.reset();
    EXPECT_FALSE(f.state.key());
    EXPECT_FALSE(f.state.role());
    EXPECT_FALSE(f.state.peer_id());
    EXPECT_FALSE(f.state.take_frame());
    EXPECT_FALSE(f.state.keyed_as("controlled"));
    EXPECT_EQ(f.state.peer_pub(), "pub");
    EXPECT_TRUE(f.state.has_injector());
    auto log = f.log->get();
    ASSERT_EQ(log.size(), 4u);
    std::sort(log.begin() + 2, log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"press a", "down left", "release a", "up left"}));
}

TEST(SessionState, AnInjectorThatCannotBeMadeDropsTheEventAndIsTriedAgain) {
    int attempts = 0;
    auto log = std::make_shared<InputLog>();
    SessionState state([&]() -> std::unique_ptr<InputBackend> {
        if (++attempts == 1) throw std::runtime_error("no input facility");
        return std::make_unique<FakeInput>(log);
    });
    state.set_key(key_a);
    state.set_role("controlled");
    state.route_media(sealed(key_a, R"({"t": "kd", "k": "a"})"));
    EXPECT_FALSE(state.has_injector());
    state.route_media(sealed(key_a, R"({"t": "kd", "k": "b"})"));
    EXPECT_TRUE(state.has_injector());
    EXPECT_EQ(log->get(), (std::vector<std::string>{"press b"}));
    EXPECT_EQ(attempts, 2);
    EXPECT_THROW(SessionState([]() -> std::unique_ptr<InputBackend> { throw std::runtime_error("none"); }).renew_injector(),
                 std::runtime_error);
}

TEST(SessionState, ControlTypeIgnoresMessagesWithoutATextType) {
    EXPECT_EQ(*control_type(Json{{"type", "key"}}), "key");
    EXPECT_EQ(control_type(Json::object()), nullptr);
    EXPECT_EQ(control_type(Json{{"type", 3}}), nullptr);
    EXPECT_THROW(control_type(Json::array({1})), std::runtime_error);
}

}  // namespace
}  // namespace tovrel::test
