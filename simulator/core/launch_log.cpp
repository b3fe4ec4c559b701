#include "launch_log.h"

#include <map>
#include <mutex>
#include <string>

namespace qsim {
namespace {

struct LaunchLog {
  std::mutex mu;
  std::map<std::string, int> counts;
  int last[7] = {0, 0, 0, 0, 0, 0, 0};
};

LaunchLog& the_log() {
  static LaunchLog* l = new LaunchLog();
  return *l;
}

}  // namespace

void record_launch(const char* kernel, const LaunchGeometry& g) {
  LaunchLog& l = the_log();
  std::lock_guard<std::mutex> lock(l.mu);
  ++l.counts[kernel];
  const unsigned values[7] = {g.grid[0],  g.grid[1],  g.grid[2],       g.block[0],
                              g.block[1], g.block[2], g.shared_bytes};
  for (int i = 0; i < 7; ++i) l.last[i] = static_cast<int>(values[i]);
}

int launches_of(const char* kernel) {
  LaunchLog& l = the_log();
  std::lock_guard<std::mutex> lock(l.mu);
  auto it = l.counts.find(kernel ? kernel : "");
  return it == l.counts.end() ? 0 : it->second;
}

void last_launch(int geometry[7]) {
  LaunchLog& l = the_log();
  std::lock_guard<std::mutex> lock(l.mu);
  for (int i = 0; i < 7; ++i) geometry[i] = l.last[i];
}

void clear_launch_log() {
  LaunchLog& l = the_log();
  std::lock_guard<std::mutex> lock(l.mu);
  l.counts.clear();
  for (int& v : l.last) v = 0;
}

}  // namespace qsim
