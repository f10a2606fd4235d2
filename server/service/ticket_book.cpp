#include "server/service/ticket_book.hpp"

#include "server/base/secrets.hpp"

#include <algorithm>

namespace tovrel {

TicketBook::TicketBook(const Clock& clock, std::chrono::seconds lifetime, std::size_t per_device)
    : clock_(clock), lifetime_(lifetime), per_device_(per_device) {}

void TicketBook::erase(std::unordered_map<std::string, Entry>::iterator it) {
    auto count = per_device_count_.find(it->second.device_id);
    if (count != per_device_count_.end() && --count->second == 0) per_device_count_.erase(count);
    tickets_.erase(it);
}

std::string TicketBook::issue(const std::string& device_id) {
    std::string ticket = random_hex(32);
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    if (auto count = per_device_count_.find(device_id);
        count != per_device_count_.end() && count->second >= per_device_) {
        // Rare: a device asking for many tickets without using them. A linear scan is fine.
        auto oldest = tickets_.end();
        for (auto it = tickets_.begin(); it != tickets_.end(); ++it)
            if (it->second.device_id == device_id &&
                (oldest == tickets_.end() || it->second.issued < oldest->second.issued))
                oldest = it;
        if (oldest != tickets_.end()) erase(oldest);
    }
    tickets_.emplace(ticket, Entry{device_id, now + lifetime_, now});
    ++per_device_count_[device_id];
    return ticket;
}

std::optional<std::string> TicketBook::redeem(std::string_view ticket) {
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    auto it = tickets_.find(std::string(ticket));
    if (it == tickets_.end()) return std::nullopt;
    std::optional<std::string> device;
    if (now < it->second.expires) device = it->second.device_id;
    erase(it);
    return device;
}

void TicketBook::sweep() {
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    for (auto it = tickets_.begin(); it != tickets_.end();) {
        auto next = std::next(it);
        if (!(now < it->second.expires)) erase(it);
        it = next;
    }
}

std::size_t TicketBook::size() const {
    std::lock_guard lock(mutex_);
    return tickets_.size();
}

}  // namespace tovrel
