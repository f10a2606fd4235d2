#pragma once
// The receiving end of file transfer: one announced file at a time, streamed chunk by
// chunk into a private temporary file by a writer thread of its own, so neither memory
// nor the network thread pays for a peer's file. Only a few chunks ever wait in memory.
// A completed file is handed to the front end by its path; it moves or deletes it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/json.hpp"
#include "core/crypto/seal.hpp"

namespace tovrel {

// Why a transfer was refused or stopped: the "reason" of the "file-refused" event.
namespace file_refusal {
inline constexpr const char* too_large = "too-large";            // over the size limit
inline constexpr const char* no_space = "no-space";              // not enough free disk space
inline constexpr const char* too_many_bytes = "too-many-bytes";  // more than announced
inline constexpr const char* write_failed = "write-failed";      // the disk failed or fell behind
}  // namespace file_refusal

// $XDG_CACHE_HOME/tovrel/incoming, or ~/.cache/tovrel/incoming.
std::filesystem::path default_incoming_folder();

// The announced name as a dialog may suggest it: its last path component without
// control characters; "" when nothing usable is left.
std::string suggested_file_name(std::string_view announced);

class FileReceiver {
public:
    struct Options {
        std::filesystem::path folder;  // created owner-only (0700) when first needed
        std::uint64_t max_bytes = 0;
        std::size_t max_queued_bytes = 8 * 49152;  // opened chunks waiting for the writer
        // How long the network thread waits for room in the queue before it gives up the
        // transfer: a disk this slow is a failure, not a reason to stall the session.
        std::chrono::milliseconds queue_wait{2000};
    };
    using Emit = std::function<void(const Json& ev)>;

    FileReceiver(Options options, Emit emit);
    // Stops the writer; a file not yet handed over is deleted.
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // ---- network thread ----
    // A new transfer in place of any unfinished one, whose file is deleted. Emits
    // "file-announced", or "file-refused" when it is too large or the disk too full.
    // An empty file completes at once.
    void announce(std::optional<std::string> fid, std::string name, std::uint64_t size);
    // True when chunks of `fid` are awaited: only those are worth opening.
    bool expects(std::string_view fid) const;
    // The next opened chunk of the awaited transfer. More bytes than announced stop it.
    void take(Bytes part);
    // Drops an unfinished transfer and deletes its file (the session ended).
    void abandon();

private:
    struct Transfer;
    struct Item {
        std::shared_ptr<Transfer> transfer;
        Bytes data;
        bool last = false;
    };

    void refuse(const std::string& name, const char* reason);
    void drop_current(std::unique_lock<std::mutex>& lock);
    bool queue(Item item);
    void writer();
    void write_item(Item& item);

    Options options_;
    Emit emit_;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::shared_ptr<Transfer> current_;  // the transfer whose chunks are awaited
    std::deque<Item> queue_;
    std::size_t queued_bytes_ = 0;
    bool stopping_ = false;
    std::thread writer_;  // started with the first transfer
};

}  // namespace tovrel
