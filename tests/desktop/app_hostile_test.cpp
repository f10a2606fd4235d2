// The desktop front end against what a hostile peer can make it show: frames that are no
// viewable JPEG, floods of page updates, scripts too large for the page, and a page that
// stops answering. Each row acts on a viewing App (the peer shares nothing, so the frame
// slot holds only what the row puts there) and checks what reached the windows.
#include <gtest/gtest.h>

#include <condition_variable>

#include "core/codec/screen_jpeg.hpp"
#include "core/crypto/seal.hpp"
#include "test_app.hpp"
#include "desktop/page_script.hpp"

namespace tovrel::test {
namespace {

// A JPEG of w × h from the screen encoder.
Bytes jpeg_of(int w, int h) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 0x40);
    JpegEncoder encoder;
    return encoder.compress(BgrxFrame{w, h, w * 4, pixels.data()}, 50);
}

// The same JPEG claiming another size in its frame header.
Bytes claiming(Bytes jpeg, int w, int h) {
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(h);
            jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(w);
            return jpeg;
        }
    ADD_FAILURE() << "no baseline frame header";
    return jpeg;
}

std::string draw_of(const Bytes& frame) { return "drawFrame(" + js_string(base64_encode(frame)) + ");"; }

// Holds every main page script until released, like a page that stopped answering.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
    void pass() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return open; });
    }
};

struct Viewing {
    LocalRelay relay;
    TestApp a{relay};
    TestApp b{relay, [] {
                  TestAppOptions o;
                  o.capture_fails = true;
                  return o;
              }()};
    std::shared_ptr<FakeWindow> viewer;

    Viewing() {
        start_session(a, b);
        viewer = a.facility.fake_wait_window(2);
    }
    void put_frame(Bytes frame) { SessionTestAccess::put_frame(a.session(), std::move(frame)); }
    std::size_t draws() const { return viewer->fake_count("drawFrame("); }
};

struct HostileRow {
    const char* name;
    std::function<void(Viewing&)> act_and_check;
};

TEST(AppHostile, WhatAPeerSendsReachesThePageOnlyAsItShould) {
    const Bytes good = jpeg_of(64, 48);
    const std::vector<HostileRow> rows = {
        {"a frame that is not a JPEG is never drawn",
         [&](Viewing& v) {
             const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
             v.put_frame(png);
             std::this_thread::sleep_for(150ms);  // several pump periods
             v.put_frame(good);
             ASSERT_TRUE(v.viewer->fake_wait(draw_of(good)));
             EXPECT_EQ(v.viewer->fake_count(base64_encode(png)), 0u);
             EXPECT_EQ(v.draws(), 1u);
         }},
        {"a JPEG declaring more than 8192 pixels a side is never drawn",
         [&](Viewing& v) {
             const Bytes wide = claiming(good, 8193, 48), tall = claiming(good, 64, 40000);
             v.put_frame(wide);
             std::this_thread::sleep_for(150ms);
             v.put_frame(tall);
             std::this_thread::sleep_for(150ms);
             const Bytes largest = claiming(good, 8192, 8192);
             v.put_frame(largest);
             ASSERT_TRUE(v.viewer->fake_wait(draw_of(largest)));
             EXPECT_EQ(v.draws(), 1u);
         }},
        {"page updates in a burst keep their order; progress keeps its last value",
         [&](Viewing& v) {
             // A page that answers slowly, so that many updates wait at once.
             v.a.main->fake_answer_with([](const std::string&) -> Json {
                 std::this_thread::sleep_for(200us);
                 return nullptr;
             });
             v.a.main->fake_clear();
             for (int i = 0; i < 200; ++i) {
                 v.a.app->post_page_update("addChat(\"P\", \"line " + std::to_string(i) + "\", false);");
                 v.a.app->post_page_update(set_text_js("fileProg", std::to_string(i) + " %"));
             }
             ASSERT_TRUE(v.a.main->fake_wait("\"line 199\""));
             ASSERT_TRUE(v.a.main->fake_wait(set_text_js("fileProg", "199 %")));
             std::vector<int> lines, progress;
             for (const auto& s : v.a.main->fake_scripts()) {
                 if (s.starts_with("addChat(\"P\", \"line ")) lines.push_back(std::stoi(s.substr(19)));
                 if (s.find("\"fileProg\"") != std::string::npos)
                     progress.push_back(std::stoi(s.substr(s.rfind('=') + 3)));
             }
             std::vector<int> all(200);
             std::iota(all.begin(), all.end(), 0);
             EXPECT_EQ(lines, all);
             EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << testing::PrintToString(progress);
             EXPECT_EQ(progress.back(), 199);
         }},
        {"a script over the bound is refused and the next one still lands",
         [&](Viewing& v) {
             v.a.main->fake_clear();
             const std::string huge = "addChat(\"P\", \"" + std::string(300 << 10, 'x') + "\", false);";
             v.a.app->post_page_update(huge);
             v.a.app->post_page_update(set_text_js("note", "after"));
             ASSERT_TRUE(v.a.main->fake_wait(set_text_js("note", "after")));
             EXPECT_EQ(v.a.main->fake_count("xxxx"), 0u);
         }},
        {"a page that stops answering holds up no caller and queues a bounded number",
         [&](Viewing& v) {
             auto gate = std::make_shared<Gate>();
             v.a.main->fake_answer_with([gate](const std::string&) -> Json {
                 gate->pass();
                 return nullptr;
             });
             v.a.main->fake_clear();
             for (int i = 0; i < 5000; ++i)
                 v.a.app->post_page_update("addChat(\"P\", \"held " + std::to_string(i) + "\", false);");
             // Status updates replace each other, so the latest one gets through the full queue.
             v.a.app->show_status("busy", "still here");
             gate->release();
             ASSERT_TRUE(v.a.main->fake_wait(set_status_js("busy", "still here")));
             const auto held = v.a.main->fake_count("\"held ");
             EXPECT_GT(held, 0u);
             EXPECT_LT(held, 1000u);
             EXPECT_TRUE(v.a.main->fake_wait("\"held 0\""));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Viewing v;
        ASSERT_TRUE(v.viewer);
        row.act_and_check(v);
    }
}

}  // namespace
}  // namespace tovrel::test
