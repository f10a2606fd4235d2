// Windows files, paths and facts: credentials under APPDATA with the hidden attribute after
// every save, Thai folder names through every path call, part files, environment values,
// case mapping beyond the BMP, and the `os` values sent at registration.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/identity/credentials.hpp"
#include "core/platform/file_protect.hpp"
#include "core/platform/system_info.hpp"
#include "core/platform/text_case.hpp"
#include "core/session/file_receiver.hpp"

namespace tovrel {
namespace {

// "ทดสอบ ไฟล์" (Thai: "test file"), a name the ANSI code page cannot hold.
const std::string thai =
    "\xe0\xb8\x97\xe0\xb8\x94\xe0\xb8\xaa\xe0\xb8\xad\xe0\xb8\x9a \xe0\xb9\x84\xe0\xb8\x9f\xe0\xb8\xa5\xe0\xb9\x8c";

std::wstring wide(const std::string& utf8) {
    std::wstring out(static_cast<std::size_t>(
                         MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0)),
                     L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                        static_cast<int>(out.size()));
    return out;
}

// A fresh folder with a Thai name under the temporary folder, removed afterwards.
class ThaiFolder : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t tmp[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
        root_ = std::filesystem::path(tmp) /
                (L"tovrel-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()));
        dir_ = root_ / wide(thai);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // Hidden files go too: clear the attribute first.
        for (auto& e : std::filesystem::recursive_directory_iterator(root_, ec))
            SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove_all(root_, ec);
        SetEnvironmentVariableW(L"APPDATA", saved_appdata_set_ ? saved_appdata_.c_str() : nullptr);
    }
    void set_appdata(const std::filesystem::path& p) {
        wchar_t old[32768];
        const DWORD n = GetEnvironmentVariableW(L"APPDATA", old, 32768);
        saved_appdata_set_ = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        saved_appdata_.assign(old, n);
        ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", p.c_str()));
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool hidden(const std::filesystem::path& p) {
        const DWORD a = GetFileAttributesW(p.c_str());
        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_HIDDEN);
    }

    std::filesystem::path root_, dir_;
    bool saved_appdata_set_ = false;
    std::wstring saved_appdata_;
};

TEST_F(ThaiFolder, CredentialsLiveUnderAppdataHiddenAfterEverySave) {
    set_appdata(dir_);
    const std::string appdata = env_var("APPDATA").value();
    EXPECT_EQ(utf8_path(appdata), dir_);
    EXPECT_EQ(dir_.string().substr(dir_.string().size() - thai.size()), thai);  // path::string() is UTF-8

    for (const ClientKind kind : {ClientKind::desktop, ClientKind::engine}) {
        const auto file = dir_ / L"Tovrel" / L"credentials.json";
        EXPECT_EQ(creds_path(kind), file);
        // A first save, then one over the hidden file: each leaves the new content, hidden.
        for (const std::string id : {"d-1", "d-2"}) {
            save_creds(kind, id, "t-" + id);
            EXPECT_TRUE(hidden(file)) << id;
            EXPECT_EQ(read(file), R"({"device_id": ")" + id + R"(", "token": "t-)" + id + R"("})");
            const auto loaded = load_creds(kind);
            ASSERT_TRUE(loaded) << id;
            EXPECT_EQ(usable_creds(*loaded)->device_id, id);
        }
        // No temporary file is left beside it.
        int files = 0;
        for (auto& e : std::filesystem::directory_iterator(file.parent_path())) files += e.is_regular_file();
        EXPECT_EQ(files, 1);
        std::filesystem::remove(file);
    }
}

TEST_F(ThaiFolder, PartFilesAreNewKeptOrRemoved) {
    const auto folder = dir_ / L"incoming";
    prepare_private_folder(folder);
    std::filesystem::path kept_path, dropped_path;
    {
        PartFile kept(folder), dropped(folder);
        EXPECT_NE(kept.path(), dropped.path());
        const std::string text = thai + "\n";
        kept.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        kept.finish();
        kept.keep();
        kept_path = kept.path();
        dropped_path = dropped.path();
        EXPECT_EQ(kept_path.filename().string().rfind("tovrel-", 0), 0u);
        EXPECT_EQ(kept_path.extension(), ".part");
    }
    EXPECT_EQ(read(kept_path), thai + "\n");  // bytes unchanged: no text mode
    EXPECT_FALSE(std::filesystem::exists(dropped_path));

    // A plain file where the folder should be is refused.
    const auto not_folder = dir_ / L"file";
    std::ofstream(not_folder) << "x";
    EXPECT_ANY_THROW(prepare_private_folder(not_folder));
}

TEST(WindowsFacts, EnvironmentValuesSetEmptyAndUnset) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"TOVREL_TEST_VALUE", wide(thai).c_str()));
    EXPECT_EQ(env_var("TOVREL_TEST_VALUE"), thai);
    ASSERT_TRUE(SetEnvironmentVariableW(L"TOVREL_TEST_VALUE", L""));
    EXPECT_EQ(env_var("TOVREL_TEST_VALUE"), std::string());
    ASSERT_TRUE(SetEnvironmentVariableW(L"TOVREL_TEST_VALUE", nullptr));
    EXPECT_EQ(env_var("TOVREL_TEST_VALUE"), std::nullopt);

    ASSERT_TRUE(SetEnvironmentVariableW(L"COMPUTERNAME", L"DESK-7"));
    EXPECT_EQ(env_var("COMPUTERNAME"), "DESK-7");
    EXPECT_FALSE(home_folder().empty());
    EXPECT_FALSE(node_name().empty());
}

TEST(WindowsFacts, RegistrationSaysWindows) {
    EXPECT_STREQ(client_traits(ClientKind::desktop).os, "win32");
    EXPECT_STREQ(client_traits(ClientKind::engine).os, "windows");
    EXPECT_FALSE(client_traits(ClientKind::engine).name_from_node_name);  // COMPUTERNAME on Windows
}

TEST(WindowsFacts, LowerCaseAcrossPlanes) {
    const struct {
        char32_t in, out;
    } cases[] = {
        {U'A', U'a'},
        {U'z', U'z'},
        {U'\u00C9', U'\u00E9'},          // É
        {U'\u0416', U'\u0436'},          // Cyrillic Zhe
        {U'\u0E01', U'\u0E01'},          // Thai has no case
        {U'\U00010400', U'\U00010428'},  // Deseret, a surrogate pair
        {U'\U0001F600', U'\U0001F600'},  // emoji
    };
    for (const auto& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << std::hex << static_cast<unsigned>(c.in);
}

}  // namespace
}  // namespace tovrel
