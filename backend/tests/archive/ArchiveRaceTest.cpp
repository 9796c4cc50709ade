// The archive's readers and the retention worker at once: listings from several threads
// while passes delete the folders they read, and the worker started and stopped again and
// again. Every expired folder must go exactly once, announced by exactly one event.
#include "archive/ArchiveManager.h"
#include "archive/RetentionWorker.h"
#include "core/EventBus.h"
#include "kit/ArchiveFixture.h"
#include "kit/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

using kit::ArchiveFixture;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

TEST(ArchiveRaceIT, ListingsAndPurgesRunTogether)
{
    kit::LogCapture log{{"RetentionWorker", "ArchiveManager"}};
    ArchiveFixture archive;
    EventBus bus;
    const std::string root = archive.channelRoot("ch1");
    ArchiveFixture::addHours(root, "2099-01-01", "wav", {0, 1, 2}, 10); // never expires
    RetentionWorker worker(archive.settingsPtr(), &bus, RetentionTimings{milliseconds(1)});
    ArchiveManager manager(archive.settingsPtr());

    std::atomic<bool> done{false};
    std::atomic<size_t> events{0};
    std::thread reader([&] {
        auto sub = bus.subscribe();
        // Everything is published before `done`; an empty wait after it means drained.
        for (;;) {
            const bool finished = done.load();
            const std::optional<std::string> text = sub->next();
            if (!text || (text->empty() && finished))
                break;
            if (!text->empty())
                events.fetch_add(1);
        }
    });
    while (bus.subscriberCount() == 0)
        std::this_thread::yield();

    // Expired folders appear whole: built beside the root, then moved in.
    std::thread creator([&] {
        for (int i = 0; i < 200; ++i) {
            const std::string date = ArchiveFixture::dateOfDay(i); // 1970 onwards
            ArchiveFixture::addHours(archive.scratch("staging"), date, "wav", {10, 11}, 10);
            fs::rename(archive.scratch("staging/" + date), root + "/" + date);
        }
    });
    std::vector<std::thread> listers;
    for (int t = 0; t < 2; ++t)
        listers.emplace_back([&] {
            while (!done.load()) {
                manager.listSegmentDates("ch1");
                manager.listSegments("ch1", "", 100);
            }
        });

    for (int cycle = 0; cycle < 20; ++cycle) {
        worker.start();
        std::this_thread::sleep_for(milliseconds(5));
        worker.stop();
    }
    creator.join();
    worker.runOnce();
    done.store(true);
    for (std::thread& t : listers)
        t.join();
    reader.join();

    EXPECT_EQ(events.load(), 200u) << "one event per purged folder";
    const std::vector<SegmentDateCount> left = manager.listSegmentDates("ch1");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].date, "2099-01-01");
    EXPECT_EQ(left[0].count, 3);
    EXPECT_EQ(log.matching("", Poco::Message::PRIO_ERROR).size(), 0u) << "listings that race a purge only warn";
}

} // namespace
