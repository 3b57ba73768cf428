// zephrun-fake-device PDU [TID-DELTA]: the scripted device of the suite as a program, for
// the checks in real IOCs. It answers every request on 127.0.0.1 with the PDU given in hex,
// its header built from the request's with the transaction identifier moved by TID-DELTA,
// says "serving on PORT" once it listens, and ends at SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "FakeDevice.h"

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: zephrun-fake-device PDU [TID-DELTA]\n");
        return 2;
    }
    const std::string pdu = argv[1];
    const int tidDelta = argc == 3 ? atoi(argv[2]) : 0;
    // Blocked before the device's thread starts, so that only sigwait takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    FakeDevice device;
    device.respondWith([=](const std::string &) { return answer(pdu).tid(tidDelta); });
    printf("serving on %u\n", device.port());
    fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
