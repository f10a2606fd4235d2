// Where received files wait and how they leave: the name a dialog may suggest, the
// private folder, and the move into place also across file systems.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/base/file_names.hpp"
#include "core/session/file_receiver.hpp"
#include "net_test_env.hpp"
#include "temp_dir.hpp"

namespace tovrel::test {
namespace {

namespace fs = std::filesystem;

// Both slash and backslash end a component, so a Windows path gives its last part too, and a last
// part of ".." gives an empty name. Only the control character itself goes: of an escape sequence
// the printable "[31m" stays.
TEST(FileReceiver, TheSuggestedNameIsTheLastComponentWithoutControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\note.txt", "note.txt"},
        {"a\nb\tc\x7f"
         "d.txt",
         "abcd.txt"},
        {"evil\x1b[31m.txt", "evil[31m.txt"},
        {"x\xC2\x85y\xC2\x9Fz", "xyz"},                // C1 controls
        {"ไฟล์\xC2\xA0งาน.txt", "ไฟล์\xC2\xA0งาน.txt"},  // no-break space and Thai stay
        {"dir/\n/..", ""},
        {"..", ""},
        {"", ""},
    };
    for (const auto& [announced, suggested] : cases) EXPECT_EQ(suggested_file_name(announced), suggested) << announced;
}

// The recorder is declared before the receiver, so it is built first and destroyed last: the
// callback has a live recorder for as long as the receiver exists.
struct Received {
    Recorder<Json> events;
    FileReceiver receiver;
    explicit Received(fs::path folder)
        : receiver(FileReceiver::Options{.folder = std::move(folder), .max_bytes = 1 << 20},
                   [this](const Json& ev) { events.add(ev); }) {}
    // The first recorded event of that name, or nothing when the wait ends without one.
    std::optional<Json> event(const std::string& name) {
        std::optional<Json> found;
        events.wait([&](const std::vector<Json>& v) {
            for (const auto& e : v)
                if (e.value("ev", "") == name) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
};

TEST(FileReceiver, FilesWaitInAPrivateFolderOfThisUserOnly) {
    TempDir dir;
    {
        // A folder left open to others is closed; the file in it is the owner's alone.
        fs::create_directories(dir.path() / "open");
        ::chmod((dir.path() / "open").c_str(), 0777);
        Received r(dir.path() / "open");
        // The announced size equals the two bytes given next, so that one piece completes the
        // file.
        r.receiver.announce("f", "a.txt", 2);
        r.receiver.take(Bytes{'h', 'i'});
        const auto received = r.event("file-received");
        ASSERT_TRUE(received);
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / "open").c_str(), &st), 0);
        // The mask leaves out the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((*received)["path"].get<std::string>().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    {
        // A link in its place could point anywhere: nothing is written through it.
        fs::create_directories(dir.path() / "elsewhere");
        // The target exists and is a directory, so the refusal is down to the link and not to a
        // dangling path.
        fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
        Received r(dir.path() / "link");
        r.receiver.announce("f", "a.txt", 2);
        // No bytes are handed over: announcing alone must bring the refusal.
        const auto refused = r.event("file-refused");
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["reason"], "write-failed");
        EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    }
}

TEST(FileNames, MoveFileRenamesOrCopiesAcrossFileSystems) {
    TempDir here;
    const fs::path shm = "/dev/shm";
    struct stat a {};
    struct stat b {};
    // A rename cannot cross devices, so differing device numbers force the copy. Where /dev/shm is
    // missing, not writable or on the same device, the second round is another move within the
    // folder.
    const bool other_fs = ::stat(here.path().c_str(), &a) == 0 && ::stat(shm.c_str(), &b) == 0 &&
                          a.st_dev != b.st_dev && ::access(shm.c_str(), W_OK) == 0;
    const fs::path targets[] = {here.path() / "same-fs.bin", other_fs
                                                                 ? shm / ("tovrel-move-" + std::to_string(::getpid()))
                                                                 : here.path() / "again.bin"};
    for (const auto& to : targets) {
        SCOPED_TRACE(to.string());
        const fs::path from = here.path() / "received.part";
        std::ofstream(from, std::ios::binary) << "content";
        // At 24 bytes against 7, an overwrite that did not truncate would leave "contentnd longer
        // content". Each temporary stream closes at the end of its statement, so both files are
        // complete before the move.
        std::ofstream(to, std::ios::binary) << "older and longer content";  // replaced
        move_file(from, to);
        EXPECT_FALSE(fs::exists(from));
        std::ifstream in(to, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
        // The target in /dev/shm lies outside the temporary folder and needs its own removal.
        fs::remove(to);
    }
    EXPECT_THROW(move_file(here.path() / "missing", here.path() / "x"), fs::filesystem_error);
}

}  // namespace
}  // namespace tovrel::test
