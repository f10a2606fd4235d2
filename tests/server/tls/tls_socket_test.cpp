// The server's TLS stream against an ordinary TLS client: bytes arrive intact and in order
// whatever the record and write sizes, deadlines end waits, and the ends of a connection
// (close_notify, a dropped socket) complete what is pending instead of leaving it hanging.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "server/tls/tls_context.hpp"
#include "server/tls/tls_socket.hpp"
#include "raw_tls_client.hpp"
#include "server_test.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

namespace tovrel {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using boost::system::error_code;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// What the client offers.
struct ClientOffer {
    const char* name;
    const char* suites;  // TLS 1.3 suites; none: TLS 1.2 only
};
const ClientOffer offers[] = {
    {"Aes128Gcm", "TLS_AES_128_GCM_SHA256"},
    {"Aes256Gcm", "TLS_AES_256_GCM_SHA384"},
    {"ChaCha20", "TLS_CHACHA20_POLY1305_SHA256"},
    {"Tls12", nullptr},
};

// The server's streams run on one thread of their own, as on one network loop.
class TlsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::TestCa ca(dir.path() / "ca");
        const auto cert = ca.issue();
        set_up_server_tls(server_tls, cert.cert, cert.key);
        client_tls.load_verify_file(ca.ca_file().string());
        client_tls.set_verify_mode(ssl::verify_peer);
        acceptor.open(tcp::v4());
        acceptor.bind({net::ip::address_v4::loopback(), 0});
        acceptor.listen();
        thread = std::thread([this] { ioc.run(); });
    }
    void TearDown() override {
        work.reset();
        net::post(ioc, [this] {
            server.reset();
            others.clear();
        });
        thread.join();
    }

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    // The server's end of the next connection, once `client_side` (which connects and shakes
    // hands) and the server's handshake are done.
    template <class ClientSide>
    std::unique_ptr<TlsSocket> accept(ClientSide client_side) {
        std::promise<error_code> accepted;
        std::unique_ptr<TlsSocket> accepted_socket;
        acceptor.async_accept([&](error_code ec, tcp::socket s) {
            if (ec) return accepted.set_value(ec);
            accepted_socket = std::make_unique<TlsSocket>(std::move(s), server_tls);
            accepted_socket->async_handshake([&](error_code hec) { accepted.set_value(hec); });
        });
        client_side();
        auto done = accepted.get_future();
        EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "the server's handshake";
        EXPECT_FALSE(done.get());
        return accepted_socket;
    }

    // Connects a client; the server's end (`server`) is accepted and has done its handshake.
    ssl::stream<tcp::socket> connect(SSL_SESSION* resume = nullptr) {
        ssl::stream<tcp::socket> client(client_ioc, client_tls);
        server = accept([&] {
            client.next_layer().connect(acceptor.local_endpoint());
            if (resume) SSL_set_session(client.native_handle(), resume);
            client.handshake(ssl::stream_base::client);
        });
        return client;
    }

    // A client that seals its own TLS 1.3 records; its server end goes to `others`.
    std::unique_ptr<test::RawTlsClient> connect_sealing(TlsSocket*& server_end,
                                                        const char* suite = "TLS_AES_128_GCM_SHA256") {
        auto client = std::make_unique<test::RawTlsClient>(port());
        others.push_back(accept([&] { EXPECT_TRUE(client->handshake_sealing_here(suite)); }));
        server_end = others.back().get();
        return client;
    }

    // Runs `start` on the server's thread; its handler's error code, or a failure after 5 s.
    template <class Start>
    error_code server_op(Start start) {
        auto result = std::make_shared<std::promise<error_code>>();
        auto done = result->get_future();
        net::post(ioc, [&, result] { start([result](error_code ec, auto&&...) { result->set_value(ec); }); });
        if (done.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the server's operation never completed";
            return net::error::timed_out;
        }
        return done.get();
    }

    // Reads on the server's thread until the connection fails, as a relay connection does.
    struct Drain {
        std::array<char, 64 * 1024> buffer;
        std::atomic<std::size_t> bytes{0};
        std::atomic<bool> over{false};
        std::promise<error_code> ended;
    };
    std::shared_ptr<Drain> drain(TlsSocket& socket) {
        auto d = std::make_shared<Drain>();
        net::post(ioc, [&socket, d] { drain_more(socket, d); });
        return d;
    }
    static void drain_more(TlsSocket& socket, const std::shared_ptr<Drain>& d) {
        socket.async_read_some(net::buffer(d->buffer), [&socket, d](error_code ec, std::size_t n) {
            d->bytes += n;
            if (ec) {
                d->over = true;
                return d->ended.set_value(ec);
            }
            drain_more(socket, d);
        });
    }

    test::TempDir dir;
    ssl::context server_tls{ssl::context::tls_server};
    ssl::context client_tls{ssl::context::tls_client};
    net::io_context ioc;
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
    net::io_context client_ioc;
    tcp::acceptor acceptor{ioc};
    std::unique_ptr<TlsSocket> server;
    std::vector<std::unique_ptr<TlsSocket>> others;
    std::thread thread;
};

class TlsSocketTest : public TlsServerTest, public ::testing::WithParamInterface<ClientOffer> {
protected:
    void SetUp() override {
        TlsServerTest::SetUp();
        if (GetParam().suites)
            SSL_CTX_set_ciphersuites(client_tls.native_handle(), GetParam().suites);
        else
            SSL_CTX_set_max_proto_version(client_tls.native_handle(), TLS1_2_VERSION);
    }
};

std::string pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
    return s;
}

TEST_P(TlsSocketTest, BytesArriveIntactWhateverTheRecordAndWriteSizes) {
    auto client = connect();
    // Client records of many sizes, read by the server into one buffer.
    const std::string upstream = pattern(1, 'a') + pattern(17 * 1024, 'b') + pattern(100'000, 'c') + pattern(3, 'd');
    std::string received(upstream.size(), '\0');
    std::thread writer([&] {
        std::size_t at = 0;
        for (std::size_t n : {std::size_t(1), std::size_t(17 * 1024), std::size_t(100'000), std::size_t(3)}) {
            net::write(client, net::buffer(upstream.data() + at, n));
            at += n;
        }
    });
    EXPECT_FALSE(server_op([&](auto done) { net::async_read(*server, net::buffer(received), done); }));
    writer.join();
    EXPECT_TRUE(received == upstream);

    // Server writes of a small header and a large payload, beyond what one write takes.
    const std::string header = "0123456789", payload = pattern(600'000, 'e');
    std::string back(header.size() + payload.size(), '\0');
    std::thread reader([&] { net::read(client, net::buffer(back)); });
    EXPECT_FALSE(server_op([&](auto done) {
        net::async_write(*server, std::array{net::buffer(header), net::buffer(payload)}, done);
    }));
    reader.join();
    EXPECT_TRUE(back == header + payload);
}

// A connection's message and a control frame may be written at once: while the peer reads
// nothing both wait, a third is refused, and once it reads they complete in order with their
// bytes in the order they were written. A write that is over at once says so instead of
// calling its handler; one that has to wait completes through it.
TEST_P(TlsSocketTest, TwoWritesWaitTogetherAndCompleteInOrder) {
    auto client = connect();
    client.next_layer().set_option(net::socket_base::receive_buffer_size(8192));
    const std::string at_once = pattern(100, 'a'), first = pattern(200'000, 'f'), second = pattern(40, 's');
    std::vector<int> completed;
    std::promise<void> both;
    error_code third;
    std::optional<TlsSocket::Written> at_once_outcome, first_outcome;
    net::post(ioc, [&] {
        server->next_layer().set_option(net::socket_base::send_buffer_size(8192));
        at_once_outcome = server->write_some_now(net::buffer(at_once),
                                                 [&](error_code, std::size_t) { completed.push_back(0); });
        first_outcome = server->write_some_now(net::buffer(first), [&](error_code ec, std::size_t n) {
            EXPECT_FALSE(ec);
            EXPECT_EQ(n, first.size());
            completed.push_back(1);
        });
        server->async_write_some(net::buffer(second), [&](error_code ec, std::size_t n) {
            EXPECT_FALSE(ec);
            EXPECT_EQ(n, second.size());
            completed.push_back(2);
            both.set_value();
        });
        server->async_write_some(net::buffer(second), [&](error_code ec, std::size_t) { third = ec; });
    });
    std::this_thread::sleep_for(200ms);  // the socket's buffers fill: the writes wait
    net::post(ioc, [&] { EXPECT_TRUE(completed.empty()); });
    std::string back(at_once.size() + first.size() + second.size(), '\0');
    net::read(client, net::buffer(back));
    ASSERT_EQ(both.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(at_once_outcome);
    EXPECT_FALSE(at_once_outcome->ec);
    EXPECT_EQ(at_once_outcome->bytes, at_once.size());
    EXPECT_FALSE(first_outcome);
    EXPECT_EQ(completed, (std::vector<int>{1, 2}));
    EXPECT_EQ(third, net::error::in_progress);
    EXPECT_TRUE(back == at_once + first + second);
}

// A read that waits for what the peer owes completes once exactly that much has arrived, in
// pieces (records) with pauses between them and nothing behind it, and what follows it (a
// small message, nothing owed) is not held back waiting for more.
TEST_P(TlsSocketTest, ReadsOfWhatThePeerOwesCompleteAsItTricklesIn) {
    struct Case {
        std::size_t owed;
        std::size_t piece;
    };
    for (const Case c : {Case{100'000, 9'000}, Case{300'000, 40'000}, Case{15'000, 1'000}, Case{50'000, 50'000},
                         Case{16'384, 16'384}, Case{1, 1}}) {
        SCOPED_TRACE("owed " + std::to_string(c.owed) + ", pieces of " + std::to_string(c.piece));
        auto client = connect();
        const std::string bulk = pattern(c.owed, 'f'), after = "end";
        std::promise<void> bulk_read;
        bool held_back = false;
        std::thread writer([&, bulk_read = bulk_read.get_future()] {
            for (std::size_t at = 0; at < bulk.size(); at += c.piece) {
                net::write(client, net::buffer(bulk.data() + at, std::min(c.piece, bulk.size() - at)));
                std::this_thread::sleep_for(5ms);
            }
            held_back = bulk_read.wait_for(2s) != std::future_status::ready;
            net::write(client, net::buffer(after));
        });
        std::string received(bulk.size(), '\0'), tail(after.size(), '\0');
        EXPECT_FALSE(server_op([&](auto done) {
            const std::uint64_t before = server->bytes_read();
            server->owed_by_peer([&, before] {
                const std::uint64_t got = server->bytes_read() - before;
                return got < c.owed ? c.owed - got : 0;
            });
            net::async_read(*server, net::buffer(received), done);
        }));
        bulk_read.set_value();
        EXPECT_FALSE(server_op([&](auto done) { net::async_read(*server, net::buffer(tail), done); }));
        writer.join();
        EXPECT_FALSE(held_back) << "the read waited for more than the peer owed";
        EXPECT_TRUE(received == bulk);
        EXPECT_EQ(tail, after);
    }
}

TEST_P(TlsSocketTest, APassedDeadlineEndsARead) {
    auto client = connect();
    std::array<char, 64> buffer{};
    const auto t0 = std::chrono::steady_clock::now();
    const error_code ec = server_op([&](auto done) {
        server->expires_after(100ms);
        server->async_read_some(net::buffer(buffer), done);
    });
    EXPECT_EQ(ec, boost::beast::error::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// Even right after a read that waited for the rest of a big message (the socket then wakes
// only for that much): the peer's close_notify is a few bytes.
TEST_P(TlsSocketTest, ShutdownExchangesCloseNotify) {
    auto client = connect();
    const std::string bulk = pattern(60'000, 'b');
    std::string received(bulk.size(), '\0');
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        net::write(client, net::buffer(bulk));
    });
    EXPECT_FALSE(server_op([&](auto done) {
        server->owed_by_peer([&] { return bulk.size() - std::min<std::size_t>(server->bytes_read(), bulk.size()); });
        net::async_read(*server, net::buffer(received), done);
    }));
    writer.join();
    auto shut = std::async(std::launch::async,
                           [&] { return server_op([&](auto done) { server->async_shutdown(done); }); });
    std::array<char, 16> buffer{};
    error_code read_ec;
    client.read_some(net::buffer(buffer), read_ec);
    EXPECT_EQ(read_ec, net::error::eof) << read_ec.message();  // the server's close_notify
    error_code ignored;
    client.shutdown(ignored);
    EXPECT_FALSE(shut.get());
}

// A peer that goes on sending instead of answering our close_notify: the shutdown is over
// at once rather than waiting for a close that may never come.
TEST_P(TlsSocketTest, AShutdownAnsweredWithDataEndsAtOnce) {
    auto client = connect();
    net::write(client, net::buffer(std::string("first")));
    std::string first(5, '\0');
    EXPECT_FALSE(server_op([&](auto done) { net::async_read(*server, net::buffer(first), done); }));
    auto shut = std::async(std::launch::async,
                           [&] { return server_op([&](auto done) { server->async_shutdown(done); }); });
    std::this_thread::sleep_for(50ms);
    error_code write_ec;
    net::write(client, net::buffer(pattern(50'000, 'x')), write_ec);
    const std::string why = shut.get().message();
    EXPECT_NE(why.find("application data after close notify"), std::string::npos) << why;
}

TEST_P(TlsSocketTest, ADroppedPeerEndsAPendingRead) {
    auto client = connect();
    std::array<char, 64> buffer{};
    auto read = std::async(std::launch::async, [&] {
        return server_op([&](auto done) { server->async_read_some(net::buffer(buffer), done); });
    });
    std::this_thread::sleep_for(50ms);
    client.next_layer().close();  // no close_notify; unread session tickets make it a reset
    EXPECT_TRUE(read.get());
}

// A client that pads its records and changes its keys, asking for ours to change too: both
// ways the bytes go on arriving, under the keys of each generation.
TEST_P(TlsSocketTest, AClientsKeyUpdatesAndPaddingAreFollowed) {
    if (!GetParam().suites) GTEST_SKIP() << "TLS 1.2 has no key updates";
    auto client = connect();
    SSL_set_block_padding(client.native_handle(), 512);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string up = pattern(30'000 + round, 'u'), down = pattern(20'000 + round, 'v');
        if (round > 0) {
            ASSERT_EQ(SSL_key_update(client.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
        }
        net::write(client, net::buffer(up));
        std::string received(up.size(), '\0'), back(down.size(), '\0');
        EXPECT_FALSE(server_op([&](auto done) { net::async_read(*server, net::buffer(received), done); }));
        EXPECT_TRUE(received == up);
        error_code read_ec;
        std::thread reader([&] { net::read(client, net::buffer(back), read_ec); });
        EXPECT_FALSE(server_op([&](auto done) { net::async_write(*server, net::buffer(down), done); }));
        reader.join();
        EXPECT_FALSE(read_ec) << read_ec.message();
        EXPECT_TRUE(back == down);
    }
}

// A client that resumes an earlier session (a shorter handshake, without the certificate):
// bytes go both ways as after a full one, a write before the first read included.
TEST_P(TlsSocketTest, AResumedSessionCarriesBytesBothWays) {
    SSL_SESSION* session = nullptr;
    {
        auto client = connect();
        std::thread reader([&] {
            std::string hello(5, '\0');
            net::read(client, net::buffer(hello));  // the session tickets come before it
        });
        EXPECT_FALSE(server_op([&](auto done) { net::async_write(*server, net::buffer(std::string("hello")), done); }));
        reader.join();
        session = SSL_get1_session(client.native_handle());
        SSL_shutdown(client.native_handle());  // (one not closed cleanly may not be resumed)
    }
    ASSERT_NE(session, nullptr);
    auto client = connect(session);
    SSL_SESSION_free(session);
    EXPECT_TRUE(SSL_session_reused(client.native_handle()));
    std::thread pre_reader([&] {
        std::string pre(3, '\0');
        net::read(client, net::buffer(pre));
    });
    EXPECT_FALSE(server_op([&](auto done) { net::async_write(*server, net::buffer(std::string("pre")), done); }));
    pre_reader.join();
    const std::string up = pattern(40'000, 'r'), down = pattern(40'000, 's');
    net::write(client, net::buffer(up));
    std::string received(up.size(), '\0'), back(down.size(), '\0');
    EXPECT_FALSE(server_op([&](auto done) { net::async_read(*server, net::buffer(received), done); }));
    std::thread reader([&] { net::read(client, net::buffer(back)); });
    EXPECT_FALSE(server_op([&](auto done) { net::async_write(*server, net::buffer(down), done); }));
    reader.join();
    EXPECT_TRUE(received == up);
    EXPECT_TRUE(back == down);
}

// A record the client did not seal (someone on the path, or a broken client): the server's
// read fails, and the client hears why instead of waiting.
TEST_P(TlsSocketTest, ARecordThatDoesNotOpenEndsTheConnection) {
    auto client = connect();
    net::write(client, net::buffer(std::string("first")));
    std::string first(5, '\0');
    EXPECT_FALSE(server_op([&](auto done) { net::async_read(*server, net::buffer(first), done); }));
    std::string forged = {23, 3, 3, 0, 40};
    forged.resize(5 + 40, 'x');
    net::write(client.next_layer(), net::buffer(forged));
    std::array<char, 64> buffer{};
    const error_code ec = server_op([&](auto done) { server->async_read_some(net::buffer(buffer), done); });
    EXPECT_TRUE(ec);
    error_code client_ec;
    client.read_some(net::buffer(buffer), client_ec);
    EXPECT_TRUE(client_ec) << "the client was told nothing";
}

INSTANTIATE_TEST_SUITE_P(Offers, TlsSocketTest, ::testing::ValuesIn(offers),
                         [](const auto& info) { return std::string(info.param.name); });

using TlsFloodTest = TlsServerTest;
using test::RawTlsClient;

constexpr int unexpected_message = 10;

// Records that carry no data, one after another: the server ends the connection with an
// alert soon instead of spending its thread on them, whichever kind they are and however
// they take turns.
TEST_F(TlsFloodTest, RecordsWithoutDataOneAfterAnotherEndTheConnectionWithAnAlert) {
    struct Flood {
        const char* what;
        void (*one)(RawTlsClient&, std::string&, std::size_t i);
        int alert;  // what the server ends with (0: close_notify)
    };
    const Flood floods[] = {
        {"empty data records",
         [](RawTlsClient& c, std::string& out, std::size_t) { c.seal(out, RawTlsClient::application_data, ""); },
         unexpected_message},
        {"user_canceled warnings",
         [](RawTlsClient& c, std::string& out, std::size_t) {
             c.seal(out, RawTlsClient::alert, std::string{1, 90});
         },
         unexpected_message},
        {"key updates", [](RawTlsClient& c, std::string& out, std::size_t) { c.seal_key_update(out, false); }, 0},
        {"key updates asking for the server's",
         [](RawTlsClient& c, std::string& out, std::size_t) { c.seal_key_update(out, true); }, 0},
        {"empty records and key updates in turn",
         [](RawTlsClient& c, std::string& out, std::size_t i) {
             if (i % 16 == 15)
                 c.seal_key_update(out, false);
             else
                 c.seal(out, RawTlsClient::application_data, "");
         },
         0},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.what);
        TlsSocket* server_end = nullptr;
        auto client = connect_sealing(server_end);
        ASSERT_TRUE(server_end);
        auto reading = drain(*server_end);
        std::string first;
        client->seal(first, RawTlsClient::application_data, "data first");
        ASSERT_TRUE(client->send_sealed(first));
        // Far more than any bound, sent until the server stops reading.
        std::thread sender([&] {
            constexpr std::size_t records = 200'000, batch = 2'000;
            for (std::size_t sent = 0; sent < records && !reading->over; sent += batch) {
                std::string out;
                for (std::size_t i = sent; i < sent + batch; ++i) flood.one(*client, out, i);
                if (!client->send_sealed(out)) break;
            }
        });
        auto ended = reading->ended.get_future();
        const bool stopped = ended.wait_for(5s) == std::future_status::ready;
        // Its unread records make the server's close a reset: the sender stops at once.
        net::post(ioc, [&] { others.clear(); });
        sender.join();
        if (!stopped) {
            ADD_FAILURE() << "the server still reads the flood";
            continue;
        }
        EXPECT_TRUE(ended.get());
        EXPECT_EQ(reading->bytes, 10u) << "the data before the flood";
        EXPECT_EQ(client->server_end(5s), flood.alert);
    }
}

// A key update in several records (RFC 8446 §5.1 allows a handshake message to span
// records, as long as the key change comes at a record's end), and in as many TCP segments:
// the server follows it, reads what comes under the new keys and answers with its own.
TEST_F(TlsFloodTest, AKeyUpdateInPiecesIsFollowed) {
    struct Split {
        std::vector<std::size_t> records;
        bool segment_each;  // every record in a TCP segment of its own
    };
    for (const Split& split : {Split{{1, 4}, false}, Split{{2, 3}, true}, Split{{4, 1}, true},
                               Split{{1, 1, 1, 1, 1}, true}, Split{{}, true}}) {
        SCOPED_TRACE(std::to_string(split.records.size()) + " records" +
                     (split.segment_each ? ", a segment each" : ""));
        TlsSocket* server_end = nullptr;
        auto client = connect_sealing(server_end);
        ASSERT_TRUE(server_end);
        std::string update;
        client->seal_key_update(update, true, split.records);
        const std::string after = "under the new keys";
        client->seal(update, RawTlsClient::application_data, after);
        if (split.segment_each) {
            // Each record, and the first one's header on its own, in a send of its own.
            for (std::size_t at = 0; at < update.size();) {
                const std::size_t size = 5 + (std::size_t(std::uint8_t(update[at + 3])) << 8 |
                                              std::uint8_t(update[at + 4]));
                ASSERT_TRUE(client->send_sealed(update.substr(at, 2)));
                std::this_thread::sleep_for(2ms);
                ASSERT_TRUE(client->send_sealed(update.substr(at + 2, size - 2)));
                std::this_thread::sleep_for(2ms);
                at += size;
            }
        } else {
            ASSERT_TRUE(client->send_sealed(update));
        }
        std::string received(after.size(), '\0');
        EXPECT_FALSE(server_op([&](auto done) { net::async_read(*server_end, net::buffer(received), done); }));
        EXPECT_EQ(received, after);
        const std::string back = "under the server's new keys";
        EXPECT_FALSE(server_op([&](auto done) { net::async_write(*server_end, net::buffer(back), done); }));
        std::string got;
        for (int i = 0; i < 20 && got.size() < back.size(); ++i) got += client->receive(200ms);
        EXPECT_EQ(got, back);
    }
}

// After the peer's fatal alert nothing more is sent (RFC 8446 §6.2), not even the
// close_notify of a shutdown asked for afterwards.
TEST_F(TlsFloodTest, NothingFollowsThePeersFatalAlert) {
    TlsSocket* server_end = nullptr;
    auto client = connect_sealing(server_end);
    ASSERT_TRUE(server_end);
    client->receive(300ms);  // the session tickets the server sent after the handshake
    std::string fatal;
    client->seal(fatal, RawTlsClient::alert, std::string{2, 80});  // internal_error
    ASSERT_TRUE(client->send_sealed(fatal));
    std::array<char, 64> buffer{};
    EXPECT_TRUE(server_op([&](auto done) { server_end->async_read_some(net::buffer(buffer), done); }));
    server_op([&](auto done) { server_end->async_shutdown(done); });
    net::post(ioc, [&] { others.clear(); });
    EXPECT_EQ(client->bytes_until_closed(3s), "");
}

// A client that floods key updates with a byte of data after every hundred, never enough
// in a row to be refused, on the thread of an honest connection: the honest one's round
// trips stay short while the flood is read, however long that takes.
TEST_F(TlsFloodTest, KeyUpdatesBetweenDataLeaveTheThreadToOtherConnections) {
    for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}) {
        SCOPED_TRACE(suite);
        auto honest = connect();
        TlsSocket& echo = *server;
        std::function<void()> echo_more;
        std::array<char, 64> echoed{}, answer{};
        echo_more = [&] {
            echo.async_read_some(net::buffer(echoed), [&](error_code ec, std::size_t n) {
                if (ec) return;
                net::async_write(echo, net::buffer(echoed.data(), n), [&](error_code wec, std::size_t) {
                    if (!wec) echo_more();
                });
            });
        };
        net::post(ioc, echo_more);

        TlsSocket* server_end = nullptr;
        auto flooder = connect_sealing(server_end, suite);
        ASSERT_TRUE(server_end);
        constexpr std::size_t rounds = 1'000, updates_per_round = 100;
        std::string flood;
        for (std::size_t r = 0; r < rounds; ++r) {
            for (std::size_t i = 0; i < updates_per_round; ++i) flooder->seal_key_update(flood, false);
            flooder->seal(flood, RawTlsClient::application_data, "x");
        }
        net::post(ioc, [&] { server_end->receive_in_bulk(160 * 1024); });  // as an admitted relay connection
        auto reading = drain(*server_end);
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { EXPECT_TRUE(flooder->send_sealed(flood)); });
        std::chrono::steady_clock::duration longest{};
        while (reading->bytes < rounds && !reading->over && std::chrono::steady_clock::now() - start < 60s) {
            const auto sent = std::chrono::steady_clock::now();
            net::write(honest, net::buffer("ping", 4));
            net::read(honest, net::buffer(answer.data(), 4));
            longest = std::max(longest, std::chrono::steady_clock::now() - sent);
            std::this_thread::sleep_for(5ms);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        sender.join();
        EXPECT_EQ(reading->bytes, rounds) << "the flood's data, all read";
        EXPECT_LT(longest, std::max<std::chrono::steady_clock::duration>(took / 4, 50ms))
            << "the flood took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms; the longest round trip beside it "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
        net::post(ioc, [&] {
            server.reset();
            others.clear();
        });
        std::this_thread::sleep_for(50ms);
    }
}

// A client's WebSocket frame (masked, with a mask of zeros) of `opcode` declaring `length`
// bytes, `payload` (all or the start of them) after it.
std::string client_frame(unsigned char opcode, std::uint64_t length, std::string_view payload = {}) {
    std::string frame = {static_cast<char>(0x80 | opcode)};
    const int bytes = length < 126 ? 0 : length < 65536 ? 2 : 8;
    frame += static_cast<char>(0x80 | (bytes == 0 ? length : bytes == 2 ? 126 : 127));
    for (int shift = 8 * bytes - 8; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift & 0xff);
    return frame + std::string(4, '\0') + std::string(payload);
}

using TlsOwedTest = test::InProcessServerTest;

// A client that asks for the server's key updates again and again, with a byte of data after
// every hundred (never too many in a row), and never reads: what the server owes it counts,
// and past the limit the connection is closed: a relay device's as any device too far behind
// (after its memory budget account), any other once 64 KiB wait.
TEST_F(TlsOwedTest, AClientThatNeverReadsTheKeyUpdatesItAsksForIsClosed) {
    config.threads = 1;
    config.max_queue_bytes = 256 * 1024;
    start();
    struct Case {
        const char* what;
        std::function<void(RawTlsClient&)> begin;  // what the bytes of data go on
        const char* logged;
    };
    const Case cases[] = {
        {"an HTTPS request's header",
         [](RawTlsClient& c) { ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")); }, nullptr},
        {"a relay device's message",
         [&](RawTlsClient& c) {
             const auto ticket = test::fetch_ticket(*https, test::register_device(*https));
             ASSERT_TRUE(c.upgrade("/relay"));
             const std::string hello = R"({"type":"hello","ticket":")" + ticket.ticket + "\"}";
             ASSERT_TRUE(c.send(client_frame(0x1, hello.size(), hello)));
             ASSERT_NE(c.receive(5s).find("ready"), std::string::npos);
             ASSERT_TRUE(c.send(client_frame(0x2, 1 << 20)));
         },
         "too far behind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawTlsClient client(server->port());
        ASSERT_TRUE(client.handshake_sealing_here("TLS_AES_128_GCM_SHA256"));
        c.begin(client);
        bool closed = false;
        std::size_t updates = 0;
        for (int round = 0; round < 2'000 && !closed; ++round, updates += 100) {
            std::string records;
            for (int i = 0; i < 100; ++i) client.seal_key_update(records, true);
            client.seal(records, RawTlsClient::application_data, "x");
            closed = !client.send_sealed(records);
        }
        // The server may still be reading what is sent: once it has closed, a send fails.
        for (int i = 0; i < 200 && !closed; ++i) {
            std::this_thread::sleep_for(50ms);
            std::string more;
            client.seal(more, RawTlsClient::application_data, "x");
            closed = !client.send_sealed(more);
        }
        EXPECT_TRUE(closed) << updates << " key updates asked for";
        if (c.logged) {
            // The line comes once the connection's read loop has seen the close.
            for (int i = 0; i < 100 && !log.contains(c.logged); ++i) std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

// A write still waiting when its event loop is destroyed: the handler owns the connection
// (as a session's coroutine does), and the connection must be freed with the loop.
TEST(TlsSocketLifetime, AWriteWaitingWhenItsLoopIsDestroyedLetsGoOfTheConnection) {
    test::TempDir dir;
    test::TestCa ca(dir.path() / "ca");
    const auto cert = ca.issue();
    ssl::context server_tls{ssl::context::tls_server}, client_tls{ssl::context::tls_client};
    set_up_server_tls(server_tls, cert.cert, cert.key);
    client_tls.load_verify_file(ca.ca_file().string());
    net::io_context client_ioc;
    ssl::stream<tcp::socket> client(client_ioc, client_tls);
    const std::string big(32 << 20, 'x');  // far more than the kernel buffers
    std::weak_ptr<TlsSocket> left;
    {
        net::io_context loop;
        tcp::acceptor acceptor(loop, {net::ip::address_v4::loopback(), 0});
        client.next_layer().connect(acceptor.local_endpoint());
        auto socket = std::make_shared<TlsSocket>(acceptor.accept(), server_tls);
        std::thread handshake([&] { client.handshake(ssl::stream_base::client); });
        bool shaken = false;
        socket->async_handshake([&](error_code ec) { shaken = !ec; });
        for (int i = 0; i < 100 && !shaken; ++i) loop.run_one_for(50ms);
        handshake.join();
        ASSERT_TRUE(shaken) << "the server's handshake";
        net::async_write(*socket, net::buffer(big), [socket](error_code, std::size_t) {});
        left = socket;
        socket.reset();
        loop.run_for(200ms);  // the client reads nothing: the write waits
        ASSERT_FALSE(left.expired()) << "the write was meant to be still waiting";
    }
    EXPECT_TRUE(left.expired());
}

}  // namespace
}  // namespace tovrel
