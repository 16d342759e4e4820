// The bytes the histories of all parameters may hold together. A ring asks before it grows and a
// parameter's record before it is made; what a forgotten parameter held is given back. Once it is
// spent, rings wrap at the size they have, so coverage shrinks instead of memory growing.
// Not thread-safe: History locks.
#pragma once

#include <algorithm>
#include <cstddef>

namespace velmora::history {

class Budget {
 public:
  explicit Budget(size_t limit) : limit_(limit) {}

  // False, taking nothing, when n more bytes would pass the limit.
  bool Take(size_t n) {
    if (used_ > limit_ || n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void Give(size_t n) { used_ -= std::min(n, used_); }

  // A lower limit takes nothing back: it only stops further growth.
  void SetLimit(size_t limit) { limit_ = limit; }
  size_t limit() const { return limit_; }
  size_t used() const { return used_; }

 private:
  size_t limit_;
  size_t used_ = 0;
};

}  // namespace velmora::history
