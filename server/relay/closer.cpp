#include "server/relay/closer.hpp"

#include "server/relay/relay_session.hpp"
#include "server/relay/writer.hpp"

namespace tovrel {
namespace {

// How long a graceful close waits for the write in progress to complete.
constexpr auto close_behind_write = std::chrono::seconds(2);

}  // namespace

void Closer::close(websocket::close_code code, const std::string& reason) {
    if (closing_) return;
    closing_ = true;
    reason_ = reason;
    code_ = code;
    if (!session_.writer().writing()) return close_now();
    timer_.expires_after(close_behind_write);
    timer_.async_wait([this, weak = session_.weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec && session_.writer().writing()) abort(reason_);
    });
}

void Closer::close_now() {
    timer_.cancel();
    session_.writer().clear();
    session_.account();
    websocket::close_reason why(code_, reason_);
    session_.ws().async_close(why, [self = session_.shared_from_this()](boost::system::error_code) {});
}

void Closer::abort(const std::string& reason) {
    closing_ = true;
    if (reason_.empty()) reason_ = reason;
    boost::system::error_code ignored;
    session_.ws().next_layer().next_layer().close(ignored);
    session_.writer().drop_waiting();
    session_.account();
}

}  // namespace tovrel
