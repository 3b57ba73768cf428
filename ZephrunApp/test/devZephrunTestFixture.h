// What the module's in-process IOC tests share: the IOC started and stopped on every base (with
// base's dbUnitTest where it has one, R3.15 on; with iocBuild and iocRun on R3.14), fields read,
// written and waited for within bounds, the errlog lines and a shell command's output kept, and
// a callback queue held still while a test shows what does not need it.
#ifndef INC_devZephrunTestFixture_H
#define INC_devZephrunTestFixture_H

#include <stddef.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

struct dbBase;

namespace zephrunTest {

// The database definitions of the test IOC (devZephrunTestIoc.dbd) and its registration, then
// the records of each file with the macros. The errlog lines are kept from here on.
void iocLoad(int (*registration)(struct dbBase *));
void iocLoadRecords(const char *file, const char *macros);
void iocStart();
// The workers stop before the database goes (the IOC's exit), then the IOC shuts down where
// the base can.
void iocStop();

// Waits long, as a shared machine may need, for what the polls and writes bring about; false
// (with a line saying so) when the bound ran out first.
bool waitFor(const std::function<bool()> &done, double seconds = 20);

// A field's value; false when the record or field is missing or cannot be read so.
bool getDouble(const char *pv, double &value);
bool getString(const char *pv, std::string &value);
// An array field as DBR_LONG, as many elements as it holds (NORD).
bool getLongs(const char *pv, std::vector<long> &values);
double fieldOr(const char *pv, double otherwise);
bool fieldIs(const char *pv, double want);
bool putDouble(const char *pv, double value);
bool putString(const char *pv, const char *value);
bool putChars(const char *pv, const char *chars, long count);
// Processes the record (a put to PROC) and waits until it has completed (PACT clear).
bool processAndWait(const char *pv, double seconds = 20);
// Waits until the record no longer waits for its device.
bool waitCompleted(const char *pv, double seconds = 20);

// The errlog lines since iocLoad, each without its newline (all delivered before it returns).
std::vector<std::string> errlogLines();
size_t errlogCount(const std::string &line);

// What a shell command printed through EPICS's stdio.
std::string shellOutput(const char *command);

// The process's own standard output (where the library prints its lines and trace), caught in
// a file from construction until text(), which gives it back and puts the console back.
class StdoutCatch {
public:
    StdoutCatch();
    ~StdoutCatch();
    std::string text();
    StdoutCatch(const StdoutCatch &) = delete;
    StdoutCatch &operator=(const StdoutCatch &) = delete;

private:
    FILE *out_;
    int console_;
};

// Holds the callback queue of one priority: its thread runs a callback that waits until
// release() (or, at most, two minutes), so that nothing queued behind it runs meanwhile.
class QueueHold {
public:
    struct State;  // what the held callback and the one behind it share
    explicit QueueHold(int priority);
    ~QueueHold();
    QueueHold(const QueueHold &) = delete;
    QueueHold &operator=(const QueueHold &) = delete;
    bool holding() const { return holding_; }
    // Lets the queue go and waits until what was queued behind the hold has run.
    bool release();

private:
    State *state_;
    int priority_;
    bool holding_;
};

}  // namespace zephrunTest

#endif
