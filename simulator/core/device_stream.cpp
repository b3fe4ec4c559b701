#include "device_stream.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace qsim {
namespace {

struct Stream {
  std::mutex mu;
  std::condition_variable changed;
  std::function<void()> next;  // handed over, not yet taken by the device thread
  bool busy = false;           // work handed over or running
  bool thread_started = false;
};

// Never destroyed: the device thread may still be waiting on it while the process exits.
Stream& stream() {
  static Stream* s = new Stream();
  return *s;
}

// Read by the fault handler, so kept apart from the mutex.
std::atomic<bool> g_in_flight{false};
std::atomic<pthread_t> g_host_thread{};

void run_guarded(std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    // Device work reports through device memory and the context, never by throwing.
  }
}

void device_thread() {
  Stream& s = stream();
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.changed.wait(lock, [&] { return static_cast<bool>(s.next); });
    std::function<void()> work = std::move(s.next);
    s.next = nullptr;
    lock.unlock();
    run_guarded(work);
    lock.lock();
    s.busy = false;
    g_in_flight.store(false);
    s.changed.notify_all();
  }
}

// Work still running at exit uses the BLAS and the memory that exit tears down: the process
// waits for it, as a CUDA context is torn down only after its streams drain.
struct DrainAtExit {
  ~DrainAtExit() { wait_for_stream(); }
} g_drain_at_exit;

}  // namespace

void start_stream_work(std::function<void()> work) {
  Stream& s = stream();
  std::unique_lock<std::mutex> lock(s.mu);
  s.changed.wait(lock, [&] { return !s.busy; });
  if (!s.thread_started) {
    try {
      std::thread(device_thread).detach();
      s.thread_started = true;
    } catch (const std::system_error&) {
      // No thread to be had: the work runs now, as it did before there was a device thread.
      lock.unlock();
      run_guarded(work);
      return;
    }
  }
  s.busy = true;
  g_host_thread.store(pthread_self());
  g_in_flight.store(true);
  s.next = std::move(work);
  s.changed.notify_all();
}

bool stream_idle() { return !g_in_flight.load(); }

void wait_for_stream() {
  if (!g_in_flight.load()) return;
  Stream& s = stream();
  std::unique_lock<std::mutex> lock(s.mu);
  s.changed.wait(lock, [&] { return !s.busy; });
}

bool is_host_thread_of_stream_work() {
  return g_in_flight.load() && pthread_equal(g_host_thread.load(), pthread_self());
}

}  // namespace qsim
