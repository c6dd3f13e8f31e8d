// The records of back-end connections (each stream and its I/O handle)
// share blocks of their own: connections opened while requests run, each
// among its request's short-lived memory, still lie together once those
// requests are over and the connections wait in a transport's pool; closing
// them gives their records back, on whichever thread closes them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "lib_conn_records.h"
#include "lib_stream.h"
#include "ov_transport.h"

namespace {

struct TransportCloser {
    void operator()(Transport* t) const { transportDestroy(t); }
};
using TransportPtr = std::unique_ptr<Transport, TransportCloser>;

constexpr int streams = 300;
constexpr size_t requestScratch = 6000;  // what a request holds for a while beside its new connection

// Opens `count` streams on socket pairs (their peers stay in `peers`), each
// beside a request's scratch memory that is freed once all are open.
std::vector<Stream*> openAmongRequests(int count, std::vector<int>& peers) {
    std::vector<Stream*> opened;
    std::vector<std::unique_ptr<char[]>> scratch;
    for (int i = 0; i < count; ++i) {
        scratch.emplace_back(new char[requestScratch]);
        scratch.back()[0] = static_cast<char>(i);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) break;
        int rc = -1;
        Stream* s = openStream(pair[0], 0, 5, nullptr, &rc);
        if (!s) {
            close(pair[0]);
            close(pair[1]);
            break;
        }
        peers.push_back(pair[1]);
        opened.push_back(s);
    }
    return opened;
}

size_t pagesHolding(const std::vector<Stream*>& opened) {
    std::set<uintptr_t> pages;
    for (Stream* s : opened) {
        pages.insert(reinterpret_cast<uintptr_t>(s) / 4096);
        pages.insert(reinterpret_cast<uintptr_t>(streamGetIOHandle(s)) / 4096);
    }
    return pages.size();
}

void closeAll(std::vector<int>& peers) {
    for (int fd : peers) close(fd);
    peers.clear();
}

TEST(ConnRecords, PooledConnectionsOpenedAmongRequestsShareAFewPages) {
    const size_t before = connRecordsInUse();
    std::vector<int> peers;
    std::vector<Stream*> opened = openAmongRequests(streams, peers);
    ASSERT_EQ(opened.size(), static_cast<size_t>(streams));
    EXPECT_EQ(connRecordsInUse(), before + 2 * streams) << "a stream and its handle each";

    TransportPtr t(transportCreate());
    for (Stream* s : opened) ASSERT_EQ(transportStreamEnqueue(t.get(), s), 1);
    const size_t densest = (2 * streams * connRecordBytes + 4095) / 4096;
    EXPECT_LE(pagesHolding(opened), densest + 2)
        << "records of " << streams << " pooled connections, " << connRecordBytes << " bytes each";

    transportDrainStreams(t.get());
    EXPECT_EQ(connRecordsInUse(), before);
    closeAll(peers);
}

TEST(ConnRecords, ConnectionsClosedOnAnotherThreadGiveTheirRecordsBack) {
    const size_t before = connRecordsInUse();
    std::vector<int> peers;
    TransportPtr t(transportCreate());
    std::thread opener([&] {
        for (Stream* s : openAmongRequests(64, peers)) transportStreamEnqueue(t.get(), s);
    });
    opener.join();
    EXPECT_EQ(transportGetStreamCount(t.get()), 64u);
    std::thread closer([&] {
        while (Stream* s = transportStreamDequeue(t.get())) destroyStream(s);
    });
    closer.join();
    EXPECT_EQ(connRecordsInUse(), before);
    // Taken again after all were given back: the records are reused.
    std::vector<Stream*> again = openAmongRequests(8, peers);
    EXPECT_EQ(connRecordsInUse(), before + 16);
    for (Stream* s : again) destroyStream(s);
    EXPECT_EQ(connRecordsInUse(), before);
    closeAll(peers);
}

}  // namespace
