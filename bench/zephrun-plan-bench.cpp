// How long the device layer takes to plan the polls of a large database: N records (100 000 by
// default) scattered over the four read codes with gaps, on the link's period and two periodic
// scans, planned in one call as iocInit plans a link's records. Prints the median and the
// fastest of the rounds; nothing is asserted.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "devZephrunPlan.h"

using namespace zephrunDev;

namespace {

std::vector<PlanRange> database(unsigned records)
{
    std::mt19937 random(100000);
    std::vector<PlanRange> ranges;
    ranges.reserve(records);
    const unsigned codes[] = {1, 2, 3, 4};
    for (unsigned n = 0; n < records; n++) {
        unsigned fcode = codes[n % 4];
        // Mostly single values, some 32-bit and 64-bit ones and a few arrays.
        unsigned pick = static_cast<unsigned>(random() % 100);
        unsigned count = fcode <= 2 ? (pick < 95 ? 1 : 16) : pick < 70 ? 1 : pick < 90 ? 2 : pick < 98 ? 4 : 50;
        unsigned offset = static_cast<unsigned>(random() % (65536 - count));
        unsigned scan = static_cast<unsigned>(random() % 10);
        double period = scan < 6 ? 0.1 : scan < 9 ? 1.0 : 10.0;
        ranges.push_back(PlanRange{fcode, period, offset, count});
    }
    return ranges;
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned records = 100000, rounds = 11;
    for (int a = 1; a + 1 < argc; a += 2) {
        if (!strcmp(argv[a], "--records"))
            records = static_cast<unsigned>(atoi(argv[a + 1]));
        else if (!strcmp(argv[a], "--rounds"))
            rounds = static_cast<unsigned>(atoi(argv[a + 1]));
    }
    if (records == 0 || rounds == 0) {
        fprintf(stderr, "usage: %s [--records N] [--rounds N]\n", argv[0]);
        return 2;
    }
    std::vector<PlanRange> ranges = database(records);
    std::vector<double> ms;
    size_t blocks = 0;
    for (unsigned r = 0; r < rounds; r++) {
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        Plan plan = planBlocks(ranges);
        std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        blocks = plan.blocks.size();
    }
    std::sort(ms.begin(), ms.end());
    printf("planned %u records into %zu blocks: median %.1f ms, fastest %.1f ms, of %u rounds\n",
           records, blocks, ms[ms.size() / 2], ms.front(), rounds);
    return 0;
}
