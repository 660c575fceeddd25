// Writes a record to a file of its own naming through the unit I/O layer and
// reads it back, then reads on past the end, where the failure's parts say
// what went wrong and at which record. No variable of the environment names
// the file: the unit is assigned it.
//   records FILE
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <quelbrandt/unitio.hpp>

namespace {

struct Stopped {
    int code;
    std::int64_t record;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    unitio::Context::Settings settings;
    settings.report = [](void*, std::string_view) {};  // the failure's parts say it all
    settings.stop = [](void*, const unitio::Failure& failure) {
        throw Stopped{failure.code, failure.record.value_or(-1)};
    };
    unitio::Context io(settings);
    const unitio::Place here{"records", 1};
    const std::int32_t unit = 10;

    io.assign(unit, argv[1], here);
    const float written[3] = {1.5f, -2.0f, 4.25f};
    io.begin_write(unit, here);
    io.write_item(written, 3, sizeof(float));
    io.end_write();

    io.rewind(unit, here);
    float back[3] = {};
    io.begin_read(unit, here);
    io.read_item(back, 3, sizeof(float));
    io.end_read();
    std::printf("read back %g %g %g\n", back[0], back[1], back[2]);
    if (std::memcmp(back, written, sizeof back) != 0) return 1;

    try {
        io.begin_read(unit, here);
        io.read_item(back, 3, sizeof(float));
        io.end_read();
        std::printf("read a record past the last\n");
        return 1;
    } catch (const Stopped& stopped) {
        std::printf("failure %d at record %lld\n", stopped.code, static_cast<long long>(stopped.record));
    }
    io.close(unit, here);
    return 0;
}
