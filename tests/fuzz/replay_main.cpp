// Replays a fuzz target's committed inputs as ordinary tests: every file in its corpus/
// and regressions/ folders goes through LLVMFuzzerTestOneInput once, no fuzzing engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input being replayed, named by the crash handler: a crash ends the process before
// GoogleTest can say which file it was.
char current_input[4096] = "";

void name_input_and_die(int sig) {
    const char prefix[] = "\nfuzz replay: crashed on ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, current_input, std::strlen(current_input));
    (void)!write(2, "\n", 1);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::vector<fs::path> inputs_in(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string().front() != '.') files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

void replay(const fs::path& dir, bool must_exist) {
    const auto files = inputs_in(dir);
    if (must_exist) {
        ASSERT_FALSE(files.empty()) << "no inputs in " << dir;
    }
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "cannot read " << file;
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::snprintf(current_input, sizeof current_input, "%s", file.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    current_input[0] = '\0';
}

TEST(FuzzReplay, Corpus) { replay(fs::path(TOVREL_FUZZ_DIR) / "corpus", true); }

TEST(FuzzReplay, Regressions) { replay(fs::path(TOVREL_FUZZ_DIR) / "regressions", false); }

}  // namespace

int main(int argc, char** argv) {
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, name_input_and_die);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
