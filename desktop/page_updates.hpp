#pragma once
// The one ordered queue of page updates of a window. Whoever issues an update returns at
// once; one drain thread at a time evaluates the updates in the order they were issued.
// The queue is bounded in updates, in bytes and in the size of one script. While the page
// keeps up every update is shown; once it falls behind, an update that only replaces a
// value (it carries a key) takes the place of a waiting one with the same key, so a stream
// of progress updates never piles up. Value updates are taken even when the queue is full:
// there are only as many of them as the page has values.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "desktop/window/window.hpp"

namespace tovrel {

struct PageUpdateLimits {
    std::size_t max_waiting = 256;              // updates queued and not yet begun
    std::size_t max_waiting_bytes = 4u << 20;   // their scripts together
    std::size_t max_script_bytes = 256u << 10;  // one script
    std::size_t behind_from = 16;               // waiting updates from which values replace each other
    std::chrono::milliseconds timeout{10000};   // one evaluation
};

class PageUpdates {
public:
    // `name` goes into the log lines ("main page", "viewer").
    PageUpdates(std::shared_ptr<Window> window, PageUpdateLimits limits, std::string name);
    // Updates still waiting are evaluated by the drain thread, which holds only the window.
    ~PageUpdates();
    PageUpdates(const PageUpdates&) = delete;
    PageUpdates& operator=(const PageUpdates&) = delete;

    // Queues `js` after everything issued before. A non-empty `key` (a program constant naming
    // the value it sets) drops a waiting update with the same key first when the page is
    // behind (behind_from updates waiting) or the queue is full. False when refused:
    // too large a script, or a full queue for an update without key; this gives a line on the
    // standard error output without the script (one per run of refusals when full).
    bool post(std::string js, std::string key = {});

    // post, then waits until the script has run (or failed), at most `within`. False when
    // refused or not run in time.
    bool post_and_wait(std::string js, std::chrono::milliseconds within);

    const std::shared_ptr<Window>& window() const { return window_; }

private:
    struct Queue;
    std::shared_ptr<Window> window_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace tovrel
