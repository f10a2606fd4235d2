// Prints what one shared frame costs: capture, scaling, JPEG encoding and sealing, on a
// 1920×1080 screen that changes every frame and on a static one; then ffmpeg's CPU per
// frame for the same job on the same screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <openssl/evp.h>
#include <turbojpeg.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/screen_jpeg.hpp"
#include "core/platform/capture.hpp"
#include "core/platform/linux/x11/platform_x11.hpp"
#include "xvfb.hpp"

extern char** environ;

namespace {

constexpr int screen_width = 1920, screen_height = 1080;

// The clock id decides what is measured: CLOCK_MONOTONIC is elapsed time, CLOCK_THREAD_CPUTIME_ID
// the CPU time of the calling thread alone.
double now_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Samples of one step, one wall and one CPU value per timed call, both in milliseconds.
struct Cost {
    std::vector<double> wall, cpu;
    // Works on a copy, so the samples stay in order. An even count takes the upper of the two
    // middle values: index 2 of 4. No samples give 0.
    double median(std::vector<double> v) const {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double median_wall() const { return median(wall); }
    double median_cpu() const { return median(cpu); }
    // The sum, not the median, is behind the "frames per CPU-second" figures, so slow frames count
    // in them.
    double total_cpu() const {
        double sum = 0;
        for (double c : cpu) sum += c;
        return sum;
    }
};

// Runs `step` and adds its wall and thread CPU time to `cost`.
template <class F>
auto timed(Cost& cost, F&& step) {
    // The CPU clock is read inside the wall clock at both ends. CPU used by other threads or by
    // the X server is not seen here, which is why the server's share is measured apart. `step` has
    // to return a value.
    double w = now_ms(CLOCK_MONOTONIC), c = now_ms(CLOCK_THREAD_CPUTIME_ID);
    auto result = step();
    cost.cpu.push_back(now_ms(CLOCK_THREAD_CPUTIME_ID) - c);
    cost.wall.push_back(now_ms(CLOCK_MONOTONIC) - w);
    return result;
}

// CPU the X server has used so far, in ms (clock-tick resolution).
double server_cpu_ms(const tovrel::test::Xvfb& server) {
    std::ifstream stat("/proc/" + std::to_string(server.pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in brackets may contain blanks, so parsing starts after the last ')'.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    // `i` is the field number in the stat line; the first one after the name is field 3, and user
    // and system time are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    // Ticks to milliseconds: at 100 ticks a second, 25 ticks are 250 ms. One tick is then 10 ms,
    // so callers spread the difference over many captures.
    return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

// Desktop-like pictures: wallpaper, windows with text, a photo-like area. `text` is the
// share of text lines that are filled: 1 gives windows packed with small print.
std::vector<std::vector<std::uint32_t>> make_desktops(int count, double text) {
    std::vector<std::vector<std::uint32_t>> pictures;
    // One byte per row of a letter, nine rows, with the five low bits as the columns.
    std::vector<std::array<std::uint8_t, 9>> glyphs(60);
    // Seeds are fixed here and below, so each run paints the same pictures and JPEG sizes can be
    // compared between runs.
    std::mt19937 font_rng(7);
    for (auto& glyph : glyphs) {  // strokes: a few vertical and horizontal bars per letter
        glyph.fill(0);
        int top = int(font_rng() % 3);
        for (int s = 0; s < 3; ++s) {
            if (font_rng() % 2) {
                int col = int(font_rng() % 5);
                for (int y = top; y < 9; ++y) glyph[y] |= std::uint8_t(1 << col);
            } else {
                int row = top + int(font_rng() % (9 - top));
                // The bound draws a random number at each check, so a change to this loop shifts
                // the sequence and alters the letters that follow.
                for (int x = int(font_rng() % 2); x < 5 - int(font_rng() % 2); ++x) glyph[row] |= std::uint8_t(1 << x);
            }
        }
    }
    for (int n = 0; n < count; ++n) {
        std::mt19937 rng(1234 + n);
        std::vector<std::uint32_t> px(size_t(screen_width) * screen_height);
        // Drops points outside the screen, so windows may hang over its edges, and limits each
        // colour to 0..255. The pixel is 0x00RRGGBB: the title colour 60, 63, 70 becomes
        // 0x003c3f46.
        auto put = [&](int x, int y, int r, int g, int b) {
            if (x >= 0 && y >= 0 && x < screen_width && y < screen_height)
                px[size_t(y) * screen_width + x] = std::uint32_t(std::clamp(r, 0, 255) << 16 |
                                                                 std::clamp(g, 0, 255) << 8 | std::clamp(b, 0, 255));
        };
        // The wallpaper is a smooth gradient that moves with n, so the background differs between
        // pictures too.
        for (int y = 0; y < screen_height; ++y)
            for (int x = 0; x < screen_width; ++x)
                put(x, y, 40 + x / 20 + n * 7, 70 + y / 12, 120 + int(40 * std::sin((x + y + n * 50) / 180.0)));
        // Later windows are painted over earlier ones.
        for (int w = 0; w < 5; ++w) {
            int wx = int(rng() % 1200) - 100 + n * 13, wy = int(rng() % 600), ww = 500 + int(rng() % 500),
                wh = 300 + int(rng() % 400);
            for (int y = wy; y < wy + wh; ++y)
                for (int x = wx; x < wx + ww; ++x) {
                    bool title = y < wy + 28;
                    put(x, y, title ? 60 : 245, title ? 63 : 245, title ? 70 : 242);
                }
            // lines of text in a small bitmap font: 6×9 cells, dark on light
            for (int line = wy + 40; line + 12 < wy + wh; line += 17) {
                // Leaves out a line with probability 1 - text: at 0.5 about half are skipped, at
                // 1.0 none, as the remainder is at most 999.
                if (rng() % 1000 >= text * 1000) continue;
                int x = wx + 10;
                // Below 1, a line runs over 20 to 80 percent of the window's width; at 1 it takes
                // the full width. Up to 199 pixels are then cut off, which leaves the right edge
                // ragged.
                int end = wx + 10 + int((ww - 30) * (text < 1 ? 0.2 + 0.6 * (rng() % 1000) / 1000.0 : 1.0)) -
                          int(rng() % 200);
                while (x + 6 < end) {
                    // Words of 2 to 10 letters, 6 pixels a letter, with one empty cell after each
                    // word.
                    int letters = 2 + int(rng() % 9);
                    for (int l = 0; l < letters && x + 6 < end; ++l, x += 6) {
                        const auto& glyph = glyphs[rng() % glyphs.size()];
                        for (int gy = 0; gy < 9; ++gy)
                            for (int gx = 0; gx < 5; ++gx)
                                if (glyph[gy] >> gx & 1) put(x + gx, line + gy, 30, 30, 40);
                    }
                    x += 6;
                }
            }
        }
        // The picture moves left with n, from 1200 to 1000 over six desktops, and stays within the
        // screen.
        int ix = 1200 - n * 40, iy = 500;  // a photo
        for (int y = iy; y < iy + 400; ++y)
            for (int x = ix; x < ix + 600; ++x) {
                // Sine waves give soft shading, and the few random levels added to red give it
                // grain, which costs the JPEG encoder more than a flat area.
                double v = std::sin(x / 23.0 + n) * std::cos(y / 17.0) + std::sin((x + y) / 41.0);
                put(x, y, 128 + int(60 * v) + int(rng() % 8), 100 + int(50 * v), 80 + int(70 * std::cos(v)));
            }
        pictures.push_back(std::move(px));
    }
    return pictures;
}

// Draws straight onto the root window over a connection of its own, so several painters can work
// on the same display.
class Painter {
public:
    Painter(const std::string& display, std::vector<std::vector<std::uint32_t>> pictures)
        : pictures_(std::move(pictures)) {
        d_ = XOpenDisplay(display.c_str());
        if (!d_) throw std::runtime_error("cannot open " + display);
        gc_ = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    }
    ~Painter() {
        XFreeGC(d_, gc_);
        XCloseDisplay(d_);
    }
    // Takes the pictures in turn, n modulo their number. The XSync makes sure that the server has
    // drawn the picture on return, so a capture that follows shows it.
    void paint(size_t n) {
        auto& px = pictures_[n % pictures_.size()];
        XImage* image = XCreateImage(d_, DefaultVisual(d_, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                                     screen_width, screen_height, 32, 0);
        XPutImage(d_, DefaultRootWindow(d_), gc_, image, 0, 0, 0, 0, screen_width, screen_height);
        // The pixels belong to pictures_; XDestroyImage would free them otherwise.
        image->data = nullptr;
        XDestroyImage(image);
        XSync(d_, False);
    }
    // One small rectangle, as typing or a blinking cursor changes a screen.
    void fill(int x, int y, int w, int h, unsigned long rgb) {
        XSetForeground(d_, gc_, rgb);
        XFillRectangle(d_, DefaultRootWindow(d_), gc_, x, y, unsigned(w), unsigned(h));
        XSync(d_, False);
    }

private:
    std::vector<std::vector<std::uint32_t>> pictures_;
    Display* d_ = nullptr;
    GC gc_{};
};

// AES-256-GCM as the share loop seals: 12-byte nonce, ciphertext, 16-byte tag.
tovrel::Bytes seal(const unsigned char key[32], const tovrel::Bytes& plain) {
    // The nonce lies at 0, the ciphertext at 12 and the tag behind it. GCM adds no padding, so
    // 1000 bytes of JPEG become 12 + 1000 + 16 = 1028.
    tovrel::Bytes out(12 + plain.size() + 16);
    // A new nonce for each call, as GCM loses its protection when a nonce repeats under the same
    // key.
    RAND_bytes(out.data(), 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The order is fixed: the tag can be read once EncryptFinal has run, even though that call
    // writes no more bytes in GCM.
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, out.data()) != 1 ||
        EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()) != 1)
        throw std::runtime_error("seal failed");
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

void row(const char* name, const Cost& cost) {
    std::printf("  %-22s %8.3f ms wall %8.3f ms CPU\n", name, cost.median_wall(), cost.median_cpu());
}

struct FfmpegRun {
    int frames = 0;
    double cpu_ms = 0;
    long bytes = 0;
};

// Runs ffmpeg to its end and gathers three things: CPU time from the kernel, the number of frames
// from its log and, when it wrote a real file, the bytes of output. It blocks until ffmpeg exits
// and throws if that failed or produced no frame.
FfmpegRun run_ffmpeg(const std::string& display, int q, const std::string& output, int seconds = 5) {
    // The process id in the name keeps benchmarks that run at the same time apart.
    std::string log = "/tmp/tovrel-bench-ffmpeg-" + std::to_string(getpid()) + ".log";
    std::string size = std::to_string(screen_width) + "x" + std::to_string(screen_height);
    std::string qv = std::to_string(q);
    std::vector<std::string> args = {
        "ffmpeg",        "-nostdin", "-y",         "-loglevel", "info", "-f",    "x11grab",
        "-video_size",   size,       "-framerate", "15",        "-i",   display, "-vf",
        "scale=1280:-1", "-f",       "mjpeg",      "-q:v",      qv,     "-t",    std::to_string(seconds),
        output};
    // The pointers lead into the strings of `args`, which must stay unchanged until the process is
    // started. posix_spawnp expects the null pointer at the end.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // ffmpeg reports its progress on stderr, which goes to the log that is parsed below.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start ffmpeg");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    // Gives the usage of this one child, all its threads included, so earlier ffmpeg runs and the
    // X server do not mix in.
    wait4(pid, &status, 0, &usage);
    FfmpegRun run;
    run.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The progress line is repeated during the run, so the last match holds the final count. The 6
    // steps over "frame=", then the padding is skipped: "frame=   75 fps" gives 75.
    for (size_t at = text.find("frame="); at != std::string::npos; at = text.find("frame=", at + 1))
        run.frames = std::atoi(text.c_str() + at + 6 + text.substr(at + 6).find_first_not_of(' '));
    std::remove(log.c_str());
    // The message carries the end of the log, at most 1500 characters, where ffmpeg tells why it
    // stopped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || run.frames == 0)
        throw std::runtime_error("ffmpeg failed:\n" + text.substr(text.size() > 1500 ? text.size() - 1500 : 0));
    if (output != "/dev/null") {
        // Opened at its end, so the position is the size of the file.
        std::ifstream file(output, std::ios::binary | std::ios::ate);
        run.bytes = long(file.tellg());
        std::remove(output.c_str());
    }
    return run;
}

// The X11 platform of $DISPLAY (the private server main starts), opened once.
tovrel::Platform& platform() {
    // Opened at the first call, so DISPLAY must be set before that; run() does so right after
    // starting the server.
    static const auto opened = tovrel::x11::open_platform();
    return *opened;
}

// A new picture before every frame; capture, scale, encode and seal it.
void measure_changing(const char* name, Painter& painter, const tovrel::test::Xvfb& server, const unsigned char* key,
                      int frames) {
    auto capture = platform().open_capture();
    tovrel::Monitor monitor = capture->monitor();
    tovrel::JpegEncoder encoder;
    Cost cap, scale, encode, sealing, total;
    long jpeg_bytes = 0;
    // The first five rounds warm up caches and buffers. Their times go into `scratch` and are
    // dropped, so `frames` rounds remain.
    for (int i = 0; i < frames + 5; ++i) {
        painter.paint(size_t(i));
        bool warm = i < 5;
        Cost scratch;
        // Read after the painting, which is therefore not part of the cost. The total is timed by
        // itself, and the medians of the four steps need not add up to its median.
        double w0 = now_ms(CLOCK_MONOTONIC), c0 = now_ms(CLOCK_THREAD_CPUTIME_ID);
        auto frame = timed(warm ? scratch : cap, [&] { return capture->capture(monitor); });
        auto scaled = timed(warm ? scratch : scale, [&] { return encoder.scale(frame, 1280); });
        auto jpeg = timed(warm ? scratch : encode, [&] { return encoder.compress(scaled, 60); });
        auto sealed = timed(warm ? scratch : sealing, [&] { return seal(key, jpeg); });
        if (warm) continue;
        total.cpu.push_back(now_ms(CLOCK_THREAD_CPUTIME_ID) - c0);
        total.wall.push_back(now_ms(CLOCK_MONOTONIC) - w0);
        jpeg_bytes += long(jpeg.size());
    }
    std::printf("\nChanging screen, %s, median per frame:\n", name);
    row("capture (XShm)", cap);
    row("scale (two thirds)", scale);
    row("encode (libjpeg-turbo)", encode);
    row("seal (AES-256-GCM)", sealing);
    row("total", total);
    std::printf("  mean JPEG size %ld bytes; %.0f frames per CPU-second (this process)\n", jpeg_bytes / frames,
                frames / (total.total_cpu() / 1e3));

    // What the X server itself spends copying the screen into the shared segment.
    double before = server_cpu_ms(server);
    // Many copies, because the server's time comes in ticks: at 100 ticks a second, one tick
    // spread over 300 captures is an error of about 0.03 ms each.
    int copies = 300;
    for (int i = 0; i < copies; ++i) capture->capture(monitor);
    double server_ms = (server_cpu_ms(server) - before) / copies;
    std::printf(
        "  X server CPU per capture: %.3f ms (mean of %d); with it, %.3f ms CPU per frame, %.0f frames per "
        "CPU-second\n",
        server_ms, copies, total.median_cpu() + server_ms, 1e3 / (total.total_cpu() / frames + server_ms));
}

// Planes of a 4:2:0 picture in JPEG's full-range colours.
struct Planes {
    int width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v;
    // Colour planes have half the width and height, rounded up so that an odd last column or row
    // keeps its sample: 1920x1080 gives 960x540, a width of 5 gives 3.
    void size(int w, int h) {
        width = w, height = h;
        y.resize(size_t(w) * h);
        u.resize(size_t((w + 1) / 2) * ((h + 1) / 2));
        v.resize(u.size());
    }
};

// Expects planes without padding, as Planes::size() lays them out, so each stride is the width of
// its plane.
tovrel::Bytes compress_planes(tjhandle tj, const Planes& p, int quality) {
    const unsigned char* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
    const int strides[3] = {p.width, (p.width + 1) / 2, (p.width + 1) / 2};
    // With a null pointer TurboJPEG allocates the output itself; it is copied into `jpeg` and then
    // given back with tjFree.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(tj, planes, p.width, strides, p.height, TJSAMP_420, &out, &size, quality, 0) != 0)
        throw std::runtime_error(tjGetErrorStr2(tj));
    tovrel::Bytes jpeg(out, out + size);
    tjFree(out);
    return jpeg;
}

// Four ways from the captured BGRX picture to the JPEG, side by side on the same frames:
// the encoder's (each band scaled, two thirds by its own scaler, and encoded at once),
// libyuv's scaling of the whole picture then TurboJPEG, scale BGRX then convert with
// libyuv and encode the planes, or convert at full size with libyuv, scale the planes,
// encode.
void compare_paths(Painter& painter, int frames) {
    auto capture = platform().open_capture();
    const tovrel::Monitor monitor = capture->monitor();
    tovrel::JpegEncoder encoder;
    tjhandle tj = tjInitCompress();
    std::printf("\nBGRX or YUV planes into the encoder, median CPU per frame (capture excluded):\n");
    for (const auto& level : {std::pair{60, 1280}, std::pair{30, 800}}) {
        // Plain variables: clang 14 cannot capture structured bindings in the lambdas below.
        const int quality = level.first, width = level.second;
        // Taken from the encoder, so that the other three ways produce pictures of the same size
        // and the byte counts can be compared.
        const int height = tovrel::JpegEncoder::scaled_height(monitor.width, monitor.height, width);
        Planes full, small;
        full.size(monitor.width, monitor.height);
        small.size(width, height);
        std::vector<std::uint8_t> scaled(size_t(width) * height * 4);
        Cost bands, bgrx, scale_then_planes, planes_then_scale;
        // The order differs from that of the calls: 0 is BGRX into tjCompress2, 1 scales and then
        // converts, 2 converts and then scales, 3 is JpegEncoder.
        long bytes[4] = {0, 0, 0, 0};
        for (int i = 0; i < frames; ++i) {
            painter.paint(size_t(i));
            // Captured outside the timed calls, and all four ways read this one frame before the
            // next capture.
            const tovrel::BgrxFrame f = capture->capture(monitor);
            bytes[3] += long(timed(bands, [&] { return encoder.encode(f, quality, width); }).size());
            // This way and the next share the `scaled` buffer; each fills it anew before reading
            // it, so neither profits from the other's work.
            bytes[0] += long(timed(bgrx, [&] {
                                 libyuv::ARGBScale(f.data, f.stride, f.width, f.height, scaled.data(), width * 4, width,
                                                   height, libyuv::kFilterBox);
                                 unsigned char* out = nullptr;
                                 unsigned long size = 0;
                                 tjCompress2(tj, scaled.data(), width, width * 4, height, TJPF_BGRX, &out, &size,
                                             TJSAMP_420, quality, 0);
                                 tovrel::Bytes jpeg(out, out + size);
                                 tjFree(out);
                                 return jpeg;
                             }).size());
            bytes[1] += long(timed(scale_then_planes, [&] {
                                 libyuv::ARGBScale(f.data, f.stride, f.width, f.height, scaled.data(), width * 4, width,
                                                   height, libyuv::kFilterBox);
                                 // libyuv's ARGB is B, G, R, A in memory, which matches the
                                 // captured BGRX. J420 is the full-range form that JPEG expects;
                                 // I420 would squeeze the brightness range.
                                 libyuv::ARGBToJ420(scaled.data(), width * 4, small.y.data(), width, small.u.data(),
                                                    (width + 1) / 2, small.v.data(), (width + 1) / 2, width, height);
                                 return compress_planes(tj, small, quality);
                             }).size());
            bytes[2] += long(timed(planes_then_scale, [&] {
                                 const int fw = f.width, fh = f.height, fc = (fw + 1) / 2, sc = (width + 1) / 2;
                                 libyuv::ARGBToJ420(f.data, f.stride, full.y.data(), fw, full.u.data(), fc,
                                                    full.v.data(), fc, fw, fh);
                                 // The scaler works on plain bytes of each plane, so the I420
                                 // function serves full-range planes as well.
                                 libyuv::I420Scale(full.y.data(), fw, full.u.data(), fc, full.v.data(), fc, fw, fh,
                                                   small.y.data(), width, small.u.data(), sc, small.v.data(), sc, width,
                                                   height, libyuv::kFilterBox);
                                 return compress_planes(tj, small, quality);
                             }).size());
        }
        std::printf("  q%d, %d wide:\n", quality, width);
        std::printf("    %-34s %7.3f ms   %6ld bytes\n", "JpegEncoder (bands, the share path)", bands.median_cpu(),
                    bytes[3] / frames);
        std::printf("    %-34s %7.3f ms   %6ld bytes\n", "ARGBScale + tjCompress2 (BGRX)", bgrx.median_cpu(),
                    bytes[0] / frames);
        std::printf("    %-34s %7.3f ms   %6ld bytes\n", "ARGBScale + ARGBToJ420 + planes",
                    scale_then_planes.median_cpu(), bytes[1] / frames);
        std::printf("    %-34s %7.3f ms   %6ld bytes\n", "ARGBToJ420 + I420Scale + planes",
                    planes_then_scale.median_cpu(), bytes[2] / frames);
    }
    tjDestroy(tj);
}

int run(int argc, char** argv) {
    int frames = argc > 1 ? std::atoi(argv[1]) : 200;
    tovrel::test::Xvfb server(std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24");
    // Has to come before the first platform() call, which opens the display once for the whole
    // run.
    setenv("DISPLAY", server.display().c_str(), 1);
    Painter painter(server.display(), make_desktops(6, 0.5));
    // A random key for this run, good enough for timing since nothing is decrypted.
    unsigned char key[32];
    RAND_bytes(key, sizeof key);

    if (argc > 2) {  // keep one picture to look at
        painter.paint(0);
        auto jpeg = tovrel::grab_jpeg(platform());
        std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), long(jpeg.size()));
    }
    std::printf("Screen %dx%d on Xvfb %s, JPEG 1280 wide, quality 60, %d frames\n", screen_width, screen_height,
                server.display().c_str(), frames);
    // Printed with the figures, so that a run on a busy machine can be recognised later.
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::printf("Load average before: %s (CPU times grow when other work shares the cores)\n", load.c_str());

    for (auto [name, text] : {std::pair{"typical desktop (half the text lines filled)", 0.5},
                              std::pair{"dense small print in every window", 1.0}}) {
        // Has its own connection and pictures, so the sparse set of `painter` stays as it is for
        // the later parts.
        Painter profile(server.display(), make_desktops(6, text));
        measure_changing(name, profile, server, key, frames);
    }

    compare_paths(painter, frames);

    // The share loop's way: ShareCapture, on a changing and then on a static screen.
    {
        tovrel::ShareCapture share(platform().open_capture());
        Cost changing, unchanged;
        for (int i = 0; i < frames + 5; ++i) {
            painter.paint(size_t(i));
            Cost scratch;
            timed(i < 5 ? scratch : changing, [&] { return share.next_jpeg(); });
        }
        // Takes up the last painted picture, so the loop below starts with nothing new on the
        // screen and its calls can be compared with this result.
        auto last = share.next_jpeg();
        int calls = 2000, reused = 0;
        double before = server_cpu_ms(server);
        // Adds 1 for each call whose result equals `last`.
        for (int i = 0; i < calls; ++i) reused += timed(unchanged, [&] { return share.next_jpeg(); }) == last;
        double server_ms = server_cpu_ms(server) - before;
        std::printf("\nShareCapture.next_jpeg, median per frame:\n");
        row("changing screen", changing);
        row("static screen", unchanged);
        std::printf(
            "  static: %d of %d calls reused the last JPEG; %.0f frames per CPU-second; X server %.4f ms per call\n",
            reused, calls, calls / (unchanged.total_cpu() / 1e3), server_ms / calls);
    }

    // Small changes: a 300x20 line redrawn before every frame somewhere on the screen. Only
    // the rows drawn on are captured and scaled again; the JPEG is still encoded whole.
    {
        painter.paint(0);
        tovrel::ShareCapture share(platform().open_capture());
        // The first call has to deal with the whole screen; done here, it stays out of the figures
        // for small changes.
        share.next_jpeg();
        Cost small, encode_only;
        double before = server_cpu_ms(server);
        std::mt19937 rng(3);
        for (int i = 0; i < frames + 5; ++i) {
            // The line stays on the screen: x reaches at most 1599 + 300 = 1899 and y at most 1049
            // + 20 = 1069.
            painter.fill(int(rng() % 1600), int(rng() % 1050), 300, 20, rng() & 0xffffff);
            Cost scratch;
            timed(i < 5 ? scratch : small, [&] { return share.next_jpeg(); });
        }
        // The server's time includes the five warm-up rounds, so they belong in the divisor.
        double server_ms = (server_cpu_ms(server) - before) / (frames + 5);
        auto capture = platform().open_capture();
        tovrel::JpegEncoder encoder;
        const tovrel::BgrxFrame scaled = encoder.scale(capture->capture(capture->monitor()), 1280);
        // Encodes one scaled picture again and again, which gives the encoding share of the
        // small-change figure without capture or scaling.
        for (int i = 0; i < frames; ++i) timed(encode_only, [&] { return encoder.compress(scaled, 60); });
        std::printf("\nShareCapture.next_jpeg, a 300x20 line changing before every frame, median per frame:\n");
        row("small change", small);
        row("of which the encoding", encode_only);
        std::printf("  X server %.3f ms per frame (painting the line included)\n", server_ms);
    }

    // The one-shot path: a connection, a shared segment and an encoder per picture.
    {
        Cost grab;
        // Five warm-up calls and 50 that count.
        for (int i = 0; i < 55; ++i) {
            painter.paint(size_t(i));
            Cost scratch;
            timed(i < 5 ? scratch : grab, [] { return tovrel::grab_jpeg(platform()); });
        }
        std::printf("\ngrab_jpeg() one-shot, changing screen, median per call:\n");
        row("open+capture+encode", grab);
    }

    // ffmpeg on the same screen, changing at 30 pictures a second meanwhile.
    {
        std::atomic<bool> stop{false};
        // The main thread is blocked while ffmpeg runs, so the screen is kept changing from a
        // second thread with a Painter of its own.
        std::thread painting([&] {
            Painter own(server.display(), make_desktops(6, 0.5));
            for (size_t i = 0; !stop; ++i) {
                own.paint(i);
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
        std::printf("\nffmpeg x11grab -> scale=1280:-1 -> mjpeg, 5 s at 15 fps, screen changing:\n");
        for (int q : {5, 8}) {
            // Caught inside the loop, so a failing ffmpeg costs one line of output. The code still
            // reaches the join below; destroying a running std::thread would end the program.
            try {
                // This run is there for the JPEG sizes. The CPU figures come from the runs to
                // /dev/null, which write no file and leave `bytes` at 0.
                FfmpegRun sized = run_ffmpeg(server.display(), q,
                                             "/tmp/tovrel-bench-" + std::to_string(getpid()) + ".mjpeg");
                FfmpegRun run = run_ffmpeg(server.display(), q, "/dev/null");
                // Without start-up: the difference between a 10 s and a 5 s run.
                FfmpegRun longer = run_ffmpeg(server.display(), q, "/dev/null", 10);
                // Start-up costs the same in both runs and cancels out. With 75 frames in 900 ms
                // and 150 in 1500 ms, the steady cost is 600 / 75 = 8 ms a frame, against 12 ms
                // for the short run alone. The max avoids a division by zero.
                double steady = (longer.cpu_ms - run.cpu_ms) / std::max(longer.frames - run.frames, 1);
                std::printf(
                    "  -q:v %d: %d frames, %.2f ms CPU per frame (%.2f ms without start-up, %.0f frames per "
                    "CPU-second), mean JPEG %ld bytes\n",
                    q, run.frames, run.cpu_ms / run.frames, steady, 1e3 / steady,
                    sized.bytes / std::max(sized.frames, 1));
            } catch (const std::exception& e) {
                std::printf("  -q:v %d: %s\n", q, e.what());
            }
        }
        // The thread uses `stop` and `server` by reference, so it has to be joined before this
        // block ends.
        stop = true;
        painting.join();
    }
    return 0;
}

}  // namespace

// A failure ends the run with its message, once the destructors have stopped what it started.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_frame_pipeline: %s\n", e.what());
        return 1;
    }
}
