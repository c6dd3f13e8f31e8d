// Appends the agent's records to the file named by ARM4_RECORD_FILE.
#pragma once

#include <string>

namespace arm4 {

class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Appends one finished line.  Without ARM4_RECORD_FILE nothing is
    // written; a file that cannot be opened is tried again at the next line.
    // The caller serialises calls.
    void append(const std::string& line);

private:
    void openFor(const std::string& path);
    std::string path_;
    int fd_ = -1;
};

}  // namespace arm4
