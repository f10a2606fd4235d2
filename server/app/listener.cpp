/*
 * Binds one listening socket and turns each accepted connection into an HTTPS session or a logged
 * refusal. The constructor resolves, binds and listens, so an unusable address shows up as an
 * exception before accept_all is started. accept_all then loops on the control strand: it picks an
 * event loop, accepts onto it, takes a slot from the shared caps and passes socket and slot to the
 * session. close() is what ends that loop.
 */
#include "server/app/listener.hpp"

#include "server/base/peer_address.hpp"
#include "server/https/https_session.hpp"

#include <chrono>
#include <stdexcept>

namespace tovrel {

Listener::Listener(net::io_context& ioc, const Strand& control, const std::string& host, std::uint16_t port)
    : control_(control), acceptor_(control) {
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service,
                                    ec);
    if (ec || results.empty())
        throw std::runtime_error("cannot resolve the listen address " + host + ": " + ec.message());
    // Only the first result is bound: a name with both an IPv4 and an IPv6 address listens on one
    // of them.
    const tcp::endpoint endpoint = *results.begin();
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint, ec);
    if (ec) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
    acceptor_.listen(net::socket_base::max_listen_connections);
}

net::awaitable<void> Listener::accept_all(std::shared_ptr<SharedState> state) {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(state->homes[state->loads.place()], as_tuple);
        // close() aborts a waiting accept; the is_open() test also catches one that had already
        // succeeded when close() ran, and its socket is dropped here.
        if (!acceptor_.is_open() || ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors or similar: say so and give the system a moment.
            state->log("accept failed: " + ec.message());
            net::steady_timer pause(control_, std::chrono::milliseconds(100));
            co_await pause.async_wait(as_tuple);
            continue;
        }
        boost::system::error_code ignored;
        // If the peer has already gone, the error is ignored and a default endpoint stands in for
        // its address.
        PeerAddress peer = peer_address(socket.remote_endpoint(ignored));
        ConnectionCaps::Verdict verdict;
        auto slot = state->caps.take(peer.group, verdict);
        if (!slot) {
            refuse(*state, std::move(socket), peer, verdict);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        start_https_session(state, std::move(socket), std::move(peer), std::move(slot));
    }
}

// Closed before TLS: nothing of it was read, so one line says all.
void Listener::refuse(SharedState& state, tcp::socket socket, const PeerAddress& peer,
                      ConnectionCaps::Verdict verdict) {
    const auto& rule = state.caps.rule();
    if (verdict == ConnectionCaps::Verdict::total_full) {
        state.metrics->refused(Refusal::connections_total);
        state.log("connection from " + peer.shown + " refused: the server holds " + std::to_string(rule.total) +
                  " connections");
    } else {
        // The limit is counted per peer.group, which the message names beside the address shown.
        state.metrics->refused(Refusal::connections_per_address);
        state.log("connection from " + peer.shown + " refused: " + std::to_string(rule.per_address) +
                  " connections open from " + peer.group);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

void Listener::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

}  // namespace tovrel
