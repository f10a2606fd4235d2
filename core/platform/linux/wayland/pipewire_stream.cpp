// The compositor is a local program, yet its pictures are still checked: a size, stride or
// chunk that does not fit the mapped buffer is dropped, never read beyond.
#include "core/platform/linux/wayland/pipewire_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tovrel::wayland {
namespace {

// Largest width or height accepted, both in the offer to the compositor and in copy(). At this
// limit a row is 65536 bytes and a picture 1 GiB, so the int stride and the 64-bit sums in copy()
// cannot overflow.
constexpr int max_side = 16384;

void init_pipewire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// Shared by two sides. The callbacks run on the loop's thread, and `format` and `streaming` are
// used there alone, without a lock. `mu` guards `newest`, `serial` and `error`, which the
// capturing threads read too.
struct PipeWireStream::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook core_listener{};
    spa_hook stream_listener{};
    spa_video_info_raw format{};
    // Set once pictures have begun to flow, so that an unconnected state before that is not taken
    // for the stream's end.
    bool streaming = false;

    mutable std::mutex mu;
    std::condition_variable arrived;
    StreamPicture newest;  // the slot
    // Kept apart from `newest.serial`, because take() swaps an older picture into the slot while
    // this count must not go back.
    std::uint64_t serial = 0;
    std::string error;

    // Stopping the loop joins its thread, so no callback runs while the objects go, each before
    // the one it was made from. The caller must not hold the loop's lock, or the join could wait
    // forever. The nulls make a second call do nothing.
    void teardown() {
        if (loop) pw_thread_loop_stop(loop);
        if (stream) pw_stream_destroy(stream);
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
        stream = nullptr;
        core = nullptr;
        context = nullptr;
        loop = nullptr;
    }

    // Keeps the first reason, since later errors are often just its consequences, and wakes
    // waiters so that wait_newer returns before its limit.
    void fail(std::string why) {
        {
            std::lock_guard lock(mu);
            if (error.empty()) error = std::move(why);
        }
        arrived.notify_all();
    }

    static void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
        // Errors with another id concern a single object and not the connection; the stream
        // reports its own through on_state.
        if (id != PW_ID_CORE) return;
        std::string text = message ? message : "";
        if (text.size() > 200) text.resize(200);
        static_cast<State*>(data)->fail("PipeWire: " + text + " (" + std::strerror(-res) + ")");
    }

    static void on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<State*>(data);
        if (state == PW_STREAM_STATE_ERROR)
            self->fail(std::string("the screen stream failed: ") + (error ? std::string(error).substr(0, 200) : ""));
        else if (state == PW_STREAM_STATE_STREAMING)
            self->streaming = true;
        else if (state == PW_STREAM_STATE_UNCONNECTED && self->streaming)
            self->fail("the screen stream ended");
    }

    // Called when a format is settled, and again when it changes, such as after a resize. A null
    // parameter means the format was cleared, and the last one is kept.
    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<State*>(data);
        if (!param || id != SPA_PARAM_Format) return;
        std::uint32_t media_type = 0, media_subtype = 0;
        if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
            media_subtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        self->format = info;
        std::uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1];
        // Asks for memory the CPU can read, as a memfd or a plain pointer. DMA-BUFs are left out
        // because copy() reads the pixels through a mapped address.
        params[0] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                       SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        pw_stream_update_params(self->stream, params, 1);
    }

    static void on_process(void* data) {
        auto* self = static_cast<State*>(data);
        // Only the newest buffer counts; older ones go straight back.
        pw_buffer* newest = nullptr;
        // With three buffers waiting, the first two are returned unread and the third is kept.
        // Each dequeued buffer must be queued again, or the compositor runs out of them.
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
            if (newest) pw_stream_queue_buffer(self->stream, newest);
            newest = b;
        }
        if (!newest) return;
        // The copy is finished before the buffer goes back, since the compositor may draw into it
        // from then on.
        self->copy(newest->buffer);
        pw_stream_queue_buffer(self->stream, newest);
    }

    void copy(const spa_buffer* buffer) {
        if (!buffer || buffer->n_datas < 1) return;
        const spa_data& d = buffer->datas[0];
        if (!d.data || !d.chunk || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
        const auto format_id = format.format;
        // Both formats take 4 bytes a pixel, which the sums below count on.
        if (format_id != SPA_VIDEO_FORMAT_BGRx && format_id != SPA_VIDEO_FORMAT_BGRA) return;
        const int width = static_cast<int>(format.size.width);
        const int height = static_cast<int>(format.size.height);
        if (width <= 0 || height <= 0 || width > max_side || height > max_side) return;
        const std::int64_t stride = d.chunk->stride;
        const std::uint64_t offset = d.chunk->offset;
        // Also refuses negative strides, so the conversion to unsigned below keeps its value.
        if (stride < std::int64_t{width} * 4) return;
        // The last row needs no padding: 1920x1080 with a stride of 8192 needs 8192 * 1079 + 7680
        // = 8846848 bytes.
        const std::uint64_t needed = static_cast<std::uint64_t>(stride) * (height - 1) + std::uint64_t{4} * width;
        // The offset is tested first, so that maxsize - offset cannot wrap below zero. A chunk
        // size of 0 is taken as not stated, and maxsize alone is the limit then.
        if (offset > d.maxsize || needed > d.maxsize - offset || (d.chunk->size != 0 && needed > d.chunk->size)) return;
        const auto* from = static_cast<const std::uint8_t*>(d.data) + offset;
        {
            std::lock_guard lock(mu);
            newest.width = width;
            newest.height = height;
            newest.stride = width * 4;
            newest.pixels.resize(static_cast<std::size_t>(width) * height * 4);
            // Goes row by row to leave out the source's padding; the stored picture is packed,
            // with a stride of width * 4.
            for (int y = 0; y < height; ++y)
                std::memcpy(newest.pixels.data() + static_cast<std::size_t>(y) * width * 4, from + y * stride,
                            static_cast<std::size_t>(width) * 4);
            newest.serial = ++serial;
        }
        arrived.notify_all();
    }
};

namespace {

// PipeWire keeps a pointer to this table and does not copy it, so it has to outlive each listener;
// the same goes for the stream's table.
const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &PipeWireStream::State::on_core_error;
    return e;
}();

const pw_stream_events stream_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &PipeWireStream::State::on_state;
    e.param_changed = &PipeWireStream::State::on_param_changed;
    e.process = &PipeWireStream::State::on_process;
    return e;
}();

}  // namespace

// Builds everything under the loop's lock and starts the thread last, so callbacks wait until
// setup is complete. Up to the connect call this code closes `fd` itself on failure; from there on
// PipeWire owns it, even when connecting fails.
PipeWireStream::PipeWireStream(int fd, std::uint32_t node) : state_(std::make_unique<State>()) {
    init_pipewire();
    State& s = *state_;
    s.loop = pw_thread_loop_new("tovrel-screen", nullptr);
    if (!s.loop) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot make a PipeWire loop");
    }
    pw_thread_loop_lock(s.loop);
    // Unlocks first because teardown() joins the thread. The teardown has to be done here: a
    // constructor that throws does not run the destructor, and State has none that frees these
    // objects.
    auto fail = [&](const char* why) {
        pw_thread_loop_unlock(s.loop);
        state_->teardown();
        throw std::runtime_error(why);
    };
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    if (!s.context) {
        if (fd >= 0) close(fd);
        fail("cannot make a PipeWire context");
    }
    s.core = fd >= 0 ? pw_context_connect_fd(s.context, fd, nullptr, 0) : pw_context_connect(s.context, nullptr, 0);
    if (!s.core) fail("cannot reach the PipeWire daemon");
    pw_core_add_listener(s.core, &s.core_listener, &core_events, &s);
    s.stream = pw_stream_new(s.core, "tovrel-screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) fail("cannot make a PipeWire stream");
    pw_stream_add_listener(s.stream, &s.stream_listener, &stream_events, &s);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_rectangle default_size = SPA_RECTANGLE(1920, 1080);
    const spa_rectangle min_size = SPA_RECTANGLE(1, 1);
    const spa_rectangle max_size = SPA_RECTANGLE(max_side, max_side);
    const spa_fraction default_rate = SPA_FRACTION(60, 1);
    const spa_fraction min_rate = SPA_FRACTION(0, 1);
    const spa_fraction max_rate = SPA_FRACTION(1000, 1);
    const spa_pod* params[1];
    // In a choice the default comes first and is then listed again among the alternatives, hence 3
    // values for two formats. The ranges go default, minimum, maximum; a rate of 0/1 admits
    // sources without a fixed frame rate.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&default_rate, &min_rate, &max_rate)));
    // MAP_BUFFERS has PipeWire map each buffer, which gives copy() its data pointer. Without the
    // RT_PROCESS flag on_process stays on the loop's thread, together with the other callbacks.
    const int rc = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node,
                                     static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                  PW_STREAM_FLAG_MAP_BUFFERS),
                                     params, 1);
    if (rc < 0) fail("cannot connect to the screen stream");
    if (pw_thread_loop_start(s.loop) < 0) fail("cannot start the PipeWire loop");
    pw_thread_loop_unlock(s.loop);
}

PipeWireStream::~PipeWireStream() { state_->teardown(); }

// An error ends the wait too, so the serial is tested once more: a failure gives false, but a
// newer picture that arrived before it still gives true.
bool PipeWireStream::wait_newer(std::uint64_t serial, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    return state_->arrived.wait_for(lock, limit, [&] { return state_->serial > serial || !state_->error.empty(); }) &&
           state_->serial > serial;
}

std::uint64_t PipeWireStream::newest() const {
    std::lock_guard lock(state_->mu);
    return state_->serial;
}

// With 7 in the slot and 5 in `into`, the caller gets 7 and the slot 5, so a second call returns
// false. The swap hands the old pixel memory back for copy() to reuse.
bool PipeWireStream::take(StreamPicture& into) {
    std::lock_guard lock(state_->mu);
    if (state_->newest.serial <= into.serial) return false;
    std::swap(into, state_->newest);
    return true;
}

std::string PipeWireStream::error() const {
    std::lock_guard lock(state_->mu);
    return state_->error;
}

}  // namespace tovrel::wayland
