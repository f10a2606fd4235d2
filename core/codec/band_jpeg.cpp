#include "core/codec/band_jpeg.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

namespace tovrel {

// libjpeg reports errors by calling error_exit, which must not return: it jumps back to
// the guarded call, which throws from there (no C++ frame is jumped over).
struct BandJpeg::State {
    jpeg_compress_struct cinfo{};
    struct Error {
        jpeg_error_mgr mgr{};
        std::jmp_buf jump{};
        char message[JMSG_LENGTH_MAX]{};
    } error;
    jpeg_destination_mgr dest{};
    std::vector<std::uint8_t> out;  // grows as needed, kept between pictures
};

namespace {

using State = BandJpeg::State;

void on_error(j_common_ptr c) {
    auto* e = reinterpret_cast<State::Error*>(c->err);
    c->err->format_message(c, e->message);
    std::longjmp(e->jump, 1);
}

void on_warning(j_common_ptr, int) {}

State& state_of(j_compress_ptr c) { return *static_cast<State*>(c->client_data); }

void start_output(j_compress_ptr c) {
    State& s = state_of(c);
    if (s.out.size() < 64 * 1024) s.out.resize(64 * 1024);
    c->dest->next_output_byte = s.out.data();
    c->dest->free_in_buffer = s.out.size();
}

boolean grow_output(j_compress_ptr c) {
    State& s = state_of(c);
    const std::size_t used = s.out.size();  // the whole buffer is full when this is called
    bool grown = true;
    try {
        s.out.resize(used * 2);
    } catch (...) {
        grown = false;  // no exception may cross libjpeg's frames: its own error path instead
    }
    if (!grown) ERREXIT(c, JERR_OUT_OF_MEMORY);
    c->dest->next_output_byte = s.out.data() + used;
    c->dest->free_in_buffer = s.out.size() - used;
    return TRUE;
}

void end_output(j_compress_ptr) {}

// Runs one libjpeg call; an error inside it aborts the picture and throws.
template <class Call>
void guarded(State& s, Call&& call) {
    if (setjmp(s.error.jump)) {
        jpeg_abort_compress(&s.cinfo);
        throw std::runtime_error(std::string("jpeg: ") + s.error.message);
    }
    call();
}

}  // namespace

BandJpeg::BandJpeg() : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.cinfo.err = jpeg_std_error(&s.error.mgr);
    s.error.mgr.error_exit = on_error;
    s.error.mgr.emit_message = on_warning;
    guarded(s, [&] { jpeg_create_compress(&s.cinfo); });
    s.cinfo.client_data = &s;
    s.dest.init_destination = start_output;
    s.dest.empty_output_buffer = grow_output;
    s.dest.term_destination = end_output;
    s.cinfo.dest = &s.dest;
}

BandJpeg::~BandJpeg() { jpeg_destroy_compress(&state_->cinfo); }

std::vector<std::uint8_t> BandJpeg::encode(int width, int height, int quality, const Rows& rows) {
    if (quality < 1 || quality > 100) throw std::invalid_argument("jpeg: quality must be 1 to 100");
    if (width <= 0 || height <= 0 || width > 65500 || height > 65500)
        throw std::invalid_argument("jpeg: unusable picture size");
    State& s = *state_;
    jpeg_compress_struct& c = s.cinfo;
    // As tjCompress2 sets it up for BGRX at 4:2:0 without flags.
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.in_color_space = JCS_EXT_BGRX;
    c.input_components = 4;
    guarded(s, [&] {
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, quality, TRUE);
        c.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
        jpeg_set_colorspace(&c, JCS_YCbCr);
        c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
        for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        jpeg_start_compress(&c, TRUE);
    });
    try {
        JSAMPROW pointers[band_rows];
        for (int top = 0; top < height; top += band_rows) {
            const int count = std::min(band_rows, height - top);
            const BgrxFrame band = rows({top, top + count});
            for (int i = 0; i < count; ++i)
                pointers[i] = const_cast<JSAMPROW>(band.data + static_cast<std::ptrdiff_t>(i) * band.stride);
            guarded(s, [&] { jpeg_write_scanlines(&c, pointers, static_cast<JDIMENSION>(count)); });
        }
        guarded(s, [&] { jpeg_finish_compress(&c); });
    } catch (...) {
        jpeg_abort_compress(&c);  // again after a libjpeg error: harmless
        throw;
    }
    const std::size_t size = s.out.size() - s.dest.free_in_buffer;
    return std::vector<std::uint8_t>(s.out.begin(), s.out.begin() + static_cast<std::ptrdiff_t>(size));
}

std::vector<std::uint8_t> BandJpeg::encode(const BgrxFrame& frame, int quality) {
    return encode(frame.width, frame.height, quality, [&](RowSpan r) {
        return BgrxFrame{frame.width, r.bottom - r.top, frame.stride,
                         frame.data + static_cast<std::ptrdiff_t>(r.top) * frame.stride};
    });
}

}  // namespace tovrel
