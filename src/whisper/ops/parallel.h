#pragma once

#include <type_traits>

// The element-wise steps between the matrix products (softmax, GELU) would otherwise run on one
// core while the BLAS library's other threads wait; this splits them over the same thread count.
namespace tovira::whisper::ops {

// The threads for everything here: the BLAS library's and the workers of parallel_for (threads
// - 1 of them, besides the caller). Call between transcriptions, not during one.
void set_thread_count(int threads);
int thread_count();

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
