#include "engine/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace std::chrono_literals;

namespace {

// Runs one piece of work on the pool and waits until it has run.
void RunOn(CWorkPool& pool, std::chrono::steady_clock::time_point due, bool withDue)
{
    std::promise<void> ran;
    auto done = ran.get_future();
    auto work = [&ran] { ran.set_value(); };
    ASSERT_TRUE(withDue ? pool.Post(work, due) : pool.Post(work));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
}

} // namespace

// Work counts as late only when it was due and a thread took it up more than
// half a second after that; the timer hands its due time over.
TEST(WorkPool, CountsWorkTakenUpLateAfterItsDueTime)
{
    CWorkPool pool("test", 1);
    const auto now = std::chrono::steady_clock::now();
    RunOn(pool, {}, false);
    EXPECT_EQ(pool.LateCount(), 0u) << "work without a due time";
    RunOn(pool, now + 1h, true);
    EXPECT_EQ(pool.LateCount(), 0u) << "taken up before it was due";
    RunOn(pool, now - 2s, true);
    EXPECT_EQ(pool.LateCount(), 1u) << "two seconds late";

    CTimerQueue timer;
    std::promise<void> ran;
    auto done = ran.get_future();
    timer.Schedule(std::chrono::steady_clock::now() - 3s, pool, [&ran] { ran.set_value(); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pool.LateCount(), 2u) << "a timer entry long past its time";
}
