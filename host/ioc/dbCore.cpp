// The IOC core: the current database (only the drivers that database definitions declare),
// the driver registry, and the commands dlload, dbLoadDatabase, iocInit, dbior and epicsEnvSet.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "dbAccessDefs.h"
#include "dbStaticLib.h"
#include "drvSup.h"
#include "iocsh.h"
#include "iocshRegisterCommon.h"
#include "registryCommon.h"

struct dbBase {
    struct Driver {
        std::string name;
        // Stays null for a name the registry lacks, which dbior tests before it calls anything.
        drvet *table;  // found in the registry by iocInit
    };
    std::vector<Driver> drivers;  // in the order the definitions declare them
};

// Null until a definition file has been read without error; iocInit and dbior take that as no
// database loaded.
struct dbBase *pdbbase = 0;

namespace {

// Libraries register from static initialisers, so the registry is built on first use.
std::map<std::string, drvet *> &driverRegistry()
{
    static std::map<std::string, drvet *> registry;
    return registry;
}

// Set by iocInit once its checks have passed and never cleared; from then on dbLoadDatabase and a
// second iocInit are refused.
bool iocInitDone = false;

std::string trim(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    // The last position is an index, so the length is last + 1 - first: "  ab " has first 2 and
    // last 3, which gives 2 characters.
    return text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

// "driver(name)" with blanks allowed around the parts.
bool parseDriver(const std::string &line, std::string *name)
{
    // Only six characters are compared, so "drivers(x)" gets past this test and fails at the
    // brackets, its rest being "s(x)".
    if (line.compare(0, 6, "driver") != 0)
        return false;
    std::string rest = trim(line.substr(6));
    // The size test comes first to keep both index reads in range when nothing follows the
    // keyword.
    if (rest.size() < 2 || rest[0] != '(' || rest[rest.size() - 1] != ')')
        return false;
    *name = trim(rest.substr(1, rest.size() - 2));
    if (name->empty())
        return false;
    // Plain ranges make the check the same in every locale; a blank or a quote inside the name
    // fails it.
    for (size_t i = 0; i < name->size(); i++) {
        char c = (*name)[i];
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

// Tries the directories of the colon-separated path in turn and returns the first stream that
// opens, which the caller must close. An absolute name, or a null or empty path, goes straight to
// fopen. *opened receives the name used, for error messages.
FILE *openDefinition(const char *file, const char *path, std::string *opened)
{
    *opened = file;
    if (!path || !*path || file[0] == '/')
        return fopen(file, "r");
    std::string dirs(path);
    // start may equal the size, so that a trailing colon still yields a last empty directory, read
    // as ".": the path "a:" tries a/file and then ./file.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        *opened = (dir.empty() ? std::string(".") : dir) + "/" + file;
        if (FILE *in = fopen(opened->c_str(), "r"))
            return in;
        start = end + 1;
    }
    *opened = file;
    return 0;
}

// Collects the names of the whole file before it touches the database, so one bad line leaves the
// earlier declarations as they were. The third argument is ignored.
long dbLoadDatabase(const char *file, const char *path, const char *)
{
    if (!file || !*file) {
        printf("Usage: dbLoadDatabase file.dbd\n");
        return -1;
    }
    if (iocInitDone) {
        printf("dbLoadDatabase: cannot load %s after iocInit\n", file);
        return -1;
    }
    std::string opened;
    FILE *in = openDefinition(file, path, &opened);
    if (!in) {
        printf("dbLoadDatabase: cannot open %s\n", file);
        return -1;
    }
    std::vector<std::string> declared;
    char buf[1024];
    unsigned lineNo = 0;
    bool ok = true;
    while (ok && fgets(buf, sizeof buf, in)) {
        lineNo++;
        std::string line = trim(buf), name;
        if (line.empty() || line[0] == '#')
            continue;
        if (parseDriver(line, &name)) {
            declared.push_back(name);
        } else {
            printf("dbLoadDatabase: %s line %u: not a driver declaration: %s\n", opened.c_str(),
                   lineNo, line.c_str());
            ok = false;
        }
    }
    fclose(in);
    if (!ok)
        return -1;
    // Created only after a file has been read to its end; a failed first load therefore still
    // leaves iocInit without a database.
    if (!pdbbase)
        pdbbase = new dbBase;
    // A name declared again, in this file or an earlier one, keeps its first place in the order.
    for (size_t i = 0; i < declared.size(); i++) {
        bool known = false;
        for (size_t d = 0; d < pdbbase->drivers.size(); d++)
            known = known || pdbbase->drivers[d].name == declared[i];
        if (!known) {
            dbBase::Driver driver = {declared[i], 0};
            pdbbase->drivers.push_back(driver);
        }
    }
    return 0;
}

// Binds each declared driver to its registered table and calls its init in the order of
// declaration. A driver that is not registered is reported and passed over, and the result of init
// is ignored, so neither changes the return value of 0.
int iocInit()
{
    if (iocInitDone) {
        printf("iocInit can only be called once\n");
        return -1;
    }
    if (!pdbbase) {
        printf("iocInit: Database not loaded\n");
        return -1;
    }
    // As EPICS does, through the error log: on standard error.
    fprintf(stderr, "Starting iocInit\n");
    // Set before the first init routine runs, so a command issued from one can neither add drivers
    // to the list being walked nor start a second pass.
    iocInitDone = true;
    for (size_t d = 0; d < pdbbase->drivers.size(); d++) {
        dbBase::Driver &driver = pdbbase->drivers[d];
        std::map<std::string, drvet *>::const_iterator it = driverRegistry().find(driver.name);
        if (it == driverRegistry().end()) {
            fprintf(stderr, "iocInit: driver %s not found\n", driver.name.c_str());
            continue;
        }
        driver.table = it->second;
        if (driver.table->init)
            (void)((long (*)(void))driver.table->init)();
    }
    fprintf(stderr, "iocRun: All initialization complete\n");
    return 0;
}

// A null or empty name reports each driver, any other only an exact match. The level goes
// unchanged to the report routine, and the result is 0 even when nothing matched.
long dbior(const char *name, int level)
{
    if (!pdbbase) {
        printf("No database loaded\n");
        return 0;
    }
    for (size_t d = 0; d < pdbbase->drivers.size(); d++) {
        const dbBase::Driver &driver = pdbbase->drivers[d];
        if (name && *name && driver.name != name)
            continue;
        if (!driver.table)
            printf("No driver entry table is present for %s\n", driver.name.c_str());
        else if (!driver.table->report)
            printf("Driver: %s No report available\n", driver.name.c_str());
        else {
            printf("Driver: %s\n", driver.name.c_str());
            (void)((long (*)(int))(void (*)(void))driver.table->report)(level);
        }
    }
    return 0;
}

const iocshArg dlloadArg0 = {"path/library.so", iocshArgString};
const iocshArg *const dlloadArgs[1] = {&dlloadArg0};
// The shell keeps a pointer to the definition, so it needs static storage, and the count must
// agree with the argument array.
const iocshFuncDef dlloadDef = {"dlload", 1, dlloadArgs, 0};

// Loaded for the life of the process, as the IOC's own dlload does.
void dlloadCall(const iocshArgBuf *args)
{
    // The library's static initialisers run inside dlopen and may register drivers, so dlload has
    // to come before iocInit for those drivers to be found.
    if (!dlopen(args[0].sval, RTLD_LAZY | RTLD_GLOBAL))
        printf("epicsLoadLibrary failed: %s\n", dlerror());
}

const iocshArg dbLoadDatabaseArg0 = {"file name", iocshArgString};
const iocshArg dbLoadDatabaseArg1 = {"path", iocshArgString};
const iocshArg dbLoadDatabaseArg2 = {"substitutions", iocshArgString};
const iocshArg *const dbLoadDatabaseArgs[3] = {&dbLoadDatabaseArg0, &dbLoadDatabaseArg1,
                                               &dbLoadDatabaseArg2};
const iocshFuncDef dbLoadDatabaseDef = {"dbLoadDatabase", 3, dbLoadDatabaseArgs, 0};

void dbLoadDatabaseCall(const iocshArgBuf *args)
{
    dbLoadDatabase(args[0].sval, args[1].sval, args[2].sval);
}

const iocshFuncDef iocInitDef = {"iocInit", 0, 0, 0};

void iocInitCall(const iocshArgBuf *)
{
    iocInit();
}

const iocshArg dbiorArg0 = {"driver name", iocshArgString};
const iocshArg dbiorArg1 = {"interest level", iocshArgInt};
const iocshArg *const dbiorArgs[2] = {&dbiorArg0, &dbiorArg1};
const iocshFuncDef dbiorDef = {"dbior", 2, dbiorArgs, 0};

void dbiorCall(const iocshArgBuf *args)
{
    dbior(args[0].sval, args[1].ival);
}

const iocshArg epicsEnvSetArg0 = {"name", iocshArgString};
const iocshArg epicsEnvSetArg1 = {"value", iocshArgString};
const iocshArg *const epicsEnvSetArgs[2] = {&epicsEnvSetArg0, &epicsEnvSetArg1};
const iocshFuncDef epicsEnvSetDef = {"epicsEnvSet", 2, epicsEnvSetArgs, 0};

void epicsEnvSetCall(const iocshArgBuf *args)
{
    if (!args[0].sval || !*args[0].sval) {
        fprintf(stderr, "Missing environment variable name argument.\n");
        return;
    }
    // Replaces an existing value; a missing one sets the variable to the empty string rather than
    // removing it.
    setenv(args[0].sval, args[1].sval ? args[1].sval : "", 1);
}

}  // namespace

void registerDrivers(DBBASE *, int nDrivers, const char *const *driverSupportNames,
                     struct drvet *const *drvsl)
{
    // insert leaves an existing entry alone, so the first table registered under a name stays in
    // force.
    for (int i = 0; i < nDrivers; i++)
        driverRegistry().insert(std::make_pair(std::string(driverSupportNames[i]), drvsl[i]));
}

// May run more than once, since registering a command again just replaces the same entry.
void iocshRegisterCommon(void)
{
    iocshPpdbbase = &pdbbase;
    iocshRegister(&dlloadDef, dlloadCall);
    iocshRegister(&dbLoadDatabaseDef, dbLoadDatabaseCall);
    iocshRegister(&iocInitDef, iocInitCall);
    iocshRegister(&dbiorDef, dbiorCall);
    iocshRegister(&epicsEnvSetDef, epicsEnvSetCall);
}
