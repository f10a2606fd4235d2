// The device database: IDs, token hashes, hostile input, schema versions.
#include "device_registry.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

namespace tovrel {
namespace {

using test::TempDir;

// Tests the registry directly on one SQLite file, with no layer between. Each test that needs a
// working registry makes its own TempDir and opens devices.db inside it, so no test sees another's
// devices, and the directory is declared first so that it outlives the registry. Where a test has
// to look behind the registry, it closes it and then reads the raw files or opens the database
// with sqlite3 itself.
std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// ASSERT_EQ works here because the function returns void, but it leaves only this function: the
// calling test goes on.
void set_user_version(const std::filesystem::path& p, int v) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(v)).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

TEST(DeviceRegistry, IssuesNineDigitIdsAndHexTokens) {
    TempDir dir;
    DeviceRegistry reg(dir.path() / "devices.db");
    std::set<std::string> ids;
    for (int i = 0; i < 300; ++i) {
        auto r = reg.register_device("pc", "linux");
        EXPECT_TRUE(std::regex_match(r.device_id, std::regex("[1-9][0-9]{8}"))) << r.device_id;
        EXPECT_TRUE(std::regex_match(r.token, std::regex("[0-9a-f]{64}"))) << r.token;
        ids.insert(r.device_id);
    }
    // Equal only if no ID was issued twice, since the set keeps one of each.
    EXPECT_EQ(ids.size(), 300u);
    EXPECT_EQ(reg.count(), 300);
}

TEST(DeviceRegistry, VerifiesOnlyTheRightPair) {
    TempDir dir;
    DeviceRegistry reg(dir.path() / "devices.db");
    auto a = reg.register_device("a", "linux");
    auto b = reg.register_device("b", "win32");
    EXPECT_TRUE(reg.verify(a.device_id, a.token));
    EXPECT_TRUE(reg.verify(b.device_id, b.token));
    EXPECT_FALSE(reg.verify(a.device_id, b.token));
    EXPECT_FALSE(reg.verify(a.device_id, a.token.substr(1)));
    // One character too many; the line above has one too few, so both lengths next to 64 are
    // refused.
    EXPECT_FALSE(reg.verify(a.device_id, a.token + "0"));
    EXPECT_FALSE(reg.verify(a.device_id, ""));
    const char* bad_ids[] = {"", "012345678", "12345678", "1234567890", "12345678a", "1' OR '1'='1",
                             "123456789; DROP TABLE devices", "+12345678", " 12345678"};
    for (const char* id : bad_ids) EXPECT_FALSE(reg.verify(id, a.token)) << id;
}

TEST(DeviceRegistry, StoresHostileTextsAsTheyAre) {
    TempDir dir;
    DeviceRegistry reg(dir.path() / "devices.db");
    // The explicit 10 is needed for the text with a zero byte, which would otherwise end at nul.
    const std::string texts[] = {
        "'; DROP TABLE devices; --",
        "Robert'); DELETE FROM devices WHERE ('1'='1",
        "\" OR \"\"=\"",
        std::string("nul\0inside", 10),
        "%s%n%x",
        "เครื่องของสมชาย",
        "?1 ?2 :name @x $y",
    };
    std::vector<std::pair<std::string, std::string>> made;
    for (const auto& t : texts) made.emplace_back(reg.register_device(t, t).device_id, t);
    EXPECT_EQ(reg.count(), static_cast<long long>(std::size(texts)));
    for (const auto& [id, t] : made) {
        auto rec = reg.find(id);
        ASSERT_TRUE(rec) << id;
        EXPECT_EQ(rec->name, t);
        EXPECT_EQ(rec->os, t);
    }
}

TEST(DeviceRegistry, KeepsOnlyTokenHashesAndSurvivesReopening) {
    TempDir dir;
    const auto file = dir.path() / "devices.db";
    Registration r;
    {
        // The inner scope closes the registry, so the files are read, and opened again, with no
        // registry alive.
        DeviceRegistry reg(file);
        r = reg.register_device("pc", "linux");
    }
    // Any file SQLite leaves beside the database is searched as well.
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(file_bytes(f.path()).find(r.token), std::string::npos) << f.path();
    DeviceRegistry again(file);
    EXPECT_TRUE(again.verify(r.device_id, r.token));
    EXPECT_EQ(again.find(r.device_id)->name, "pc");
}

TEST(DeviceRegistry, SchemaVersionIsRecordedAndNewerFilesRefused) {
    TempDir dir;
    const auto file = dir.path() / "devices.db";
    { DeviceRegistry reg(file); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), DeviceRegistry::schema_version);
    sqlite3_finalize(s);
    sqlite3_close(db);

    // One version above what the code knows is the smallest step it has to refuse.
    set_user_version(file, DeviceRegistry::schema_version + 1);
    EXPECT_THROW(DeviceRegistry{file}, std::runtime_error);
}

TEST(DeviceRegistry, UnwritablePlaceIsAnError) {
    // SQLite does not create missing directories, so the open fails.
    EXPECT_THROW(DeviceRegistry{"/nonexistent-dir/devices.db"}, std::runtime_error);
}

}  // namespace
}  // namespace tovrel
