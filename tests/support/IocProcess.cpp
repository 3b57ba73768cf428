/*
 * Runs the IOC program on a script held in a temporary file and collects its output, error text
 * and exit status. The parent drains both pipes together, since a child blocked on a full one
 * would never finish, then reaps the child and deletes the script. The status is set only when
 * both pipes ended within the limit and the child exited by itself; otherwise it keeps its initial
 * value.
 */
#include "IocProcess.h"

#include <ctype.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef ZEPHRUN_IOC_PATH
#error "the build passes the path of zephrunIoc as ZEPHRUN_IOC_PATH"
#endif

namespace {

const int limitMs = 60000;  // far beyond any script of the suite

double nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Accepts only colour sequences, digits and semicolons closed by "m". For "\x1b[31;1m" at 0, *end
// becomes 7; it is left unset on false.
bool isEscape(const std::string &line, size_t at, size_t *end)
{
    if (line.compare(at, 2, "\x1b[") != 0)
        return false;
    size_t i = at + 2;
    while (i < line.size() && (isdigit(static_cast<unsigned char>(line[i])) || line[i] == ';'))
        i++;
    if (i == line.size() || line[i] != 'm')
        return false;
    *end = i + 1;
    return true;
}

// The text without the presentation of the EPICS 7 shell, which this suite may run on with
// a real libCom: colours, the lines that only hold them or the rule between help entries,
// and "ERROR " before the shell's own errors.
std::string withoutDecoration(const std::string &text)
{
    std::string plain;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t stop = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(start, stop - start);
        start = stop;
        std::string bare;
        bool decorated = false;
        for (size_t i = 0, end; i < line.size();) {
            if (isEscape(line, i, &end)) {
                decorated = true;
                i = end;
            } else {
                bare += line[i++];
            }
        }
        // Lines without an escape pass untouched, so the script's own blank lines survive.
        if (decorated && bare.find_first_not_of(" \n") == std::string::npos)
            continue;
        if (decorated && bare.compare(0, 6, "ERROR ") == 0)
            bare.erase(0, 6);
        plain += bare;
    }
    return plain;
}

}  // namespace

IocRun runIoc(const std::string &script, const std::map<std::string, const char *> &env)
{
    IocRun run;
    char path[] = "/tmp/zephrun-stcmd-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return run;
    run.script = strrchr(path, '/') + 1;
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
        close(fd);
        unlink(path);
        return run;
    }
    close(fd);

    int outPipe[2], errPipe[2];
    // Close-on-exec drops the pipes' original descriptors in the IOC; the copies dup2 makes on 1
    // and 2 do not inherit the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        unlink(path);
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (const auto &var : env) {
            if (var.second)
                setenv(var.first.c_str(), var.second, 1);
            else
                unsetenv(var.first.c_str());
        }
        execl(ZEPHRUN_IOC_PATH, "zephrunIoc", path, static_cast<char *>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held a write end, read() would never report the end of the output.
    close(outPipe[1]);
    close(errPipe[1]);
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *texts[2] = {&run.out, &run.err};
    int open = 2;
    double deadline = nowMs() + limitMs;
    while (open > 0 && pid > 0) {
        // Worked out anew each round, so the limit covers the whole run, not each wait.
        int left = static_cast<int>(deadline - nowMs());
        if (left <= 0 || poll(fds, 2, left) <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so the other stream can go on alone.
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (int i = 0; i < 2; i++)
        if (fds[i].fd >= 0)
            close(fds[i].fd);
    if (pid > 0) {
        // A stream still open means the limit passed or poll failed; without the kill, waitpid
        // could block on a hung IOC.
        if (open > 0)
            kill(pid, SIGKILL);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        if (open == 0 && WIFEXITED(wstatus))
            run.status = WEXITSTATUS(wstatus);
    }
    unlink(path);
    run.out = withoutDecoration(run.out);
    run.err = withoutDecoration(run.err);
    return run;
}
