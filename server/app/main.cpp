// tovrel-server: runs until asked to stop (SIGINT, SIGTERM or a console's Ctrl+C); SIGHUP
// reloads the certificate.
#include "server/app/process_control.hpp"
#include "server/app/server.hpp"
#include "server/app/server_options.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    tovrel::ServerOptions options;
    try {
        options = tovrel::parse_server_options(tovrel::process_arguments(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrel-server: %s\n\n%s", e.what(), tovrel::server_usage().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(tovrel::server_usage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(tovrel::server_version().c_str(), stdout);
        return 0;
    }
    tovrel::prepare_process();

    try {
        tovrel::Server server(std::move(options.config));
        server.start();
        while (tovrel::wait_for_request() == tovrel::ProcessRequest::reload) server.reload_certificate();
        server.stop();
        server.wait();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrel-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
