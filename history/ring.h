// A ring of fixed capacity whose storage grows on demand up to that capacity: a parameter that
// is read rarely, or whose value stays flat, costs little, and none costs more than the
// capacity. Once full, each push drops the oldest element. Not thread-safe: History locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velmora::history {

template <class T>
class Ring {
 public:
  explicit Ring(size_t capacity) : cap_(capacity) {}

  size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }
  size_t capacity() const { return cap_; }
  // Bytes of storage held now (never more than capacity() elements).
  size_t bytes() const { return buf_.capacity() * sizeof(T); }

  // i-th element, oldest first.
  const T& at(size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
  T& back() { return buf_[(head_ + buf_.size() - 1) % buf_.size()]; }
  const T& back() const { return buf_[(head_ + buf_.size() - 1) % buf_.size()]; }
  // The element before the newest; only with size() >= 2.
  const T& beforeBack() const { return buf_[(head_ + buf_.size() - 2) % buf_.size()]; }

  void push(const T& value) {
    if (buf_.size() < cap_) {
      // Doubling by hand: the vector's own growth could overshoot the capacity.
      if (buf_.size() == buf_.capacity()) buf_.reserve(std::min(cap_, std::max<size_t>(8, buf_.capacity() * 2)));
      buf_.push_back(value);
      return;
    }
    buf_[head_] = value;
    head_ = (head_ + 1) % cap_;
  }

 private:
  size_t cap_;
  size_t head_ = 0;  // the oldest element once the ring is full; 0 before
  std::vector<T> buf_;
};

}  // namespace velmora::history
