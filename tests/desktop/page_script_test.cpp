// Which page updates only replace a value (and may replace a waiting one of the same value).
#include <gtest/gtest.h>

#include "desktop/page_script.hpp"

namespace tovrel {
namespace {

TEST(PageScript, ValueKeyNamesOnlyLoneValueUpdates) {
    const std::string prog = "text:\"fileProg\"";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {set_text_js("fileProg", "📥 รับแล้ว 50 %"), prog},
        {set_text_js("fileProg", "\"; show(\"v-main\"); \""), prog},  // a value that looks like code is a value
        {set_text_js("fileProg", "ends in a backslash \\"), prog},
        {set_text_js("fileProg", "</script>\u2028"), prog},
        {set_text_js("note", "x"), "text:\"note\""},
        {set_status_js("on", "ออนไลน์"), "status"},
        {set_status_js("off", "it\"s \\ (x)"), "status"},
        {set_text_js("fileProg", "a") + set_text_js("fileProg", "b"), ""},
        {set_text_js("myId", "1") + set_text_js("barTitle", "Tovrel — 1"), ""},
        {show_js("v-main"), ""},
        {show_js("v-main") + set_status_js("on", "x"), ""},
        {"addChat(\"P\", \"hi\", false);", ""},
        {"document.getElementById(\"fileProg\").textContent = \"a\"; show(\"v-main\");", ""},
        {"document.getElementById(\"fileProg\").textContent = \"unclosed;", ""},
        {"document.getElementById(fileProg).textContent = \"a\";", ""},
        {"", ""},
    };
    for (const auto& [js, key] : cases) EXPECT_EQ(value_key(js), key) << js;
}

}  // namespace
}  // namespace tovrel
