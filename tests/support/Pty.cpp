/*
 * Plays the device at the far end of a serial line. Pty makes a pseudo-terminal pair and points a
 * symlink at its slave, so the port keeps one path across hangUp and reopen. LineDevice serves a
 * master descriptor on its own thread: it gathers bytes until the line goes quiet, records them as
 * a request and writes what the responder returns. It does not close the descriptor, which must
 * stay open until the destructor has joined the thread.
 */
#include "Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        perror(what);
        abort();
    }
}

}  // namespace

Pty::Pty()
{
    char dir[] = "/tmp/zephrun-pty-XXXXXX";
    check(mkdtemp(dir) != nullptr, "mkdtemp");
    dir_ = dir;
    path_ = dir_ + "/ttyModbus";
    open();
}

Pty::~Pty()
{
    hangUp();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
}

void Pty::open()
{
    struct termios raw;
    // cfmakeraw only changes certain flags, so the rest needs defined values first.
    memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    check(openpty(&master_, &slave_, nullptr, &raw, nullptr) == 0, "openpty");
    // A child process that inherited either side would keep the line open after hangUp.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // symlink fails on an existing path, so the link to the previous pair has to go first.
    unlink(path_.c_str());
    check(symlink(ttyname(slave_), path_.c_str()) == 0, "symlink");
}

int Pty::takeMaster()
{
    int fd = master_;
    // Forgotten here, so that hangUp does not close a descriptor the caller now owns.
    master_ = -1;
    return fd;
}

void Pty::hangUp()
{
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
    master_ = slave_ = -1;
}

void Pty::reopen()
{
    hangUp();
    open();
}

std::string withCrc(const std::string &bytes)
{
    unsigned crc = 0xFFFF;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return bytes + std::string(1, static_cast<char>(crc & 0xFF)) +
           std::string(1, static_cast<char>(crc >> 8));
}

std::string asciiFrame(const std::string &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    unsigned sum = 0;
    std::string text = ":";
    auto put = [&](unsigned char c) {
        text += hex[c >> 4];
        text += hex[c & 0xF];
    };
    for (unsigned char c : bytes) {
        sum += c;
        put(c);
    }
    // The check byte brings the sum of all bytes to 0 modulo 256: 01 03 00 00 00 0A add up to 0E,
    // so F2 follows.
    put(static_cast<unsigned char>(-sum));
    return text + "\r\n";
}

LineDevice::LineDevice(int masterFd, Responder responder)
    : fd_(masterFd), responder_(std::move(responder))
{
    // Started in the body, when every member that serve uses has been constructed.
    thread_ = std::thread(&LineDevice::serve, this);
}

LineDevice::~LineDevice()
{
    stopping_ = true;
    thread_.join();
}

std::vector<std::string> LineDevice::requests()
{
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

bool LineDevice::waitActions(unsigned n, int timeoutMs)
{
    for (int waited = 0; actions_.load() < n; waited += 5) {
        if (waited >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void LineDevice::write(const std::string &bytes)
{
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        perror("LineDevice::write");
}

void LineDevice::serve()
{
    const int quietMs = 5;
    std::string request;
    while (!stopping_) {
        struct pollfd pfd = {fd_, POLLIN, 0};
        // Before the first byte, 50 ms bounds how long a stop goes unnoticed; after it, 5 ms of
        // silence ends the request.
        int ready = poll(&pfd, 1, request.empty() ? 50 : quietMs);
        if (ready > 0 && (pfd.revents & POLLIN)) {
            char buf[512];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0)
                request.append(buf, static_cast<size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
            continue;
        }
        if (ready > 0) {  // no slave open for now
            // poll returns at once while the line is hung up, so without this pause the loop would
            // spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
            continue;
        }
        if (request.empty())
            continue;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Recorded before the answer goes out, so a test that has the reply also finds the
            // request.
            requests_.push_back(request);
        }
        for (const Action &action : responder_(request)) {
            for (int waited = 0; waited < action.delayMs && !stopping_; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            write(action.bytes);
            // Counted after the write, so waitActions does not return before the bytes were handed
            // over.
            actions_++;
        }
        request.clear();
    }
}
