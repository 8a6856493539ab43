#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace tovira::whisper::ops {

// A non-owning row-major matrix: `rows` rows of `cols` floats, `stride` floats apart (a column
// slice of a wider matrix, such as one attention head, has stride > cols).
template <typename T>
struct BasicMatrixView {
  T* data = nullptr;
  int rows = 0;
  int cols = 0;
  int stride = 0;

  BasicMatrixView() = default;
  BasicMatrixView(T* d, int r, int c) : data(d), rows(r), cols(c), stride(c) {}
  BasicMatrixView(T* d, int r, int c, int s) : data(d), rows(r), cols(c), stride(s) {}
  // A view of a mutable matrix converts to a read-only one.
  template <typename U>
  requires(!std::is_same_v<U, T> && std::is_convertible_v<U*, T*>)
      BasicMatrixView(const BasicMatrixView<U>& other)  // NOLINT(google-explicit-constructor)
      : data(other.data), rows(other.rows), cols(other.cols), stride(other.stride) {}

  [[nodiscard]] T* row(int r) const { return data + static_cast<std::ptrdiff_t>(r) * stride; }
  // Rows [first, first + count).
  [[nodiscard]] BasicMatrixView rows_from(int first, int count) const {
    return {row(first), count, cols, stride};
  }
  // Columns [first, first + count) of every row.
  [[nodiscard]] BasicMatrixView cols_from(int first, int count) const {
    return {data + first, rows, count, stride};
  }
  [[nodiscard]] bool contiguous() const { return stride == cols; }
};

using MatrixView = BasicMatrixView<float>;
using ConstMatrixView = BasicMatrixView<const float>;

// Owned storage carved into views once and reused: sized when a model is loaded or a window
// encoded, never grown inside a step, so the hot loops allocate nothing.
class Arena {
 public:
  Arena() = default;
  explicit Arena(std::size_t floats) : storage_(floats) {}

  // A fresh rows x cols view after those already taken; throws when the arena is too small,
  // which is a sizing fault in the caller, never a property of the input.
  MatrixView take(int rows, int cols) {
    const auto count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (used_ + count > storage_.size()) {
      throw std::logic_error("arena too small");
    }
    MatrixView view(storage_.data() + used_, rows, cols);
    used_ += count;
    return view;
  }
  // Forgets the views taken; the storage stays.
  void reset() { used_ = 0; }
  [[nodiscard]] std::size_t capacity() const { return storage_.size(); }
  [[nodiscard]] std::size_t used() const { return used_; }
  // Gives the storage back to the allocator.
  void release() {
    std::vector<float>().swap(storage_);
    used_ = 0;
  }
  void resize(std::size_t floats) {
    if (floats != storage_.size()) {
      release();
      storage_.resize(floats);
    }
    used_ = 0;
  }

 private:
  std::vector<float> storage_;
  std::size_t used_ = 0;
};

}  // namespace tovira::whisper::ops
