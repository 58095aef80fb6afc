// Calls from worker threads to the GUI thread: each runs there, those of one
// thread in order, none is lost, and a call for an object gone meanwhile is
// dropped.
#include "guicall.h"

#include <QObject>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(GuiCall, CallsFromWorkersRunOnTheGuiThreadInOrderNoneLost)
{
    gui::prepareGuiCalls();
    QObject receiver;
    constexpr int kThreads = 3, kCalls = 500;
    const std::thread::id gui = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(kThreads); // GUI thread only
    int elsewhere = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i)
                gui::callOnGui(&receiver, [&, t, i] {
                    if (std::this_thread::get_id() != gui)
                        ++elsewhere;
                    seen[t].push_back(i);
                });
        });
    for (std::thread& w : workers)
        w.join();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const auto& s : seen)
            if (s.size() < size_t(kCalls))
                return false;
        return true;
    }));
    EXPECT_EQ(elsewhere, 0);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(seen[t].size(), size_t(kCalls));
        for (int i = 0; i < kCalls; ++i)
            ASSERT_EQ(seen[t][i], i);
    }
}

TEST(GuiCall, ACallForAnObjectGoneMeanwhileIsDropped)
{
    gui::prepareGuiCalls();
    auto gone = std::make_unique<QObject>();
    QObject stays;
    bool ranGone = false, ranStays = false;
    std::thread worker([&] {
        gui::callOnGui(gone.get(), [&] { ranGone = true; });
        gui::callOnGui(&stays, [&] { ranStays = true; });
    });
    worker.join();
    gone.reset(); // before the GUI thread's loop runs again
    ASSERT_TRUE(QTest::qWaitFor([&] { return ranStays; }));
    EXPECT_FALSE(ranGone);
}

} // namespace
