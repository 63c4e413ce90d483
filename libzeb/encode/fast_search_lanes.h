// The fast search at four scale factors at once, one per vector lane: the
// previous slice's scale factor and its nearest neighbours, which are the
// ones that run long. It keeps a copy of the predictor step and the
// nearest-level choice of its own, in lanes; codec_bench's NearScales rows
// show what that buys over four greedy_try, and the encoder tests hold
// every lane to greedy_try's result.
#pragma once

#include "libzeb/encode/slice_result.h"

// Lane j of `out` gets exactly what greedy_try gives at `scales[j]` with no
// bound. Takes the best build the processor runs.
void greedy4(const int16_t* pcm, uint32_t count, uint32_t stride, const uint32_t scales[4],
             const LmsState& start, SliceResult out[4]);

// The builds greedy4 chooses among, for tests and benchmarks: the one for
// any processor of the target, and on x86 one for SSE4.1, taken where the
// processor has it.
void greedy4_baseline(const int16_t* pcm, uint32_t count, uint32_t stride, const uint32_t scales[4],
                      const LmsState& start, SliceResult out[4]);
#if defined(__x86_64__) || defined(__i386__)
#define ZEB_ENCODER_SSE41 1
__attribute__((target("sse4.1"))) void greedy4_sse41(const int16_t* pcm, uint32_t count,
                                                     uint32_t stride, const uint32_t scales[4],
                                                     const LmsState& start, SliceResult out[4]);
bool greedy4_has_sse41();
// Eight scale factors at once, where the processor has AVX2: lane j gets
// exactly what greedy_try gives at scales[j] with no bound.
__attribute__((target("avx2"))) void greedy8_avx2(const int16_t* pcm, uint32_t count,
                                                  uint32_t stride, const uint32_t scales[8],
                                                  const LmsState& start, SliceResult out[8]);
bool greedy8_has_avx2();
#endif
