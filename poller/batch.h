// Read batching: which due reads of one device and one register table go out as one request.
// Pure functions over the poll items, free of clocks and I/O, so the merging rules are tested
// as a table.
#pragma once

#include <span>
#include <vector>

#include "core/models.h"

namespace velmora::poller {

struct pollItem;

// How far one request may reach, in the table's own units (registers, or bits for coils and
// discrete inputs).
struct BatchLimits {
  int span = 1;  // the most units one request may ask for
  int hole = 0;  // the most unused units a request may bridge between two items
};

// The gateway's limits for one table. A register carries 16 bits, so for coils and discrete
// inputs both limits count 16 bits per register (125 registers = 2000 bits, the most one
// read of bits may ask for).
BatchLimits batchLimits(const Gateway& gw, RegKind table);

// True when two items may ever share a request: the same device and the same table.
bool sameBatch(const pollItem& a, const pollItem& b);

// The items of the request that reads `anchor`, sorted by address. `candidates` are indexes
// into `items` (the anchor among them), all with the anchor's device and table. Walking them by
// address, an item joins the request before it when the gap between them is at most the hole
// and the whole request stays within the span; otherwise it starts a new request.
std::vector<int> batchAround(std::span<const pollItem> items, std::vector<int> candidates, int anchor, BatchLimits limits);

// The first register (or bit) a request for these items asks for, and how many.
struct ReadRange {
  int address = 0;
  int quantity = 0;
};
ReadRange rangeOf(std::span<const pollItem* const> batch);

}  // namespace velmora::poller
