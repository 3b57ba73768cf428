/*
 * Points descriptors 1 and 2 at unlinked temporary files and, on stop, puts the saved descriptors
 * back and reads the files into strings.
 */
#include "Capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

int tempFile()
{
    char path[] = "/tmp/zephrun-capture-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        abort();
    }
    unlink(path);
    return fd;
}

std::string slurp(int fd)
{
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

}  // namespace

Capture::Capture()
    : savedOut_(dup(1)), savedErr_(dup(2)), fileOut_(tempFile()), fileErr_(tempFile()), active_(true)
{
    // Text buffered before the capture belongs to the old streams; unflushed, it would end up in
    // the capture files.
    fflush(stdout);
    fflush(stderr);
    dup2(fileOut_, 1);
    dup2(fileErr_, 2);
}

Capture::~Capture()
{
    stop();
}

void Capture::stop()
{
    if (!active_)
        return;
    // Cleared first, so that the destructor after an explicit stop() closes nothing twice.
    active_ = false;
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    out_ = slurp(fileOut_);
    err_ = slurp(fileErr_);
}
