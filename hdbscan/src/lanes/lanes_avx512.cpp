// The lane kernels for AVX-512: sixteen pairs at once. Compiled with -mavx512f -ffp-contract=off.
#if defined(__x86_64__)
#define HDBSCAN_LANE_NS avx512
#define HDBSCAN_LANE_WIDTH 16
#include "lanes/lane_kernels.inc"
#endif
