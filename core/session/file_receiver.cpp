#include "core/session/file_receiver.hpp"

#include <stdexcept>
#include <utility>

#include "core/base/file_names.hpp"
#include "core/platform/file_protect.hpp"
#include "core/platform/system_info.hpp"
#include "core/session/session_events.hpp"

namespace tovrel {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::filesystem::path default_incoming_folder() {
    const auto cache = env_var("XDG_CACHE_HOME");
    const std::filesystem::path base = cache && utf8_path(*cache).is_absolute() ? utf8_path(*cache)
                                                                                : home_folder() / ".cache";
    return base / "tovrel" / "incoming";
}

std::string suggested_file_name(std::string_view announced) {
    // Names come from the JSON reader, so they are valid UTF-8: C1 controls are C2 80..9F.
    std::string clean;
    for (std::size_t i = 0; i < announced.size(); ++i) {
        const auto b = static_cast<unsigned char>(announced[i]);
        if (b == 0xC2 && i + 1 < announced.size()) {
            const auto next = static_cast<unsigned char>(announced[i + 1]);
            if (is_control(next)) {
                ++i;
                continue;
            }
        }
        if (is_control(b) && b < 0x80) continue;
        clean += static_cast<char>(b);
    }
    return bare_file_name(clean);
}

// One announced file: counted on the network thread, written on the writer thread; its
// temporary file goes with the last reference unless it was handed over.
struct FileReceiver::Transfer {
    std::optional<std::string> fid;
    std::string name;
    std::uint64_t size = 0;
    std::filesystem::path folder;
    std::uint64_t accepted = 0;  // network thread: bytes taken so far
    std::atomic<bool> cancelled{false};
    // writer thread
    std::optional<PartFile> part;
    std::uint64_t written = 0;

    void write(const Bytes& data) {
        if (!part) part.emplace(folder);
        part->write(data.data(), data.size());
        written += data.size();
    }
};

FileReceiver::FileReceiver(Options options, Emit emit) : options_(std::move(options)), emit_(std::move(emit)) {}

FileReceiver::~FileReceiver() {
    {
        std::unique_lock lock(mu_);
        stopping_ = true;
        drop_current(lock);
        queue_.clear();
        queued_bytes_ = 0;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void FileReceiver::refuse(const std::string& name, const char* reason) {
    emit_(Json{{event::name, event::file_refused}, {"name", name}, {"reason", reason}});
}

// Called with mu_ held: the current transfer is given up and its waiting chunks dropped.
void FileReceiver::drop_current(std::unique_lock<std::mutex>&) {
    if (!current_) return;
    current_->cancelled = true;
    std::erase_if(queue_, [&](const Item& item) {
        if (item.transfer != current_) return false;
        queued_bytes_ -= item.data.size();
        return true;
    });
    current_.reset();
    changed_.notify_all();
}

void FileReceiver::announce(std::optional<std::string> fid, std::string name, std::uint64_t size) {
    {
        std::unique_lock lock(mu_);
        drop_current(lock);
    }
    if (size > options_.max_bytes) return refuse(name, file_refusal::too_large);
    auto transfer = std::make_shared<Transfer>();
    try {
        transfer->folder = options_.folder.empty() ? default_incoming_folder() : options_.folder;
        prepare_private_folder(transfer->folder);
        if (std::filesystem::space(transfer->folder).available < size) return refuse(name, file_refusal::no_space);
    } catch (const std::exception&) {
        return refuse(name, file_refusal::write_failed);
    }
    transfer->fid = std::move(fid);
    transfer->name = name;
    transfer->size = size;
    emit_(Json{{event::name, event::file_announced}, {"name", name}});
    if (size == 0) {
        queue(Item{std::move(transfer), {}, true});
        return;
    }
    std::lock_guard lock(mu_);
    current_ = std::move(transfer);
}

bool FileReceiver::expects(std::string_view fid) const {
    std::lock_guard lock(mu_);
    return current_ && current_->fid == fid;
}

void FileReceiver::take(Bytes part) {
    std::unique_lock lock(mu_);
    if (!current_) return;
    const std::shared_ptr<Transfer> transfer = current_;
    transfer->accepted += part.size();
    if (transfer->accepted > transfer->size) {
        drop_current(lock);
        lock.unlock();
        return refuse(transfer->name, file_refusal::too_many_bytes);
    }
    const bool last = transfer->accepted == transfer->size;
    if (last) current_.reset();  // complete: the writer alone finishes it
    lock.unlock();
    if (queue(Item{transfer, std::move(part), last})) return;
    lock.lock();
    if (current_ == transfer) drop_current(lock);
    transfer->cancelled = true;
    lock.unlock();
    refuse(transfer->name, file_refusal::write_failed);
}

void FileReceiver::abandon() {
    std::unique_lock lock(mu_);
    drop_current(lock);
}

// Waits, bounded, for room; false when the writer did not make room in time.
bool FileReceiver::queue(Item item) {
    std::unique_lock lock(mu_);
    if (!writer_.joinable()) writer_ = std::thread([this] { writer(); });
    const std::size_t n = item.data.size();
    const bool room = changed_.wait_for(lock, options_.queue_wait, [&] {
        return stopping_ || item.transfer->cancelled || queued_bytes_ == 0 ||
               queued_bytes_ + n <= options_.max_queued_bytes;
    });
    if (stopping_ || item.transfer->cancelled) return true;  // given up meanwhile: nothing to add
    if (!room) return false;
    queued_bytes_ += n;
    queue_.push_back(std::move(item));
    changed_.notify_all();
    return true;
}

void FileReceiver::writer() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            item = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= item.data.size();
        }
        changed_.notify_all();
        write_item(item);
    }
}

void FileReceiver::write_item(Item& item) {
    Transfer& t = *item.transfer;
    if (t.cancelled) return;
    try {
        t.write(item.data);
        if (item.last) t.part->finish();
    } catch (const std::exception&) {
        {
            std::unique_lock lock(mu_);
            if (current_ == item.transfer) drop_current(lock);
            t.cancelled = true;
        }
        return refuse(t.name, file_refusal::write_failed);
    }
    if (t.cancelled) return;
    if (!item.data.empty()) emit_(Json{{event::name, event::file_receiving}, {"got", t.written}, {"size", t.size}});
    if (!item.last) return;
    t.part->keep();  // from here on the front end's: it moves the file into place or deletes it
    emit_(Json{{event::name, event::file_received},
               {"name", t.name},
               {"save_as", suggested_file_name(t.name)},
               {"path", t.part->path().string()}});
}

}  // namespace tovrel
