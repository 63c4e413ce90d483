// The beam within a slice, keeping every path it ends with. The plain
// search codes each sample with the level nearest what it wants; that is
// not the closest slice, since each code also moves the predictor the next
// samples depend on. The beam keeps the BEAM_WIDTH cheapest partial paths;
// each offers two codes per sample: the nearest level (judged before
// clamping, as the plain search does: a code chosen by its clamped error
// leaves the residual, which still drives the weights, free to run away on
// clipped material) and the nearer of its two neighbours in the row. All
// its end paths go on to the search across the slices of a frame: the
// cheapest slice is often not the one the rest of the frame is best
// served by.
//
// Costs are 32-bit integers, so that lanes of any width hold them: each
// sample's error is shifted right by the job's `shift` (loud material
// needs that to fit) and held to 2^14 before squaring (a larger one passes
// the limit anyway), and a path whose cost passes BEAM_COST_LIMIT is
// dropped.
// Offer o = 2 * path + n (n = 0 for the nearest level) ranks by
// cost * 8 + o: by cost, then by the order the offers were made in.
#pragma once

#include "libzeb/encode/slice_result.h"

inline constexpr int BEAM_WIDTH = 4;
inline constexpr int32_t BEAM_COST_LIMIT = (1 << 27) - 1;

// One beam to run over a slice: where it starts, at which scale factor,
// the cost past which a path is dropped (held to BEAM_COST_LIMIT), and the
// shift of its errors (0 to 15).
struct BeamJob {
    LmsState start;
    uint32_t scale;
    int64_t bound;
    uint32_t shift = 0;
};

// A beam's end paths, cheapest first; `count` may be 0.
struct BeamEnds {
    int count;
    SliceResult path[BEAM_WIDTH];
};

// The beam of `job` over the `count` samples (1 to SLICE_SAMPLES) at
// `pcm`, `stride` apart, one path at a time: the yardstick the lanes are
// tested against.
void beam_ends_one_lane(const int16_t* pcm, uint32_t count, uint32_t stride, const BeamJob& job,
                        BeamEnds* out);

// The beams of `jobs` (`n` of them) over the same samples, side by side
// in vector lanes, four lanes a job; out[j] is exactly what
// beam_ends_one_lane gives for jobs[j]. Takes the best build the
// processor runs.
void beam_ends(const int16_t* pcm, uint32_t count, uint32_t stride, const BeamJob* jobs, int n,
               BeamEnds* out);

// The builds beam_ends chooses among, for tests and benchmarks: the one
// for any processor of the target (eight lanes) and, on x86, the AVX2
// (eight) and AVX-512 (sixteen) ones, taken where the processor has them.
void beam_ends_baseline(const int16_t* pcm, uint32_t count, uint32_t stride, const BeamJob* jobs,
                        int n, BeamEnds* out);
#if defined(__x86_64__) || defined(__i386__)
#define ZEB_BEAM_X86 1
void beam_ends_avx2(const int16_t* pcm, uint32_t count, uint32_t stride, const BeamJob* jobs, int n,
                    BeamEnds* out);
void beam_ends_avx512(const int16_t* pcm, uint32_t count, uint32_t stride, const BeamJob* jobs,
                      int n, BeamEnds* out);
bool beam_has_avx2();
bool beam_has_avx512();
#endif
