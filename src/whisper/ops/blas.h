#pragma once

// The one seam to the BLAS library: everything above calls these, never a BLAS header, so that
// another CBLAS provider (Accelerate) serves the same code.
namespace tovira::whisper::ops {

enum class Transpose { No, Yes };

// Row-major C[m][n] = alpha * op(A) * op(B) + beta * C, with leading dimensions as CBLAS takes
// them.
void gemm(Transpose trans_a, Transpose trans_b, int m, int n, int k, float alpha, const float* a,
          int lda, const float* b, int ldb, float beta, float* c, int ldc);

// Row-major y[m] = alpha * A[m][n] * x + beta * y.
void gemv(int m, int n, float alpha, const float* a, int lda, const float* x, float beta, float* y);

// The BLAS library's worker threads for the whole process (set_thread_count() in parallel.h sets
// 1: the model splits its products over threads of its own).
void set_blas_threads(int threads);
int blas_threads();

// The default thread count: the processor's cores, at most 4 (more gives little for these sizes
// and takes the machine from the rest of the desktop).
int default_thread_count();

}  // namespace tovira::whisper::ops
