// Chat and file transfer between two Apps through the local relay.
#include <fstream>

#include <gtest/gtest.h>

#include "core/crypto/seal.hpp"
#include "test_app.hpp"
#include "desktop/page_script.hpp"

namespace tovrel::test {
namespace {

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& p, const Bytes& data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 8));
    return b;
}

// 0x46, the ID's length, the ID, the sealed chunk.
Bytes chunk_frame(const SessionKey& key, const std::string& fid, const Bytes& part) {
    const Bytes blob = encrypt(key, part);
    Bytes f;
    f.reserve(2 + fid.size() + blob.size());
    f.push_back(0x46);
    f.push_back(static_cast<std::uint8_t>(fid.size()));
    for (char c : fid) f.push_back(static_cast<std::uint8_t>(c));
    for (auto b : blob) f.push_back(b);
    return f;
}

std::string file_prog(const std::string& text) { return set_text_js("fileProg", text); }

TEST(AppChat, BothFormsAndAwkwardTextsReachThePeerSafely) {
    LocalRelay relay;
    TestApp a(relay), b(relay);
    start_session(a, b);
    const std::string a_id = a.session().device_id();

    const std::string awkward = "it's \"q\" \\ </script><script>alert(1)</script> \u2028\u2029 ไทย";
    a.call("send_chat", Json::array({awkward}));
    const auto shown = b.main->fake_wait("addChat(");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "addChat(" + js_string(a_id) + ", " + js_string(awkward) + ", false);");
    // Nothing in the script can end it early or break its string.
    EXPECT_EQ(shown->find("</"), std::string::npos);
    EXPECT_EQ(shown->find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(shown->find("\xE2\x80\xA9"), std::string::npos);
    const std::string literal = shown->substr(shown->find(", ") + 2, shown->rfind(", false") - shown->find(", ") - 2);
    EXPECT_EQ(Json::parse(literal), awkward);

    // A number goes as its text; a long text as its first 2000 code points.
    a.call("send_chat", Json::array({12345}));
    EXPECT_TRUE(b.main->fake_wait("addChat(" + js_string(a_id) + ", \"12345\", false);"));
    std::string long_text;
    for (int i = 0; i < 2100; ++i) long_text += "ก";
    b.call("send_chat", Json::array({long_text}));
    const auto cut = a.main->fake_wait("addChat(");
    ASSERT_TRUE(cut);
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += "ก";
    EXPECT_EQ(*cut, "addChat(" + js_string(b.session().device_id()) + ", " + js_string(expected) + ", false);");
}

class FileTransfer : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FileTransfer, ArrivesWholeWithProgressOnBothSides) {
    const std::size_t size = GetParam();
    LocalRelay relay;
    TestApp a(relay), b(relay);
    start_session(a, b);

    const auto src = relay.dir() / "source file.bin";
    const auto dst = relay.dir() / "saved.bin";
    const Bytes data = pattern(size);
    write_bytes(src, data);
    a.facility.fake_set_open(src);
    b.facility.fake_set_save(dst);

    EXPECT_EQ(a.call("send_file"), "started");
    EXPECT_TRUE(b.main->fake_wait(file_prog("📥 กำลังรับไฟล์ source file.bin...")));
    ASSERT_TRUE(a.main->fake_wait(file_prog("✅ ส่ง source file.bin แล้ว")));

    // An empty file completes at once, with its announcement.
    ASSERT_TRUE(b.main->fake_wait(file_prog("✅ บันทึกไฟล์ source file.bin แล้ว")));
    EXPECT_EQ(read_file(dst), data);
    EXPECT_TRUE(std::filesystem::is_empty(relay.dir() / "incoming"));  // moved into place, nothing left behind
    EXPECT_EQ(b.facility.fake_suggested(), std::vector<std::string>{"source file.bin"});
    // The dialogs carry the desktop's own titles.
    EXPECT_EQ(a.facility.fake_dialog_titles(), std::vector<std::string>{"เปิดไฟล์"});
    EXPECT_EQ(b.facility.fake_dialog_titles(), std::vector<std::string>{"บันทึกไฟล์"});

    const std::size_t chunks = (size + 49151) / 49152;
    for (std::size_t i = 1; i <= chunks; ++i) {
        const std::string pct = std::to_string(percent(std::min(i * 49152, size), size));
        EXPECT_TRUE(a.main->fake_wait(file_prog(pct + " %"))) << pct;
        EXPECT_TRUE(b.main->fake_wait(file_prog("📥 รับแล้ว " + pct + " %"))) << pct;
    }
    EXPECT_EQ(a.main->fake_count("\"fileProg\").textContent = \"") - 1, chunks);  // one per chunk, then done
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileTransfer, ::testing::Values(0, 49152, 49153, 100000));

TEST(AppFiles, PercentagesRoundHalvesToEven) {
    EXPECT_EQ(percent(49152, 100000), 49u);
    EXPECT_EQ(percent(98304, 100000), 98u);
    EXPECT_EQ(percent(1, 200), 0u);  // 0.5
    EXPECT_EQ(percent(3, 200), 2u);  // 1.5
    EXPECT_EQ(percent(5, 200), 2u);  // 2.5
    EXPECT_EQ(percent(49152, 49153), 100u);
    EXPECT_EQ(percent(7, 0), 700u);  // size 0 divides by 1
}

TEST(AppFiles, NoSessionCancelledAndTheControlledSide) {
    LocalRelay relay;
    TestApp a(relay), b(relay);
    ASSERT_TRUE(a.wait_online());
    EXPECT_EQ(a.call("send_file"), "no-session");
    start_session(a, b);
    EXPECT_EQ(b.call("send_file"), "no-session");  // the controlled end has no peer_id
    a.facility.fake_set_open(std::nullopt);
    EXPECT_EQ(a.call("send_file"), "cancelled");
}

TEST(AppFiles, AnnouncedNameIsOnlyASuggestionAndCancelDiscards) {
    LocalRelay relay;
    TestApp a(relay), b(relay);
    start_session(a, b);
    const SessionKey key = *b.session().key();
    const auto dst = relay.dir() / "out.txt";

    auto chunk = [&](const std::string& fid, const Bytes& part) { return chunk_frame(key, fid, part); };

    b.facility.fake_set_save(std::nullopt);  // cancelled: the received file is deleted
    SessionTestAccess::control(b.session(),
                               Json{{"type", "file-meta"}, {"fid", "f1"}, {"name", "../../etc/passwd"}, {"size", 2}});
    SessionTestAccess::media(b.session(), chunk("f1", {'h', 'i'}));
    ASSERT_TRUE(eventually([&] { return b.facility.fake_suggested().size() == 1; }));
    EXPECT_EQ(b.facility.fake_suggested()[0], "passwd");
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(relay.dir() / "incoming"); }));

    b.facility.fake_set_save(dst);
    SessionTestAccess::control(
        b.session(), Json{{"type", "file-meta"}, {"fid", "f2"}, {"name", "C:\\Users\\x\\..\\note.txt"}, {"size", 5}});
    SessionTestAccess::media(b.session(), chunk("f1", {'n', 'o'}));  // another transfer: dropped
    SessionTestAccess::media(b.session(), chunk("f2", {'a', 'b'}));
    SessionTestAccess::media(b.session(), chunk("f2", {'c', 'd', 'e'}));
    SessionTestAccess::media(b.session(), chunk("f2", {'z'}));  // no transfer left
    ASSERT_TRUE(b.main->fake_wait(file_prog(std::string("✅ บันทึกไฟล์ C:\\Users\\x\\..\\note.txt แล้ว"))));
    EXPECT_EQ(b.facility.fake_suggested()[1], "note.txt");
    EXPECT_EQ(read_file(dst), (Bytes{'a', 'b', 'c', 'd', 'e'}));
    EXPECT_TRUE(b.main->fake_wait(file_prog("📥 รับแล้ว 40 %")));   // 2 of 5
    EXPECT_TRUE(b.main->fake_wait(file_prog("📥 รับแล้ว 100 %")));  // 5 of 5

    // More bytes than announced stop the transfer: refused, nothing offered, nothing kept.
    SessionTestAccess::control(b.session(),
                               Json{{"type", "file-meta"}, {"fid", "f3"}, {"name", "more.txt"}, {"size", 3}});
    SessionTestAccess::media(b.session(), chunk("f3", {'a', 'b'}));
    SessionTestAccess::media(b.session(), chunk("f3", {'c', 'd'}));
    EXPECT_TRUE(b.main->fake_wait(file_prog("⛔ รับไฟล์ more.txt ไม่สำเร็จ")));
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(relay.dir() / "incoming"); }));
    EXPECT_EQ(b.facility.fake_suggested().size(), 2u);

    // An announcement over the limit is refused at once, with its own notice.
    SessionTestAccess::control(b.session(),
                               Json{{"type", "file-meta"}, {"fid", "f4"}, {"name", "huge.iso"}, {"size", 1e19}});
    EXPECT_TRUE(b.main->fake_wait(file_prog("⛔ ไม่รับไฟล์ huge.iso: ไฟล์ใหญ่เกินไป")));
}

TEST(AppFiles, SaveErrorsAreReportedOnStdout) {
    LocalRelay relay;
    TestApp a(relay), b(relay);
    start_session(a, b);
    const SessionKey key = *b.session().key();
    b.facility.fake_set_save(relay.dir() / "no-such-folder" / "x");
    testing::internal::CaptureStdout();
    SessionTestAccess::control(b.session(), Json{{"type", "file-meta"}, {"fid", "f"}, {"name", "x"}, {"size", 1}});
    SessionTestAccess::media(b.session(), chunk_frame(key, "f", Bytes{'1'}));
    ASSERT_TRUE(eventually([&] { return b.facility.fake_suggested().size() == 1; }));
    std::this_thread::sleep_for(100ms);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("save err: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(AppFiles, SaveIncomingFileFromThePage) {
    LocalRelay relay;
    TestAppOptions o;
    o.start = false;
    TestApp t(relay, o);
    const auto dst = relay.dir() / "page.txt";

    t.facility.fake_set_save(dst);
    EXPECT_EQ(t.call("save_incoming_file", Json::array({"some/dir/a.txt", "aGk="})), true);
    EXPECT_EQ(read_file(dst), (Bytes{'h', 'i'}));
    EXPECT_EQ(t.facility.fake_suggested().back(), "a.txt");

    std::filesystem::remove(dst);
    EXPECT_THROW(t.call("save_incoming_file", Json::array({"b.txt", "not base64!"})), std::exception);
    EXPECT_FALSE(std::filesystem::exists(dst));

    t.facility.fake_set_save(std::nullopt);
    EXPECT_EQ(t.call("save_incoming_file", Json::array({"c.txt", "aGk="})), false);
}

}  // namespace
}  // namespace tovrel::test
