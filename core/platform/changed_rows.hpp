#pragma once
// Which rows of a picture changed since the last one: all of them, or a few spans. Lets
// the share loop scale only what changed while the encoded picture stays whole.
#include <algorithm>
#include <vector>

namespace tovrel {

// Rows [top, bottom) of a picture.
struct RowSpan {
    int top = 0;
    int bottom = 0;
    bool operator==(const RowSpan&) const = default;
};

class ChangedRows {
public:
    static ChangedRows everything() {
        ChangedRows c;
        c.add_all();
        return c;
    }

    void add_all() {
        all_ = true;
        spans_.clear();
    }

    // Keeps the spans sorted and apart: an overlapping or touching span is merged.
    void add(RowSpan s) {
        if (all_ || s.top >= s.bottom) return;
        auto at = std::lower_bound(spans_.begin(), spans_.end(), s,
                                   [](const RowSpan& a, const RowSpan& b) { return a.bottom < b.top; });
        while (at != spans_.end() && at->top <= s.bottom) {
            s = {std::min(s.top, at->top), std::max(s.bottom, at->bottom)};
            at = spans_.erase(at);
        }
        spans_.insert(at, s);
    }

    void add(const ChangedRows& other) {
        if (other.all_) add_all();
        for (const RowSpan& s : other.spans_) add(s);
    }

    void clear() {
        all_ = false;
        spans_.clear();
    }

    bool all() const { return all_; }
    bool none() const { return !all_ && spans_.empty(); }
    // Meaningful when not all(): sorted, apart, none empty.
    const std::vector<RowSpan>& spans() const { return spans_; }

private:
    bool all_ = false;
    std::vector<RowSpan> spans_;
};

}  // namespace tovrel
