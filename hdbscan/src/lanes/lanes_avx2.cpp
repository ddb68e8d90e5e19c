// The lane kernels for AVX2: eight pairs at once. Compiled with -mavx2 -ffp-contract=off.
#if defined(__x86_64__)
#define HDBSCAN_LANE_NS avx2
#define HDBSCAN_LANE_WIDTH 8
#include "lanes/lane_kernels.inc"
#endif
