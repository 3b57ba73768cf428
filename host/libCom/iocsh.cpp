// The IOC shell: reads command lines from a script, standard input or a string, splits
// them into words, converts the words to the arguments a command declares and calls it.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "iocsh.h"

struct dbBase **iocshPpdbbase = 0;

namespace {

struct Command {
    const iocshFuncDef *def;
    iocshCallFunc func;
};

// Commands register from static initialisers of libraries in any order, so the table
// is built on first use.
std::mutex &commandsLock()
{
    static std::mutex lock;
    return lock;
}

std::map<std::string, Command> &commands()
{
    static std::map<std::string, Command> table;
    return table;
}

bool findCommand(const std::string &name, Command *command)
{
    std::lock_guard<std::mutex> hold(commandsLock());
    std::map<std::string, Command>::const_iterator it = commands().find(name);
    if (it == commands().end())
        return false;
    *command = it->second;
    return true;
}

// Where the line being run came from, for the prefix of error messages.
struct Source {
    const char *file;  // null for standard input and iocshCmd
    unsigned line;
};

void showError(const Source &source, const char *format, ...) __attribute__((format(printf, 2, 3)));

void showError(const Source &source, const char *format, ...)
{
    fflush(stdout);
    if (source.file)
        fprintf(stderr, "%s line %u: ", source.file, source.line);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(' || c == ')' || c == ',';
}

// Blanks, parentheses and commas separate words; double quotes group; a backslash takes
// the next character as it is.
bool splitWords(const std::string &line, std::vector<std::string> *words, const Source &source)
{
    std::string word;
    bool inWord = false, inQuote = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            inWord = true;
        } else if (c == '"') {
            inQuote = !inQuote;
            inWord = true;
        } else if (!inQuote && isSeparator(c)) {
            if (inWord)
                words->push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inQuote) {
        showError(source, "Unbalanced quote.");
        return false;
    }
    if (inWord)
        words->push_back(word);
    return true;
}

void help(const std::vector<std::string> &words)
{
    std::lock_guard<std::mutex> hold(commandsLock());
    if (words.size() < 2) {
        printf("Type 'help <command>' to see the arguments of <command>.\n");
        for (std::map<std::string, Command>::const_iterator it = commands().begin();
             it != commands().end(); ++it)
            printf("%s\n", it->first.c_str());
        return;
    }
    for (size_t i = 1; i < words.size(); i++) {
        std::map<std::string, Command>::const_iterator it = commands().find(words[i]);
        if (it == commands().end())
            continue;
        const iocshFuncDef *def = it->second.def;
        printf("%s", def->name);
        for (int a = 0; a < def->nargs; a++)
            printf(" %s", def->arg[a]->name);
        putchar('\n');
    }
}

// Fills one argument from its word (null when the line has none); false when the
// command must not be called.
bool convertArgument(const iocshArg *arg, std::string *word, iocshArgBuf *buf, const Source &source)
{
    char *end;
    switch (arg->type) {
    case iocshArgInt:
        buf->ival = 0;
        if (word) {
            long value = strtol(word->c_str(), &end, 0);
            if (*end) {
                showError(source, "Illegal integer '%s'", word->c_str());
                return false;
            }
            buf->ival = static_cast<int>(value);
        }
        return true;
    case iocshArgDouble:
        buf->dval = 0.0;
        if (word) {
            double value = strtod(word->c_str(), &end);
            if (*end) {
                showError(source, "Illegal double '%s'", word->c_str());
                return false;
            }
            buf->dval = value;
        }
        return true;
    case iocshArgString:
        buf->sval = word ? &(*word)[0] : 0;
        return true;
    case iocshArgPdbbase:
        if (word && !word->empty() && (*word)[0] != '0' && *word != "pdbbase") {
            showError(source, "Expecting 'pdbbase' got '%s'", word->c_str());
            return false;
        }
        if (!iocshPpdbbase || !*iocshPpdbbase) {
            showError(source, "pdbbase not present");
            return false;
        }
        buf->vval = *iocshPpdbbase;
        return true;
    default:
        break;  // no command of this library or its tests takes the other kinds
    }
    showError(source, "Illegal argument type %d", static_cast<int>(arg->type));
    return false;
}

enum LineResult { lineDone, lineExit };

LineResult runLine(const std::string &line, const Source &source)
{
    size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || line[first] == '#')
        return lineDone;
    std::vector<std::string> words;
    if (!splitWords(line, &words, source) || words.empty())
        return lineDone;
    const std::string &name = words[0];
    if (name == "exit")
        return lineExit;
    if (name == "help") {
        help(words);
        return lineDone;
    }
    Command command;
    if (!findCommand(name, &command)) {
        showError(source, "Command %s not found.", name.c_str());
        return lineDone;
    }
    const iocshFuncDef *def = command.def;
    int nargs = def->nargs > 0 ? def->nargs : 0;
    std::vector<iocshArgBuf> args(static_cast<size_t>(nargs) + 1);
    for (int i = 0; i < nargs; i++) {
        size_t w = static_cast<size_t>(i) + 1;
        if (!convertArgument(def->arg[i], w < words.size() ? &words[w] : 0, &args[i], source))
            return lineDone;
    }
    command.func(&args[0]);
    fflush(stdout);
    return lineDone;
}

// Runs the lines of a stream until exit or end of input. Standard input gets the prompt,
// tty or not, and its lines are not echoed; a script's lines are echoed, and its messages
// name the script by its base name, as EPICS does.
int runStream(FILE *in, const char *file, bool interactive)
{
    Source source = {file, 0};
    char *raw = 0;
    size_t capacity = 0;
    for (;;) {
        if (interactive) {
            fputs("epics> ", stdout);
            fflush(stdout);
        }
        ssize_t n = getline(&raw, &capacity, in);
        if (n < 0)
            break;
        source.line++;
        std::string line(raw, static_cast<size_t>(n));
        while (!line.empty() && (line[line.size() - 1] == '\n' || line[line.size() - 1] == '\r'))
            line.erase(line.size() - 1);
        if (!interactive) {
            puts(line.c_str());
            fflush(stdout);
        }
        if (runLine(line, source) == lineExit)
            break;
    }
    free(raw);
    return 0;
}

}  // namespace

void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func)
{
    std::lock_guard<std::mutex> hold(commandsLock());
    Command command = {piocshFuncDef, func};
    commands()[piocshFuncDef->name] = command;
}

int iocsh(const char *pathname)
{
    if (!pathname)
        return runStream(stdin, 0, true);
    FILE *in = fopen(pathname, "r");
    if (!in) {
        fflush(stdout);
        fprintf(stderr, "Can't open %s: %s\n", pathname, strerror(errno));
        return -1;
    }
    const char *slash = strrchr(pathname, '/');
    int status = runStream(in, slash ? slash + 1 : pathname, false);
    fclose(in);
    return status;
}

int iocshCmd(const char *cmd)
{
    if (!cmd)
        return 0;
    Source source = {0, 0};
    runLine(cmd, source);
    return 0;
}
