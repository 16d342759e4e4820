/*
 * Both helpers return views into the caller's text, so that text must outlive the result.
 */
#include "mqtt/textclean.h"

#include "core/text.h"

namespace velmora::mqtt {

std::string_view trimSpace(std::string_view text) { return core::TrimSpace(text); }

std::string_view cleanTopicPart(std::string_view part) {
  part = trimSpace(part);
  while (!part.empty() && part.front() == '/') part.remove_prefix(1);
  while (!part.empty() && part.back() == '/') part.remove_suffix(1);
  return part;
}

}  // namespace velmora::mqtt
