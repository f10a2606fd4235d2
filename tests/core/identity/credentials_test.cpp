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
    struct stat st{};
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
        {"ok false", R"({"device_id": "dev-1", "token": "tok-1"})", {200, R"({"ok": false})"},
         {"device/login.php", "device/register.php"}},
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
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
                  c.expected_calls);
    }
}

// Only an explicit "unknown device" answer registers afresh; a login that gets no answer
// (an outage, a time-out, an answer of another shape) keeps the saved identity and says
// the service cannot be reached, however often it is tried.
TEST_F(CredentialsTest, ALoginOutageKeepsTheSavedIdentity) {
    const std::string stored = R"({"device_id": "dev-1", "token": "tok-1"})";
    const struct {
        const char* name;
        HttpReply login;
        std::vector<std::string> expected_calls;
    } cases[] = {
        {"HTTP 500 every time", {500, R"({"ok": false})"}, {"device/login.php", "device/login.php"}},
        {"HTTP 404", {404, R"({"ok": false})"}, {"device/login.php", "device/login.php"}},
        {"no answer in time", {200, R"({"ok": false})", 1500ms}, {"device/login.php", "device/login.php"}},
        {"not JSON", {200, "<html>maintenance</html>"}, {"device/login.php", "device/login.php"}},
        {"nested too deep", {200, std::string(100, '[') + std::string(100, ']')}, {"device/login.php", "device/login.php"}},
        {"not an object", {200, "[false]"}, {"device/login.php"}},
        {"ok missing", {200, R"({"error": "unknown"})"}, {"device/login.php"}},
        {"ok empty", {200, R"({"ok": ""})"}, {"device/login.php"}},
        {"ok null", {200, R"({"ok": null})"}, {"device/login.php"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(desktop_file, stored);
        script(c.login);
        const size_t before = service->requests().size();
        const ServiceClient quick({.host = "localhost:" + std::to_string(service->port()),
                                   .profile = {2, 500ms, 0ms},
                                   .sleep = [](std::chrono::milliseconds) {}});

        EXPECT_THROW(ensure_registered(ClientKind::desktop, quick), ServiceUnreachable);
        EXPECT_EQ(read_file(desktop_file), stored);
        const auto calls = paths_requested();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.expected_calls);
    }
    try {
        script({500, "{}"});
        ensure_registered(ClientKind::desktop, client());
        ADD_FAILURE() << "no failure";
    } catch (const ServiceUnreachable& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be reached"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("HTTP 500"), std::string::npos) << e.what();
    }

    // Once the service answers again, the same identity logs in.
    script({200, R"({"ok": true})"});
    const Creds creds = ensure_registered(ClientKind::desktop, client());
    EXPECT_EQ(creds.device_id, "dev-1");
    EXPECT_EQ(read_file(desktop_file), stored);
}

TEST_F(CredentialsTest, AValidLoginLeavesTheFileUntouched) {
    const std::string stored = "{\n  \"device_id\": \"dev-1\",\n  \"token\": \"tok-1\",\n  \"extra\": 1\n}\n";
    for (const char* ok : {"true", "1", R"("yes")", "[0]", R"({"a": false})"}) {
        SCOPED_TRACE(ok);
        write_file(desktop_file, stored);
        ::chmod(desktop_file.c_str(), 0640);
        script({200, std::string(R"({"ok": )") + ok + "}"});
        const size_t before = service->requests().size();

        const Creds creds = ensure_registered(ClientKind::desktop, client());
        EXPECT_EQ(creds.device_id, "dev-1");
        EXPECT_EQ(creds.token, "tok-1");
        EXPECT_EQ(read_file(desktop_file), stored);
        EXPECT_EQ(mode_of(desktop_file), 0640u);

        const auto reqs = service->requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().target, "/api/v1/device/login.php");
        EXPECT_EQ(reqs.back().body, R"({"device_id": "dev-1", "token": "tok-1"})");
    }
}

TEST_F(CredentialsTest, RegistrationFailuresReachTheCaller) {
    const HttpReply refused{200, R"({"ok": false})"};
    const std::string old_record = R"({"device_id": "dev-1", "token": "tok-1"})";
    for (const HttpReply& reg : {HttpReply{500, R"({"device_id": "x", "token": "y"})"},
                                 HttpReply{200, R"({"device_id": "dev-new"})"},
                                 HttpReply{200, R"({"device_id": "dev-new", "token": null})"},
                                 HttpReply{200, "[]"}}) {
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
