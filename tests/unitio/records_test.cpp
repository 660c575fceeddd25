// Record files through units: framing, subrecords, the record buffer,
// truncation and implicit connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "quelbrandt/unitio.hpp"
#include "scratch_dir.hpp"
#include "unitio_internal.hpp"

namespace {

using testsupport::le32;
using testsupport::read_file;
using testsupport::record;
using testsupport::write_file;

constexpr unitio::Place kHere{"records_test", 1};

std::string bytes_counting(std::size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 7 + seed) & 0xFF);
    return s;
}

// Each test talks to the layer through its own units and files; the layer's
// unit list lives as long as the test process.
class RecordFileTest : public ::testing::Test {
protected:
    testsupport::ScratchDir dir;

    // Points FORnnn of `unit` at a file of the scratch directory.
    std::string route(std::int32_t unit, const std::string& name) {
        char var[16];
        std::snprintf(var, sizeof var, "FOR%03d", unit);
        const std::string path = dir.file(name);
        ::setenv(var, path.c_str(), 1);
        return path;
    }

    void write_record(std::int32_t unit, const std::vector<std::string>& items) {
        unitio::begin_write(unit, kHere);
        for (const auto& item : items) unitio::write_item(item.data(), static_cast<std::int32_t>(item.size()), 1);
        unitio::end_write();
    }

    std::vector<std::string> read_record(std::int32_t unit, const std::vector<std::size_t>& sizes) {
        std::vector<std::string> items;
        unitio::begin_read(unit, kHere);
        for (std::size_t n : sizes) {
            std::string item(n, '?');
            unitio::read_item(item.data(), static_cast<std::int32_t>(n), 1);
            items.push_back(item);
        }
        unitio::end_read();
        return items;
    }
};

TEST_F(RecordFileTest, RecordsRoundTripWithLengthWordsAroundThePayload) {
    const std::string path = route(21, "records");
    const std::string a = bytes_counting(12, 1), b = bytes_counting(5000, 2), c = bytes_counting(3, 3);
    write_record(21, {a});
    write_record(21, {b, c});
    write_record(21, {});
    unitio::close(21, kHere);
    EXPECT_EQ(read_file(path), record(a) + record(b + c) + record(""));

    unitio::open_old(22, path, "UNFORMATTED", kHere);
    EXPECT_EQ(read_record(22, {12}), std::vector<std::string>{a});
    // A record longer than its items is read in part and the rest passed over.
    EXPECT_EQ(read_record(22, {100, 10}), (std::vector<std::string>{b.substr(0, 100), b.substr(100, 10)}));
    EXPECT_EQ(read_record(22, {}), std::vector<std::string>{});
    unitio::close(22, kHere);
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
    unitio::open_old(23, path, "unformatted", kHere);
    EXPECT_EQ(read_record(23, {30}), std::vector<std::string>{payload});
    unitio::rewind(23, kHere);
    EXPECT_EQ(read_record(23, {4, 22}), (std::vector<std::string>{payload.substr(0, 4), payload.substr(4, 22)}));
    EXPECT_EQ(read_record(23, {4}), std::vector<std::string>{"next"}) << "the rest of a split record is passed over";
    unitio::rewind(23, kHere);
    EXPECT_EQ(read_record(23, {3}), std::vector<std::string>{payload.substr(0, 3)});
    EXPECT_EQ(read_record(23, {4}), std::vector<std::string>{"next"});
    unitio::close(23, kHere);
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
    const std::string path = route(24, "buffered");
    std::vector<std::string> items;
    std::string payload;
    for (std::size_t k = 0; k < GetParam().items.size(); ++k) {
        items.push_back(bytes_counting(GetParam().items[k], static_cast<unsigned>(k)));
        payload += items.back();
    }
    write_record(24, items);
    write_record(24, {"tail"});
    unitio::close(24, kHere);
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
    unitio::detail::set_subrecord_limit(10);
    const std::string path = route(25, "limited");
    const std::string a = bytes_counting(7, 1), b = bytes_counting(18, 2);
    write_record(25, {a, b});                   // 25 bytes: 10 + 10 + 5
    write_record(25, {bytes_counting(10, 3)});  // exactly the limit: one subrecord
    unitio::close(25, kHere);
    unitio::detail::set_subrecord_limit(2147483639);

    constexpr std::uint32_t C = 0x80000000u;
    const std::string p = a + b;
    const std::string expected = le32(10 | C) + p.substr(0, 10) + le32(10) +       //
                                 le32(10 | C) + p.substr(10, 10) + le32(10 | C) +  //
                                 le32(5) + p.substr(20, 5) + le32(5 | C) + record(bytes_counting(10, 3));
    EXPECT_EQ(read_file(path), expected);

    unitio::open_old(26, path, "unformatted", kHere);
    EXPECT_EQ(read_record(26, {25}), std::vector<std::string>{p});
    EXPECT_EQ(read_record(26, {10}), std::vector<std::string>{bytes_counting(10, 3)});
    unitio::close(26, kHere);
}

TEST_F(RecordFileTest, WriteAfterConnectionCutsAnExistingFile) {
    const std::string path = route(27, "existing");
    write_file(path, std::string(1000000, 'x'));
    write_record(27, {"abcdefgh"});
    unitio::close(27, kHere);
    EXPECT_EQ(read_file(path), record("abcdefgh"));
}

TEST_F(RecordFileTest, WriteAfterReadMakesItsRecordTheLast) {
    const std::string path = dir.file("rewrite");
    write_file(path, record("one") + record("two") + record("three"));
    unitio::open_old(28, path, "unformatted", kHere);
    read_record(28, {3});
    write_record(28, {"2"});
    unitio::close(28, kHere);
    EXPECT_EQ(read_file(path), record("one") + record("2"));
}

TEST_F(RecordFileTest, ImplicitConnectionDefaultsToFortN) {
    ::unsetenv("FOR029");
    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    write_record(29, {"abc"});
    unitio::close(29, kHere);
    ASSERT_EQ(::chdir(old_cwd), 0);
    EXPECT_EQ(read_file(dir.file("fort.29")), record("abc"));
}

// Values are little-endian in the file whatever the host, also where a
// subrecord ends inside a value; the caller's array keeps host order.
TEST_F(RecordFileTest, ValuesAreLittleEndianInTheFile) {
    const std::uint32_t values[5] = {0x01020304u, 0xA0B0C0D0u, 0x11223344u, 0x55667788u, 0x99AABBCCu};
    const std::uint32_t kept[5] = {values[0], values[1], values[2], values[3], values[4]};
    std::string image;
    for (std::uint32_t v : values) image += le32(v);
    const std::int32_t count = 5, size = 4;

    const std::string whole = route(33, "whole");
    unitio::begin_write(33, kHere);
    unitio::write_item(values, count, size);
    unitio::end_write();
    unitio::close(33, kHere);
    EXPECT_EQ(read_file(whole), record(image));

    unitio::detail::set_subrecord_limit(10);  // ends the first subrecord inside the third value
    const std::string split = route(34, "split");
    unitio::begin_write(34, kHere);
    unitio::write_item(values, count, size);
    unitio::end_write();
    unitio::close(34, kHere);
    unitio::detail::set_subrecord_limit(2147483639);
    constexpr std::uint32_t C = 0x80000000u;
    EXPECT_EQ(read_file(split),
              le32(10 | C) + image.substr(0, 10) + le32(10) + le32(10) + image.substr(10) + le32(10 | C));
    EXPECT_TRUE(std::equal(values, values + 5, kept)) << "the caller's values were changed";

    for (const std::string& path : {whole, split}) {
        std::uint32_t back[5] = {};
        unitio::open_old(35, path, "unformatted", kHere);
        unitio::begin_read(35, kHere);
        unitio::read_item(back, count, size);
        unitio::end_read();
        unitio::close(35, kHere);
        EXPECT_TRUE(std::equal(back, back + 5, values)) << path;
    }
}

TEST_F(RecordFileTest, CharacterDeviceIsNeverCheckedForTruncation) {
    const std::string link = route(30, "null");
    if (!testsupport::make_device(link, testsupport::Device::null))
        GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    unitio::detail::Unit& unit =
        (unitio::detail::begin_statement("unformatted write", 30, kHere), unitio::detail::connect_implicitly(30, true));
    EXPECT_TRUE(unit.non_seekable);
    EXPECT_FALSE(unit.truncation_pending);
    write_record(30, {bytes_counting(5000)});
    unitio::close(30, kHere);
}

TEST_F(RecordFileTest, CloseAndRewindOfAnUnconnectedUnitDoNothing) {
    unitio::rewind(31, kHere);
    unitio::close(31, kHere);
    EXPECT_EQ(unitio::detail::find_unit(31), nullptr);
}

TEST(UnitList, HoldsTheStandardUnitsNewestFirst) {
    std::vector<std::int32_t> numbers;
    std::vector<std::string> names;
    for (auto* u = unitio::detail::unit_list(); u != nullptr; u = u->next) {
        if (!u->standard) continue;
        numbers.push_back(u->number);
        names.push_back(u->name);
    }
    EXPECT_EQ(numbers, (std::vector<std::int32_t>{0, 6, 5, -6, -5}));
    EXPECT_EQ(names, (std::vector<std::string>{"stderr ", "stdout ", "stdin ", "stdout ", "stdin "}));
}

}  // namespace
