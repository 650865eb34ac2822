// Named points in the library's code where a test can park the thread that reaches them, so that
// a race between two threads is replayed in one chosen order instead of hoped for with sleeps.
//
// Library code marks a point with TALVEN_TEST_POINT("component.step"). In builds without test
// points (TALVEN_TEST_POINTS off, as for a shipped library) the mark compiles to nothing; with
// them, an unarmed point costs one relaxed atomic load.
//
// A test arms a point with ParkAt; the next thread that reaches it (or each of the next `count`)
// stops there until the test releases it. Points are process-wide, so a test arms only names that
// its own scenario reaches.
#pragma once

#include <chrono>
#include <string>

namespace talven::test_point {

#if defined(TALVEN_TEST_POINTS)
// Parks the calling thread here when a test armed `name`; returns at once otherwise.
void Reach(const char* name);
#else
inline void Reach(const char*) {}
#endif

// Arms `name` for as long as the object lives. Destruction releases every thread parked there
// and disarms the point, so a failing test never leaves a library thread stuck.
class ParkAt {
  public:
    explicit ParkAt(std::string name, int count = 1);
    ~ParkAt();
    ParkAt(const ParkAt&) = delete;
    ParkAt& operator=(const ParkAt&) = delete;

    // Waits until `count` threads are parked at the point (or have passed it, once released);
    // false when the time ran out first.
    bool WaitUntilParked(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Lets the parked threads go on; threads reaching the point afterwards pass straight through.
    void Release();

  private:
    std::string name_;
};

}  // namespace talven::test_point

#define TALVEN_TEST_POINT(name) ::talven::test_point::Reach(name)
