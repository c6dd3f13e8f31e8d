// arm4dump FILE: the transactions an ARM4_RECORD_FILE holds, one per line,
// with their duration and status.  Transactions that were started but
// never stopped come last, as RUNNING.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json_value.h"

using arm4dump::JsonValue;

namespace {

// An empty text counts as absent, so a field prints as "-" both when the record lacks it and when
// it holds "".
std::string textOr(const JsonValue& record, const char* name, const char* absent = "-") {
    auto text = record.textAt(name);
    return text && !text->empty() ? *text : absent;
}

// A missing number prints as "-", which keeps it apart from a recorded 0.
std::string numberOr(const JsonValue& record, const char* name) {
    auto number = record.numberAt(name);
    return number ? std::to_string(*number) : "-";
}

// One output line: the transaction as its last record describes it.
void printTransaction(const JsonValue& record, const std::string& status) {
    std::cout << "pid=" << numberOr(record, "pid") << " tran=" << numberOr(record, "tran_handle")
              << " name=" << textOr(record, "name") << " status=" << status
              << " duration_us=" << numberOr(record, "response_time_us")
              << " blocked_us=" << numberOr(record, "blocked_us") << " uri=" << textOr(record, "uri")
              << " parent=" << textOr(record, "parent") << " correlator=" << textOr(record, "correlator") << '\n';
}

using TransactionKey = std::pair<int64_t, int64_t>;  // process, handle

// The process id is part of the key because handles start at 1 in each process: in a file with
// records of two processes, (100, 5) and (200, 5) are different transactions. A missing number
// counts as 0.
TransactionKey keyOf(const JsonValue& record) {
    return {record.numberAt("pid").value_or(0), record.numberAt("tran_handle").value_or(0)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: arm4dump FILE\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "arm4dump: cannot open " << argv[1] << '\n';
        return 2;
    }
    // The map is sorted by process and handle, so startOrder keeps the order of the file for the
    // final listing.
    std::map<TransactionKey, JsonValue> running;
    std::vector<TransactionKey> startOrder;
    std::string line;
    int number = 0;
    int unreadable = 0;
    while (std::getline(in, line)) {
        // Counted before the empty-line test, so that the number in an error message matches the
        // line in the file.
        ++number;
        if (line.empty()) continue;
        std::optional<JsonValue> record = arm4dump::parseJson(line);
        // The tests run left to right: the value must exist before its kind is read, and an
        // "event" that is not a text makes the line unreadable too.
        if (!record || record->kind != JsonValue::Kind::object || !record->textAt("event")) {
            std::cerr << "arm4dump: " << argv[1] << ": line " << number << " is not a record\n";
            ++unreadable;
            continue;
        }
        // A record without "rc" counts as -1 and is skipped; 0 and positive results pass.
        if (record->numberAt("rc").value_or(-1) < 0) continue;  // a refused call did nothing
        std::string event = *record->textAt("event");
        if (event == "start_transaction") {
            running[keyOf(*record)] = *record;
            startOrder.push_back(keyOf(*record));
        } else if (event == "stop_transaction") {
            // Erasing a key that is not there does nothing, so a stop whose start is not in the
            // file is still printed from its own record.
            running.erase(keyOf(*record));
            printTransaction(*record, textOr(*record, "status_name", "?"));
        } else if (event == "discard_transaction") {
            running.erase(keyOf(*record));
            printTransaction(*record, "DISCARDED");
        } else if (event == "report_transaction") {
            // A reported transaction is printed from this one record, and running is left alone.
            printTransaction(*record, textOr(*record, "status_name", "?"));
        }
    }
    for (const TransactionKey& key : startOrder) {
        // startOrder still holds the keys of finished transactions; the lookup drops those.
        auto still = running.find(key);
        if (still != running.end()) printTransaction(still->second, "RUNNING");
    }
    // 2 means bad usage or a file that would not open, 1 that at least one line was unreadable
    // though the others were printed, 0 neither. Empty lines and refused calls do not count as
    // unreadable.
    return unreadable ? 1 : 0;
}
