/*
 * Runs one thread that accepts a loopback connection, serves it until it ends, then takes the
 * next. For each request it takes a reply from the script, or else from the responder, and builds
 * the answer from the request's own header, altered as the reply asks. The script, the responder,
 * the recorded requests and the answered count are shared with the test's threads under one lock.
 * Waits are cut into short slices so that the stop flag set by the destructor is noticed before
 * its join.
 */
#include "FakeDevice.h"

#include <chrono>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

std::string hexBytes(const std::string &hex)
{
    std::string bytes;
    std::string digits;
    for (char c : hex) {
        if (c == ' ')
            continue;
        digits += c;
        if (digits.size() == 2) {
            bytes += static_cast<char>(strtoul(digits.c_str(), nullptr, 16));
            digits.clear();
        }
    }
    if (!digits.empty())
        abort();  // an odd number of digits is a typo in a table
    return bytes;
}

std::string hexText(const std::string &bytes)
{
    std::string text;
    char part[4];
    for (unsigned char b : bytes) {
        snprintf(part, sizeof part, text.empty() ? "%02X" : " %02X", b);
        text += part;
    }
    return text;
}

unsigned get16(const std::string &bytes, size_t at)
{
    return (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

Reply answer(const std::string &hexPdu)
{
    return rawAnswer(hexBytes(hexPdu));
}

Reply rawAnswer(const std::string &pduBytes)
{
    Reply reply;
    reply.pdu = pduBytes;
    return reply;
}

Reply silence()
{
    Reply reply;
    reply.kind = Reply::Silence;
    return reply;
}

Reply closeConnection()
{
    Reply reply;
    reply.kind = Reply::Close;
    return reply;
}

namespace {

const int pollMs = 20;

// Reads exactly n bytes; false on close, error or stop.
bool readExact(int fd, std::string &out, size_t n, const std::atomic<bool> &stopping)
{
    return !stopping && recvExactWhile(fd, n, out, pollMs, [&] { return !stopping; });
}

void put16(std::string &s, size_t at, unsigned value)
{
    s[at] = static_cast<char>((value >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(value & 0xFF);
}

}  // namespace

// thread_ is declared last in the class, so the members serve() uses are constructed before the
// thread starts.
FakeDevice::FakeDevice() : thread_(&FakeDevice::serve, this) {}

FakeDevice::~FakeDevice()
{
    stopping_ = true;
    thread_.join();
}

void FakeDevice::script(const Reply &reply)
{
    std::lock_guard<std::mutex> hold(lock_);
    script_.push_back(reply);
}

void FakeDevice::respondWith(Responder responder)
{
    std::lock_guard<std::mutex> hold(lock_);
    responder_ = responder;
}

std::vector<std::string> FakeDevice::requests()
{
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

std::string FakeDevice::lastRequest()
{
    std::lock_guard<std::mutex> hold(lock_);
    return requests_.empty() ? std::string() : requests_.back();
}

void FakeDevice::reset()
{
    std::lock_guard<std::mutex> hold(lock_);
    script_.clear();
    requests_.clear();
    // The responder stays in place; waitAnswered() counts from zero again.
    answered_ = 0;
}

bool FakeDevice::waitAnswered(size_t n, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += pollMs) {
        {
            // Held for the test alone, not the sleep: the serving thread needs the lock to raise
            // the count.
            std::lock_guard<std::mutex> hold(lock_);
            if (answered_ >= n)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return false;
}

bool FakeDevice::pause(int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_)
            return false;
        // A pause is rounded up to whole slices: 30 ms takes two sleeps of 20.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms < pollMs ? ms : pollMs));
    }
    return !stopping_;
}

void FakeDevice::serve()
{
    while (!stopping_) {
        int fd = listener_.accept(pollMs);
        if (fd < 0)
            continue;
        serveConnection(fd);
    }
}

bool FakeDevice::serveConnection(int fd)
{
    bool open = true;
    while (open && !stopping_) {
        std::string header, pdu;
        if (!readExact(fd, header, 7, stopping_))
            break;
        // The length counts the unit byte, already read as the header's seventh, so 6 leaves a PDU
        // of 5 bytes. Zero is refused because len - 1 would wrap around.
        size_t len = get16(header, 4);
        if (len < 1 || !readExact(fd, pdu, len - 1, stopping_))
            break;
        std::string request = header + pdu;
        Reply reply = silence();
        Responder responder;
        {
            std::lock_guard<std::mutex> hold(lock_);
            requests_.push_back(request);
            if (!script_.empty()) {
                reply = script_.front();
                script_.pop_front();
            } else {
                // Copied here and called after the lock is released, so a responder may itself
                // call requests() or script() without deadlock.
                responder = responder_;
            }
        }
        if (responder)
            reply = responder(request);
        if (reply.kind == Reply::Close) {
            open = false;
        } else if (reply.kind == Reply::Answer) {
            sendReply(fd, request, reply);
            if (reply.sendOnly != std::string::npos)
                open = false;
            if (reply.resetAfter) {
                // Lingering for zero seconds makes close() abort the connection with an RST
                // instead of ending it in order.
                struct linger hard = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                open = false;
            }
        }
        // Silence and a close count as answered too, and an answer counts only after its last
        // piece or an interrupted pause.
        std::lock_guard<std::mutex> hold(lock_);
        answered_++;
    }
    close(fd);
    return true;
}

void FakeDevice::sendReply(int fd, const std::string &request, const Reply &reply)
{
    std::string adu = request.substr(0, 7) + reply.pdu;
    unsigned tid = get16(request, 0);
    // The mask keeps the sum in 16 bits: a delta of -1 on transaction 0 gives FFFF.
    put16(adu, 0, (tid + static_cast<unsigned>(reply.tidDelta)) & 0xFFFF);
    put16(adu, 2, static_cast<unsigned>(reply.pid));
    put16(adu, 4, reply.len >= 0 ? static_cast<unsigned>(reply.len) : reply.pdu.size() + 1);
    if (reply.unit >= 0)
        adu[6] = static_cast<char>(reply.unit);
    if (reply.repeated)
        adu += adu;
    // Cut after the doubling, so sendOnly may reach into the second copy; its default, npos,
    // exceeds every size and cuts nothing.
    if (reply.sendOnly < adu.size())
        adu.resize(reply.sendOnly);

    if (!pause(reply.delayMs))
        return;
    size_t from = 0;
    // Cuts are offsets from the start of the ADU and must ascend: 3 and 8 in 12 bytes send pieces
    // of 3, 5 and 4. One past the end stops the splitting, and the rest goes out whole.
    for (size_t cut : reply.cuts) {
        if (cut > adu.size())
            break;
        sendAll(fd, adu.substr(from, cut - from));
        from = cut;
        if (!pause(reply.gapMs))
            return;
    }
    sendAll(fd, adu.substr(from));
}
