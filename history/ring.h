// A ring of fixed capacity whose storage grows on demand, doubling up to that capacity, while the
// budget allows: a parameter that is read rarely, or whose value stays flat, costs little, and
// none costs more than the capacity. Once its storage is full and cannot grow, each push drops
// the oldest element. Not thread-safe: History locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "history/budget.h"

namespace velmora::history {

template <class T>
class Ring {
 public:
  explicit Ring(size_t capacity) : cap_(capacity) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  // Elements the storage holds now: capacity() at most, less while growing or when the budget
  // stopped it.
  size_t room() const { return room_; }
  // Bytes of storage held now; what was taken from the budget.
  size_t bytes() const { return room_ * sizeof(T); }

  // i-th element, oldest first.
  const T& at(size_t i) const { return buf_[(head_ + i) % room_]; }
  T& back() { return buf_[(head_ + size_ - 1) % room_]; }
  const T& back() const { return buf_[(head_ + size_ - 1) % room_]; }
  // The element before the newest; only with size() >= 2.
  const T& beforeBack() const { return buf_[(head_ + size_ - 2) % room_]; }

  void push(const T& value, Budget& budget) {
    if (size_ == room_ && room_ < cap_) grow(budget);
    if (room_ == 0) return;  // not even the first storage was affordable
    if (size_ < room_) {
      buf_[(head_ + size_) % room_] = value;
      ++size_;
      return;
    }
    buf_[head_] = value;
    head_ = (head_ + 1) % room_;
  }

  // Empties the ring; the storage stays.
  void clear() { size_ = head_ = 0; }

 private:
  void grow(Budget& budget) {
    const size_t next = std::min(cap_, std::max<size_t>(8, room_ * 2));
    if (!budget.Take((next - room_) * sizeof(T))) return;
    auto storage = std::make_unique_for_overwrite<T[]>(next);
    for (size_t i = 0; i < size_; ++i) storage[i] = at(i);
    buf_ = std::move(storage);
    room_ = next;
    head_ = 0;
  }

  size_t cap_;
  size_t room_ = 0;
  size_t size_ = 0;
  size_t head_ = 0;  // the oldest element
  std::unique_ptr<T[]> buf_;
};

}  // namespace velmora::history
