// A scripted Modbus/TCP device on 127.0.0.1 for the faults a real server does not make.
//
// It reads each request ADU whole (header, then the PDU its len announces), keeps a copy,
// and answers with the next scripted Reply; with the script empty it asks the responder,
// and without one it stays silent. A closed connection is followed by the next one.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"

// Bytes from a hex text such as "03 04 12 34"; spaces are ignored.
std::string hexBytes(const std::string &hex);
// A hex text of bytes, "03 04 12 34", for messages.
std::string hexText(const std::string &bytes);
// The big-endian 16-bit value at an offset.
unsigned get16(const std::string &bytes, size_t at);

struct Reply {
    enum Kind { Answer, Silence, Close } kind = Answer;
    std::string pdu;          // the response PDU; the header is built from the request
    int tidDelta = 0;         // added to the request's tID
    int pid = 0;
    int len = -1;             // -1: PDU size + 1
    int unit = -1;            // -1: the request's unit
    std::vector<size_t> cuts; // split points in the ADU, each piece sent after gapMs
    int delayMs = 0;          // before the first piece
    int gapMs = 0;
    bool resetAfter = false;  // abort the connection (RST) once the answer is out
    size_t sendOnly = std::string::npos; // send this many ADU bytes, then close
    bool repeated = false;    // the whole ADU goes out twice, as from a device that repeats

    // Chained settings for table rows.
    Reply &tid(int delta) { tidDelta = delta; return *this; }
    Reply &protocol(int value) { pid = value; return *this; }
    Reply &length(int value) { len = value; return *this; }
    Reply &unitId(int value) { unit = value; return *this; }
    Reply &after(int ms) { delayMs = ms; return *this; }
    Reply &pieces(std::vector<size_t> at, int gap) { cuts = at; gapMs = gap; return *this; }
    Reply &thenReset() { resetAfter = true; return *this; }
    Reply &cutAfter(size_t n) { sendOnly = n; return *this; }
    Reply &twice() { repeated = true; return *this; }
};

Reply answer(const std::string &hexPdu);
Reply rawAnswer(const std::string &pduBytes);
Reply silence();
Reply closeConnection();

class FakeDevice {
public:
    using Responder = std::function<Reply(const std::string &requestAdu)>;

    FakeDevice();
    ~FakeDevice();
    FakeDevice(const FakeDevice &) = delete;
    FakeDevice &operator=(const FakeDevice &) = delete;

    unsigned short port() const { return listener_.port(); }
    void script(const Reply &reply);        // answers the next unanswered request
    void respondWith(Responder responder);  // answers once the script is used up
    std::vector<std::string> requests();    // every request ADU received, in order
    std::string lastRequest();
    void reset();  // forgets the script and the requests received
    // Waits until n requests have been answered (or given no answer); false on timeout.
    bool waitAnswered(size_t n, int timeoutMs = 5000);

private:
    void serve();
    bool serveConnection(int fd);
    bool pause(int ms);  // false when stopping
    void sendReply(int fd, const std::string &request, const Reply &reply);

    Listener listener_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::deque<Reply> script_;
    Responder responder_;
    std::vector<std::string> requests_;
    size_t answered_ = 0;
    std::thread thread_;
};
