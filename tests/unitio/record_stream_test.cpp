// The record stream: length-framed records and their subrecords, the record
// buffer, the rest of a record and the bytes a statement requires, values in
// the file's byte order, the cut of the truncation check, and FIFOs read as
// their readers wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bytes.hpp"
#include "case_name.hpp"
#include "child.hpp"
#include "files.hpp"
#include "quelbrandt/unitio.hpp"
#include "reports.hpp"
#include "test_context.hpp"
#include "unit_file_test.hpp"

namespace {

using testsupport::le32;
using testsupport::read_file;
using testsupport::record;
using testsupport::write_file;
using unitio_test::bytes_counting;
using unitio_test::kHere;
using unitio_test::stop_of;
using unitio_test::Stopped;
using unitio_test::TestContext;

class RecordStreamTest : public unitio_test::UnitFileTest {};

TEST_F(RecordStreamTest, RecordsRoundTripWithLengthWordsAroundThePayload) {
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

TEST_F(RecordStreamTest, ItemsSpanSubrecordsJoinedByContinuationBits) {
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

TEST_F(RecordStreamTest, RestOfARecordOfUnknownLengthReadsToItsEnd) {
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

TEST_F(RecordStreamTest, RestOfARecordCutShortFailsWithEndOfFile) {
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

class RequireTest : public RecordStreamTest, public ::testing::WithParamInterface<RequireCase> {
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
TEST_F(RecordStreamTest, RequireAsksNothingOfNoBytesOrOfASplitRecord) {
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

class RecordBufferTest : public RecordStreamTest, public ::testing::WithParamInterface<BufferCase> {};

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

TEST_F(RecordStreamTest, LongRecordsAreSplitAtTheSubrecordLimit) {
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

// ---- Whole write statements --------------------------------------------------

struct WholeRecordCase {
    const char* name;
    std::vector<std::size_t> items;  // bytes of each
    std::int64_t subrecord_limit = unitio::Context::Settings{}.subrecord_limit;
    std::int32_t element = 1;  // bytes of each element, which a subrecord may end inside
};

void PrintTo(const WholeRecordCase& c, std::ostream* os) { *os << c.name; }

class WholeWriteTest : public RecordStreamTest, public ::testing::WithParamInterface<WholeRecordCase> {
protected:
    // The file that the case's record and a short one after it leave, each
    // written by the whole statement or an item at a time.
    std::string written(bool whole) {
        const WholeRecordCase& c = GetParam();
        TestContext writer({.subrecord_limit = c.subrecord_limit});
        const std::string path = route(writer, 92, whole ? "whole" : "by-items");
        std::vector<std::string> items;
        for (std::size_t k = 0; k < c.items.size(); ++k)
            items.push_back(bytes_counting(c.items[k], static_cast<unsigned>(k)));
        const auto stopped = stop_of([&] {
            put(*writer, whole, items, c.element);
            put(*writer, whole, {"tail"}, 1);
            writer->close(92, kHere);
        });
        EXPECT_FALSE(stopped.has_value()) << writer.reports;
        return read_file(path);
    }

    static void put(unitio::Context& on, bool whole, const std::vector<std::string>& items, std::int32_t element) {
        std::vector<unitio::ConstArray> arrays;
        for (const auto& item : items)
            arrays.push_back({item.data(), static_cast<std::int32_t>(item.size()) / element, element});
        if (whole) return on.write(92, {arrays.data(), arrays.size()}, kHere);
        on.begin_write(92, kHere);
        for (const auto& a : arrays) on.write_item(a.storage, a.count, a.size);
        on.end_write();
    }
};

// Whatever the record's shape, a whole write statement leaves in the file
// exactly what its items given one at a time leave.
TEST_P(WholeWriteTest, GivesTheBytesOfItsItemsOneAtATime) {
    const std::string whole = written(true);
    const std::string by_items = written(false);
    EXPECT_TRUE(whole == by_items) << whole.size() << " bytes against " << by_items.size();
}

constexpr std::int64_t kByDefault = unitio::Context::Settings{}.subrecord_limit;

INSTANTIATE_TEST_SUITE_P(Shapes, WholeWriteTest,
                         ::testing::Values(
                             // Around the unit's buffer, as RecordBufferTest writes them.
                             WholeRecordCase{"exactly_4096", {4096}}, WholeRecordCase{"just_over", {4097}},
                             WholeRecordCase{"small_items_fill_it", {2048, 2048}},
                             WholeRecordCase{"overflow_before_final_length", {3000, 3000, 100}},
                             WholeRecordCase{"overflow_then_large", {100, 5000, 5000, 7}},
                             WholeRecordCase{"empty_items_between", {0, 10, 0}}, WholeRecordCase{"no_items", {}},
                             WholeRecordCase{"only_empty_items", {0, 0}},
                             // Split into subrecords.
                             WholeRecordCase{"split_at_ten", {7, 18}, 10},
                             WholeRecordCase{"exactly_the_limit", {10}, 10},
                             WholeRecordCase{"one_byte_subrecords", {3, 0, 2}, 1},
                             WholeRecordCase{"empty_item_where_a_subrecord_ends", {10, 0, 10}, 10},
                             WholeRecordCase{"subrecord_ends_inside_a_value", {20}, 10, 4},
                             WholeRecordCase{"values_across_the_buffer", {8000, 4}, kByDefault, 4},
                             WholeRecordCase{"subrecords_beyond_the_buffer", {5000, 3000}, 4096},
                             WholeRecordCase{"many_subrecords_of_large_items", {70000, 70001}, 20000}),
                         testsupport::CaseName());

// A FIFO cannot be repositioned, so a record of items a statement gives one
// at a time, past the buffer, cannot have its leading length word written
// again (the system's ESPIPE); the whole statement writes it whole.
TEST_F(RecordStreamTest, WholeWriteOfALongRecordOnAFifo) {
    const std::string path = route(92, "fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string a = bytes_counting(64236, 1), b = bytes_counting(64236, 2);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "the whole statement" : "an item at a time");
        context.reports.clear();
        std::string got;
        std::thread reader([&] { got = read_file(path); });
        const auto stopped = stop_of([&] {
            if (whole)
                context->write(92, {{a.data(), 64236, 1}, {b.data(), 64236, 1}}, kHere);
            else
                write_record(92, {a, b});
        });
        EXPECT_FALSE(stop_of([&] { context->close(92, kHere); }).has_value()) << context.reports;
        reader.join();
        if (whole) {
            EXPECT_FALSE(stopped.has_value()) << context.reports;
            EXPECT_TRUE(got == record(a + b)) << got.size() << " bytes";
        } else {
            ASSERT_TRUE(stopped.has_value()) << got.size() << " bytes";
            EXPECT_EQ(stopped->code, ESPIPE);
        }
    }
}

TEST_F(RecordStreamTest, WriteAfterConnectionCutsAnExistingFile) {
    const std::string path = route(92, "existing");
    write_file(path, std::string(1000000, 'x'));
    write_record(92, {"abcdefgh"});
    context->close(92, kHere);
    EXPECT_EQ(read_file(path), record("abcdefgh"));
}

TEST_F(RecordStreamTest, WriteAfterReadMakesItsRecordTheLast) {
    const std::string path = dir.file("rewrite");
    write_file(path, record("one") + record("two") + record("three"));
    context->open_old(1, path, "unformatted", kHere);
    read_record(1, {3});
    write_record(1, {"2"});
    context->close(1, kHere);
    EXPECT_EQ(read_file(path), record("one") + record("2"));
}

// Values are little-endian in the file whatever the host, also where a
// subrecord ends inside a value; the caller's array keeps host order.
TEST_F(RecordStreamTest, ValuesAreLittleEndianInTheFile) {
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
TEST_F(RecordStreamTest, ReadOfAFifoWaitsForItsWriter) {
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

// ---- Items without storage ---------------------------------------------------

struct PassedOverCase {
    const char* name;
    std::string file;     // its first record; record("next") follows
    std::string payload;  // of the first record, its subrecords joined
    // The bytes of each item in order; negative for an item of as many bytes
    // that, read without storage, is passed over.
    std::vector<std::int32_t> items;
    int code = 0;  // what the statement fails with, 0 where it runs through
    // Read from a FIFO too; not where bytes of the record are left after the
    // items, which a FIFO cannot pass over (the system's ESPIPE).
    bool on_a_fifo = true;
};

void PrintTo(const PassedOverCase& c, std::ostream* os) { *os << c.name; }

class PassedOverTest : public RecordStreamTest, public ::testing::WithParamInterface<PassedOverCase> {
protected:
    struct Outcome {
        std::optional<Stopped> stopped;
        std::string reports;
        std::vector<std::string> items;  // what each item that has storage received
        std::string next;                // the record after, read by the following statement
    };

    // The case's items read together in one statement from unit 1, with
    // storage for every item or, `passing_over`, none for those the case
    // passes over; then a statement that reads the record after. The file is
    // a regular one or a FIFO that a thread writes.
    Outcome read(bool fifo, bool passing_over) {
        const PassedOverCase& c = GetParam();
        const std::string path = dir.file(fifo ? "fifo" : "in");
        if (fifo && !testsupport::file_exists(path)) {
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        const std::string file = c.file + record("next");
        if (!fifo) write_file(path, file);
        context.reports.clear();
        context->open_old(1, path, "unformatted", kHere);
        std::thread writer;
        if (fifo) writer = std::thread(feed, ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), file);

        Outcome o;
        std::vector<std::string> storage;
        std::vector<unitio::Array> arrays;
        for (const std::int32_t bytes : c.items) storage.emplace_back(static_cast<std::size_t>(std::abs(bytes)), '?');
        for (std::size_t k = 0; k < c.items.size(); ++k) {
            const bool stored = c.items[k] >= 0 || !passing_over;
            arrays.push_back({stored ? storage[k].data() : nullptr, std::abs(c.items[k]), 1});
        }
        o.stopped = stop_of([&] {
            context->begin_read(1, kHere);
            context->read_items({arrays.data(), arrays.size()});
            context->end_read();
        });
        o.reports = context.reports;
        for (std::size_t k = 0; k < c.items.size(); ++k)
            if (c.items[k] >= 0) o.items.push_back(storage[k]);
        std::string next(4, '?');
        const auto after = stop_of([&] {
            context->begin_read(1, kHere);
            context->read_item(next.data(), 4, 1);
            context->end_read();
        });
        if (!after.has_value()) o.next = next;
        context->close(1, kHere);
        if (writer.joinable()) writer.join();
        return o;
    }

private:
    // Writes `bytes` into the FIFO's descriptor and closes it; a reader that
    // goes early leaves it EPIPE, not a signal that ends the tests.
    static void feed(int fd, std::string bytes) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        if (fd >= 0 && ::fcntl(fd, F_SETFL, 0) == 0) {
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (w <= 0) break;
                at += static_cast<std::size_t>(w);
            }
        }
        if (fd >= 0) ::close(fd);
    }
};

// An item without storage takes its bytes from the record and drops them:
// the items around it get theirs, the next statement begins at the next
// record, and a record too short for it fails as for an item with storage.
TEST_P(PassedOverTest, IsReadAsAnItemWithStorageWould) {
    const PassedOverCase& c = GetParam();
    for (const bool fifo : {false, true}) {
        if (fifo && !c.on_a_fifo) continue;
        SCOPED_TRACE(fifo ? "a FIFO" : "a regular file");
        const Outcome stored = read(fifo, false);
        const Outcome passed = read(fifo, true);
        ASSERT_EQ(passed.stopped.has_value(), c.code != 0) << passed.reports;
        ASSERT_EQ(stored.stopped.has_value(), c.code != 0) << stored.reports;
        EXPECT_EQ(passed.next, "next") << "the statement after begins elsewhere";
        EXPECT_EQ(stored.next, "next");
        if (c.code != 0) {
            EXPECT_EQ(passed.stopped->code, c.code);
            EXPECT_EQ(passed.reports,
                      "PGFIO-F-219/unformatted read/unit=1/attempt to read/write past end of record.\n" +
                          testsupport::unit_file_line(dir.file(fifo ? "fifo" : "in"), 1) +
                          " In source file records_test, at line number 1\n");
            EXPECT_EQ(passed.reports, stored.reports);
            continue;
        }
        std::vector<std::string> expected;
        std::size_t at = 0;
        for (const std::int32_t bytes : c.items) {
            if (bytes >= 0) expected.push_back(c.payload.substr(at, static_cast<std::size_t>(bytes)));
            at += static_cast<std::size_t>(std::abs(bytes));
        }
        EXPECT_EQ(passed.items, expected);
        EXPECT_EQ(stored.items, expected);
    }
}

const std::string kThirty = bytes_counting(30);
// 10 + 15 + 5 bytes of kThirty.
const std::string kThirtyInThree = le32(10 | kMore) + kThirty.substr(0, 10) + le32(10) + le32(15 | kMore) +
                                   kThirty.substr(10, 15) + le32(15 | kMore) + le32(5) + kThirty.substr(25) +
                                   le32(5 | kMore);
const std::string kLong = bytes_counting(10000);

INSTANTIATE_TEST_SUITE_P(
    Records, PassedOverTest,
    ::testing::Values(PassedOverCase{"between_items", record(kThirty), kThirty, {4, -10, 16}},
                      PassedOverCase{"first_and_last", record(kThirty), kThirty, {-4, 22, -4}},
                      PassedOverCase{"the_whole_record", record(kThirty), kThirty, {-30}},
                      PassedOverCase{"larger_than_the_buffer", record(kLong), kLong, {3, -9990, 7}},
                      PassedOverCase{"across_subrecords", kThirtyInThree, kThirty, {4, -12, 14}},
                      PassedOverCase{"a_whole_subrecord", kThirtyInThree, kThirty, {10, -15, 5}},
                      PassedOverCase{"rest_of_the_record_after_it", record(kThirty), kThirty, {4, -10}, 0, false},
                      PassedOverCase{"too_short_for_it", record(kThirty), kThirty, {30, -1}, 219},
                      PassedOverCase{"too_short_for_it_alone", record(kThirty), kThirty, {-31}, 219, false},
                      PassedOverCase{"too_short_for_it_in_subrecords", kThirtyInThree, kThirty, {20, -10, -1}, 219}),
    testsupport::CaseName());

}  // namespace
