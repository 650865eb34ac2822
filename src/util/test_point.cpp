/*
 * Keeps one process-wide table of armed points behind a single mutex and condition variable. A
 * ParkAt adds its entry, Reach counts the arriving thread into it and sleeps, and Release or the
 * ParkAt destructor lets that thread go. Testers and parked threads sleep on the same variable
 * with different conditions, so wake-ups use notify_all and each sleeper checks the table again.
 */
#include "util/test_point.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace talven::test_point {
namespace {

struct Point {
    int to_park = 0;  // threads still to stop here
    int parked = 0;   // threads stopped here, or released after stopping
    bool released = false;
    unsigned generation = 0;  // tells a re-armed point from the one a thread parked at
};

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Point, std::less<>> points;
    // Number of living ParkAt objects, changed under the mutex but read without it in Reach.
    std::atomic<int> armed{0};
    unsigned generations = 0;
};

// Never destroyed: a library thread may reach a point while the process exits.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

#if defined(TALVEN_TEST_POINTS)
void Reach(const char* name) {
    Registry& registry = TheRegistry();
    if (registry.armed.load(std::memory_order_relaxed) == 0) return;
    std::unique_lock lock(registry.mutex);
    const auto it = registry.points.find(std::string_view(name));
    if (it == registry.points.end() || it->second.released || it->second.to_park == 0) return;
    // With a count of 2, the arrivals take this from 2 to 1 to 0, and a third thread returns above
    // without stopping.
    --it->second.to_park;
    ++it->second.parked;
    registry.changed.notify_all();
    // The entry may be erased during the wait, which would invalidate the iterator, so the wait
    // looks the point up again by a copied key.
    const std::string key = it->first;
    const unsigned generation = it->second.generation;
    registry.changed.wait(lock, [&] {
        const auto found = registry.points.find(key);
        return found == registry.points.end() || found->second.released ||
               found->second.generation != generation;
    });
}
#endif

ParkAt::ParkAt(std::string name, int count) : name_(std::move(name)) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.points[name_] = Point{count, 0, false, ++registry.generations};
    registry.armed.fetch_add(1);
}

ParkAt::~ParkAt() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    // Removing the entry is itself a release: parked threads wake, find no such point and go on.
    registry.points.erase(name_);
    registry.armed.fetch_sub(1);
    registry.changed.notify_all();
}

bool ParkAt::WaitUntilParked(std::chrono::milliseconds timeout) {
    Registry& registry = TheRegistry();
    std::unique_lock lock(registry.mutex);
    return registry.changed.wait_for(lock, timeout, [&] {
        const auto it = registry.points.find(name_);
        // Release freezes this count, because later arrivals no longer lower it. A point released
        // before enough threads came therefore runs into the timeout.
        return it != registry.points.end() && it->second.to_park == 0;
    });
}

void ParkAt::Release() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.points.find(name_);
    if (it != registry.points.end()) it->second.released = true;
    registry.changed.notify_all();
}

}  // namespace talven::test_point
