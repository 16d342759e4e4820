/*
 * batchLimits turns the gateway's settings into per-table limits. batchAround cuts the
 * address-sorted candidates into consecutive requests and returns the one that holds the anchor.
 * rangeOf gives the span that a chosen batch reads.
 */
#include "poller/batch.h"

#include <algorithm>

#include "poller/runner.h"

namespace velmora::poller {
namespace {

constexpr int kBitsPerRegister = 16;
constexpr int kMaxBitsPerRead = 2000;

bool isBitTable(RegKind t) { return t == RegKind::Coil || t == RegKind::Discrete; }

int firstOf(const pollItem& it) { return it.par->Address; }
// A quantity below 1 counts as one unit, so every item covers at least its own address.
int endOf(const pollItem& it) { return it.par->Address + std::max(it.par->Quantity, 1); }

}  // namespace

BatchLimits batchLimits(const Gateway& gw, RegKind table) {
  const int span = std::clamp(gw.BatchSpan > 0 ? gw.BatchSpan : kDefaultBatchSpan, 1, kMaxBatchSpan);
  const int hole = std::max(gw.BatchHole, 0);
  if (!isBitTable(table)) return {span, hole};
  // For example, span 64 and hole 2 give 1024 and 32 bits; span 125 gives 2000.
  return {std::min(span * kBitsPerRegister, kMaxBitsPerRead), hole * kBitsPerRegister};
}

bool sameBatch(const pollItem& a, const pollItem& b) { return a.dev == b.dev && a.par->RegType == b.par->RegType; }

std::vector<int> batchAround(std::span<const pollItem> items, std::vector<int> candidates, int anchor, BatchLimits limits) {
  std::sort(candidates.begin(), candidates.end(), [&](int a, int b) {
    if (firstOf(items[a]) != firstOf(items[b])) return firstOf(items[a]) < firstOf(items[b]);
    return a < b;
  });
  std::vector<int> request;
  int first = 0, end = 0;
  for (int i : candidates) {
    const pollItem& it = items[i];
    const bool joins = !request.empty() && firstOf(it) - end <= limits.hole &&
                       std::max(end, endOf(it)) - first <= limits.span;
    if (!joins) {
      if (std::find(request.begin(), request.end(), anchor) != request.end()) return request;
      request.clear();
      first = firstOf(it);
      // end starts at the item's first address, and the next step raises it to the item's end. An
      // item wider than the span still starts a request of its own.
      end = firstOf(it);
    }
    request.push_back(i);
    end = std::max(end, endOf(it));
  }
  return request;
}

ReadRange rangeOf(std::span<const pollItem* const> batch) {
  // batch must not be empty, because its front is read here.
  int first = firstOf(*batch.front()), end = endOf(*batch.front());
  for (const pollItem* it : batch) {
    first = std::min(first, firstOf(*it));
    end = std::max(end, endOf(*it));
  }
  return {first, end - first};
}

}  // namespace velmora::poller
