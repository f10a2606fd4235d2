#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/identity/credentials.hpp"
#include "fake_service.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using test::FakeService;
using test::HttpReply;
using test::HttpRequest;

const std::string new_record = R"({"device_id": "dev-new", "token": "tok-new"})";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs the test in a folder of its own and returns to the old one afterwards.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

// A device service: login answers as scripted, registration issues dev-new/tok-new.
class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        env.set("HOME", home.string());
        env.unset("APPDATA");
        env.unset("COMPUTERNAME");
        env.set("SSL_CERT_FILE", ca.ca_file().string());
        env.unset("SSL_CERT_DIR");
        const auto cert = ca.issue();
        service.emplace(cert.cert, cert.key, [this](const HttpRequest& r) {
            std::lock_guard lock(mutex);
            if (r.target == "/api/v1/device/login.php") return login_reply;
            if (r.target == "/api/v1/device/register.php") return register_reply;
            return HttpReply{404, "{}"};
        });
    }

    void script(HttpReply login, HttpReply reg = {200, R"({"device_id": "dev-new", "token": "tok-new"})"}) {
        std::lock_guard lock(mutex);
        login_reply = std::move(login);
        register_reply = std::move(reg);
    }

    ServiceClient client() const {
        return ServiceClient({.host = "localhost:" + std::to_string(service->port()),
                              .profile = {2, 5s, 0ms},
                              .sleep = [](std::chrono::milliseconds) {}});
    }

    std::vector<std::string> paths_requested() const {
        std::vector<std::string> out;
        for (const auto& r : service->requests()) out.push_back(r.target.substr(std::string("/api/v1/").size()));
        return out;
    }

    test::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path desktop_file = home / "Tovrel" / "credentials.json";
    test::TestCa ca{dir.path() / "ca"};
    test::ScopedEnv env;
    std::mutex mutex;
    HttpReply login_reply{200, R"({"ok": true})"};
    HttpReply register_reply{200, R"({"device_id": "dev-new", "token": "tok-new"})"};
    std::optional<FakeService> service;
};

TEST_F(CredentialsTest, UnusableRecordsLeadToARegistrationThatReplacesTheFile) {
    const struct {
        const char* name;
        std::optional<std::string> stored;
        HttpReply login;
        std::vector<std::string> expected_calls;
    } cases[] = {
        {"no file", std::nullopt, {}, {"device/register.php"}},
        {"empty object", "{}", {}, {"device/register.php"}},
        {"array", R"(["dev-1", "tok-1"])", {}, {"device/register.php"}},
        {"empty string", R"("")", {}, {"device/register.php"}},
        {"zero", "0", {}, {"device/register.php"}},
        {"corrupt", R"({"device_id": "dev-1", "tok)", {}, {"device/register.php"}},
        {"missing token", R"({"device_id": "dev-1"})", {}, {"device/register.php"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / "Tovrel");
        if (c.stored) write_file(desktop_file, *c.stored);
        script(c.login);
        const size_t before = service->requests().size();

        const Creds creds = ensure_registered(ClientKind::desktop, client());
        EXPECT_EQ(creds.device_id, "dev-new");
        EXPECT_EQ(creds.token, "tok-new");
        EXPECT_EQ(read_file(desktop_file), new_record);
        EXPECT_EQ(mode_of(desktop_file), 0600u);

        const auto calls = paths_requested();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.expected_calls);
    }
}

// What the login answer means, for both front ends. An answer that arrived and parsed is
// the service's word: `ok` true (by truthy()) keeps the record, anything else registers
// afresh. Only a call without a usable answer keeps the record and says the service
// cannot be reached, after every attempt.
TEST_F(CredentialsTest, TheLoginAnswerDecidesBetweenTheSavedRecordAndANewOne) {
    enum class Outcome { logged_in, registered, unreachable };
    using enum Outcome;
    const struct {
        const char* name;
        HttpReply login;
        Outcome outcome;
    } cases[] = {
        {"ok true", {200, R"({"ok": true})"}, logged_in},
        {"ok 1", {200, R"({"ok": 1})"}, logged_in},
        {"ok -0.5", {200, R"({"ok": -0.5})"}, logged_in},
        {"ok text", {200, R"({"ok": "yes"})"}, logged_in},
        {"ok the text false", {200, R"({"ok": "false"})"}, logged_in},
        {"ok [0]", {200, R"({"ok": [0]})"}, logged_in},
        {"ok an object", {200, R"({"error": null, "ok": {"a": false}})"}, logged_in},

        {"ok false", {200, R"({"ok": false})"}, registered},
        {"ok 0", {200, R"({"ok": 0})"}, registered},
        {"ok 0.0", {200, R"({"ok": 0.0})"}, registered},
        {"ok empty text", {200, R"({"ok": ""})"}, registered},
        {"ok []", {200, R"({"ok": []})"}, registered},
        {"ok {}", {200, R"({"ok": {}})"}, registered},
        {"ok null", {200, R"({"ok": null})"}, registered},
        {"ok missing", {200, R"({"error": "unknown device"})"}, registered},
        {"empty object", {200, "{}"}, registered},
        {"OK in capitals", {200, R"({"OK": true})"}, registered},
        {"an empty array", {200, "[]"}, registered},
        {"an array holding ok true", {200, R"([{"ok": true}])"}, registered},
        {"a number", {200, "5"}, registered},
        {"true alone", {200, "true"}, registered},
        {"a text", {200, R"("ok")"}, registered},
        {"null alone", {200, "null"}, registered},

        {"HTTP 500 saying ok", {500, R"({"ok": true})"}, unreachable},
        {"HTTP 404 saying not ok", {404, R"({"ok": false})"}, unreachable},
        {"HTTP 503 page", {503, "<html>maintenance</html>"}, unreachable},
        {"no answer in time", {200, R"({"ok": false})", 1500ms}, unreachable},
        {"not JSON", {200, "<html>maintenance</html>"}, unreachable},
        {"empty body", {200, ""}, unreachable},
        {"cut short", {200, R"({"ok": fal)"}, unreachable},
        {"not UTF-8", {200, "{\"ok\": \"\xff\"}"}, unreachable},
        {"nested too deep", {200, R"({"ok": )" + std::string(100, '[') + std::string(100, ']') + "}"}, unreachable},
    };
    const struct {
        ClientKind kind;
        fs::path file;
    } front_ends[] = {{ClientKind::desktop, desktop_file},
                      {ClientKind::engine, home / ".config/Tovrel/credentials.json"}};
    // Extra members and another layout: a login that keeps the record must not rewrite it.
    const std::string stored = "{\n  \"device_id\": \"dev-1\",\n  \"token\": \"tok-1\",\n  \"extra\": 1\n}\n";
    const std::vector<std::string> login_then_register{"device/login.php", "device/register.php"};
    const std::vector<std::string> every_attempt{"device/login.php", "device/login.php"};

    for (const auto& fe : front_ends) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(fe.kind == ClientKind::desktop ? "desktop: " : "engine: ") + c.name);
            fs::remove_all(home);
            write_file(fe.file, stored);
            ::chmod(fe.file.c_str(), 0640);
            script(c.login);
            const size_t before = service->requests().size();
            const ServiceClient quick({.host = "localhost:" + std::to_string(service->port()),
                                       .profile = {2, c.login.delay > 0ms ? 500ms : 5s, 0ms},
                                       .sleep = [](std::chrono::milliseconds) {}});

            std::optional<Creds> creds;
            bool unreachable_raised = false;
            try {
                creds = ensure_registered(fe.kind, quick);
            } catch (const ServiceUnreachable&) {
                unreachable_raised = true;
            }
            const auto reqs = service->requests();
            if (reqs.size() <= before) {
                ADD_FAILURE() << "no login call";
                continue;
            }
            EXPECT_EQ(reqs[before].target, "/api/v1/device/login.php");
            EXPECT_EQ(reqs[before].body, R"({"device_id": "dev-1", "token": "tok-1"})");
            const auto calls = paths_requested();
            const std::vector<std::string> made(calls.begin() + static_cast<long>(before), calls.end());

            switch (c.outcome) {
                case logged_in:
                    EXPECT_EQ(creds ? creds->device_id + "/" + creds->token : "none", "dev-1/tok-1");
                    EXPECT_EQ(made, std::vector<std::string>{"device/login.php"});
                    EXPECT_EQ(read_file(fe.file), stored);
                    EXPECT_EQ(mode_of(fe.file), 0640u);
                    break;
                case registered:
                    EXPECT_EQ(creds ? creds->device_id + "/" + creds->token : "none", "dev-new/tok-new");
                    EXPECT_EQ(made, login_then_register);
                    EXPECT_EQ(read_file(fe.file), new_record);
                    EXPECT_EQ(mode_of(fe.file), 0600u);
                    break;
                case unreachable:
                    EXPECT_TRUE(unreachable_raised);
                    EXPECT_EQ(made, every_attempt);
                    EXPECT_EQ(read_file(fe.file), stored);
                    EXPECT_EQ(mode_of(fe.file), 0640u);
                    break;
            }
        }
    }
}

// The outage is named to the user, and once the service answers again the same identity
// logs in.
TEST_F(CredentialsTest, ALoginOutageKeepsTheSavedIdentityUntilTheServiceAnswers) {
    const std::string stored = R"({"device_id": "dev-1", "token": "tok-1"})";
    write_file(desktop_file, stored);
    try {
        script({500, "{}"});
        ensure_registered(ClientKind::desktop, client());
        ADD_FAILURE() << "no failure";
    } catch (const ServiceUnreachable& e) {
        EXPECT_NE(std::string(e.what()).find("the device service cannot be reached"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("HTTP 500"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(desktop_file), stored);

    script({200, R"({"ok": true})"});
    const Creds creds = ensure_registered(ClientKind::desktop, client());
    EXPECT_EQ(creds.device_id, "dev-1");
    EXPECT_EQ(read_file(desktop_file), stored);
}

TEST_F(CredentialsTest, RegistrationFailuresReachTheCaller) {
    const HttpReply refused{200, R"({"ok": false})"};
    const std::string old_record = R"({"device_id": "dev-1", "token": "tok-1"})";
    for (const HttpReply& reg :
         {HttpReply{500, R"({"device_id": "x", "token": "y"})"}, HttpReply{200, R"({"device_id": "dev-new"})"},
          HttpReply{200, R"({"device_id": "dev-new", "token": null})"}, HttpReply{200, "[]"}}) {
        SCOPED_TRACE(reg.body);
        write_file(desktop_file, old_record);
        script(refused, reg);
        EXPECT_ANY_THROW(ensure_registered(ClientKind::desktop, client()));
        EXPECT_EQ(read_file(desktop_file), old_record);
    }
    EXPECT_THROW(
        {
            fs::remove_all(home / "Tovrel");
            script(refused, {500, "{}"});
            ensure_registered(ClientKind::desktop, client());
        },
        ServiceError);
    EXPECT_FALSE(fs::exists(desktop_file));
}

TEST_F(CredentialsTest, ASaveThatCannotWriteIsRaised) {
    write_file(dir.path() / "blocked", "a file where the folder should be");
    env.set("APPDATA", (dir.path() / "blocked").string());
    EXPECT_ANY_THROW(ensure_registered(ClientKind::desktop, client()));
    EXPECT_ANY_THROW(save_creds(ClientKind::engine, "d", "t"));
}

TEST_F(CredentialsTest, RegistrationSendsNameAndOsOfTheVariant) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    const struct {
        ClientKind kind;
        std::optional<std::string> computer_name;
        std::string expected_body;
    } cases[] = {
        {ClientKind::desktop, "OFFICE-PC", R"({"name": "OFFICE-PC", "os": "linux"})"},
        {ClientKind::desktop, std::nullopt, R"({"name": "", "os": "linux"})"},
        {ClientKind::engine, "OFFICE-PC", R"({"name": ")" + std::string(u.nodename) + R"(", "os": "linux"})"},
        {ClientKind::engine, std::nullopt, R"({"name": ")" + std::string(u.nodename) + R"(", "os": "linux"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_body);
        if (c.computer_name)
            env.set("COMPUTERNAME", *c.computer_name);
        else
            env.unset("COMPUTERNAME");
        fs::remove_all(home);
        ensure_registered(c.kind, client());
        const auto reqs = service->requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().method, "POST");
        EXPECT_EQ(reqs.back().body, c.expected_body);
    }
}

TEST_F(CredentialsTest, BaseFolderFollowsTheVariantsRules) {
    const fs::path work = dir.path() / "work";
    const fs::path appdata = dir.path() / "appdata";
    fs::create_directories(work);
    const ScopedCwd cwd(work);
    enum class AppData { unset, empty, set };
    const struct {
        ClientKind kind;
        AppData appdata;
        fs::path expected_path;  // as creds_path gives it
        fs::path expected_file;  // where it lands
    } cases[] = {
        {ClientKind::desktop, AppData::set, appdata / "Tovrel/credentials.json", appdata / "Tovrel/credentials.json"},
        {ClientKind::desktop, AppData::empty, "Tovrel/credentials.json", work / "Tovrel/credentials.json"},
        {ClientKind::desktop, AppData::unset, home / "Tovrel/credentials.json", home / "Tovrel/credentials.json"},
        {ClientKind::engine, AppData::set, appdata / "Tovrel/credentials.json", appdata / "Tovrel/credentials.json"},
        {ClientKind::engine, AppData::empty, home / ".config/Tovrel/credentials.json",
         home / ".config/Tovrel/credentials.json"},
        {ClientKind::engine, AppData::unset, home / ".config/Tovrel/credentials.json",
         home / ".config/Tovrel/credentials.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_file.string());
        if (c.appdata == AppData::unset)
            env.unset("APPDATA");
        else
            env.set("APPDATA", c.appdata == AppData::set ? appdata.string() : "");
        fs::remove_all(home);
        fs::remove_all(appdata);
        fs::remove_all(work / "Tovrel");

        EXPECT_EQ(creds_path(c.kind), c.expected_path);
        EXPECT_FALSE(load_creds(c.kind).has_value());
        save_creds(c.kind, "dev-1", "tok-1");
        EXPECT_EQ(read_file(c.expected_file), R"({"device_id": "dev-1", "token": "tok-1"})");
        const auto loaded = load_creds(c.kind);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ((*loaded)["token"], "tok-1");
    }
}

TEST_F(CredentialsTest, HomeFallsBackToTheAccountDatabase) {
    env.unset("HOME");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(creds_path(ClientKind::desktop), fs::path(pw->pw_dir) / "Tovrel/credentials.json");
    EXPECT_EQ(creds_path(ClientKind::engine), fs::path(pw->pw_dir) / ".config/Tovrel/credentials.json");
}

TEST_F(CredentialsTest, SavedFileIsExactOwnerOnlyAndLeavesNothingBehind) {
    write_file(desktop_file, "old content that is longer than the new record, to be sure it is replaced");
    ::chmod(desktop_file.c_str(), 0644);
    const mode_t old_umask = ::umask(0);
    save_creds(ClientKind::desktop, "dev-é", "tok\"\\😀");
    ::umask(old_umask);

    EXPECT_EQ(read_file(desktop_file), R"({"device_id": "dev-\u00e9", "token": "tok\"\\\ud83d\ude00"})");
    EXPECT_EQ(mode_of(desktop_file), 0600u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(desktop_file.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"credentials.json"});
    const auto loaded = load_creds(ClientKind::desktop);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ((*loaded)["token"], "tok\"\\😀");
}

}  // namespace
}  // namespace tovrel
