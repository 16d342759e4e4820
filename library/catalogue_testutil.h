// Test helpers: register maps written as readable text rows, and a one-line form of a
// parameter so that a mismatch shows the whole row.
//
// Row: pkey|name|register|address|data type|scale|unit|access|widget|other
// Empty scale means 1. Other: space-separated words, options last because their texts hold
// spaces: off, once, q=N, little, range=a..b/s, mask=0xM, shift=N, inv=0xX, won=0xW, woff=0xW,
// opts=onoff|noyes|nopresent|openclosed|disen, or opts=v:text;v:text;...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/models.h"

namespace velmora::library::testing {

std::vector<Parameter> ParseRows(std::string_view text);
std::string Canon(const Parameter& p);
// One EXPECT per row, labelled with the template id, plus one for the count.
void ExpectSameParams(const std::vector<Parameter>& want, const std::vector<Parameter>& got, const std::string& label);

}  // namespace velmora::library::testing
