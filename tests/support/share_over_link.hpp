#pragma once
// Two sessions paired through an in-process tovrel-server whose every connection passes a
// throttling proxy: the controlled one shares a screen, the viewer takes frames as fast
// as they come. For the tests and benchmarks of the share loop on a narrow link.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "core/codec/jpeg_header.hpp"
#include "core/session/session.hpp"
#include "net_test_env.hpp"
#include "test_server.hpp"
#include "throttle_proxy.hpp"

namespace tovrel::test {

// The first value of a JPEG's first quantization table: 13 at quality 60, 16 at 50, 20 at
// 40, 27 at 30 for the standard tables. 0 when there is none.
inline int first_quantizer(const Bytes& jpeg) {
    for (std::size_t i = 2; i + 5 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xdb) return jpeg[i + 5];
    return 0;
}

inline int quality_of(const Bytes& jpeg) {
    switch (first_quantizer(jpeg)) {
        case 13: return 60;
        case 16: return 50;
        case 20: return 40;
        case 27: return 30;
        default: return 0;
    }
}

struct ReceivedFrame {
    std::chrono::steady_clock::time_point at;
    int width = 0;
    int quality = 0;
    std::size_t bytes = 0;
};

class ShareOverLink {
public:
    using Clock = std::chrono::steady_clock;

    // `sharer` sets up the sharing end's options (its screen, period, adaptive quality),
    // `viewer` the viewing end's.
    ShareOverLink(LinkShape shape, const std::function<void(SessionOptions&)>& sharer,
                  const std::function<void(SessionOptions&)>& viewer = {}) {
        const int server_port = free_port();
        proxy_ = std::make_unique<ThrottleProxy>(server_port, shape);
        ServerConfig& config = server_.config;
        config.listen_port = static_cast<std::uint16_t>(server_port);
        config.public_host = "127.0.0.1:" + std::to_string(proxy_->port());
        config.threads = 1;
        server_.start();
        service_ = quick_client(proxy_->port());
        SessionOptions views;
        if (viewer) viewer(views);
        viewer_ = std::make_unique<End>(service_, "viewer", views);
        SessionOptions shares;
        shares.input_before_sharing = false;
        sharer(shares);
        sharer_ = std::make_unique<End>(service_, "sharer", shares);
    }
    ~ShareOverLink() {
        viewer_.reset();
        sharer_.reset();
        server_.server->stop();
        server_.server->wait();
    }

    // Pairs the two; returns the time from the answer to the first frame at the viewer.
    Clock::duration pair() {
        viewer_->wait_online();
        sharer_->wait_online();
        viewer_->session->connect_to(sharer_->session->device_id(), sharer_->session->my_pin());
        if (!sharer_->events.wait([](const auto& v) { return seen(v, R"({"ev": "incoming")"); }, 10s))
            throw std::runtime_error("waited 10 s for the sharer's incoming event");
        const auto answered = Clock::now();
        sharer_->session->answer(true);
        for (const auto end = answered + 10s; Clock::now() < end; std::this_thread::sleep_for(1ms))
            if (viewer_->session->get_frame()) return Clock::now() - answered;
        throw std::runtime_error("waited 10 s for the first frame at the viewer");
    }

    // Every frame the viewer gets during `span`, taken as soon as it is there.
    std::vector<ReceivedFrame> watch(Clock::duration span) {
        std::vector<ReceivedFrame> got;
        for (const auto end = Clock::now() + span; Clock::now() < end; std::this_thread::sleep_for(1ms))
            if (auto f = viewer_->session->get_frame()) {
                const auto size = jpeg_size(*f);
                got.push_back({Clock::now(), size ? size->width : 0, quality_of(*f), f->size()});
            }
        return got;
    }

    ThrottleProxy& proxy() { return *proxy_; }
    Session& viewer() { return *viewer_->session; }
    Session& sharer() { return *sharer_->session; }

private:
    static bool seen(const std::vector<std::string>& events, const std::string& start) {
        for (const auto& e : events)
            if (e.rfind(start, 0) == 0) return true;
        return false;
    }

    struct End {
        Recorder<std::string> events;
        std::unique_ptr<Session> session;
        std::thread thread;
        End(const std::shared_ptr<ServiceClient>& service, const std::string& name, SessionOptions options) {
            const Json reg = service->api("device/register.php", Json{{"name", name}, {"os", "linux"}});
            options.service = service;
            session = std::make_unique<Session>(
                Creds{reg.at("device_id").get<std::string>(), reg.at("token").get<std::string>()},
                [this](const Json& ev) { events.add(write_json(ev)); }, options);
            thread = std::thread([this] { session->start(); });
        }
        ~End() {
            session->shutdown();
            thread.join();
        }
        void wait_online() {
            if (!events.wait([](const auto& v) { return seen(v, R"({"ev": "online")"); }, 30s))
                throw std::runtime_error("waited 30 s for the online event");
        }
    };

    TrustedCa tls_;
    std::unique_ptr<ThrottleProxy> proxy_;
    TestServer server_{tls_.cert};
    std::shared_ptr<ServiceClient> service_;
    std::unique_ptr<End> viewer_, sharer_;
};

// Pictures a second over the watched frames.
inline double frames_per_second(const std::vector<ReceivedFrame>& frames) {
    if (frames.size() < 2) return 0;
    return static_cast<double>(frames.size() - 1) /
           std::chrono::duration<double>(frames.back().at - frames.front().at).count();
}

}  // namespace tovrel::test
