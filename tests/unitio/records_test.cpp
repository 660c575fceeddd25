// Record files through units: framing, subrecords, the record buffer,
// truncation and implicit connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "case_name.hpp"
#include "child.hpp"
#include "context_state.hpp"
#include "files.hpp"
#include "quelbrandt/unitio.hpp"
#include "reports.hpp"
#include "test_context.hpp"

namespace {

using testsupport::le32;
using testsupport::read_file;
using testsupport::record;
using testsupport::write_file;
using unitio_test::Hooks;
using unitio_test::stop_of;
using unitio_test::Stopped;
using unitio_test::TestContext;

constexpr unitio::Place kHere{"records_test", 1};

std::string bytes_counting(std::size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 7 + seed) & 0xFF);
    return s;
}

// Each test talks to the layer through a context of its own: unit numbers
// and files are its own, and FORnnn comes from the context's table.
class RecordFileTest : public ::testing::Test {
protected:
    testsupport::ScratchDir dir;
    TestContext context;

    // Points FORnnn of `unit` at a file of the scratch directory.
    std::string route(std::int32_t unit, const std::string& name) { return route(context, unit, name); }

    std::string route(TestContext& to, std::int32_t unit, const std::string& name) {
        char var[16];
        std::snprintf(var, sizeof var, "FOR%03d", unit);
        const std::string path = dir.file(name);
        to.environment[var] = path;
        return path;
    }

    static void write_record(unitio::Context& on, std::int32_t unit, const std::vector<std::string>& items) {
        on.begin_write(unit, kHere);
        for (const auto& item : items) on.write_item(item.data(), static_cast<std::int32_t>(item.size()), 1);
        on.end_write();
    }
    void write_record(std::int32_t unit, const std::vector<std::string>& items) { write_record(*context, unit, items); }

    std::vector<std::string> read_record(std::int32_t unit, const std::vector<std::size_t>& sizes) {
        std::vector<std::string> items;
        context->begin_read(unit, kHere);
        for (std::size_t n : sizes) {
            std::string item(n, '?');
            context->read_item(item.data(), static_cast<std::int32_t>(n), 1);
            items.push_back(item);
        }
        context->end_read();
        return items;
    }
};

TEST_F(RecordFileTest, RecordsRoundTripWithLengthWordsAroundThePayload) {
    const std::string path = route(92, "records");
    const std::string a = bytes_counting(12, 1), b = bytes_counting(5000, 2), c = bytes_counting(3, 3);
    write_record(92, {a});
    write_record(92, {b, c});
    write_record(92, {});
    context->close(92, kHere);
    EXPECT_EQ(read_file(path), record(a) + record(b + c) + record(""));

    context->open_old(1, path, "UNFORMATTED", kHere);
    EXPECT_EQ(read_record(1, {12}), std::vector<std::string>{a});
    // A record longer than its items is read in part and the rest passed over.
    EXPECT_EQ(read_record(1, {100, 10}), (std::vector<std::string>{b.substr(0, 100), b.substr(100, 10)}));
    EXPECT_EQ(read_record(1, {}), std::vector<std::string>{});
    context->close(1, kHere);
    EXPECT_EQ(read_file(path), record(a) + record(b + c) + record("")) << "reading never changes the file";
}

TEST_F(RecordFileTest, ItemsSpanSubrecordsJoinedByContinuationBits) {
    const std::string payload = bytes_counting(30);
    constexpr std::uint32_t C = 0x80000000u;
    // 10 + 0 + 15 + 5 bytes: the empty continued subrecord is passed over.
    const std::string file = le32(10 | C) + payload.substr(0, 10) + le32(10) +  //
                             le32(0 | C) + le32(0 | C) +                        //
                             le32(15 | C) + payload.substr(10, 15) + le32(15 | C) + le32(5) + payload.substr(25, 5) +
                             le32(5 | C) + record("next");
    const std::string path = dir.file("split");
    write_file(path, file);
    context->open_old(1, path, "unformatted", kHere);
    EXPECT_EQ(read_record(1, {30}), std::vector<std::string>{payload});
    context->rewind(1, kHere);
    EXPECT_EQ(read_record(1, {4, 22}), (std::vector<std::string>{payload.substr(0, 4), payload.substr(4, 22)}));
    EXPECT_EQ(read_record(1, {4}), std::vector<std::string>{"next"}) << "the rest of a split record is passed over";
    context->rewind(1, kHere);
    EXPECT_EQ(read_record(1, {3}), std::vector<std::string>{payload.substr(0, 3)});
    EXPECT_EQ(read_record(1, {4}), std::vector<std::string>{"next"});
    // Items given together take the same bytes, across the same subrecords.
    context->rewind(1, kHere);
    char a[4], b[22], next[4];
    context->begin_read(1, kHere);
    context->read_items({{a, 4, 1}, {b, 22, 1}});
    context->end_read();
    context->begin_read(1, kHere);
    context->read_items({{next, 4, 1}});
    context->end_read();
    EXPECT_EQ(std::string(a, 4) + std::string(b, 22), payload.substr(0, 26));
    EXPECT_EQ(std::string(next, 4), "next");
    context->close(1, kHere);
}

// The rest of a record, in pieces of `piece` bytes until a piece comes back short.
std::string read_rest_in_pieces(unitio::Context& on, std::size_t piece) {
    std::string rest;
    for (;;) {
        std::string buffer(piece, '?');
        const std::size_t got = on.read_rest(buffer.data(), piece);
        EXPECT_LE(got, piece);
        rest += buffer.substr(0, got);
        if (got < piece) return rest;
    }
}

TEST_F(RecordFileTest, RestOfARecordOfUnknownLengthReadsToItsEnd) {
    const std::string payload = bytes_counting(30);
    constexpr std::uint32_t C = 0x80000000u;
    // 10 + 0 + 20 bytes, then a record of its own that no call reaches into.
    const std::string file = le32(10 | C) + payload.substr(0, 10) + le32(10) + le32(0 | C) + le32(0 | C) + le32(20) +
                             payload.substr(10, 20) + le32(20 | C) + record("next");
    const std::string path = dir.file("split");
    write_file(path, file);
    context->open_old(1, path, "unformatted", kHere);
    // Pieces that end inside a subrecord, at its end, and that span all of them.
    for (std::size_t piece : {1u, 7u, 10u, 30u, 64u}) {
        SCOPED_TRACE(piece);
        context->rewind(1, kHere);
        context->begin_read(1, kHere);
        EXPECT_EQ(read_rest_in_pieces(*context, piece), payload);
        EXPECT_EQ(context->read_rest(nullptr, 0), 0u);
        context->end_read();
        EXPECT_EQ(read_record(1, {4}), std::vector<std::string>{"next"});
    }
    // After an item, the rest is what the item left; and a record can be left half read.
    context->rewind(1, kHere);
    context->begin_read(1, kHere);
    std::string head(12, '?');
    context->read_item(head.data(), 12, 1);
    EXPECT_EQ(head + read_rest_in_pieces(*context, 5), payload);
    context->end_read();
    context->rewind(1, kHere);
    context->begin_read(1, kHere);
    std::string part(3, '?');
    EXPECT_EQ(context->read_rest(part.data(), 3), 3u);
    context->end_read();
    EXPECT_EQ(part, payload.substr(0, 3));
    EXPECT_EQ(read_record(1, {4}), std::vector<std::string>{"next"});
    context->close(1, kHere);
}

TEST_F(RecordFileTest, RestOfARecordCutShortFailsWithEndOfFile) {
    const std::string path = dir.file("cut");
    for (const std::string& file :
         {le32(100) + bytes_counting(40), le32(8 | 0x80000000u) + bytes_counting(8) + le32(8)}) {
        write_file(path, file);
        context->open_old(1, path, "unformatted", kHere);
        context->begin_read(1, kHere);
        std::string buffer(200, '?');
        const auto stopped = stop_of([&] { context->read_rest(buffer.data(), buffer.size()); });
        ASSERT_TRUE(stopped.has_value());
        EXPECT_EQ(stopped->code, 217);
        EXPECT_EQ(stopped->operation, "unformatted read");
        context->close(1, kHere);
    }
}

// ---- Bytes that a read statement requires ------------------------------------

struct RequireCase {
    const char* name;
    std::string file;
    std::string payload;  // of its first record, its subrecords joined
    std::size_t before;   // bytes of an item read first
    std::size_t bytes;    // then required, and read as an item
    int code;             // what both fail with; 0: neither fails
    bool at_require;      // require fails, before the item
};

void PrintTo(const RequireCase& c, std::ostream* os) { *os << c.name; }

class RequireTest : public RecordFileTest, public ::testing::WithParamInterface<RequireCase> {
protected:
    struct Outcome {
        std::optional<Stopped> stopped;
        std::string reports;
        std::string items;
        std::string next;  // the record after, read by the following statement
        bool past_require = false;
    };

    // The statement, its item preceded or not by require of its size.
    Outcome read_with(bool requiring) {
        const RequireCase& c = GetParam();
        Outcome o;
        std::string items(c.before + c.bytes, '?');
        run(o, [&] {
            context->read_item(items.data(), static_cast<std::int32_t>(c.before), 1);
            if (requiring) context->require(static_cast<std::int64_t>(c.bytes));
            o.past_require = true;
            context->read_item(items.data() + c.before, static_cast<std::int32_t>(c.bytes), 1);
        });
        o.items = items;
        return o;
    }

private:
    // One read statement of the first record with `items`, then, unless it
    // met the end of the file, a statement that reads the next record.
    template <class Items>
    void run(Outcome& o, Items items) {
        context.reports.clear();
        context->rewind(1, kHere);
        o.stopped = stop_of([&] {
            context->begin_read(1, kHere);
            items();
            context->end_read();
        });
        o.reports = context.reports;
        if (o.stopped.has_value() && o.stopped->code == 217) return;
        std::string next(4, '?');
        const auto after = stop_of([&] {
            context->begin_read(1, kHere);
            context->read_item(next.data(), 4, 1);
            context->end_read();
        });
        if (!after.has_value()) o.next = next;
    }
};

// require fails as the item of its size would, with the same report and at
// the same place in the file; where it does not fail, the items get the
// same bytes as without it.
TEST_P(RequireTest, FailsExactlyAsAnItemOfThatSizeWould) {
    const RequireCase& c = GetParam();
    write_file(dir.file("in"), c.file);
    context->open_old(1, dir.file("in"), "unformatted", kHere);
    const Outcome item = read_with(false);
    const Outcome required = read_with(true);
    context->close(1, kHere);
    ASSERT_EQ(item.stopped.has_value(), c.code != 0) << "the item alone: " << item.reports;
    ASSERT_EQ(required.stopped.has_value(), c.code != 0) << "with require: " << required.reports;
    EXPECT_EQ(required.past_require, !c.at_require);
    if (c.code != 0) {
        EXPECT_EQ(item.stopped->code, c.code);
        EXPECT_EQ(required.stopped->code, c.code);
        EXPECT_EQ(required.reports, item.reports);
    } else {
        EXPECT_EQ(required.items, item.items);
        EXPECT_EQ(required.items, c.payload.substr(0, c.before + c.bytes));
    }
    EXPECT_EQ(required.next, item.next) << "the statement after begins elsewhere";
}

constexpr std::uint32_t kMore = 0x80000000u;

const std::string kTen = bytes_counting(10);
const std::string kSplit =
    le32(6 | kMore) + bytes_counting(6) + le32(6) + le32(6) + bytes_counting(6, 6) + le32(6 | kMore) + record("next");
const std::string kTwelve = bytes_counting(12);
const std::string kThreeWays = le32(2 | kMore) + kTwelve.substr(0, 2) + le32(2) + le32(6 | kMore) +
                               kTwelve.substr(2, 6) + le32(6 | kMore) + le32(4) + kTwelve.substr(8) + le32(4 | kMore) +
                               record("next");

INSTANTIATE_TEST_SUITE_P(
    Records, RequireTest,
    ::testing::Values(RequireCase{"fits_exactly", record(kTen) + record("next"), kTen, 0, 10, 0, false},
                      RequireCase{"one_byte_too_many", record(kTen) + record("next"), kTen, 0, 11, 219, true},
                      RequireCase{"fits_after_an_item", record(kTen) + record("next"), kTen, 4, 6, 0, false},
                      RequireCase{"too_many_after_an_item", record(kTen) + record("next"), kTen, 4, 7, 219, true},
                      RequireCase{"empty_file", "", "", 0, 1, 217, true},
                      // The rest of the record is passed over, not read: the file may end there.
                      RequireCase{"record_without_its_trailing_word", le32(10) + kTen, kTen, 0, 11, 219, true},
                      // The record claims 9 bytes, the file ends after 5.
                      RequireCase{"file_ends_inside_the_record", le32(9) + kTen.substr(0, 5), "", 0, 10, 219, true},
                      // A further subrecord may hold the rest: require lets the item find out.
                      RequireCase{"split_record_holds_them", kSplit, bytes_counting(6) + bytes_counting(6, 6), 0, 12, 0,
                                  false},
                      RequireCase{"split_record_too_short", kSplit, "", 0, 13, 219, false},
                      RequireCase{"record_in_three_subrecords", kThreeWays, kTwelve, 0, 12, 0, false}),
    testsupport::CaseName());

// Outside a read statement it is a call out of order; a size of 0 or less
// asks nothing, not even the length word of an empty file; a split record
// is never judged by its first subrecord.
TEST_F(RecordFileTest, RequireAsksNothingOfNoBytesOrOfASplitRecord) {
    const auto outside = stop_of([&] { context->require(1); });
    ASSERT_TRUE(outside.has_value());
    EXPECT_EQ(outside->code, 263);
    EXPECT_EQ(outside->operation, "read item");

    write_file(dir.file("empty"), "");
    context->open_old(1, dir.file("empty"), "unformatted", kHere);
    context->begin_read(1, kHere);
    EXPECT_FALSE(stop_of([&] {
                     context->require(0);
                     context->require(-5);
                 }).has_value());
    EXPECT_EQ(stop_of([&] { context->end_read(); })->code, 217) << "the length word was read early";
    context->close(1, kHere);

    write_file(dir.file("split"), le32(6 | kMore) + bytes_counting(6) + le32(6) + record("abc"));
    context->open_old(1, dir.file("split"), "unformatted", kHere);
    context->begin_read(1, kHere);
    EXPECT_FALSE(stop_of([&] { context->require(std::int64_t{1} << 40); }).has_value()) << context.reports;
    context->end_read();
    context->close(1, kHere);
}

struct BufferCase {
    const char* name;
    std::vector<std::size_t> items;
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class RecordBufferTest : public RecordFileTest, public ::testing::WithParamInterface<BufferCase> {};

// Whether the record is gathered in the buffer, written straight from the
// items, or needs its leading length word written again, the bytes are the same.
TEST_P(RecordBufferTest, RecordBytesDoNotDependOnTheBuffer) {
    const std::string path = route(92, "buffered");
    std::vector<std::string> items;
    std::string payload;
    for (std::size_t k = 0; k < GetParam().items.size(); ++k) {
        items.push_back(bytes_counting(GetParam().items[k], static_cast<unsigned>(k)));
        payload += items.back();
    }
    write_record(92, items);
    write_record(92, {"tail"});
    context->close(92, kHere);
    EXPECT_EQ(read_file(path), record(payload) + record("tail"));
}

INSTANTIATE_TEST_SUITE_P(Boundaries, RecordBufferTest,
                         ::testing::Values(BufferCase{"exactly_4096", {4096}}, BufferCase{"just_over", {4097}},
                                           BufferCase{"small_items_fill_it", {2048, 2048}},
                                           BufferCase{"overflow_before_final_length", {3000, 3000, 100}},
                                           BufferCase{"overflow_then_large", {100, 5000, 5000, 7}},
                                           BufferCase{"empty_items_between", {0, 10, 0}}),
                         testsupport::CaseName());

TEST_F(RecordFileTest, LongRecordsAreSplitAtTheSubrecordLimit) {
    TestContext limited({.subrecord_limit = 10});
    const std::string path = route(limited, 92, "limited");
    const std::string a = bytes_counting(7, 1), b = bytes_counting(18, 2);
    write_record(*limited, 92, {a, b});                   // 25 bytes: 10 + 10 + 5
    write_record(*limited, 92, {bytes_counting(10, 3)});  // exactly the limit: one subrecord
    limited->close(92, kHere);

    constexpr std::uint32_t C = 0x80000000u;
    const std::string p = a + b;
    const std::string expected = le32(10 | C) + p.substr(0, 10) + le32(10) +       //
                                 le32(10 | C) + p.substr(10, 10) + le32(10 | C) +  //
                                 le32(5) + p.substr(20, 5) + le32(5 | C) + record(bytes_counting(10, 3));
    EXPECT_EQ(read_file(path), expected);

    context->open_old(1, path, "unformatted", kHere);
    EXPECT_EQ(read_record(1, {25}), std::vector<std::string>{p});
    EXPECT_EQ(read_record(1, {10}), std::vector<std::string>{bytes_counting(10, 3)});
    context->close(1, kHere);
}

TEST_F(RecordFileTest, WriteAfterConnectionCutsAnExistingFile) {
    const std::string path = route(92, "existing");
    write_file(path, std::string(1000000, 'x'));
    write_record(92, {"abcdefgh"});
    context->close(92, kHere);
    EXPECT_EQ(read_file(path), record("abcdefgh"));
}

TEST_F(RecordFileTest, WriteAfterReadMakesItsRecordTheLast) {
    const std::string path = dir.file("rewrite");
    write_file(path, record("one") + record("two") + record("three"));
    context->open_old(1, path, "unformatted", kHere);
    read_record(1, {3});
    write_record(1, {"2"});
    context->close(1, kHere);
    EXPECT_EQ(read_file(path), record("one") + record("2"));
}

// A unit connected by a write reads its records back after a rewind, and a
// write after a read cuts there, as on any unit; the lock stays held until
// the unit is closed.
TEST_F(RecordFileTest, UnitConnectedByAWriteIsReadBackAfterARewind) {
    const std::string path = route(92, "written");
    write_file(path, "earlier");
    write_record(92, {"abc"});
    write_record(92, {"defgh"});
    context->rewind(92, kHere);
    EXPECT_EQ(read_record(92, {3}), std::vector<std::string>{"abc"});
    EXPECT_EQ(read_record(92, {5}), std::vector<std::string>{"defgh"});
    context->rewind(92, kHere);
    EXPECT_EQ(read_record(92, {3}), std::vector<std::string>{"abc"});
    write_record(92, {"x"});
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_SH | LOCK_NB), 0) << "the lock went with the first descriptor";
    context->close(92, kHere);
    EXPECT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0) << "the lock outlived the unit";
    ::close(other);
    EXPECT_EQ(read_file(path), record("abc") + record("x"));
}

// A file that may be written but not read is written as before; only the
// read back is refused, with the system's error. Permission checks need a
// run as another user.
TEST_F(RecordFileTest, WriteOnlyFileIsWrittenAndNotReadBack) {
    if (!testsupport::why_not_as_nobody().empty())
        GTEST_SKIP() << "its permission checks need a run as uid 65534: " << testsupport::why_not_as_nobody();
    const std::string path = dir.file("write-only");
    write_file(path, "earlier");
    ASSERT_EQ(::chmod(path.c_str(), 0222), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    testsupport::Launch as_nobody;
    as_nobody.cwd = dir.path();
    as_nobody.as_nobody = true;
    as_nobody.body = [&] {
        TestContext writer;
        writer.environment["FOR092"] = path;
        std::string said = stop_of([&] { write_record(*writer, 92, {"abc"}); }).has_value() ? "write refused\n" : "";
        writer->rewind(92, kHere);
        const auto read = stop_of([&] {
            char back[3];
            writer->begin_read(92, kHere);
            writer->read_item(back, 3, 1);
        });
        said += read.has_value() ? writer.reports : "read back\n";
        writer->close(92, kHere);
        if (::write(1, said.data(), said.size()) != static_cast<ssize_t>(said.size())) ::_exit(1);
    };
    const auto outcome = testsupport::run(as_nobody);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, testsupport::os_report(EACCES, "unformatted read", 92, testsupport::unit_file_line(path, 0),
                                                  1, "records_test"));
    EXPECT_EQ(read_file(path), record("abc"));
}

// A FIFO connected by a write stays write-only, as its writers are: a read
// statement on it is refused as on any unit opened for writing only.
TEST_F(RecordFileTest, FifoConnectedByAWriteIsNotReadBack) {
    const std::string path = route(92, "fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = read_file(path); });
    write_record(92, {"abc"});
    const auto stopped = stop_of([&] { read_record(92, {3}); });
    context->close(92, kHere);
    reader.join();
    EXPECT_EQ(got, record("abc"));
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->code, 214);
    EXPECT_EQ(context.reports, "PGFIO-F-214/unformatted read/unit=92/READ not allowed for write-only file.\n" +
                                   testsupport::unit_file_line(path, 1) +
                                   " In source file records_test, at line number 1\n");
}

// Whether thread `tid` of this process comes to sleep (in a call that waits)
// within the time a run may take; false once it has ended.
bool comes_to_sleep(pid_t tid) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + testsupport::default_time_limit();
    while (std::chrono::steady_clock::now() < deadline) {
        std::string fields;
        try {
            fields = read_file(stat);
        } catch (const std::runtime_error&) {
            return false;
        }
        const std::size_t state = fields.rfind(") ");
        if (state != std::string::npos && fields.compare(state + 2, 1, "S") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A FIFO opens at once, but its read statement waits for a writer, as any
// reader of a FIFO does; a writer that comes and goes without writing is the
// end of the file.
TEST_F(RecordFileTest, ReadOfAFifoWaitsForItsWriter) {
    const std::string path = dir.file("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (const bool writes : {true, false}) {
        SCOPED_TRACE(writes ? "a writer that writes" : "a writer that writes nothing");
        context->open_old(1, path, "unformatted", kHere);
        std::atomic<pid_t> tid{0};
        std::optional<Stopped> stopped;
        std::string got(4, '?');
        std::thread reader([&] {
            tid = ::gettid();
            stopped = stop_of([&] {
                context->begin_read(1, kHere);
                context->read_item(got.data(), 4, 1);
                context->end_read();
            });
        });
        while (tid.load() == 0) std::this_thread::yield();
        EXPECT_TRUE(comes_to_sleep(tid.load())) << "the read never waited";
        const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0) << std::strerror(errno);
        const std::string bytes = writes ? record("abcd") : "";
        EXPECT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(writer);
        reader.join();
        if (writes) {
            EXPECT_FALSE(stopped.has_value()) << context.reports;
            EXPECT_EQ(got, "abcd");
        } else {
            ASSERT_TRUE(stopped.has_value());
            EXPECT_EQ(stopped->code, 217);
        }
        context->close(1, kHere);
    }
}

TEST_F(RecordFileTest, ImplicitConnectionDefaultsToFortN) {
    {
        const testsupport::WorkingDirectory here(dir.path());
        write_record(92, {"abc"});
        write_record(-3, {"de"});
        context->close(92, kHere);
        context->close_all();
    }
    EXPECT_EQ(read_file(dir.file("fort.92")), record("abc"));
    EXPECT_EQ(read_file(dir.file("fort.-3")), record("de"));
}

// FORnnn has at least three digits, zeros after the sign.
TEST_F(RecordFileTest, FileNameVariableIsZeroPadded) {
    const testsupport::WorkingDirectory here(dir.path());  // where a misnamed lookup would leave fort.<n>
    const std::vector<std::pair<std::int32_t, std::string>> units = {
        {7, "FOR007"}, {-3, "FOR-03"}, {-45, "FOR-45"}, {92, "FOR092"}, {1234, "FOR1234"}};
    for (const auto& [unit, variable] : units) context.environment[variable] = dir.file(variable + ".out");
    for (const auto& [unit, variable] : units) write_record(unit, {variable});
    context->close_all();
    for (const auto& [unit, variable] : units) {
        ASSERT_TRUE(testsupport::file_exists(dir.file(variable + ".out"))) << variable;
        EXPECT_EQ(read_file(dir.file(variable + ".out")), record(variable)) << variable;
    }
}

// ---- Files named by assign -------------------------------------------------

// An assigned name is taken exactly as it stands, in place of FORnnn, for
// writing and for reading; its connections report as implicit ones do.
TEST_F(RecordFileTest, AssignedFileIsConnectedByItsFirstStatement) {
    const testsupport::WorkingDirectory here(dir.path());  // where a trimmed or FORnnn name would land
    context.environment["FOR092"] = dir.file("from-the-environment");
    context->assign(92, " blank and all ", kHere);
    write_record(92, {"written"});
    context->close(92, kHere);
    EXPECT_EQ(read_file(dir.file(" blank and all ")), record("written"));
    EXPECT_FALSE(testsupport::file_exists(dir.file("from-the-environment")));

    context->assign(1, " blank and all ", kHere);
    EXPECT_EQ(read_record(1, {7}), std::vector<std::string>{"written"});
    context->close(1, kHere);

    // A new name takes the place of the earlier one at the next connection.
    context->assign(92, "second", kHere);
    write_record(92, {"again"});
    context->close(92, kHere);
    EXPECT_EQ(read_file(dir.file("second")), record("again"));
    EXPECT_EQ(read_file(dir.file(" blank and all ")), record("written"));
}

struct AssignCase {
    const char* name;
    bool writing;
    std::string file;  // "$DIR" stands for the scratch directory
    std::string expected;
};

void PrintTo(const AssignCase& c, std::ostream* os) { *os << c.name; }

class AssignedFailureTest : public RecordFileTest, public ::testing::WithParamInterface<AssignCase> {};

TEST_P(AssignedFailureTest, ReportsAsAnImplicitConnection) {
    const AssignCase& c = GetParam();
    auto with_dir = [&](std::string text) {
        for (std::size_t at; (at = text.find("$DIR")) != std::string::npos;) text.replace(at, 4, dir.path());
        return text;
    };
    const auto stopped = stop_of([&] {
        context->assign(1, with_dir(c.file), kHere);
        if (c.writing)
            write_record(1, {"x"});
        else
            read_record(1, {1});
    });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(context.reports, with_dir(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Names, AssignedFailureTest,
    ::testing::Values(AssignCase{"read_of_a_missing_file", false, "$DIR/absent",
                                 "PGFIO-F-209/unformatted read/unit=1/'OLD' specified for file which does not exist.\n"
                                 " In source file records_test, at line number 1\n"},
                      AssignCase{"write_into_a_missing_folder", true, "$DIR/no/such/folder",
                                 testsupport::os_report(ENOENT, "unformatted write", 1, "", 1, "records_test")},
                      AssignCase{"write_of_an_empty_name", true, "",
                                 testsupport::os_report(ENOENT, "unformatted write", 1, "", 1, "records_test")},
                      AssignCase{"name_with_a_null_character", true, std::string("a\0b", 3),
                                 "PGFIO-F-211/ASSIGN/unit=1/invalid file name.\n File name = " +
                                     std::string("a\0b", 3) + "\n In source file records_test, at line number 1\n"}),
    testsupport::CaseName());

// Values are little-endian in the file whatever the host, also where a
// subrecord ends inside a value; the caller's array keeps host order.
TEST_F(RecordFileTest, ValuesAreLittleEndianInTheFile) {
    const std::uint32_t values[5] = {0x01020304u, 0xA0B0C0D0u, 0x11223344u, 0x55667788u, 0x99AABBCCu};
    const std::uint32_t kept[5] = {values[0], values[1], values[2], values[3], values[4]};
    std::string image;
    for (std::uint32_t v : values) image += le32(v);
    const std::int32_t count = 5, size = 4;

    const std::string whole = route(92, "whole");
    context->begin_write(92, kHere);
    context->write_item(values, count, size);
    context->end_write();
    context->close(92, kHere);
    EXPECT_EQ(read_file(whole), record(image));

    TestContext limited({.subrecord_limit = 10});  // ends the first subrecord inside the third value
    const std::string split = route(limited, 92, "split");
    limited->begin_write(92, kHere);
    limited->write_item(values, count, size);
    limited->end_write();
    limited->close(92, kHere);
    constexpr std::uint32_t C = 0x80000000u;
    EXPECT_EQ(read_file(split),
              le32(10 | C) + image.substr(0, 10) + le32(10) + le32(10) + image.substr(10) + le32(10 | C));
    EXPECT_TRUE(std::equal(values, values + 5, kept)) << "the caller's values were changed";

    for (const std::string& path : {whole, split}) {
        std::uint32_t back[5] = {};
        context->open_old(1, path, "unformatted", kHere);
        context->begin_read(1, kHere);
        context->read_item(back, count, size);
        context->end_read();
        context->close(1, kHere);
        EXPECT_TRUE(std::equal(back, back + 5, values)) << path;
    }
}

TEST_F(RecordFileTest, CharacterDeviceIsNeverCheckedForTruncation) {
    const std::string link = route(92, "null");
    if (!testsupport::make_device(link, testsupport::Device::null))
        GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    unitio::detail::ContextState& state = unitio::detail::state_for_tests(*context);
    state.begin_statement("unformatted write", 92, kHere);
    unitio::detail::Unit& unit = state.connect_implicitly(92, true);
    EXPECT_FALSE(unit.file.kind.can_reposition());
    EXPECT_FALSE(unit.truncation_pending);
    write_record(92, {bytes_counting(5000)});
    context->close(92, kHere);
}

TEST_F(RecordFileTest, CloseAndRewindOfAnUnconnectedUnitDoNothing) {
    context->rewind(7, kHere);
    context->close(7, kHere);
    EXPECT_EQ(unitio::detail::state_for_tests(*context).units.find(7), nullptr);
}

TEST(UnitList, HoldsTheStandardUnitsNewestFirst) {
    TestContext context;
    std::vector<std::int32_t> numbers;
    std::vector<std::string> names;
    context->rewind(7, kHere);  // the first statement makes the list
    for (auto* u = unitio::detail::state_for_tests(*context).units.head(); u != nullptr; u = u->next) {
        if (!u->standard) continue;
        numbers.push_back(u->number);
        names.push_back(u->name);
    }
    EXPECT_EQ(numbers, (std::vector<std::int32_t>{0, 6, 5, -6, -5}));
    EXPECT_EQ(names, (std::vector<std::string>{"stderr ", "stdout ", "stdin ", "stdout ", "stdin "}));
}

// ---- Outputs that are inputs -------------------------------------------------

// An output is refused as an input only while the input's name still leads
// to the file that was read. Each case reads "in" through unit 1 and closes
// it, then changes the directory, then writes through unit 92.
struct InputCase {
    const char* name;
    std::function<void(const testsupport::ScratchDir&)> after_the_read;
    const char* output;  // the file FOR092 names
    bool refused;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class OutputIsInputTest : public RecordFileTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(OutputIsInputTest, RefusedOnlyWhileTheInputIsThere) {
    const InputCase& c = GetParam();
    write_file(dir.file("in"), record("input"));
    context->open_old(1, dir.file("in"), "unformatted", kHere);
    EXPECT_EQ(read_record(1, {5}), std::vector<std::string>{"input"});
    context->close(1, kHere);
    ASSERT_NO_FATAL_FAILURE(c.after_the_read(dir));
    const std::string output = route(92, c.output);
    const auto stopped = stop_of([&] { write_record(92, {"output"}); });
    if (c.refused) {
        ASSERT_TRUE(stopped.has_value()) << "the input was not refused as an output";
        EXPECT_EQ(stopped->code, 260);
        EXPECT_EQ(context.reports,
                  "PGFIO-F-260/unformatted write/unit=92/output file is the same file as an input file.\n" +
                      testsupport::unit_file_line(output, 0) + " In source file records_test, at line number 1\n");
        EXPECT_EQ(read_file(output), record("input")) << "the input was changed";
    } else {
        ASSERT_FALSE(stopped.has_value()) << context.reports;
        context->close(92, kHere);
        EXPECT_EQ(read_file(output), record("output"));
    }
}

void link_or_fail(const std::string& from, const std::string& to) {
    ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << std::strerror(errno);
}

void remove_or_fail(const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, OutputIsInputTest,
    ::testing::Values(InputCase{"input_itself", [](const auto&) {}, "in", true},
                      InputCase{"link_to_the_input", [](const auto& d) { link_or_fail(d.file("in"), d.file("out")); },
                                "out", true},
                      // The output holds the inode that was read, but its input is gone:
                      // as a new file on the freed inode of a deleted input would.
                      InputCase{"link_to_a_deleted_input",
                                [](const auto& d) {
                                    link_or_fail(d.file("in"), d.file("out"));
                                    remove_or_fail(d.file("in"));
                                },
                                "out", false},
                      InputCase{"link_to_an_input_replaced_under_its_name",
                                [](const auto& d) {
                                    link_or_fail(d.file("in"), d.file("out"));
                                    remove_or_fail(d.file("in"));
                                    write_file(d.file("in"), record("another input"));
                                },
                                "out", false},
                      InputCase{"new_file_after_the_input_was_deleted",
                                [](const auto& d) { remove_or_fail(d.file("in")); }, "new", false}),
    testsupport::CaseName());

// ---- The output's lock -------------------------------------------------------

// A lock on a file held through a descriptor of the test's own, as another
// run would hold it: the context's request for the lock conflicts with it.
class HeldLock {
public:
    explicit HeldLock(const std::string& path, int how = LOCK_EX) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0 && ::flock(fd_, how) != 0) release();
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return fd_ >= 0; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

ino_t inode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string waiting_notice(const std::string& name) {
    return "quelbrandt: waiting for another run's lock on " + name + "\n";
}

// The notice of a wait goes whole, in one call, to the notice hook, or,
// without one, where reports go; nothing is cut while the run waits.
TEST_F(RecordFileTest, NoticeOfAWaitGoesToItsHookOrWithTheReports) {
    for (const bool hooked : {true, false}) {
        SCOPED_TRACE(hooked ? "notice hook" : "no notice hook");
        const std::string path = dir.file(hooked ? "hooked" : "plain");
        write_file(path, "earlier");
        std::vector<std::string> notices;
        Hooks hooks;
        if (hooked) hooks.notice = [&](std::string_view line) { notices.emplace_back(line); };
        TestContext waiting({}, hooks);
        route(waiting, 92, hooked ? "hooked" : "plain");
        HeldLock held(path);
        ASSERT_TRUE(held.held()) << std::strerror(errno);
        std::optional<Stopped> stopped;
        std::thread writer([&] { stopped = stop_of([&] { write_record(*waiting, 92, {"record"}); }); });
        EXPECT_TRUE(testsupport::comes_to_wait_for_lock(::getpid(), inode_of(path)));
        EXPECT_EQ(read_file(path), "earlier") << "cut before the lock was had";
        held.release();
        writer.join();
        EXPECT_FALSE(stopped.has_value()) << waiting.reports;
        waiting->close(92, kHere);
        EXPECT_EQ(notices, hooked ? std::vector<std::string>{waiting_notice(path)} : std::vector<std::string>{});
        EXPECT_EQ(waiting.reports, hooked ? "" : waiting_notice(path));
        EXPECT_EQ(read_file(path), record("record"));
    }
}

// A handler of SIGUSR1 installed without SA_RESTART, as an interpreter's
// handlers are, so that a blocked call returns EINTR; the earlier one comes
// back when the object goes.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &before_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &before_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

private:
    struct sigaction before_ {};
};

enum class OnInterrupt { no_hook, wait_on, give_up };

// A wait interrupted by signals asks the interrupted hook each time: true
// waits on, false fails the statement with EINTR and leaves the file uncut;
// without a hook the wait goes on. The context is usable afterwards.
TEST_F(RecordFileTest, InterruptedWaitAsksItsHook) {
    const InterruptingSignal handler;
    for (const OnInterrupt on : {OnInterrupt::no_hook, OnInterrupt::wait_on, OnInterrupt::give_up}) {
        SCOPED_TRACE(static_cast<int>(on));
        const std::string name = "interrupted" + std::to_string(static_cast<int>(on));
        const std::string path = dir.file(name);
        write_file(path, "earlier");
        constexpr int kAsked = 3;
        std::atomic<int> asked{0};
        Hooks hooks;
        hooks.notice = [](std::string_view) {};
        if (on != OnInterrupt::no_hook) {
            hooks.interrupted = [&, on] { return ++asked < kAsked || on == OnInterrupt::wait_on; };
        }
        TestContext waiting({}, hooks);
        route(waiting, 92, name);
        HeldLock held(path);
        ASSERT_TRUE(held.held()) << std::strerror(errno);
        std::optional<Stopped> stopped;
        std::thread writer([&] { stopped = stop_of([&] { write_record(*waiting, 92, {"record"}); }); });
        EXPECT_TRUE(testsupport::comes_to_wait_for_lock(::getpid(), inode_of(path)));
        // Signals until the hook has been asked often enough, or, without a
        // hook, for a while.
        const auto deadline = std::chrono::steady_clock::now() + testsupport::default_time_limit();
        for (int sent = 0; std::chrono::steady_clock::now() < deadline; ++sent) {
            if (on == OnInterrupt::no_hook ? sent == 20 : asked.load() >= kAsked) break;
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (on != OnInterrupt::no_hook) {
            EXPECT_GE(asked.load(), kAsked);
        }
        if (on == OnInterrupt::give_up) {
            if (asked.load() < kAsked) held.release();  // a wait that never asks must still end
            writer.join();
            ASSERT_TRUE(stopped.has_value()) << "the wait went on";
            EXPECT_EQ(stopped->code, EINTR);
            EXPECT_EQ(waiting.reports, testsupport::os_report(EINTR, "unformatted write", 92,
                                                              testsupport::unit_file_line(path, 0), 1, "records_test"));
            EXPECT_EQ(read_file(path), "earlier") << "cut without the lock";
            held.release();
            waiting.reports.clear();
            write_record(*waiting, 92, {"record"});
        } else {
            held.release();
            writer.join();
            EXPECT_FALSE(stopped.has_value()) << waiting.reports;
        }
        waiting->close(92, kHere);
        EXPECT_EQ(waiting.reports, "");
        EXPECT_EQ(read_file(path), record("record"));
    }
}

// A receiver of the notice may end the wait before it begins: the statement
// fails with EINTR, and nothing is cut.
TEST_F(RecordFileTest, NoticeReceiverMayAbandonTheWait) {
    const std::string path = dir.file("held");
    write_file(path, "earlier");
    int asked = 0;
    Hooks hooks;
    hooks.notice = [](std::string_view) {};
    hooks.interrupted = [&] {
        ++asked;
        return false;
    };
    TestContext refusing({}, hooks);
    route(refusing, 92, "held");
    HeldLock held(path);
    ASSERT_TRUE(held.held()) << std::strerror(errno);
    std::atomic<bool> done{false};
    std::optional<Stopped> stopped;
    std::thread writer([&] {
        stopped = stop_of([&] { write_record(*refusing, 92, {"record"}); });
        done = true;
    });
    // A wait that goes on shows as a request for the lock; the lock is then
    // let go, so that the case ends and says so.
    bool waited = false;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::default_time_limit();
    while (!done && !waited && std::chrono::steady_clock::now() < deadline)
        waited = testsupport::comes_to_wait_for_lock(::getpid(), inode_of(path), std::chrono::milliseconds(10));
    held.release();
    writer.join();
    EXPECT_FALSE(waited) << "the wait went on after the notice";
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->code, EINTR);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(read_file(path), "earlier");
}

// ---- Shared reading ----------------------------------------------------------

// A reader that shares a file waits, after the notice, for a writer that
// holds its lock, and then reads what the writer left; without shared
// reading it reads at once.
TEST_F(RecordFileTest, SharedReadingWaitsForTheWritersLock) {
    const std::string path = dir.file("being-written");
    write_file(path, record("before"));
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared reading" : "plain reading");
        std::vector<std::string> notices;
        Hooks hooks;
        hooks.notice = [&](std::string_view line) { notices.emplace_back(line); };
        TestContext reader({.shared_reading = shared}, hooks);
        reader->assign(1, path, kHere);
        std::optional<HeldLock> held;
        held.emplace(path);
        ASSERT_TRUE(held->held()) << std::strerror(errno);
        std::string got(6, '?');
        std::thread reading([&] {
            reader->begin_read(1, kHere);
            reader->read_item(got.data(), 6, 1);
            reader->end_read();
        });
        if (shared) {
            EXPECT_TRUE(testsupport::comes_to_wait_for_lock(::getpid(), inode_of(path)));
            write_file(path, record("after!"));
        }
        held.reset();
        reading.join();
        EXPECT_EQ(got, shared ? "after!" : "before");
        EXPECT_EQ(notices, shared ? std::vector<std::string>{waiting_notice(path)} : std::vector<std::string>{});
        EXPECT_EQ(reader.reports, "");
        reader->close(1, kHere);
        write_file(path, record("before"));
    }
}

// A unit that reads under the shared lock and then writes gives that lock up
// for the writer's, rather than wait for itself; in a child process, so that
// a wait that never ends shows as a run that is stopped.
TEST_F(RecordFileTest, SharedReaderThatWritesTakesTheWritersLock) {
    const std::string path = dir.file("read-then-written");
    write_file(path, record("one") + record("two"));
    const auto outcome = testsupport::run_in_child(dir.path(), [&] {
        TestContext both({.shared_reading = true});
        both->assign(1, path, kHere);
        char got[3];
        both->begin_read(1, kHere);
        both->read_item(got, 3, 1);
        both->end_read();
        write_record(*both, 1, {"2"});
        both->close(1, kHere);
        ::_exit(both.reports.empty() && std::string(got, 3) == "one" ? 0 : 1);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(read_file(path), record("one") + record("2"));
}

// A shared reader refuses what it could neither lock nor pass over, before
// anything waits: a FIFO by its type, before it is opened, where its name
// connects the unit; one opened already, at the first read.
TEST_F(RecordFileTest, SharedReadingRefusesAFifoAtOnce) {
    const std::string path = dir.file("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (const bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "opened" : "assigned");
        TestContext reader({.shared_reading = true});
        const auto stopped = stop_of([&] {
            if (opened)
                reader->open_old(1, path, "unformatted", kHere);
            else
                reader->assign(1, path, kHere);
            reader->begin_read(1, kHere);
            reader->end_read();
        });
        ASSERT_TRUE(stopped.has_value());
        const std::string file_line =
            opened ? testsupport::unit_file_line(path, 0) : testsupport::named_file_line(path);
        EXPECT_EQ(reader.reports, testsupport::os_report(ESPIPE, "unformatted read", 1, file_line, 1, "records_test"));
    }
}

// ---- Statements called out of order ---------------------------------------

// A call outside its statement, or a statement begun inside another, ends in
// the report of 263 and the stop; the context is then ready for a statement.
struct OrderCase {
    const char* name;
    std::function<void(unitio::Context&)> calls;
    std::string expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class OutOfOrderTest : public RecordFileTest, public ::testing::WithParamInterface<OrderCase> {};

constexpr unitio::Place kBegin{"records_test", 2};
constexpr unitio::Place kLater{"records_test", 3};

TEST_P(OutOfOrderTest, FailsClearlyAndLeavesTheContextUsable) {
    const std::string path = route(92, "out");
    write_file(dir.file("in"), record("abcd") + record("efgh"));
    context->open_old(1, dir.file("in"), "unformatted", kHere);
    const auto stopped = stop_of([&] { GetParam().calls(*context); });
    ASSERT_TRUE(stopped.has_value()) << "no failure";
    EXPECT_EQ(stopped->code, 263);
    std::string expected = GetParam().expected;
    for (std::size_t at; (at = expected.find("$DIR")) != std::string::npos;) expected.replace(at, 4, dir.path());
    EXPECT_EQ(context.reports, expected);

    // Whatever was in progress is abandoned: a whole statement works again.
    context.reports.clear();
    EXPECT_FALSE(stop_of([&] { write_record(92, {"after"}); }).has_value()) << context.reports;
    context->close(92, kHere);
    const std::string written = read_file(path);
    EXPECT_EQ(written.substr(written.size() - record("after").size()), record("after"));
}

char g_item[4];

std::string out_of_order(std::string_view operation, int unit, std::string_view file_line, int line) {
    return "PGFIO-F-263/" + std::string(operation) + "/unit=" + std::to_string(unit) +
           "/statement called out of order.\n" + std::string(file_line) +
           " In source file records_test, at line number " + std::to_string(line) + "\n";
}

const std::string kInputLine = " File name = $DIR/in    unformatted, sequential access   record = 0\n";
const std::string kInputReadLine = " File name = $DIR/in    unformatted, sequential access   record = 1\n";
const std::string kOutputLine = " File name = $DIR/out    unformatted, sequential access   record = 1\n";

INSTANTIATE_TEST_SUITE_P(
    Calls, OutOfOrderTest,
    ::testing::Values(
        // The open was the last statement: an item or an end names its unit and place.
        OrderCase{"read_item_without_begin_read", [](auto& c) { c.read_item(g_item, 4, 1); },
                  out_of_order("read item", 1, kInputLine, 1)},
        OrderCase{"read_rest_without_begin_read", [](auto& c) { c.read_rest(g_item, 4); },
                  out_of_order("read item", 1, kInputLine, 1)},
        OrderCase{"end_read_without_begin_read", [](auto& c) { c.end_read(); },
                  out_of_order("end read", 1, kInputLine, 1)},
        OrderCase{"write_item_without_begin_write", [](auto& c) { c.write_item(g_item, 4, 1); },
                  out_of_order("write item", 1, kInputLine, 1)},
        OrderCase{"end_write_without_begin_write", [](auto& c) { c.end_write(); },
                  out_of_order("end write", 1, kInputLine, 1)},
        OrderCase{"read_item_in_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.read_item(g_item, 4, 1);
                  },
                  out_of_order("read item", 92, kOutputLine, 2)},
        OrderCase{"end_read_of_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.write_item(g_item, 4, 1);
                      c.end_read();
                  },
                  out_of_order("end read", 92, kOutputLine, 2)},
        OrderCase{"write_item_in_a_read_statement",
                  [](auto& c) {
                      c.begin_read(1, kBegin);
                      c.write_item(g_item, 4, 1);
                  },
                  out_of_order("write item", 1, kInputReadLine, 2)},
        OrderCase{"item_after_the_end",
                  [](auto& c) {
                      c.begin_read(1, kBegin);
                      c.read_item(g_item, 4, 1);
                      c.end_read();
                      c.read_item(g_item, 4, 1);
                  },
                  out_of_order("read item", 1, kInputReadLine, 2)},
        // A call with a unit of its own names it.
        OrderCase{"read_begun_in_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.begin_read(1, kLater);
                  },
                  out_of_order("unformatted read", 1, kInputLine, 3)},
        OrderCase{"write_begun_in_a_read_statement",
                  [](auto& c) {
                      c.begin_read(1, kBegin);
                      c.begin_write(92, kLater);
                  },
                  out_of_order("unformatted write", 92, "", 3)},
        OrderCase{"close_in_a_read_statement",
                  [](auto& c) {
                      c.begin_read(1, kBegin);
                      c.close(1, kLater);
                  },
                  out_of_order("CLOSE", 1, kInputReadLine, 3)},
        OrderCase{"rewind_in_a_read_statement",
                  [](auto& c) {
                      c.begin_read(1, kBegin);
                      c.rewind(1, kLater);
                  },
                  out_of_order("REWIND", 1, kInputReadLine, 3)},
        OrderCase{"open_in_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.open_old(2, "elsewhere", "unformatted", kLater);
                  },
                  out_of_order("OPEN", 2, "", 3)},
        OrderCase{"console_line_in_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.write_console_line({lines::integer(1)}, kLater);
                  },
                  out_of_order("list-directed write", 6,
                               " File name = stdout     formatted, sequential access   record = 0\n", 3)},
        OrderCase{"end_of_run_walk_in_a_write_statement",
                  [](auto& c) {
                      c.begin_write(92, kBegin);
                      c.close_all();
                  },
                  out_of_order("close all", 92, kOutputLine, 2)}),
    testsupport::CaseName());

// ---- Contexts ----------------------------------------------------------------

// A context closes the files it connected when it goes: the record is whole
// on disk, and the output's lock is given back.
TEST(ContextLifetime, EndingAContextClosesItsFiles) {
    testsupport::ScratchDir dir;
    const std::string path = dir.file("out");
    {
        TestContext context;
        context.environment["FOR092"] = path;
        context->begin_write(92, kHere);
        context->write_item("held", 4, 1);
        context->end_write();
        const int other = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the output is not locked while connected";
        ::close(other);
    }
    EXPECT_EQ(read_file(path), record("held"));
    const int other = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the output is still locked";
    ::close(other);
}

// Two contexts share nothing: each has its own units, statements and inputs.
TEST(ContextLifetime, ContextsAreIndependent) {
    testsupport::ScratchDir dir;
    write_file(dir.file("in"), record("abcd"));
    TestContext reader, writer;
    reader->open_old(1, dir.file("in"), "unformatted", kHere);
    reader->begin_read(1, kHere);
    char got[4];
    reader->read_item(got, 4, 1);
    // The read statement in progress on one context does not hold the other.
    writer.environment["FOR001"] = dir.file("other");
    writer.environment["FOR092"] = dir.file("in");
    EXPECT_FALSE(stop_of([&] {
                     writer->begin_write(1, kHere);
                     writer->end_write();
                 }).has_value())
        << writer.reports;
    reader->end_read();
    EXPECT_EQ(std::string(got, 4), "abcd");
    // The other never read the reader's input: writing it there is not refused.
    EXPECT_FALSE(stop_of([&] {
                     writer->begin_write(92, kHere);
                     writer->end_write();
                     writer->close(92, kHere);
                 }).has_value())
        << writer.reports;
    EXPECT_TRUE(read_file(dir.file("in")) == record(""));
}

// Statements of several threads on one context take turns: each holds the
// context from its begin to its end, so records never mix.
TEST_F(RecordFileTest, StatementsOfSeveralThreadsTakeTurns) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t) paths.push_back(route(10 + t, "thread" + std::to_string(t)));
    auto item = [](int t, int n, int k) {
        return std::to_string(t) + ":" + std::to_string(n) + ":" + std::to_string(k);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kRecords; ++n) write_record(10 + t, {item(t, n, 0), item(t, n, 1), item(t, n, 2)});
        });
    }
    for (auto& thread : threads) thread.join();
    context->close_all();
    EXPECT_EQ(context.reports, "");
    for (int t = 0; t < kThreads; ++t) {
        std::string expected;
        for (int n = 0; n < kRecords; ++n) expected += record(item(t, n, 0) + item(t, n, 1) + item(t, n, 2));
        EXPECT_TRUE(read_file(paths[static_cast<std::size_t>(t)]) == expected) << "thread " << t;
    }
}

}  // namespace
