#include "core/codec/two_thirds_scaler.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOVREL_X86 1
#endif

namespace tovrel {

namespace {

// Destination row i samples source row 1.5·i + ¼: rows 3i/2 and the one below, weighted
// 3:1 for even i and 1:3 for odd i. Columns the same way. Sums stay unrounded until
// the end (weights 16 in all), so each result is rounded once.

// Pixels [from, count) of a row, three source pixels to two, one channel at a time.
void scale_row_plain(const std::uint8_t* top, const std::uint8_t* below, int top_weight, std::uint8_t* out, int from,
                     int count) {
    const int below_weight = 4 - top_weight;
    for (int p = from; p + 1 < count; p += 2) {
        const std::uint8_t* a = top + (p / 2) * 12;
        const std::uint8_t* b = below + (p / 2) * 12;
        for (int c = 0; c < 4; ++c) {
            const int v0 = a[c] * top_weight + b[c] * below_weight;
            const int v1 = a[4 + c] * top_weight + b[4 + c] * below_weight;
            const int v2 = a[8 + c] * top_weight + b[8 + c] * below_weight;
            out[p * 4 + c] = static_cast<std::uint8_t>((3 * v0 + v1 + 8) >> 4);
            out[p * 4 + 4 + c] = static_cast<std::uint8_t>((v1 + 3 * v2 + 8) >> 4);
        }
    }
}

#if defined(__SSE2__)
// Four destination pixels from six source pixels of each of the two rows, per step.
int scale_row_sse2(const std::uint8_t* top, const std::uint8_t* below, int top_weight, std::uint8_t* out, int count) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i wa = _mm_set1_epi16(static_cast<short>(top_weight));
    const __m128i wb = _mm_set1_epi16(static_cast<short>(4 - top_weight));
    const __m128i round = _mm_set1_epi16(8);
    int p = 0;
    for (; p + 8 <= count; p += 8) {  // 12 source pixels → 8
        const auto* a = reinterpret_cast<const __m128i*>(top + (p / 2) * 12);
        const auto* b = reinterpret_cast<const __m128i*>(below + (p / 2) * 12);
        __m128i v[6];  // two source pixels each, 16 bits a channel, rows already weighted
        for (int k = 0; k < 3; ++k) {
            const __m128i ra = _mm_loadu_si128(a + k), rb = _mm_loadu_si128(b + k);
            v[2 * k] = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(ra, zero), wa),
                                     _mm_mullo_epi16(_mm_unpacklo_epi8(rb, zero), wb));
            v[2 * k + 1] = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(ra, zero), wa),
                                         _mm_mullo_epi16(_mm_unpackhi_epi8(rb, zero), wb));
        }
        __m128i o[4];
        for (int g = 0; g < 2; ++g) {  // source pixels p0..p5 in v[3g], v[3g+1], v[3g+2]
            const __m128i r0 = v[3 * g], r1 = v[3 * g + 1], r2 = v[3 * g + 2];
            const __m128i p02 = _mm_unpacklo_epi64(r0, r1), p11 = _mm_unpackhi_epi64(r0, r0);
            const __m128i p35 = _mm_unpackhi_epi64(r1, r2), p44 = _mm_unpacklo_epi64(r2, r2);
            const __m128i three = _mm_set1_epi16(3);
            // (3·p0 + p1, p1 + 3·p2), then (3·p3 + p4, p4 + 3·p5)
            o[2 * g] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(p02, three), p11), round), 4);
            o[2 * g + 1] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(p35, three), p44), round), 4);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p * 4), _mm_packus_epi16(o[0], o[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p * 4 + 16), _mm_packus_epi16(o[2], o[3]));
    }
    return p;
}
#endif

#if defined(TOVREL_X86)
// The same a byte at a time, 32 bytes at once: ¾·p + ¼·s is avg(p, ⌊(p + s) / 2⌋), which
// is exactly ¾·p + ¼·s rounded half up. Rows are blended first, then columns, so each
// result is within one level of the exact blend.
__attribute__((target("avx2"))) inline __m256i three_to_one(__m256i p, __m256i s) {
    const __m256i odd = _mm256_and_si256(_mm256_xor_si256(p, s), _mm256_set1_epi8(1));
    return _mm256_avg_epu8(p, _mm256_sub_epi8(_mm256_avg_epu8(p, s), odd));
}

// Pixels picked from two registers of eight: lanes of `lo` where `from_hi` is clear, else of `hi`.
// The blend mask is a template argument: the instruction takes it as an immediate, which an
// unoptimised build cannot fold from a function argument.
template <int from_hi>
__attribute__((target("avx2"))) inline __m256i pick(__m256i lo, __m256i hi, __m256i lo_lanes, __m256i hi_lanes) {
    return _mm256_blend_epi32(_mm256_permutevar8x32_epi32(lo, lo_lanes), _mm256_permutevar8x32_epi32(hi, hi_lanes),
                              from_hi);
}

// Sixteen destination pixels from 24 source pixels of each row, per step. Output pixel k
// of a pair of three (a, b, c) is ¾·a + ¼·b for even k, ¼·b + ¾·c for odd k.
__attribute__((target("avx2"))) int scale_row_avx2(const std::uint8_t* top, const std::uint8_t* below, int top_weight,
                                                   std::uint8_t* out, int count) {
    const std::uint8_t* primary_row = top_weight == 3 ? top : below;
    const std::uint8_t* secondary_row = top_weight == 3 ? below : top;
    // Outputs 0–7 read source pixels 0–11 (v0: 0–7, v1: 8–15); outputs 8–15 read 12–23 (v1, v2: 16–23).
    const __m256i p0_lo = _mm256_setr_epi32(0, 2, 3, 5, 6, 0, 0, 0), p0_hi = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 1, 3);
    const __m256i s0_lo = _mm256_setr_epi32(1, 1, 4, 4, 7, 7, 0, 0), s0_hi = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 2, 2);
    const __m256i p1_lo = _mm256_setr_epi32(4, 6, 7, 0, 0, 0, 0, 0), p1_hi = _mm256_setr_epi32(0, 0, 0, 1, 2, 4, 5, 7);
    const __m256i s1_lo = _mm256_setr_epi32(5, 5, 0, 0, 0, 0, 0, 0), s1_hi = _mm256_setr_epi32(0, 0, 0, 0, 3, 3, 6, 6);
    int p = 0;
    for (; p + 16 <= count; p += 16) {
        const auto* a = reinterpret_cast<const __m256i*>(primary_row + (p / 2) * 12);
        const auto* b = reinterpret_cast<const __m256i*>(secondary_row + (p / 2) * 12);
        const __m256i v0 = three_to_one(_mm256_loadu_si256(a), _mm256_loadu_si256(b));
        const __m256i v1 = three_to_one(_mm256_loadu_si256(a + 1), _mm256_loadu_si256(b + 1));
        const __m256i v2 = three_to_one(_mm256_loadu_si256(a + 2), _mm256_loadu_si256(b + 2));
        const __m256i o0 = three_to_one(pick<0xe0>(v0, v1, p0_lo, p0_hi), pick<0xc0>(v0, v1, s0_lo, s0_hi));
        const __m256i o1 = three_to_one(pick<0xf8>(v1, v2, p1_lo, p1_hi), pick<0xfc>(v1, v2, s1_lo, s1_hi));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + p * 4), o0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + p * 4 + 32), o1);
    }
    return p;
}

bool has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

bool is_two_thirds(int src_width, int src_height, int width, int height) {
    return width > 0 && height > 0 && static_cast<long long>(width) * 3 == static_cast<long long>(src_width) * 2 &&
           static_cast<long long>(height) * 3 == static_cast<long long>(src_height) * 2;
}

void scale_two_thirds(const BgrxFrame& src, std::uint8_t* dst, int dst_stride, RowSpan rows) {
    const int width = src.width / 3 * 2;
    for (int i = rows.top; i < rows.bottom; ++i) {
        const std::uint8_t* top = src.data + static_cast<std::ptrdiff_t>(i * 3 / 2) * src.stride;
        const std::uint8_t* below = top + src.stride;
        const int top_weight = i % 2 == 0 ? 3 : 1;
        std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(i) * dst_stride;
        int done = 0;
#if defined(TOVREL_X86)
        if (has_avx2()) done = scale_row_avx2(top, below, top_weight, out, width);
#endif
#if defined(__SSE2__)
        const std::ptrdiff_t skipped = static_cast<std::ptrdiff_t>(done / 2) * 12;  // source bytes of `done` outputs
        done += scale_row_sse2(top + skipped, below + skipped, top_weight, out + done * 4, width - done);
#endif
        scale_row_plain(top, below, top_weight, out, done, width);
    }
}

}  // namespace tovrel
