// What depends on the platform's type widths: the longest time limit on a 32-bit time_t.
#include <gtest/gtest.h>
#include <limits.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "Loopback.h"
#include "Zephrun.h"

namespace {

// The longest toutsec is more seconds than a 32-bit time_t holds: it must still be a long
// wait, never a negative limit that fails at once.
TEST(LongestTimeLimit, ConnectsAndWaitsForASlowAnswer)
{
    Listener listener;
    ModBusTCP_Link link = ZPR_Init("PLC1", "127.0.0.1", listener.port(), 1);
    ASSERT_EQ(0, ZPR_Connect(link, UINT_MAX));
    int device = listener.accept();
    ASSERT_GE(device, 0);
    std::thread slowDevice([device] {
        std::string request = recvExact(device, 12);
        usleep(300 * 1000);
        if (request.size() == 12)
            sendAll(device, std::string("\x00\x00\x00\x00\x00\x05\x01\x03\x02\x12\x34", 11));
    });
    unsigned short value = 0;
    EXPECT_EQ(0, ZPR_Function3(link, 0, 1, &value, UINT_MAX));
    EXPECT_EQ(0x1234, value);
    slowDevice.join();
    close(device);
    ZPR_Release(link);
}

}  // namespace
