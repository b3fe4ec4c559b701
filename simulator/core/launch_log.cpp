#include "launch_log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace qsim {
namespace {

struct LaunchLog {
  std::mutex mu;
  std::map<std::string, int> counts;
  int last[7] = {0, 0, 0, 0, 0, 0, 0};
  // Kernel names the records point at; never erased, so a record outlives its module.
  std::set<std::string> names;
  std::deque<ProfileRecord> profile;
};

LaunchLog& the_log() {
  static LaunchLog* l = new LaunchLog();
  return *l;
}

bool profiling_from_environment() {
  const char* v = std::getenv("QSIM_PROFILE");
  return v && *v && std::strcmp(v, "0") != 0;
}
std::atomic<bool> g_profiling{profiling_from_environment()};

}  // namespace

void record_launch(const char* kernel, const LaunchGeometry& g, double seconds, const ThreadTimes* times) {
  LaunchLog& l = the_log();
  std::lock_guard<std::mutex> lock(l.mu);
  ++l.counts[kernel];
  const unsigned values[7] = {g.grid[0],  g.grid[1],  g.grid[2],       g.block[0],
                              g.block[1], g.block[2], g.shared_bytes};
  for (int i = 0; i < 7; ++i) l.last[i] = static_cast<int>(values[i]);

  ProfileRecord r{};
  r.kernel = l.names.insert(kernel).first->c_str();
  for (int i = 0; i < 7; ++i) r.geometry[i] = l.last[i];
  r.threads = static_cast<double>(g.grid[0]) * g.grid[1] * g.grid[2] * g.block[0] * g.block[1] * g.block[2];
  r.longest_share = std::numeric_limits<double>::quiet_NaN();
  if (times && times->total > 0) r.longest_share = std::min(1.0, times->longest / times->total);
  r.seconds = seconds;
  if (l.profile.size() >= static_cast<std::size_t>(kMaxProfileRecords)) l.profile.pop_front();
  l.profile.push_back(r);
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
  l.profile.clear();
}

bool profiling() { return g_profiling.load(std::memory_order_relaxed); }
void set_profiling(bool on) { g_profiling.store(on); }

int launch_profile_size() {
  LaunchLog& l = the_log();
  std::lock_guard<std::mutex> lock(l.mu);
  return static_cast<int>(l.profile.size());
}

int launch_profile(int n, ProfileRecord* out) {
  LaunchLog& l = the_log();
  std::lock_guard<std::mutex> lock(l.mu);
  int copied = 0;
  for (const ProfileRecord& r : l.profile) {
    if (copied >= n) break;
    out[copied++] = r;
  }
  return copied;
}

void clear_launch_profile() {
  LaunchLog& l = the_log();
  std::lock_guard<std::mutex> lock(l.mu);
  l.profile.clear();
}

}  // namespace qsim
