// Runs zephrunIoc on a start-up script, with no input, and collects what it prints.
#pragma once

#include <map>
#include <string>

struct IocRun {
    std::string script;  // the script's base name, as the shell names it in its messages
    std::string out, err;
    int status = -1;     // exit status, -1 when it did not end by itself in time
};

// env: variables to set, or to unset where the value is null.
IocRun runIoc(const std::string &script, const std::map<std::string, const char *> &env = {});
