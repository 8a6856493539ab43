#pragma once

#include <type_traits>

// The model's threads: each matrix product is split into parts (rows, outputs, heads), each part a
// single-threaded BLAS call, and the element-wise steps between them (softmax, GELU, layer norm)
// are split the same way. With the BLAS library's own threads, those steps ran on one core while
// its other threads spun waiting for the next product.
namespace tovira::whisper::ops {

// `threads` in all: the caller and threads - 1 workers of parallel_for; the BLAS library is set
// to one thread of its own. Call between transcriptions, not during one.
void set_thread_count(int threads);
int thread_count();
// Sets default_thread_count() unless set_thread_count() has been called (the model's load calls
// this, so that the BLAS library is never left at its own default of every processor).
void ensure_thread_count();

// Runs body(begin, end) over [0, count) split into contiguous parts, one per thread, the caller
// taking the first; returns when all are done. Parts below `min_part` items are not split off.
// Calls from several threads at once take turns. Allocates nothing: the body is passed by address.
using PartFunction = void (*)(void* body, int begin, int end);
void parallel_for_parts(int count, int min_part, PartFunction call, void* body);

template <typename Body>
void parallel_for(int count, int min_part, Body&& body) {
  using Type = std::remove_reference_t<Body>;
  parallel_for_parts(
      count, min_part, [](void* b, int begin, int end) { (*static_cast<Type*>(b))(begin, end); },
      const_cast<void*>(
          static_cast<const void*>(&body)));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

}  // namespace tovira::whisper::ops
