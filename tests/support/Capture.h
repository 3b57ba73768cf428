// Captures what the process writes to standard output and standard error.
#pragma once

#include <string>

class Capture {
public:
    Capture();   // starts capturing both streams
    ~Capture();  // restores them if still capturing
    void stop(); // restores the streams; out() and err() then hold what was written
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    int savedOut_, savedErr_;
    int fileOut_, fileErr_;
    bool active_;
    std::string out_, err_;
};
