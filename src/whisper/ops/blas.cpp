#include "whisper/ops/blas.h"

#include <cblas.h>

#include <algorithm>
#include <thread>

namespace tovira::whisper::ops {

namespace {

CBLAS_TRANSPOSE to_cblas(Transpose t) {
  return t == Transpose::Yes ? CblasTrans : CblasNoTrans;
}

}  // namespace

void gemm(Transpose trans_a, Transpose trans_b, int m, int n, int k, float alpha, const float* a,
          int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  cblas_sgemm(CblasRowMajor, to_cblas(trans_a), to_cblas(trans_b), m, n, k, alpha, a, lda, b, ldb,
              beta, c, ldc);
}

void gemv(int m, int n, float alpha, const float* a, int lda, const float* x, float beta,
          float* y) {
  cblas_sgemv(CblasRowMajor, CblasNoTrans, m, n, alpha, a, lda, x, 1, beta, y, 1);
}

void set_blas_threads(int threads) {
  openblas_set_num_threads(std::max(1, threads));
}

int blas_threads() {
  return openblas_get_num_threads();
}

int default_thread_count() {
  // hardware_concurrency() counts logical processors; where two share a core the BLAS kernels
  // gain nothing from the second, so the cap of 4 also keeps hyperthreads out on most machines.
  const unsigned reported = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(reported), 1, 4);
}

}  // namespace tovira::whisper::ops
