#pragma once
// Three 1920x1080 screen workloads drawn deterministically, as BGRX: typing in an editor,
// scrolling a long page of text, and a video playing in a window over a still desktop.
// Text is made of pseudo-glyphs (a fixed pattern per character, with grey edges), enough
// to give the encoders the sharp edges and repeats of real text.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tovrel::bench {

inline constexpr int screen_w = 1920;
inline constexpr int screen_h = 1080;

struct Bgrx {
    std::vector<std::uint8_t> px = std::vector<std::uint8_t>(std::size_t(screen_w) * screen_h * 4);
    void fill(int x0, int y0, int w, int h, std::uint32_t rgb) {
        for (int y = std::max(0, y0); y < std::min(screen_h, y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(screen_w, x0 + w); ++x) set(x, y, rgb);
    }
    void set(int x, int y, std::uint32_t rgb) {
        std::uint8_t* p = &px[(std::size_t(y) * screen_w + x) * 4];
        p[0] = rgb & 0xff;
        p[1] = (rgb >> 8) & 0xff;
        p[2] = (rgb >> 16) & 0xff;
        p[3] = 0;
    }
};

inline std::uint32_t mix(std::uint32_t a, std::uint32_t b, int t /* 0..255 */) {
    auto ch = [&](int s) {
        const auto ca = int((a >> s) & 0xffu), cb = int((b >> s) & 0xffu);
        return std::uint32_t((ca * (255 - t) + cb * t) / 255) << s;
    };
    return ch(0) | ch(8) | ch(16);
}

// 8x16 cell; the glyph's ink is a 6x11 pattern chosen by the character.
inline void glyph(Bgrx& img, int x0, int y0, char c, std::uint32_t ink, std::uint32_t paper) {
    if (c == ' ') return;
    std::uint32_t h = 2166136261u ^ std::uint8_t(c);
    for (int y = 0; y < 11; ++y) {
        h = (h ^ (h >> 13)) * 16777619u;
        for (int x = 0; x < 6; ++x) {
            const bool on = ((h >> x) & 1) && !(y == 0 && x == 0);
            if (!on) continue;
            const int px = x0 + 1 + x, py = y0 + 3 + y;
            if (px >= 0 && px < screen_w && py >= 0 && py < screen_h) img.set(px, py, ink);
            if (px + 1 < screen_w && py >= 0 && py < screen_h && !((h >> (x + 1)) & 1))
                img.set(px + 1, py, mix(paper, ink, 96));  // a grey edge, as hinting leaves
        }
    }
}

inline std::string text_line(int n) {
    static const char* words[] = {"return", "const", "auto", "frame", "window", "std::vector", "if",   "for", "session",
                                  "(int",   "x)",    "{",    "}",     "=",      "+",           "0x46", "key", "while"};
    std::string s;
    std::uint32_t h = 0x9e3779b9u * std::uint32_t(n + 1);
    const int indent = int(h % 4) * 4;
    s.append(indent, ' ');
    const int count = 3 + int((h >> 3) % 9);
    for (int i = 0; i < count; ++i) {
        h = h * 1103515245u + 12345u;
        s += words[(h >> 16) % (sizeof(words) / sizeof(words[0]))];
        s += ' ';
    }
    return s;
}

inline void draw_text(Bgrx& img, int x0, int y0, const std::string& s, std::uint32_t ink, std::uint32_t paper) {
    for (std::size_t i = 0; i < s.size(); ++i) glyph(img, x0 + int(i) * 8, y0, s[i], ink, paper);
}

inline void desktop_chrome(Bgrx& img) {
    img.fill(0, 0, screen_w, screen_h, 0x2e3440);  // desktop
    img.fill(0, 0, screen_w, 28, 0x1f232b);        // top bar
    draw_text(img, 16, 6, "Activities   Editor   Mon 09:41", 0xd8dee9, 0x1f232b);
}

// Typing: an editor full of text; one more character every second frame, a blinking caret.
inline Bgrx typing(int frame) {
    Bgrx img;
    desktop_chrome(img);
    const int left = 60, top = 60, w = 1800, h = 990;
    img.fill(left, top, w, h, 0xfdfdfd);
    img.fill(left, top, w, 24, 0xe5e9f0);
    draw_text(img, left + 8, top + 4, "main.cpp - editor", 0x3b4252, 0xe5e9f0);
    const int lines = (h - 40) / 18;
    const int typed_line = 30;
    for (int l = 0; l < lines; ++l) {
        std::string s = text_line(l);
        if (l == typed_line) {
            const std::string full = text_line(1000) + text_line(1001);
            s = full.substr(0, std::min<std::size_t>(full.size(), std::size_t(frame / 2)));
        }
        draw_text(img, left + 48, top + 32 + l * 18, s, 0x2e3440, 0xfdfdfd);
        draw_text(img, left + 8, top + 32 + l * 18, std::to_string(l + 1), 0x9aa0aa, 0xfdfdfd);
        if (l == typed_line && (frame / 15) % 2 == 0)
            img.fill(left + 48 + int(s.size()) * 8, top + 32 + l * 18 + 1, 2, 16, 0x000000);
    }
    return img;
}

// Scrolling: a long page of text moving up 6 pixels a frame.
inline Bgrx scrolling(int frame) {
    Bgrx img;
    desktop_chrome(img);
    const int left = 60, top = 60, w = 1800, h = 990;
    img.fill(left, top, w, h, 0xffffff);
    const int offset = frame * 6;
    const int first = offset / 20;
    for (int l = first; l < first + h / 20 + 2; ++l) {
        const int y = top + l * 20 - offset;
        if (y < top || y + 16 > top + h) continue;
        const bool heading = l % 23 == 0;
        draw_text(img, left + 40, y,
                  heading ? "Chapter " + std::to_string(l / 23 + 1) : text_line(l) + text_line(l + 7),
                  heading ? 0x5e81ac : 0x202020, 0xffffff);
    }
    return img;
}

// A video: a 960x540 window showing smooth moving colour fields and a moving disc over a
// still desktop with a text window beside it.
inline Bgrx video(int frame) {
    Bgrx img;
    desktop_chrome(img);
    img.fill(1100, 100, 760, 900, 0xffffff);
    for (int l = 0; l < 48; ++l) draw_text(img, 1110, 110 + l * 18, text_line(l), 0x202020, 0xffffff);
    const int vx = 80, vy = 200, vw = 960, vh = 540;
    const double t = frame / 30.0;
    const double cx = vw * (0.5 + 0.35 * std::sin(t * 1.7)), cy = vh * (0.5 + 0.3 * std::cos(t * 1.3));
    for (int y = 0; y < vh; ++y)
        for (int x = 0; x < vw; ++x) {
            const double u = x / double(vw), v = y / double(vh);
            int r = int(127 + 100 * std::sin(6.0 * u + t * 2.0) + 20 * std::sin(40.0 * v - t * 5));
            int g = int(127 + 100 * std::sin(5.0 * v - t * 1.5 + 3 * u));
            int b = int(127 + 100 * std::cos(4.0 * (u + v) + t));
            const double d = std::hypot(x - cx, y - cy);
            if (d < 70) r = g = b = int(230 - d);
            img.set(vx + x, vy + y,
                    (std::uint32_t(std::clamp(r, 0, 255)) << 16) | (std::uint32_t(std::clamp(g, 0, 255)) << 8) |
                        std::uint32_t(std::clamp(b, 0, 255)));
        }
    return img;
}

}  // namespace tovrel::bench
