// The device registry's contract, run against every store: IDs, tokens kept only as hashes,
// hostile input, schema versions, and several registries (nodes) on one store at once.
#include "postgres_instance.hpp"
#include "server/base/secrets.hpp"
#include "server/registry/device_registry.hpp"
#include "server/registry/postgres_device_registry.hpp"
#include "server/registry/sqlite_device_registry.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace tovrel {
namespace {

using test::TempDir;

// Checks each registry from two sides: tests register, verify and find devices through a
// DeviceRegistry, then read the raw rows through the Store that made it and compare the two views.
// The fixture picks the store from the test parameter, opens one registry on it in SetUp and
// leaves a test free to open more. A test that inspects or reopens storage resets reg first, so
// that it sees what was left behind and not what a live registry still holds. hex gives digests
// the lowercase form that token_hashes returns.
std::string hex(const Sha256& hash) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : hash) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Binary mode keeps each byte as stored. A file that cannot be opened gives an empty string.
std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A store of devices, and a look inside it past the registry.
class Store {
public:
    virtual ~Store() = default;
    // A registry on this store; several may be open at once, as on the nodes of a service.
    virtual std::unique_ptr<DeviceRegistry> open() = 0;
    virtual std::string everything_stored() = 0;
    virtual std::map<std::string, std::string> token_hashes() = 0;  // device ID → hash, hex
    virtual int stored_schema_version() = 0;
    virtual void set_schema_version(int version) = 0;
    virtual int built_schema_version() = 0;
};

class SqliteStore : public Store {
public:
    std::unique_ptr<DeviceRegistry> open() override { return std::make_unique<SqliteDeviceRegistry>(file_); }

    // Takes in every entry of the directory, not devices.db alone, because SQLite can keep recent
    // writes in a journal or write-ahead log beside the database.
    std::string everything_stored() override {
        std::string all;
        for (const auto& f : std::filesystem::directory_iterator(dir_.path())) all += file_bytes(f.path());
        return all;
    }

    std::map<std::string, std::string> token_hashes() override {
        std::map<std::string, std::string> out;
        // SQLite's hex() gives uppercase digits, so a byte AB has to become ab to match the test's
        // own hex().
        for (auto& row : rows("SELECT device_id, lower(hex(token_hash)) FROM devices")) out[row[0]] = row[1];
        return out;
    }

    int stored_schema_version() override { return std::stoi(rows("PRAGMA user_version").at(0).at(0)); }
    void set_schema_version(int v) override { rows("PRAGMA user_version = " + std::to_string(v)); }
    int built_schema_version() override { return SqliteDeviceRegistry::schema_version; }

private:
    // Opens a connection of its own for each call and returns the columns as text. Only the first
    // statement in sql runs, and one that cannot be prepared gives no rows.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3* db = nullptr;
        if (sqlite3_open(file_.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open the test file");
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                auto& row = out.emplace_back();
                for (int i = 0; i < sqlite3_column_count(s); ++i) {
                    auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                    // sqlite3_column_text returns null for an SQL NULL, and a std::string must not
                    // be built from a null pointer.
                    row.emplace_back(text ? text : "");
                }
            }
        }
        // The statement goes first: sqlite3_close refuses to close a connection that still has one
        // open.
        sqlite3_finalize(s);
        sqlite3_close(db);
        return out;
    }

    TempDir dir_;
    const std::filesystem::path file_ = dir_.path() / "devices.db";
};

class PostgresStore : public Store {
public:
    std::unique_ptr<DeviceRegistry> open() override {
        PostgresDeviceRegistry::Options options;
        // Eight threads over two registries make four to a registry, one more than the three
        // connections.
        options.connections = 3;  // fewer than the threads of the concurrency case: they share
        return std::make_unique<PostgresDeviceRegistry>(url_, options);
    }

    std::string everything_stored() override {
        std::string all;
        for (const auto& row : pg_.query("devices", "SELECT d::text FROM devices d")) all += row.at(0);
        return all;
    }

    std::map<std::string, std::string> token_hashes() override {
        std::map<std::string, std::string> out;
        for (auto& row : pg_.query("devices", "SELECT device_id, encode(token_hash, 'hex') FROM devices"))
            out[row[0]] = row[1];
        return out;
    }

    int stored_schema_version() override {
        return std::stoi(pg_.query("devices", "SELECT version FROM schema_version").at(0).at(0));
    }
    void set_schema_version(int v) override {
        pg_.query("devices", "UPDATE schema_version SET version = " + std::to_string(v));
    }
    int built_schema_version() override { return PostgresDeviceRegistry::schema_version; }

private:
    test::PostgresInstance pg_;
    const std::string url_ = pg_.create_database("devices");
};

enum class StoreKind { sqlite, postgres };

std::string store_name(const testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::sqlite ? "SQLite" : "PostgreSQL";
}

class RegistryContract : public testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        if (GetParam() == StoreKind::postgres) {
            // GTEST_SKIP returns from SetUp at once and gtest then leaves out the test body, so no
            // test meets the null store and reg.
            if (!test::PostgresInstance::programs())
                GTEST_SKIP() << "PostgreSQL's server programs (initdb, postgres) are not installed";
            store = std::make_unique<PostgresStore>();
        } else {
            store = std::make_unique<SqliteStore>();
        }
        reg = store->open();
    }

    std::unique_ptr<Store> store;
    // Declared after store so that it is destroyed before it: the registry closes while its
    // database still exists.
    std::unique_ptr<DeviceRegistry> reg;
};

INSTANTIATE_TEST_SUITE_P(Stores, RegistryContract, testing::Values(StoreKind::sqlite, StoreKind::postgres), store_name);

TEST_P(RegistryContract, IssuesNineDigitIdsAndHexTokens) {
    std::set<std::string> ids;
    for (int i = 0; i < 300; ++i) {
        auto r = reg->register_device("pc", "linux");
        EXPECT_TRUE(std::regex_match(r.device_id, std::regex("[1-9][0-9]{8}"))) << r.device_id;
        EXPECT_TRUE(std::regex_match(r.token, std::regex("[0-9a-f]{64}"))) << r.token;
        ids.insert(r.device_id);
    }
    EXPECT_EQ(ids.size(), 300u);
    EXPECT_EQ(reg->count(), 300);
}

TEST_P(RegistryContract, VerifiesOnlyTheRightPair) {
    auto a = reg->register_device("a", "linux");
    auto b = reg->register_device("b", "win32");
    EXPECT_TRUE(reg->verify(a.device_id, a.token));
    EXPECT_TRUE(reg->verify(b.device_id, b.token));
    EXPECT_FALSE(reg->verify(a.device_id, b.token));
    // The token without its first character, then with one added: 63 and 65 characters. A
    // comparison that looked at the first 64 only would accept the longer one.
    EXPECT_FALSE(reg->verify(a.device_id, a.token.substr(1)));
    EXPECT_FALSE(reg->verify(a.device_id, a.token + "0"));
    EXPECT_FALSE(reg->verify(a.device_id, ""));
    // A well-formed ID that differs from a's: 999999999, or 999999998 should a have been given
    // that very one.
    const std::string unknown = a.device_id == "999999999" ? "999999998" : "999999999";
    EXPECT_FALSE(reg->verify(unknown, a.token));
    EXPECT_FALSE(reg->find(unknown));
    // Besides wrong lengths and SQL, these hold spellings that a lenient number parser would take
    // for 12345678, such as a leading plus sign or space.
    const char* bad_ids[] = {"",
                             "012345678",
                             "12345678",
                             "1234567890",
                             "12345678a",
                             "1' OR '1'='1",
                             "123456789; DROP TABLE devices",
                             "+12345678",
                             " 12345678"};
    for (const char* id : bad_ids) {
        EXPECT_FALSE(reg->verify(id, a.token)) << id;
        EXPECT_FALSE(reg->find(id)) << id;
    }
    EXPECT_EQ(reg->count(), 2);
}

TEST_P(RegistryContract, StoresHostileTextsAsTheyAre) {
    // The length of 10 keeps the text with the zero byte whole (3 + 1 + 6); without it the string
    // would end after nul.
    const std::string texts[] = {
        "'; DROP TABLE devices; --",
        "Robert'); DELETE FROM devices WHERE ('1'='1",
        "\" OR \"\"=\"",
        std::string("nul\0inside", 10),
        "%s%n%x",
        "เครื่องของสมชาย",
        "?1 ?2 :name @x $y $1 \\x00",
        "\xff\xfe not UTF-8 \xc3",
        "",
    };
    std::vector<std::pair<std::string, std::string>> made;
    for (const auto& t : texts) made.emplace_back(reg->register_device(t, t).device_id, t);
    EXPECT_EQ(reg->count(), static_cast<long long>(std::size(texts)));
    for (const auto& [id, t] : made) {
        auto rec = reg->find(id);
        ASSERT_TRUE(rec) << id;
        EXPECT_EQ(rec->device_id, id);
        EXPECT_EQ(rec->name, t);
        EXPECT_EQ(rec->os, t);
    }
}

TEST_P(RegistryContract, KeepsOnlyTokenHashesAndSurvivesReopening) {
    std::vector<Registration> made;
    for (int i = 0; i < 3; ++i) made.push_back(reg->register_device("pc", "linux"));
    // Closing the registry first makes the checks below see only what it left in the store.
    reg.reset();
    const std::string stored = store->everything_stored();
    const auto hashes = store->token_hashes();
    for (const auto& r : made) {
        EXPECT_EQ(stored.find(r.token), std::string::npos) << "a token in clear at rest";
        ASSERT_TRUE(hashes.contains(r.device_id));
        // The hash is taken over the 64 hex characters of the token as issued, not over the 32
        // bytes they spell.
        EXPECT_EQ(hashes.at(r.device_id), hex(sha256(r.token)));
    }
    auto again = store->open();
    for (const auto& r : made) EXPECT_TRUE(again->verify(r.device_id, r.token));
    EXPECT_EQ(again->find(made[0].device_id)->name, "pc");
}

TEST_P(RegistryContract, SchemaVersionIsRecordedAndNewerOnesRefused) {
    reg.reset();
    EXPECT_EQ(store->stored_schema_version(), store->built_schema_version());
    store->open();  // an up-to-date store is left as it is
    EXPECT_EQ(store->stored_schema_version(), store->built_schema_version());

    store->set_schema_version(store->built_schema_version() + 1);
    try {
        store->open();
        ADD_FAILURE() << "a store of a newer schema was opened";
    } catch (const std::runtime_error& e) {
        // Asking for the word newer keeps an opening that failed for some other reason from
        // passing.
        EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
    }
}

// Eight threads register at once through two registries on one store, as the nodes of a
// service would: every device gets its own ID and each registry knows the other's devices.
TEST_P(RegistryContract, RegistriesSharingAStoreRegisterAtOnceWithDistinctIds) {
    auto other = store->open();
    DeviceRegistry* nodes[] = {reg.get(), other.get()};
    std::mutex mutex;
    std::vector<Registration> made;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // node is copied into each closure because nodes[t % 2] depends on the loop variable; the
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, node = nodes[t % 2]] {
            try {
                for (int i = 0; i < 40; ++i) {
                    auto r = node->register_device("pc", "linux");
                    // Locked only after the registration, so that the registrations themselves do
                    // run at once. Exceptions are caught inside the thread, since one that leaves
                    // it would end the process.
                    std::lock_guard lock(mutex);
                    made.push_back(r);
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                failures.emplace_back(e.what());
            }
        });
    }
    for (auto& t : threads) t.join();
    // front() is evaluated only when the check fails, that is when there is a failure to show.
    EXPECT_TRUE(failures.empty()) << failures.front();
    std::set<std::string> ids;
    for (const auto& r : made) ids.insert(r.device_id);
    EXPECT_EQ(ids.size(), 320u);
    EXPECT_EQ(reg->count(), 320);
    EXPECT_EQ(other->count(), 320);
    for (std::size_t i = 0; i < made.size(); i += 7) {
        EXPECT_TRUE(reg->verify(made[i].device_id, made[i].token));
        EXPECT_TRUE(other->verify(made[i].device_id, made[i].token));
        EXPECT_TRUE(other->find(made[i].device_id));
    }
}

TEST(SqliteDeviceRegistry, UnwritablePlaceIsAnError) {
    // The parent directory does not exist, and SQLite creates a missing file but not a missing
    // directory.
    EXPECT_THROW(SqliteDeviceRegistry{"/nonexistent-dir/devices.db"}, std::runtime_error);
}

}  // namespace
}  // namespace tovrel
