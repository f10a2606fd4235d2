#pragma once
// The fixture of the server tests: a TestServer, and clients that trust its CA.
#include "relay_test_client.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tovrel::test {

// A test with a TestServer, and a client context and HTTPS client for it once started.
class InProcessServerTest : public ::testing::Test, protected TestServer {
protected:
    // Starts the server, and a client context (with `client_threads`) and HTTPS client for it.
    void start(unsigned client_threads = 1);

    std::unique_ptr<ClientContext> context;
    std::unique_ptr<HttpsClient> https;
};

}  // namespace tovrel::test
