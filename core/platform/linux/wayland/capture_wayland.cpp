// The compositor sends a picture only when something changed, so a capture takes the newest
// one that came; only the first capture waits for one. It says nothing of what changed:
// rows are compared with the picture before, so that the encoder scales only those.
#include "core/platform/linux/wayland/capture_wayland.hpp"

#include <unistd.h>

#include <stdexcept>

#include "core/platform/common/row_compare.hpp"
#include "core/platform/linux/wayland/pipewire_stream.hpp"

namespace tovrel::wayland {
namespace {

constexpr auto first_picture_limit = std::chrono::seconds(10);  // a loaded compositor is slow to start

int own_fd(const DesktopSession& session) {
    const int fd = session.pipewire_fd();
    if (fd < 0) return -1;
    const int copy = dup(fd);
    if (copy < 0) throw std::runtime_error("cannot take the PipeWire descriptor");
    return copy;
}

class WaylandCapture final : public ScreenCapture {
public:
    explicit WaylandCapture(std::shared_ptr<DesktopSession> session)
        : session_(std::move(session)), stream_(own_fd(*session_), session_->pipewire_node()) {}

    Monitor monitor() override { return session_->monitor(); }

    BgrxFrame capture(const Monitor&) override {
        if (const std::string why = session_->closed(); !why.empty()) throw std::runtime_error(why);
        if (picture_.serial == 0 && !stream_.wait_newer(0, first_picture_limit)) {
            if (const std::string why = stream_.error(); !why.empty()) throw std::runtime_error(why);
            throw std::runtime_error("no picture from the screen stream within 10 s");
        }
        if (const std::string why = stream_.error(); !why.empty()) throw std::runtime_error(why);
        if (!stream_.take(picture_)) {
            changed_.clear();
            return frame();
        }
        changed_ = differing_rows(kept_frame(), frame());
        keep(picture_);
        return frame();
    }

    ChangedRows changed_rows() const override { return changed_; }

    // An ended session or stream counts as a change, so that the next capture says why.
    bool changed_since_capture() override {
        return stream_.newest() != picture_.serial || !session_->closed().empty() || !stream_.error().empty();
    }

private:
    BgrxFrame frame() const { return {picture_.width, picture_.height, picture_.stride, picture_.pixels.data()}; }
    BgrxFrame kept_frame() const {
        return {kept_.width, kept_.height, kept_.stride, kept_.pixels.empty() ? nullptr : kept_.pixels.data()};
    }
    // A copy: the stream writes into the buffer it takes back.
    void keep(const StreamPicture& p) {
        kept_.width = p.width;
        kept_.height = p.height;
        kept_.stride = p.stride;
        kept_.pixels.assign(p.pixels.begin(), p.pixels.end());
    }

    std::shared_ptr<DesktopSession> session_;
    PipeWireStream stream_;
    StreamPicture picture_;
    StreamPicture kept_;  // the picture before, to find what changed
    ChangedRows changed_ = ChangedRows::everything();
};

}  // namespace

std::unique_ptr<ScreenCapture> open_capture(std::shared_ptr<DesktopSession> session) {
    return std::make_unique<WaylandCapture>(std::move(session));
}

}  // namespace tovrel::wayland
