// zephrun-fake-device PDU [FAULT...]: the scripted device of the suite as a program, for the
// checks in real IOCs. It answers every request on 127.0.0.1 with the PDU given in hex, its
// header built from the request's; the n-th request's answer carries the n-th FAULT, and every
// later one the last FAULT:
//   tid:N   the transaction identifier moved by N
//   pid:N   protocol identifier N
//   len:N   length field N
//   unit:N  unit identifier N
//   none    the header as it should be
// It says "serving on PORT" once it listens, and ends at SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "FakeDevice.h"

namespace {

// The answer with one fault in its header; false for a word that names none.
bool withFault(const std::string &word, Reply &reply)
{
    if (word == "none")
        return true;
    size_t colon = word.find(':');
    if (colon == std::string::npos || colon + 1 == word.size())
        return false;
    const std::string field = word.substr(0, colon), number = word.substr(colon + 1);
    char *end = nullptr;
    long value = strtol(number.c_str(), &end, 0);
    if (*end != '\0')
        return false;
    const bool field16 = value >= 0 && value <= 0xFFFF;
    if (field == "tid")
        reply.tid(static_cast<int>(value));
    else if (field == "pid" && field16)
        reply.protocol(static_cast<int>(value));
    else if (field == "len" && field16)
        reply.length(static_cast<int>(value));
    else if (field == "unit" && value >= 0 && value <= 0xFF)
        reply.unitId(static_cast<int>(value));
    else
        return false;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: zephrun-fake-device PDU [tid:N|pid:N|len:N|unit:N|none]...\n");
        return 2;
    }
    const std::string pdu = argv[1];
    std::vector<Reply> replies;
    for (int n = 2; n < argc; n++) {
        Reply reply = answer(pdu);
        if (!withFault(argv[n], reply)) {
            fprintf(stderr, "zephrun-fake-device: bad fault '%s'\n", argv[n]);
            return 2;
        }
        replies.push_back(reply);
    }
    if (replies.empty())
        replies.push_back(answer(pdu));
    // Blocked before the device's thread starts, so that only sigwait takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    FakeDevice device;
    for (size_t n = 0; n + 1 < replies.size(); n++)
        device.script(replies[n]);
    const Reply last = replies.back();
    device.respondWith([=](const std::string &) { return last; });
    printf("serving on %u\n", device.port());
    fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
