#pragma once
// The desktop's clipboard (the one filled by "copy", not the selection) behind a small
// interface; a Platform (platform.hpp) hands it out. Text only, UTF-8, bounded.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovrel {

// A text larger than this is neither reported nor set.
inline constexpr std::size_t max_clipboard_text_bytes = std::size_t{1} << 20;

// Gets the new text each time another program puts text on the clipboard; called on the
// clipboard's own thread. What this object set itself is never reported, so a text that
// came from the peer does not go back to it.
using ClipboardChanged = std::function<void(std::string text)>;

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Offers `text` to the desktop's programs as the clipboard's content and returns at
    // once; a text over the cap or not UTF-8 is ignored.
    virtual void set_text(std::string text) = 0;
};

}  // namespace tovrel
