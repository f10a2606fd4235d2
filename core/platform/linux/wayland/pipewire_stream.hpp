#pragma once
// One PipeWire video stream taken in as BGRx pictures on PipeWire's own thread; the newest
// picture waits in a slot for whoever captures next.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovrel::wayland {

struct StreamPicture {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<std::uint8_t> pixels;
    std::uint64_t serial = 0;  // counts pictures; 0: none yet
};

class PipeWireStream {
public:
    // Connects to `node` on the daemon behind `fd` (-1: the default daemon; the stream owns
    // a descriptor it is given). Throws std::runtime_error when PipeWire cannot be reached.
    PipeWireStream(int fd, std::uint32_t node);
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Waits up to `limit` for a picture newer than `serial`; false on time-out or failure.
    bool wait_newer(std::uint64_t serial, std::chrono::milliseconds limit);
    // The serial of the newest picture (0: none yet).
    std::uint64_t newest() const;
    // Swaps the newest picture into `into` when it is newer than `into`'s.
    bool take(StreamPicture& into);
    // Empty while the stream works; else why it stopped.
    std::string error() const;

    struct State;  // PipeWire's objects and the slot

private:
    std::unique_ptr<State> state_;
};

}  // namespace tovrel::wayland
