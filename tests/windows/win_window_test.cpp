// The Windows window layer's native dialogs, driven from a second thread as a user would:
// the save dialog offers the last component of the suggested name under the caller's Thai
// title and returns the chosen path; a cancelled open dialog returns nothing. A main window
// whose page never connects ends the GUI loop with an error instead of waiting forever.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop/window/window.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

// "บันทึกไฟล์" (save file) and "รายงาน.txt" (report.txt).
const std::wstring save_title = L"\u0E1A\u0E31\u0E19\u0E17\u0E36\u0E01\u0E44\u0E1F\u0E25\u0E4C";
const std::string save_title_utf8 =
    "\xe0\xb8\x9a\xe0\xb8\xb1\xe0\xb8\x99\xe0\xb8\x97\xe0\xb8\xb6\xe0\xb8\x81"
    "\xe0\xb9\x84\xe0\xb8\x9f\xe0\xb8\xa5\xe0\xb9\x8c";
const std::string report_utf8 = "\xe0\xb8\xa3\xe0\xb8\xb2\xe0\xb8\xa2\xe0\xb8\x87\xe0\xb8\xb2\xe0\xb8\x99.txt";
const std::wstring report = L"\u0E23\u0E32\u0E22\u0E07\u0E32\u0E19.txt";

// The dialog with `title`, once it shows (nullptr after 15 s).
HWND find_dialog(const std::wstring& title) {
    for (int i = 0; i < 300; ++i) {
        if (HWND h = FindWindowW(L"#32770", title.c_str())) return h;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

TEST(WindowsDialogs, SaveOffersTheNameAndOpenCanBeCancelled) {
    SetEnvironmentVariableW(L"TOVREL_BROWSER", L"none");
    wchar_t tmp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
    SetCurrentDirectoryW(tmp);
    auto facility = make_window_facility();
    WindowOptions options;
    options.content = PageHtml{"<p>dialogs</p>"};
    auto window = facility->create_window(options);

    auto saved = std::async(std::launch::async,
                            [&] { return facility->save_file(*window, save_title_utf8, "some/dir/" + report_utf8); });
    HWND dialog = find_dialog(save_title);
    ASSERT_TRUE(dialog) << "no save dialog with the Thai title";
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    ASSERT_EQ(saved.wait_for(15s), std::future_status::ready);
    const auto path = saved.get();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename().wstring(), report);

    auto opened = std::async(std::launch::async, [&] { return facility->open_file(*window, "open"); });
    dialog = find_dialog(L"open");
    ASSERT_TRUE(dialog) << "no open dialog";
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    ASSERT_EQ(opened.wait_for(15s), std::future_status::ready);
    EXPECT_FALSE(opened.get());
}

// No browser opens the page (TOVREL_BROWSER=none, no test loads it): run() gives up once
// the limit has passed, saying why; the default limit is a minute.
TEST(WindowsWindow, APageThatNeverLoadsEndsTheLoop) {
    SetEnvironmentVariableW(L"TOVREL_BROWSER", L"none");
    EXPECT_EQ(FacilityOptions{}.page_limit, 60s);
    FacilityOptions options;
    options.page_limit = 1s;
    auto facility = make_window_facility(options);
    WindowOptions main;
    main.content = PageHtml{"<p>never shown</p>"};
    auto window = facility->create_window(main);
    const auto start = std::chrono::steady_clock::now();
    try {
        facility->run();
        FAIL() << "run() returned with the page never loaded";
    } catch (const WindowError& e) {
        EXPECT_STREQ(e.what(), "the browser did not load the window's page within 1 s");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
    EXPECT_THROW(facility->create_window(main), WindowError);  // the loop has ended
}

}  // namespace
}  // namespace tovrel
