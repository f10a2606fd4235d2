// Which video codec for the screen: three 1920x1080 workloads drawn here (typing,
// scrolling, a video in a window), each encoded by libvpx VP9 and VP8 and libaom AV1 at
// real-time settings for screens over a ladder of fixed quantizers, beside today's JPEG
// (quality 60 at 1280 wide, and at full size). Prints bytes per second at 30 fps, the
// luma SSIM against the source, the bytes per second at the SSIM of today's JPEG
// (interpolated on the ladder), encode and decode CPU per frame, and ffmpeg's encoder of
// the same codec on the same frames (SVT-AV1 through ffmpeg only).
//
//   bench_video_codecs [FRAMES]      (default 90, 3 s)
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <dav1d/dav1d.h>
#include <libyuv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "screen_workloads.hpp"

namespace {

using namespace tovrel::bench;

// Every plane size and stride below comes from these two, but run_ffmpeg, the baseline command and
// the printed header spell 1920x1080 out as text, so a new screen size has to be changed there
// too.
constexpr int W = screen_w, H = screen_h;
// Turns a mean frame size into bytes per second. The encoders' 1/30 timebase and ffmpeg's "-r 30"
// are written separately and have to agree with it.
constexpr double fps = 30.0;

// CPU time of the whole process in seconds, summed over its threads, so work an encoder does on a
// second thread is counted and time spent waiting is not. Child processes are not included, which
// is why ffmpeg is measured by child_cpu instead.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// One picture as three separate planes without row padding: the strides are W and W / 2. At
// 1920x1080 that is 2,073,600 luma bytes and 518,400 for each chroma plane. The halving is exact
// for even sizes only.
struct I420 {
    std::vector<std::uint8_t> y = std::vector<std::uint8_t>(std::size_t(W) * H);
    std::vector<std::uint8_t> u = std::vector<std::uint8_t>(std::size_t(W / 2) * (H / 2));
    std::vector<std::uint8_t> v = std::vector<std::uint8_t>(std::size_t(W / 2) * (H / 2));
};

// libyuv's "ARGB" means the bytes B, G, R, A in memory, which is the order of Bgrx. run_jpeg puts
// its decoded pictures through the same conversion, so the colour conversion itself does not count
// as a difference in SSIM.
I420 to_i420(const Bgrx& b) {
    I420 o;
    libyuv::ARGBToI420(b.px.data(), W * 4, o.y.data(), W, o.u.data(), W / 2, o.v.data(), W / 2, W, H);
    return o;
}

// Mean SSIM of two luma planes over 8x8 windows every 4 pixels (as libvpx's vpx_ssim).
double ssim(const std::uint8_t* a, int sa, const std::uint8_t* b, int sb) {
    // Both constants are positive, so the quotient stays defined on a black window: with all sums
    // 0 it is c1 * c2 / (c1 * c2) = 1.
    constexpr double c1 = (0.01 * 255) * (0.01 * 255) * 64, c2 = (0.03 * 255) * (0.03 * 255) * 64;
    double total = 0;
    int n = 0;
    // Windows overlap by half and must fit entirely, so no pixel beyond the planes is read. At
    // 1920x1080 that makes 479 by 269 windows, 128,851 in all, each with equal weight.
    for (int y = 0; y + 8 <= H; y += 4)
        for (int x = 0; x + 8 <= W; x += 4) {
            std::uint32_t s1 = 0, s2 = 0, q1 = 0, q2 = 0, s12 = 0;
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) {
                    // The strides are separate because a decoder's rows may be padded beyond W
                    // while the source's are not.
                    const std::uint32_t p = a[(y + j) * sa + x + i], q = b[(y + j) * sb + x + i];
                    // The largest possible sum of squares is 64 * 255 * 255 = 4,161,600, well
                    // inside 32 bits.
                    s1 += p, s2 += q, q1 += p * p, q2 += q * q, s12 += p * q;
                }
            // Moved to double before the products are subtracted: 64 * s12 - m1 * m2 is negative
            // when the two windows vary in opposite directions, and unsigned arithmetic would
            // wrap.
            const double m1 = s1, m2 = s2;
            const double num = (2 * m1 * m2 + c1) * (2 * (64.0 * s12 - m1 * m2) + c2);
            const double den = (m1 * m1 + m2 * m2 + c1) * ((64.0 * q1 - m1 * m1) + (64.0 * q2 - m2 * m2) + c2);
            total += num / den;
            ++n;
        }
    return total / n;
}

// The result of one codec at one setting. The run functions add SSIM up in it and divide by the
// frame count at the end; at_ssim then treats a vector of these as points on a rate and quality
// curve.
struct Run {
    std::string name;
    // Mean size of the later frames times fps. The first frame is kept apart because its size
    // would swamp a short run; the mean therefore needs at least two frames, which run ensures.
    double bytes_per_s = 0;  // the frames after the first
    double key_bytes = 0;    // the first frame
    double ssim = 0;         // mean over all frames
    double enc_ms = 0, dec_ms = 0;
};

// ---- JPEG, as the share loop does today (TurboJPEG's output is the same) ----
Run run_jpeg(const std::vector<Bgrx>& frames, const std::vector<I420>& ref, int quality, int width) {
    Run r;
    r.name = "jpeg q" + std::to_string(quality) + " " + std::to_string(width);
    // Keeps the aspect ratio: 1280 * 1080 / 1920 = 720.
    const int h = width * H / W;
    tjhandle enc = tjInitCompress(), dec = tjInitDecompress();
    std::vector<std::uint8_t> scaled(std::size_t(width) * h * 4), back(std::size_t(width) * h * 4),
        up(std::size_t(W) * H * 4);
    I420 got;
    double bytes = 0, encs = 0, decs = 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        double t0 = cpu_now();
        const std::uint8_t* src = frames[f].px.data();
        // Shrinking is part of the encode time, since a sender has to do it before compressing. At
        // full width the source is compressed directly.
        if (width != W) {
            libyuv::ARGBScale(src, W * 4, W, H, scaled.data(), width * 4, width, h, libyuv::kFilterBilinear);
            src = scaled.data();
        }
        // A null pointer with size 0 makes TurboJPEG allocate the output itself, so each frame's
        // buffer has to be given back with tjFree, after the decode that reads it.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(enc, src, width, width * 4, h, TJPF_BGRX, &out, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
        encs += cpu_now() - t0;
        // Each JPEG stands alone, yet the first is booked as the key frame so that the rates cover
        // the same frames as those of the video codecs.
        if (f == 0)
            r.key_bytes = double(size);
        else
            bytes += double(size);
        t0 = cpu_now();
        tjDecompress2(dec, out, size, back.data(), width, width * 4, h, TJPF_BGRX, TJFLAG_FASTDCT);
        decs += cpu_now() - t0;
        tjFree(out);
        const std::uint8_t* shown = back.data();
        // The picture is enlarged to the source size before it is compared, so the detail lost by
        // shrinking lowers the SSIM. This step serves the measurement and is left out of the
        // decode time.
        if (width != W) {
            libyuv::ARGBScale(back.data(), width * 4, width, h, up.data(), W * 4, W, H, libyuv::kFilterBilinear);
            shown = up.data();
        }
        libyuv::ARGBToI420(shown, W * 4, got.y.data(), W, got.u.data(), W / 2, got.v.data(), W / 2, W, H);
        r.ssim += ssim(ref[f].y.data(), W, got.y.data(), W);
    }
    tjDestroy(enc);
    tjDestroy(dec);
    const double n = double(frames.size());
    // With 90 frames, 89 sizes are averaged. SSIM and the CPU times below include the first frame
    // and divide by the full count.
    r.bytes_per_s = bytes / (n - 1) * fps;
    r.ssim /= n;
    r.enc_ms = encs / n * 1e3;
    r.dec_ms = decs / n * 1e3;
    return r;
}

// ---- libvpx ----
Run run_vpx(bool vp9, const std::vector<I420>& ref, int q, int cpu_used) {
    // Encodes the frames in order at the fixed quantizer q and decodes each packet straight away,
    // so the decoder always holds the references the next frame needs.
    Run r;
    r.name = std::string(vp9 ? "vp9" : "vp8") + " q" + std::to_string(q);
    vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(iface, &cfg, 0);
    cfg.g_w = W, cfg.g_h = H;
    // One tick is one frame, so the frame index serves as the timestamp and 1 as the duration.
    cfg.g_timebase = {1, 30};
    cfg.g_threads = 2;
    // With no lookahead a frame's packet comes out of the same encode call. The loop relies on
    // this: it compares each decoded picture with ref[f] and never flushes the encoder at the end.
    cfg.g_lag_in_frames = 0;
    cfg.g_error_resilient = 0;
    cfg.rc_end_usage = VPX_CBR;
    // In kilobits per second, so 100 Mbit/s.
    cfg.rc_target_bitrate = 100000;
    // Equal limits pin the quantizer, so rate control cannot trade quality for bitrate and each
    // run is one fixed point on the ladder.
    cfg.rc_min_quantizer = unsigned(q), cfg.rc_max_quantizer = unsigned(q);
    // No key frames at the encoder's own choice. The one forced at frame 0 is booked in key_bytes,
    // and the later sizes are those of ordinary frames.
    cfg.kf_mode = VPX_KF_DISABLED;
    vpx_codec_ctx_t enc;
    if (vpx_codec_enc_init(&enc, iface, &cfg, 0)) throw std::runtime_error("vpx encoder init");
    vpx_codec_control(&enc, VP8E_SET_CPUUSED, cpu_used);
    if (vp9) {
        vpx_codec_control(&enc, VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN);
        vpx_codec_control(&enc, VP9E_SET_ROW_MT, 1);
        vpx_codec_control(&enc, VP9E_SET_TILE_COLUMNS, 2);
        vpx_codec_control(&enc, VP9E_SET_AQ_MODE, 0);
    } else {
        vpx_codec_control(&enc, VP8E_SET_SCREEN_CONTENT_MODE, 1u);
    }
    vpx_codec_ctx_t dec;
    // One thread; the zero width and height leave the picture size to be read from the stream.
    vpx_codec_dec_cfg_t dcfg{1, 0, 0};
    vpx_codec_dec_init(&dec, vp9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx(), &dcfg, 0);
    double bytes = 0, encs = 0, decs = 0;
    for (std::size_t f = 0; f < ref.size(); ++f) {
        vpx_image_t img;
        // The wrapper copies nothing and lays the planes out as one contiguous buffer. Ours are
        // three separate vectors, so the pointers and strides are set by hand right after. The
        // const_cast is there because the image type has no const form; the encoder reads the
        // source.
        vpx_img_wrap(&img, VPX_IMG_FMT_I420, W, H, 1, const_cast<std::uint8_t*>(ref[f].y.data()));
        img.planes[0] = const_cast<std::uint8_t*>(ref[f].y.data());
        img.planes[1] = const_cast<std::uint8_t*>(ref[f].u.data());
        img.planes[2] = const_cast<std::uint8_t*>(ref[f].v.data());
        img.stride[0] = W, img.stride[1] = img.stride[2] = W / 2;
        double t0 = cpu_now();
        if (vpx_codec_encode(&enc, &img, vpx_codec_pts_t(f), 1, f == 0 ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME))
            throw std::runtime_error("vpx encode");
        encs += cpu_now() - t0;
        vpx_codec_iter_t it = nullptr;
        // One encode call may yield several packets, and those that carry no frame data are
        // skipped.
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&enc, &it)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
            (f == 0 ? r.key_bytes : bytes) += double(pkt->data.frame.sz);
            t0 = cpu_now();
            vpx_codec_decode(&dec, static_cast<const std::uint8_t*>(pkt->data.frame.buf), unsigned(pkt->data.frame.sz),
                             nullptr, 0);
            decs += cpu_now() - t0;
            vpx_codec_iter_t dit = nullptr;
            // The picture belongs to the decoder and lasts until the next decode call, so it is
            // compared here, with the decoder's own stride. SSIM is outside both timed spans.
            while (vpx_image_t* out = vpx_codec_get_frame(&dec, &dit))
                r.ssim += ssim(ref[f].y.data(), W, out->planes[0], out->stride[0]);
        }
    }
    vpx_codec_destroy(&enc);
    vpx_codec_destroy(&dec);
    const double n = double(ref.size());
    r.bytes_per_s = bytes / (n - 1) * fps;
    r.ssim /= n;
    r.enc_ms = encs / n * 1e3;
    r.dec_ms = decs / n * 1e3;
    return r;
}

// ---- AV1: libaom to encode, dav1d to decode ----
struct Dav1d {
    // Owned by this object from dav1d_open to dav1d_close. It carries the reference pictures from
    // one decode call to the next, so a stream needs one object of its own and its units in order.
    Dav1dContext* c = nullptr;
    Dav1d() {
        Dav1dSettings s;
        dav1d_default_settings(&s);
        s.n_threads = 1;
        // A frame delay of 1 stops dav1d from holding pictures back, so the picture fetched after
        // a send is the one belonging to the data just sent.
        s.max_frame_delay = 1;
        if (dav1d_open(&c, &s)) throw std::runtime_error("dav1d open");
    }
    ~Dav1d() { dav1d_close(&c); }
    // Decodes one temporal unit; the luma SSIM of its picture against `ref`, or none.
    std::optional<double> decode(const std::uint8_t* p, std::size_t n, const I420& ref, double& cpu) {
        Dav1dData d{};
        // dav1d allocates the buffer and counts references to it; sending hands over the
        // reference. The copy comes before the clock starts and is not counted as decoding.
        std::uint8_t* buf = dav1d_data_create(&d, n);
        std::memcpy(buf, p, n);
        const double t0 = cpu_now();
        dav1d_send_data(c, &d);
        Dav1dPicture pic{};
        const int got = dav1d_get_picture(c, &pic);
        cpu += cpu_now() - t0;
        // Size left here means the decoder did not take all the data, and the remaining reference
        // is ours to drop.
        if (d.sz) dav1d_data_unref(&d);
        // Negative covers real errors as well as "no picture yet". The callers then add nothing to
        // their SSIM sum but still divide by the full count.
        if (got < 0) return std::nullopt;
        // The comparison reads the picture's memory, so it has to come before the unref.
        const double s = ssim(ref.y.data(), W, static_cast<const std::uint8_t*>(pic.data[0]), int(pic.stride[0]));
        dav1d_picture_unref(&pic);
        return s;
    }
};

// The same procedure as run_vpx, with the same timebase, pinned quantizer, single forced key frame
// and no lookahead, so the rows can be compared. Decoding goes to dav1d, whose CPU time gathers in
// decs.
Run run_aom(const std::vector<I420>& ref, int q, int cpu_used) {
    Run r;
    r.name = "av1 q" + std::to_string(q);
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    // libaom takes real-time mode here, in the configuration, where libvpx takes it as a deadline
    // on each encode call.
    aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME);
    cfg.g_w = W, cfg.g_h = H;
    cfg.g_timebase = {1, 30};
    cfg.g_threads = 2;
    // As in run_vpx, pairing packets with ref[f] and leaving out a final flush both depend on
    // this.
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = AOM_CBR;
    cfg.rc_target_bitrate = 100000;
    cfg.rc_min_quantizer = unsigned(q), cfg.rc_max_quantizer = unsigned(q);
    cfg.kf_mode = AOM_KF_DISABLED;
    aom_codec_ctx_t enc;
    if (aom_codec_enc_init(&enc, iface, &cfg, 0)) throw std::runtime_error("aom encoder init");
    aom_codec_control(&enc, AOME_SET_CPUUSED, cpu_used);
    aom_codec_control(&enc, AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN);
    aom_codec_control(&enc, AV1E_SET_ENABLE_PALETTE, 1);
    aom_codec_control(&enc, AV1E_SET_ROW_MT, 1u);
    aom_codec_control(&enc, AV1E_SET_TILE_COLUMNS, 1);
    aom_codec_control(&enc, AV1E_SET_AQ_MODE, 0u);
    Dav1d dec;
    double bytes = 0, encs = 0, decs = 0;
    for (std::size_t f = 0; f < ref.size(); ++f) {
        aom_image_t img;
        aom_img_wrap(&img, AOM_IMG_FMT_I420, W, H, 1, const_cast<std::uint8_t*>(ref[f].y.data()));
        img.planes[0] = const_cast<std::uint8_t*>(ref[f].y.data());
        img.planes[1] = const_cast<std::uint8_t*>(ref[f].u.data());
        img.planes[2] = const_cast<std::uint8_t*>(ref[f].v.data());
        img.stride[0] = W, img.stride[1] = img.stride[2] = W / 2;
        const double t0 = cpu_now();
        if (aom_codec_encode(&enc, &img, aom_codec_pts_t(f), 1, f == 0 ? AOM_EFLAG_FORCE_KF : 0))
            throw std::runtime_error("aom encode");
        encs += cpu_now() - t0;
        aom_codec_iter_t it = nullptr;
        while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&enc, &it)) {
            if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
            (f == 0 ? r.key_bytes : bytes) += double(pkt->data.frame.sz);
            if (auto s = dec.decode(static_cast<const std::uint8_t*>(pkt->data.frame.buf), pkt->data.frame.sz, ref[f],
                                    decs))
                r.ssim += *s;
        }
    }
    aom_codec_destroy(&enc);
    const double n = double(ref.size());
    r.bytes_per_s = bytes / (n - 1) * fps;
    r.ssim /= n;
    r.enc_ms = encs / n * 1e3;
    r.dec_ms = decs / n * 1e3;
    return r;
}

// ---- ffmpeg on the same frames ----
double child_cpu(const std::vector<std::string>& args) {
    // The pointers refer to the strings in args, which outlive the call; execvp needs the closing
    // null.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Keeps ffmpeg's log out of the printed table.
        std::freopen("/dev/null", "w", stderr);
        execvp(argv[0], argv.data());
        // Reached only when the program could not be started. _exit skips the stdio flush, which
        // would otherwise print the parent's buffered output a second time; the parent turns the
        // 127 into -1.
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    // Gives the usage of this one child, where getrusage would add up all the children waited for
    // so far.
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

// IVF: 32-byte file header, then a 12-byte header before each frame.
std::vector<std::vector<std::uint8_t>> read_ivf(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<std::uint8_t>> frames;
    // A file too short for the file header and one frame header yields no frames.
    for (std::size_t at = 32; at + 12 <= all.size();) {
        // The length is little-endian. The top byte is widened before its shift so that it cannot
        // land in an int's sign bit.
        const std::size_t n = all[at] | all[at + 1] << 8 | all[at + 2] << 16 | std::size_t(all[at + 3]) << 24;
        at += 12;
        // A frame cut off at the end of the file is dropped rather than read past the buffer.
        if (at + n > all.size()) break;
        frames.emplace_back(all.begin() + long(at), all.begin() + long(at + n));
        at += n;
    }
    return frames;
}

// Two fields double as flags for run: enc_ms of -1 means ffmpeg failed, ssim of -1 means quality
// was not measured.
struct Ffmpeg {
    std::string name;
    double enc_ms = 0, bytes_per_s = 0, ssim = -1;
};

// Encodes the raw file in a child ffmpeg and reads sizes from the IVF it writes. `baseline` is the
// CPU seconds ffmpeg needs just to read the same input. Pass the reference frames only for an AV1
// stream, since dav1d does the decoding.
Ffmpeg run_ffmpeg(const std::string& name, const std::filesystem::path& raw, std::size_t n, double baseline,
                  std::vector<std::string> codec_args, const std::vector<I420>* ref_for_av1 = nullptr) {
    // typing.yuv gives typing.ivf. Each codec of a workload reuses the name, which "-y" permits.
    const auto out = std::filesystem::path(raw).replace_extension(".ivf");
    std::vector<std::string> args{"ffmpeg", "-y",        "-nostdin", "-f", "rawvideo", "-pix_fmt",  "yuv420p",
                                  "-s",     "1920x1080", "-r",       "30", "-i",       raw.string()};
    // ffmpeg applies options to the next file named, so the codec's options must stand after the
    // input and before the output.
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.insert(args.end(), {"-f", "ivf", out.string()});
    Ffmpeg r{name};
    const double cpu = child_cpu(args);
    if (cpu < 0) {
        r.enc_ms = -1;
        return r;
    }
    // For example 3.2 s of CPU less a baseline of 0.5 s over 90 frames is 30 ms a frame.
    r.enc_ms = (cpu - baseline) / double(n) * 1e3;
    const auto frames = read_ivf(out);
    double bytes = 0;
    // Starts at 1 to leave out the key frame, as the library runs do.
    for (std::size_t i = 1; i < frames.size(); ++i) bytes += double(frames[i].size());
    r.bytes_per_s = frames.size() > 1 ? bytes / double(frames.size() - 1) * fps : 0;
    if (ref_for_av1) {
        Dav1d dec;
        double s = 0, cpu_dec = 0;
        for (std::size_t i = 0; i < frames.size() && i < ref_for_av1->size(); ++i)
            if (auto v = dec.decode(frames[i].data(), frames[i].size(), (*ref_for_av1)[i], cpu_dec)) s += *v;
        r.ssim = s / double(frames.size());
    }
    std::filesystem::remove(out);
    return r;
}

// Bytes per second at `target` SSIM on a ladder of runs, interpolated in log(bytes); none
// when no run of the ladder reaches it.
std::optional<double> at_ssim(std::vector<Run> ladder, double target) {
    // Sorts its own copy, so the caller's ladder keeps its order. The quantizers rise along the
    // ladder, which generally makes SSIM fall.
    std::sort(ladder.begin(), ladder.end(), [](const Run& a, const Run& b) { return a.ssim < b.ssim; });
    for (std::size_t i = 0; i < ladder.size(); ++i) {
        if (ladder[i].ssim < target) continue;
        // Even the worst rung is good enough and there is nothing below it to interpolate with, so
        // its own rate is returned.
        if (i == 0) return ladder[0].bytes_per_s;
        const Run &lo = ladder[i - 1], &hi = ladder[i];
        // lo is below the target and hi at or above it, so the divisor is positive and t lies
        // above 0 and up to 1.
        const double t = (target - lo.ssim) / (hi.ssim - lo.ssim);
        // Halfway between 100,000 and 400,000 B/s this gives 200,000, the geometric mean. The
        // floor of 1 keeps log away from 0 when the later frames took no bytes.
        return std::exp(std::log(std::max(lo.bytes_per_s, 1.0)) * (1 - t) +
                        std::log(std::max(hi.bytes_per_s, 1.0)) * t);
    }
    return std::nullopt;
}

void print(const Run& r) {
    std::printf("  %-16s %10.0f B/s  key %8.0f B  ssim %.4f  enc %6.2f ms  dec %5.2f ms\n", r.name.c_str(),
                r.bytes_per_s, r.key_bytes, r.ssim, r.enc_ms, r.dec_ms);
}

}  // namespace

namespace {

// For each workload, draws the frames once and gives the same ones to JPEG, to the quantizer
// ladders and, through a raw file, to ffmpeg. A library encoder that fails throws and ends the
// bench; a failed ffmpeg costs just its own row.
int run(int argc, char** argv) {
    // Text that is not a number reads as 0 and becomes 4, which also keeps the divisions by n - 1
    // valid.
    const int n = argc > 1 ? std::max(4, std::atoi(argv[1])) : 90;
    const int vp9_cpu = 8, vp8_cpu = 10, aom_cpu = 8;
    // The same numbers mean different quality in each codec, so rows with equal q are not a
    // comparison; the at_ssim lines below are.
    const std::vector<int> ladder{24, 32, 40, 48, 56};
    std::printf(
        "1920x1080, %d frames at 30 fps; bytes/s over the frames after the first (key) frame;\n"
        "CPU per frame is process CPU (encoders with 2 threads); SSIM is luma, against the source.\n"
        "vp9: libvpx realtime cpu-used %d, tune-content screen, row-mt, 2 tile columns;\n"
        "vp8: libvpx realtime cpu-used %d, screen-content mode; av1: libaom realtime cpu-used %d,\n"
        "tune-content screen, palette, row-mt; decoders: libvpx, dav1d (1 thread).\n\n",
        n, vp9_cpu, vp8_cpu, aom_cpu);
    struct Load {
        const char* name;
        std::function<Bgrx(int)> draw;
    };
    const std::vector<Load> loads{{"typing", typing}, {"scrolling", scrolling}, {"video", video}};
    // The process id keeps two benches running at once out of each other's files.
    const auto tmp = std::filesystem::temp_directory_path() / ("bench_video_codecs." + std::to_string(getpid()));
    std::filesystem::create_directories(tmp);
    for (const auto& load : loads) {
        std::vector<Bgrx> frames;
        std::vector<I420> ref;
        // Everything stays in memory: about 8.3 MB of BGRX and 3.1 MB of I420 a frame, so roughly
        // 1 GB for 90 frames.
        for (int f = 0; f < n; ++f) {
            frames.push_back(load.draw(f));
            ref.push_back(to_i420(frames.back()));
        }
        std::printf("== %s ==\n", load.name);
        const Run today = run_jpeg(frames, ref, 60, 1280);
        const Run full = run_jpeg(frames, ref, 60, 1920);
        print(today);
        print(full);
        // What the desktop viewer does with each decoded picture: a JPEG at its own size.
        const Run viewer = run_jpeg(frames, ref, 90, 1920);
        std::printf("  viewer's redraw: JPEG q90 of the decoded 1920x1080 picture, %.2f ms a frame\n", viewer.enc_ms);
        struct Codec {
            const char* name;
            std::function<Run(int)> run;
        };
        const std::vector<Codec> codecs{{"vp9", [&](int q) { return run_vpx(true, ref, q, vp9_cpu); }},
                                        {"vp8", [&](int q) { return run_vpx(false, ref, q, vp8_cpu); }},
                                        {"av1", [&](int q) { return run_aom(ref, q, aom_cpu); }}};
        for (const auto& c : codecs) {
            std::vector<Run> runs;
            for (int q : ladder) {
                runs.push_back(c.run(q));
                print(runs.back());
            }
            for (const Run* j : {&today, &full}) {
                // 3,000,000 B/s of JPEG against 600,000 prints as 5.0x; a figure below 1 means the
                // codec needs more bytes than the JPEG.
                if (auto b = at_ssim(runs, j->ssim))
                    std::printf("  -> %s at the SSIM of %s (%.4f): %.0f B/s, %.1fx fewer bytes\n", c.name,
                                j->name.c_str(), j->ssim, *b, j->bytes_per_s / *b);
                else
                    std::printf("  -> %s never reaches the SSIM of %s (%.4f) on this ladder\n", c.name, j->name.c_str(),
                                j->ssim);
            }
        }
        // VP9's speed settings around the one chosen, at the middle of the ladder.
        for (int speed : {7, 9}) {
            // The ladder has already measured q 40 at speed 8, so only its neighbours run here.
            Run r = run_vpx(true, ref, 40, speed);
            // run_vpx names a run by its quantizer alone, which would give both speeds the same
            // label.
            r.name = "vp9 q40 cpu" + std::to_string(speed);
            print(r);
        }
        // ffmpeg on the same frames, at the middle of the ladder.
        frames.clear();
        const auto raw = tmp / (std::string(load.name) + ".yuv");
        {
            // Planes in the order Y, U, V without padding are what ffmpeg expects of yuv420p,
            // 3,110,400 bytes a frame. The block closes the file, and so flushes it, before ffmpeg
            // opens it.
            std::ofstream out(raw, std::ios::binary);
            for (const auto& f : ref) {
                out.write(reinterpret_cast<const char*>(f.y.data()), long(f.y.size()));
                out.write(reinterpret_cast<const char*>(f.u.data()), long(f.u.size()));
                out.write(reinterpret_cast<const char*>(f.v.data()), long(f.v.size()));
            }
        }
        const std::string q = "40";
        // Reads the same input and discards it, to measure what ffmpeg spends besides encoding.
        const double base = child_cpu({"ffmpeg", "-y", "-nostdin", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                                       "1920x1080", "-r", "30", "-i", raw.string(), "-f", "null", "-"});
        // The libvpx and libaom rows pin q through qmin and qmax, at the 100 Mbit/s used above.
        // SVT-AV1 gets a CRF instead, so its quality is measured rather than taken to match.
        const std::vector<std::pair<std::string, std::vector<std::string>>> ff{
            {"ffmpeg vp9 q40", {"-c:v",           "libvpx-vp9",
                                "-deadline",      "realtime",
                                "-cpu-used",      std::to_string(vp9_cpu),
                                "-tune-content",  "screen",
                                "-row-mt",        "1",
                                "-tile-columns",  "2",
                                "-threads",       "2",
                                "-lag-in-frames", "0",
                                "-aq-mode",       "0",
                                "-qmin",          q,
                                "-qmax",          q,
                                "-b:v",           "100M"}},
            {"ffmpeg vp8 q40",
             {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", std::to_string(vp8_cpu), "-threads", "2",
              "-lag-in-frames", "0", "-qmin", q, "-qmax", q, "-b:v", "100M"}},
            {"ffmpeg av1 q40",
             {"-c:v",
              "libaom-av1",
              "-usage",
              "realtime",
              "-cpu-used",
              std::to_string(aom_cpu),
              "-row-mt",
              "1",
              "-threads",
              "2",
              "-lag-in-frames",
              "0",
              "-aq-mode",
              "0",
              "-enable-palette",
              "1",
              "-aom-params",
              "tune-content=screen",
              "-qmin",
              q,
              "-qmax",
              q,
              "-b:v",
              "100M"}},
            {"ffmpeg svt-av1 p12 crf40",
             {"-c:v", "libsvtav1", "-preset", "12", "-crf", q, "-svtav1-params", "scm=1:lp=2:pred-struct=1"}},
        };
        for (const auto& [name, args] : ff) {
            // The label decides whether SSIM is measured, so renaming that row would drop its
            // figure.
            const bool svt = name.find("svt") != std::string::npos;
            // If the baseline run failed, nothing is subtracted and the times include reading the
            // input.
            const auto r = run_ffmpeg(name, raw, std::size_t(n), base < 0 ? 0 : base, args, svt ? &ref : nullptr);
            // Tested first because a failed result also has ssim at -1 and would otherwise print
            // as a row of zeros.
            if (r.enc_ms < 0)
                std::printf("  %-24s failed\n", name.c_str());
            else if (r.ssim >= 0)
                std::printf("  %-24s %10.0f B/s  ssim %.4f  enc %6.2f ms\n", name.c_str(), r.bytes_per_s, r.ssim,
                            r.enc_ms);
            else
                std::printf("  %-24s %10.0f B/s  enc %6.2f ms\n", name.c_str(), r.bytes_per_s, r.enc_ms);
        }
        // Removed after each workload, so the disk holds one raw file at a time, about 280 MB for
        // 90 frames.
        std::filesystem::remove(raw);
        std::printf("\n");
        // Shows each finished workload at once even when the output goes to a file or pipe.
        std::fflush(stdout);
    }
    std::filesystem::remove_all(tmp);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
}
