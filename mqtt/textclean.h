// Trimming rules shared by the topic functions and the manager's base topic: white space is
// what the settings form can carry in from a paste (ASCII and Unicode spaces), and "/" at the
// ends of a part is dropped so that parts can be joined with exactly one separator.
#pragma once

#include <string_view>

namespace velmora::mqtt {

// Removes white space (ASCII and Unicode spaces) at both ends: core::TrimSpace.
std::string_view trimSpace(std::string_view text);

// Removes white space at both ends, then every "/" at both ends (once each, in that order).
std::string_view cleanTopicPart(std::string_view part);

}  // namespace velmora::mqtt
