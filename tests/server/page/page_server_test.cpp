// The browser client's files as tovrel-server serves them: exact paths of the built-in
// table only, with the page's security headers; everything else is the service's 404.
#include "raw_tls_client.hpp"
#include "test_server.hpp"

#include "server/page/page_answer.hpp"
#include "web/web_files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrel {
namespace {

const std::string relay = "wss://127.0.0.1:8443/relay";

TEST(PageAnswer, ServesEveryEmbeddedFileWithItsTypeAndHeaders) {
    ASSERT_FALSE(web::files().empty());
    for (const auto& f : web::files()) {
        SCOPED_TRACE(std::string(f.path));
        const auto a = page_answer("GET", f.path, "", relay);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, f.body);
        EXPECT_EQ(a->content_length, f.body.size());
        EXPECT_FALSE(f.body.empty());
        std::string names;
        for (const auto& [name, value] : a->headers) names += std::string(name) + ";";
        for (const char* h : {"Content-Security-Policy;", "Strict-Transport-Security;", "X-Content-Type-Options;",
                              "Referrer-Policy;", "ETag;"})
            EXPECT_NE(names.find(h), std::string::npos) << h;
    }
    const auto index = page_answer("GET", "/", "", relay);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
    // libsodium's build, for the PIN proof, as modules scripts can load.
    for (const char* path : {"/app.js", "/cpace.js", "/libsodium-wrappers.mjs", "/libsodium-sumo.mjs"}) {
        const auto a = page_answer("GET", path, "", relay);
        ASSERT_TRUE(a) << path;
        EXPECT_EQ(a->content_type, "text/javascript; charset=utf-8") << path;
    }
}

TEST(PageAnswer, OnlyExactPathsAndReadingMethodsAreServed) {
    for (const char* path : {"/index.html", "/app.js/", "//app.js", "/./app.js", "/../web/app.js", "/APP.JS",
                             "/app.js%00", "app.js", "", "/web_files.hpp", "/CMakeLists.txt", "/embed.cmake"})
        EXPECT_FALSE(page_answer("GET", path, "", relay)) << path;
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"})
        EXPECT_FALSE(page_answer(method, "/", "", relay)) << method;
    const auto head = page_answer("HEAD", "/", "", relay);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(head->content_length, page_answer("GET", "/", "", relay)->body.size());
}

TEST(PageAnswer, TheBrowsersCurrentCopyIsAnswered304) {
    const auto first = page_answer("GET", "/app.js", "", relay);
    std::string etag;
    for (const auto& [name, value] : first->headers)
        if (name == "ETag") etag = value;
    ASSERT_EQ(etag.front(), '"');
    const auto again = page_answer("GET", "/app.js", "W/\"0\", " + etag, relay);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
    EXPECT_EQ(page_answer("GET", "/app.js", "\"0123\"", relay)->status, 200);
}

TEST(PageAnswer, ThePolicyAllowsNoInlineScriptNoOtherOriginAndNoFraming) {
    const std::string p = page_security_policy(relay);
    EXPECT_NE(p.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(p.find("script-src 'self' 'wasm-unsafe-eval';"), std::string::npos);
    EXPECT_NE(p.find("connect-src 'self' " + relay + ";"), std::string::npos);
    EXPECT_NE(p.find("frame-ancestors 'none'"), std::string::npos);
    for (const char* loose : {"'unsafe-eval'", "'unsafe-inline'", "'unsafe-hashes'"})
        EXPECT_EQ(p.find(loose), std::string::npos) << loose;
    // No inline script or style in the page itself, which the policy would block.
    const auto index = page_answer("GET", "/", "", relay);
    const std::string html(index->body);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_EQ(html.find(" style="), std::string::npos);
    EXPECT_EQ(html.find(" on"), std::string::npos) << "an inline event handler";
}

// What the server writes for one request, read until it has sent the whole answer.
std::string fetch(std::uint16_t port, const std::string& request) {
    test::RawTlsClient c(port);
    EXPECT_TRUE(c.handshake());
    EXPECT_TRUE(c.send(request));
    std::string all;
    for (std::string part; !(part = c.receive(std::chrono::seconds(2))).empty();) all += part;
    return all;
}

TEST(PageServer, TheServerAnswersThePageOnItsTlsPortAndTheApiElsewhere) {
    test::TestServer server;
    server.start();
    const std::string page = fetch(server.port(),
                                   "GET /?from=link HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(page.find("connect-src 'self' " + server.server->relay_url() + ";"), std::string::npos);
    EXPECT_NE(page.find("Strict-Transport-Security: max-age="), std::string::npos);
    EXPECT_NE(page.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_NE(page.find("Referrer-Policy: no-referrer"), std::string::npos);
    EXPECT_NE(page.find("<script type=\"module\" src=\"/app.js\">"), std::string::npos);

    // HEAD: the length of what GET would send and no body, on a connection that goes on.
    const std::string both =
        fetch(server.port(),
              "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\nGET /style.css HTTP/1.1\r\nHost: localhost\r\n"
              "Connection: close\r\n\r\n");
    const std::size_t index_size = page_answer("GET", "/", "", relay)->body.size();
    EXPECT_NE(both.find("Content-Length: " + std::to_string(index_size) + "\r\n"), std::string::npos);
    EXPECT_EQ(both.find("<html"), std::string::npos);
    const std::size_t second = both.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << both;
    EXPECT_NE(both.find("text/css", second), std::string::npos);

    for (const char* target : {"/../../etc/passwd", "/%2e%2e/etc/passwd", "/index.html", "/web/app.js"}) {
        const std::string miss = fetch(server.port(), std::string("GET ") + target +
                                                          " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(miss.rfind("HTTP/1.1 404", 0), 0u) << target << ": " << miss.substr(0, 200);
        EXPECT_NE(miss.find("application/json"), std::string::npos) << target;
    }
}

}  // namespace
}  // namespace tovrel
