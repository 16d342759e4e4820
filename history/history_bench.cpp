// Memory of the value history for 2,000 parameters read once a second (or every `poll` seconds)
// for a simulated day, on a made-up clock, with two kinds of values: every read different (the
// bound), and slowly drifting temperatures at 0.1 resolution (what most installations hold); each
// without a budget (what the rings would take) and with the bridge's default budget. Also the
// time per Record and how far back the hour and the day reach at the end.
//
//   history_bench [params] [seconds] [poll] [budget MiB]      defaults 2000, 86400, 1, both
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "history/history.h"

using namespace velmora::history;

namespace {

constexpr size_t kNoBudget = std::numeric_limits<size_t>::max();

size_t heapInUse() { return mallinfo2().uordblks; }

long rssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

double changing(int p, uint32_t t) { return p * 1000.0 + t * 0.001 + std::sin(t * 0.7 + p); }

double drifting(int p, uint32_t t) {
  double v = 20 + 5 * std::sin(2 * M_PI * t / 86400.0 + p) + 0.3 * std::sin(2 * M_PI * t / 1800.0 + p);
  return std::round(v * 10) / 10;
}

// The shortest and the median reach, in seconds, of the hour and of the day over all parameters.
struct Reach {
  uint32_t hourMin, hourMedian, dayMin, dayMedian;
};

Reach reach(const History& hist, int params) {
  std::vector<uint32_t> hours, days;
  for (int p = 1; p <= params; ++p) {
    History::Series s = hist.Get(p);
    hours.push_back(s.hour.empty() ? 0 : std::min(kHourSeconds, s.now - s.hour.front().t));
    days.push_back(s.day.empty() ? 0 : std::min(kDaySeconds, s.now - s.day.front().t));
  }
  std::sort(hours.begin(), hours.end());
  std::sort(days.begin(), days.end());
  return {hours.front(), hours[hours.size() / 2], days.front(), days[days.size() / 2]};
}

void run(const char* name, double (*value)(int, uint32_t), int params, uint32_t seconds, uint32_t poll, size_t budget) {
  const uint32_t start = 1'700'000'000;
  uint32_t now = start;
  size_t heapBefore = heapInUse();
  long rssBefore = rssKiB();
  auto hist = std::make_unique<History>([&now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); },
                                        budget);
  auto t0 = std::chrono::steady_clock::now();
  for (; now < start + seconds; now += poll) {
    for (int p = 1; p <= params; ++p) hist->Record(p, value(p, now));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double records = double(params) * ((seconds + poll - 1) / poll);
  size_t accounted = hist->MemoryBytes();
  size_t heap = heapInUse() - heapBefore;
  long rss = rssKiB() - rssBefore;
  Reach r = reach(*hist, params);
  std::string limit = budget == kNoBudget ? "none" : std::to_string(budget >> 20) + " MiB";
  std::printf("%-9s params %d, %u s simulated, read every %u s, budget %s: history %.2f MB accounted (%.0f B/param), "
              "heap +%.2f MB, RSS +%.2f MB; %.0f ns per Record (values included); hour reaches back %u s shortest, "
              "%u s median; day %.1f h shortest, %.1f h median\n",
              name, params, seconds, poll, limit.c_str(), accounted / 1e6, double(accounted) / params, heap / 1e6,
              rss / 1024.0, secs * 1e9 / records, r.hourMin, r.hourMedian, r.dayMin / 3600.0, r.dayMedian / 3600.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int params = argc > 1 ? std::atoi(argv[1]) : 2000;
  uint32_t seconds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 86400;
  uint32_t poll = argc > 3 ? std::max(1ul, std::strtoul(argv[3], nullptr, 10)) : 1;
  std::vector<size_t> budgets = {kNoBudget, kDefaultBudgetBytes};
  if (argc > 4) budgets = {size_t{std::strtoul(argv[4], nullptr, 10)} << 20};
  mallopt(M_ARENA_MAX, 2);  // as the bridge runs
  std::printf("bound: %zu B of rings per parameter, %.1f MB for %d parameters\n", kMaxRingBytes,
              double(kMaxRingBytes) * params / 1e6, params);
  for (size_t budget : budgets) {
    run("changing", changing, params, seconds, poll, budget);
    run("drifting", drifting, params, seconds, poll, budget);
  }
}
