// A serial line as a pseudo-terminal pair: the library opens the slave side by a path of
// its own (a symlink that a reopened pair takes over), the device is served on the master.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Pty {
public:
    Pty();   // a pair, and the path pointing at its slave
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &path() const { return path_; }
    // The master side, for a device to serve; takeMaster hands it over (the caller closes it).
    int master() const { return master_; }
    int takeMaster();
    // Closes both sides, as a device unplugged: the library's port hangs up.
    void hangUp();
    // A new pair behind the same path, as the device plugged in again.
    void reopen();

private:
    void open();
    std::string dir_, path_;
    int master_ = -1, slave_ = -1;  // the slave is held so that the master never reads EIO
};

// CRC-16 of Modbus RTU, appended low byte first.
std::string withCrc(const std::string &bytes);
// ASCII framing of unit and PDU bytes: ':', hex, LRC, CR LF.
std::string asciiFrame(const std::string &bytes);

// A scripted device on a master side: reads each request (bytes until the line is quiet for
// a few milliseconds), keeps it, and runs the responder's actions for it.
class LineDevice {
public:
    struct Action {
        std::string bytes;  // written after delayMs
        int delayMs = 0;
    };
    using Responder = std::function<std::vector<Action>(const std::string &request)>;

    LineDevice(int masterFd, Responder responder);
    ~LineDevice();
    LineDevice(const LineDevice &) = delete;
    LineDevice &operator=(const LineDevice &) = delete;

    std::vector<std::string> requests();
    // Waits until n actions in all have been written; false after timeoutMs.
    bool waitActions(unsigned n, int timeoutMs = 5000);
    void write(const std::string &bytes);  // unasked, as noise or another master's frame

private:
    void serve();
    int fd_;
    Responder responder_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::atomic<unsigned> actions_{0};
    std::thread thread_;
};
