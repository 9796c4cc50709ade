// Cost of publishing one level-sized event text to 0, 1 and 20 subscribers. With no
// subscriber publish must cost next to nothing (the writer threads call it per block).
#include "core/EventBus.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

const std::string kLevelText =
    "{\"type\":\"level\",\"channelId\":\"ch1\",\"peakL\":0.501187,\"peakR\":0.498212,\"rmsL\":0.353553,"
    "\"rmsR\":0.351213,\"peakDbL\":-6.00,\"peakDbR\":-6.05,\"rmsDbL\":-9.03,\"rmsDbR\":-9.09,"
    "\"correlation\":0.998,\"lufsM\":-12.4,\"lufsI\":-13.1,\"hasVideo\":0}";

void BM_Publish(benchmark::State& state)
{
    EventBus bus;
    std::vector<std::shared_ptr<EventBus::Sub>> subs;
    for (int i = 0; i < state.range(0); ++i)
        subs.push_back(bus.subscribe());
    for (auto _ : state)
        bus.publish(kLevelText);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->Arg(20);
