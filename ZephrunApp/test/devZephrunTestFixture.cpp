// The typed record support table, so that the database access headers draw no deprecation.
#define USE_TYPED_RSET

#include "devZephrunTestFixture.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "callback.h"
#include "dbAccess.h"
#include "dbStaticLib.h"
#include "epicsEvent.h"
#include "epicsExit.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "epicsUnitTest.h"
#include "errlog.h"
#include "iocInit.h"
#include "iocsh.h"
#ifdef ZEPHRUN_HAVE_DBUNITTEST
#include "dbUnitTest.h"
#endif

namespace zephrunTest {

namespace {

// The test IOC's files: in the test's directory, its build directory or O.Common.
const char *const searchPath = ".:..:../O.Common";

// Never destroyed: the errlog thread may still deliver a line while the process exits.
struct Lines {
    // Guards both members below: keepLine changes them on the errlog thread while errlogLines
    // copies them on the test's thread.
    std::mutex lock;
    std::vector<std::string> lines;
    // The text after the last newline so far, kept until a later message completes the line.
    std::string partial;
};

Lines &kept()
{
    static Lines *lines = new Lines;
    return *lines;
}

// Joins messages into whole lines, since one message need not be one line: "ab" and then "c\nd"
// store the line "abc" and leave "d" in partial.
void keepLine(void *, const char *message)
{
    Lines &lines = kept();
    std::lock_guard<std::mutex> hold(lines.lock);
    lines.partial += message;
    size_t end;
    while ((end = lines.partial.find('\n')) != std::string::npos) {
        lines.lines.push_back(lines.partial.substr(0, end));
        lines.partial.erase(0, end + 1);
    }
}

// Finds a field for the read and write helpers below. dbNameToAddr returns 0 on success; a miss
// prints a diagnostic, so a misspelt name shows up in the test output.
bool address(const char *pv, DBADDR &addr)
{
    if (dbNameToAddr(pv, &addr) == 0)
        return true;
    testDiag("no field %s", pv);
    return false;
}

}  // namespace

void iocLoad(int (*registration)(struct dbBase *))
{
    // Room for every line iocInit prints at once: older bases drop what does not fit.
    errlogInit(1 << 20);
    // Comes after errlogInit because adding a listener starts errlog with its default buffer if
    // nothing has started it yet, and a size asked for later is then ignored.
    errlogAddListener(keepLine, nullptr);
#ifdef ZEPHRUN_HAVE_DBUNITTEST
    testdbPrepare();
    testdbReadDatabase("devZephrunTestIoc.dbd", searchPath, NULL);
#else
    if (dbReadDatabase(&pdbbase, "devZephrunTestIoc.dbd", searchPath, NULL) != 0)
        testAbort("devZephrunTestIoc.dbd: cannot be read");
#endif
    // Needs the definitions just read: it ties the compiled record and device support to the
    // entries in pdbbase.
    registration(pdbbase);
}

// Call between iocLoad and iocStart: the record types must be defined first, and records cannot be
// added once the IOC is built.
void iocLoadRecords(const char *file, const char *macros)
{
#ifdef ZEPHRUN_HAVE_DBUNITTEST
    testdbReadDatabase(file, searchPath, macros);
#else
    if (dbReadDatabase(&pdbbase, file, searchPath, macros) != 0)
        testAbort("%s: cannot be read", file);
#endif
}

void iocStart()
{
#ifdef ZEPHRUN_HAVE_DBUNITTEST
    testIocInitOk();
#else
    if (iocBuild() != 0 || iocRun() != 0)
        testAbort("iocInit failed");
#endif
}

void iocStop()
{
    // Runs the registered exit handlers now, while the process goes on and the database still
    // exists. On a base without dbUnitTest this is the whole shutdown.
    epicsExitCallAtExits();
#ifdef ZEPHRUN_HAVE_DBUNITTEST
    testIocShutdownOk();
    testdbCleanup();
#endif
}

// Adds up its own 0.02 s sleeps rather than reading a clock, so the default 20 s is about 1000
// calls of done, plus the time these take. done must therefore bear being called many times.
bool waitFor(const std::function<bool()> &done, double seconds)
{
    for (double waited = 0; waited < seconds; waited += 0.02) {
        if (done())
            return true;
        epicsThreadSleep(0.02);
    }
    // A last look, for what came true during the final sleep; it also gives a bound of 0 one
    // check.
    if (done())
        return true;
    testDiag("still not so after %g s", seconds);
    return false;
}

bool getDouble(const char *pv, double &value)
{
    DBADDR addr;
    long count = 1;
    return address(pv, addr) && dbGetField(&addr, DBR_DOUBLE, &value, NULL, &count, NULL) == 0;
}

bool getString(const char *pv, std::string &value)
{
    DBADDR addr;
    // One byte more than a DBR_STRING can fill, and zeroed, so the text ends in a NUL even at full
    // length.
    char text[MAX_STRING_SIZE + 1] = "";
    long count = 1;
    if (!address(pv, addr) || dbGetField(&addr, DBR_STRING, text, NULL, &count, NULL) != 0)
        return false;
    value = text;
    return true;
}

bool getLongs(const char *pv, std::vector<long> &values)
{
    DBADDR addr;
    if (!address(pv, addr))
        return false;
    // DBR_LONG elements are 32 bits wide whatever the size of long, hence a buffer of epicsInt32
    // that is copied afterwards. At least one element keeps data() usable.
    std::vector<epicsInt32> buffer(addr.no_elements > 0 ? addr.no_elements : 1);
    long count = addr.no_elements;
    if (dbGetField(&addr, DBR_LONG, buffer.data(), NULL, &count, NULL) != 0)
        return false;
    // dbGetField has lowered count to the elements the record really holds: 3 used out of 10 gives
    // 3 values.
    values.assign(buffer.begin(), buffer.begin() + count);
    return true;
}

double fieldOr(const char *pv, double otherwise)
{
    double value;
    return getDouble(pv, value) ? value : otherwise;
}

// Compares exactly, so it suits integers, menus and flags. A missing field is simply false, and a
// waitFor on it runs to its bound.
bool fieldIs(const char *pv, double want)
{
    double value;
    return getDouble(pv, value) && value == want;
}

bool putDouble(const char *pv, double value)
{
    DBADDR addr;
    return address(pv, addr) && dbPutField(&addr, DBR_DOUBLE, &value, 1) == 0;
}

bool putString(const char *pv, const char *value)
{
    DBADDR addr;
    // Zeroed, and filled with one character less than its size, so it stays terminated; a value
    // longer than 39 characters is cut.
    char text[MAX_STRING_SIZE] = "";
    strncpy(text, value, sizeof text - 1);
    return address(pv, addr) && dbPutField(&addr, DBR_STRING, text, 1) == 0;
}

bool putChars(const char *pv, const char *chars, long count)
{
    DBADDR addr;
    return address(pv, addr) && dbPutField(&addr, DBR_CHAR, chars, count) == 0;
}

// Takes a record name without a field, as ".PACT" is appended to it.
bool waitCompleted(const char *pv, double seconds)
{
    std::string pact = std::string(pv) + ".PACT";
    return waitFor([&pact] { return fieldIs(pact.c_str(), 0); }, seconds);
}

// The put processes an idle record before it returns, so an asynchronous one already has PACT set
// when the wait begins.
bool processAndWait(const char *pv, double seconds)
{
    std::string proc = std::string(pv) + ".PROC";
    return putDouble(proc.c_str(), 1) && waitCompleted(pv, seconds);
}

std::vector<std::string> errlogLines()
{
    // Flushed before the lock is taken: the errlog thread needs that lock in keepLine to deliver,
    // and a flush under it would wait for ever.
    errlogFlush();
    Lines &lines = kept();
    std::lock_guard<std::mutex> hold(lines.lock);
    return lines.lines;
}

// Counts lines equal to the whole text, not lines containing it; each match adds 1.
size_t errlogCount(const std::string &line)
{
    size_t n = 0;
    for (const std::string &have : errlogLines())
        n += have == line;
    return n;
}

StdoutCatch::StdoutCatch() : out_(nullptr), console_(-1)
{
    // Sends what is already buffered to the console, so that the file receives only what is
    // printed from here on.
    fflush(stdout);
    out_ = tmpfile();
    if (!out_) {
        testDiag("no temporary file for standard output");
        return;
    }
    // Keeps a second descriptor for the console, as dup2 then points descriptor 1 at the file.
    console_ = dup(1);
    dup2(fileno(out_), 1);
}

// Puts the console back if the test did not call text(); after text() there is nothing left to do.
StdoutCatch::~StdoutCatch()
{
    text();
}

std::string StdoutCatch::text()
{
    std::string caught;
    if (!out_)
        return caught;
    // Flushed while descriptor 1 still leads to the file; after the dup2 the buffered rest would
    // land on the console.
    fflush(stdout);
    dup2(console_, 1);
    close(console_);
    char buffer[256];
    rewind(out_);
    while (fgets(buffer, sizeof buffer, out_))
        caught += buffer;
    fclose(out_);
    // Marks the catch as over: a second text(), or the destructor, returns at once with an empty
    // string.
    out_ = nullptr;
    return caught;
}

std::string shellOutput(const char *command)
{
    FILE *out = tmpfile();
    if (!out) {
        testDiag("no temporary file for the output of '%s'", command);
        return "";
    }
    FILE *before = epicsGetStdout();
    // Redirects this thread alone, so output that a command leaves to another thread is not
    // caught.
    epicsSetThreadStdout(out);
    iocshCmd(command);
    // epicsGetStdout gives stdout for a thread without a stream of its own; NULL returns it to
    // that state instead of pinning stdout.
    epicsSetThreadStdout(before == stdout ? NULL : before);
    std::string text;
    char buffer[512];
    rewind(out);
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, out)) > 0)
        text.append(buffer, n);
    fclose(out);
    return text;
}

// What the held callback and the one queued behind it share. Freed once both have run; left
// alone when they did not within their bounds, since a callback thread may still reach it.
struct QueueHold::State {
    CALLBACK blocker, marker;
    // In order of use: block has begun, the test lets it go, block has finished with the state,
    // mark has run.
    epicsEventId entered, released, left, drained;
};

namespace {

void block(CALLBACK *callback)
{
    void *user;
    callbackGetUser(user, callback);
    QueueHold::State *state = static_cast<QueueHold::State *>(user);
    epicsEventSignal(state->entered);
    epicsEventWaitWithTimeout(state->released, 120);
    // Its last use of the state, which release() may free once this and drained have been
    // signalled.
    epicsEventSignal(state->left);
}

// Queued by release() at the same priority, so on a queue served by one thread it runs after what
// was queued during the hold.
void mark(CALLBACK *callback)
{
    void *user;
    callbackGetUser(user, callback);
    epicsEventSignal(static_cast<QueueHold::State *>(user)->drained);
}

}  // namespace

QueueHold::QueueHold(int priority) : state_(new State()), priority_(priority), holding_(false)
{
    state_->entered = epicsEventMustCreate(epicsEventEmpty);
    state_->released = epicsEventMustCreate(epicsEventEmpty);
    state_->left = epicsEventMustCreate(epicsEventEmpty);
    state_->drained = epicsEventMustCreate(epicsEventEmpty);
    callbackSetCallback(block, &state_->blocker);
    callbackSetPriority(priority, &state_->blocker);
    callbackSetUser(state_, &state_->blocker);
    callbackSetCallback(mark, &state_->marker);
    callbackSetPriority(priority, &state_->marker);
    callbackSetUser(state_, &state_->marker);
    callbackRequest(&state_->blocker);
    // The request only queues block; the hold is real once block runs and signals entered. Check
    // holding() before relying on it.
    holding_ = epicsEventWaitWithTimeout(state_->entered, 20) == epicsEventWaitOK;
    if (!holding_)
        testDiag("the callback queue of priority %d was not held within 20 s", priority);
}

bool QueueHold::release()
{
    // Already released, or given up after a timeout: nothing is left to wait for or free.
    if (!state_)
        return true;
    epicsEventSignal(state_->released);
    callbackRequest(&state_->marker);
    // Both signals are needed before the state is freed; each has its own 20 s, so this can take
    // 40 s.
    bool drained = epicsEventWaitWithTimeout(state_->left, 20) == epicsEventWaitOK &&
                   epicsEventWaitWithTimeout(state_->drained, 20) == epicsEventWaitOK;
    if (!drained) {
        testDiag("the callback queue of priority %d did not drain within 20 s", priority_);
        state_ = nullptr;  // still reachable from its queue: never freed
        return false;
    }
    epicsEventDestroy(state_->entered);
    epicsEventDestroy(state_->released);
    epicsEventDestroy(state_->left);
    epicsEventDestroy(state_->drained);
    delete state_;
    state_ = nullptr;
    holding_ = false;
    return true;
}

QueueHold::~QueueHold()
{
    release();
}

}  // namespace zephrunTest
