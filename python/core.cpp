// The compiled part of the quelbrandt Python package: the E-grid routines on
// numpy arrays and the record files through the unit I/O layer.
//
// The package's __init__.py converts what a caller passes and gives its own
// arguments (out=, in_place=, the defaults of im and shape) their meaning;
// this part takes only C-contiguous, aligned float32 arrays of the host's
// byte order (pybind11 refuses anything else, converting nothing) and checks
// every extent and index itself, so that no call can take a routine outside
// its arrays or a reader before the first record.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job.hpp"
#include "quelbrandt/egrid.hpp"
#include "quelbrandt/unitio.hpp"

namespace py = pybind11;

namespace {

using Field = py::array_t<float, py::array::c_style>;

// From this many values on, a routine runs with the GIL given up, so that
// other Python threads go on meanwhile. Below it the routine is over sooner
// than the GIL could be taken back, which may cost a busy thread's whole
// switch interval.
constexpr py::ssize_t kWithoutGilFrom = py::ssize_t{1} << 16;

template <class Body>
void run(py::ssize_t values, Body&& body) {
    if (values >= kWithoutGilFrom) {
        py::gil_scoped_release released;
        body();
    } else {
        body();
    }
}

std::string str(const char* a, const std::string& b) { return std::string(a) + b; }

std::int32_t extent(py::ssize_t n, const char* what) {
    if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) {
        throw py::value_error(str(what, " does not fit a 32-bit extent"));
    }
    return static_cast<std::int32_t>(n);
}

void expect_shape(const Field& a, const char* name, std::int64_t rows, std::int64_t points) {
    if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != points) {
        throw py::value_error(
            str(name, " must have the shape (" + std::to_string(rows) + ", " + std::to_string(points) + ")"));
    }
}

void expect_aligned(const Field& a, const char* name) {
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(float) != 0) {
        throw py::value_error(str(name, " is not aligned for float32"));
    }
}

// The values of an array that a routine changes one by one: any shape.
float* writable_values(Field& a, const char* name) {
    if (!a.writeable()) throw py::value_error(str(name, " is read-only"));
    expect_aligned(a, name);
    return a.mutable_data();
}

const float* readable(const Field& a, const char* name) {
    if (a.ndim() != 2) throw py::value_error(str(name, " must have 2 dimensions"));
    expect_aligned(a, name);
    return a.data();
}

float* writable(Field& a, const char* name) {
    float* const v = writable_values(a, name);
    readable(a, name);
    return v;
}

bool overlap(const Field& a, const Field& b) {
    const auto* a0 = reinterpret_cast<const char*>(a.data());
    const auto* b0 = reinterpret_cast<const char*>(b.data());
    return a0 < b0 + b.nbytes() && b0 < a0 + a.nbytes();
}

// The console lines of one call, for the caller: they never reach the
// process's standard output.
using Lines = std::vector<std::string>;

auto keeping(Lines& lines) {
    return [&lines](std::string_view line) { lines.emplace_back(line); };
}

// With `filled`, compact is only read (it may be read-only): where EFILL
// changes the heights, it fills them in `filled`, which is written only then.
Lines fillv(Field compact, Field full, std::int32_t mode, std::int32_t im, std::int32_t jm,
            std::optional<Field> filled) {
    if (im < 0 || jm < 0) throw py::value_error("im and jm must not be negative");
    expect_shape(compact, "compact", jm, (std::int64_t{im} + 1) / 2);
    expect_shape(full, "full", jm, im);
    float* const f = writable(full, "full");
    if (overlap(compact, full)) throw py::value_error("compact and full must not share memory");
    Lines lines;
    auto console = keeping(lines);
    if (!filled) {
        float* const c = writable(compact, "compact");
        run(full.size(), [&] { egrid::FILLV(c, f, mode, im, jm, console); });
        return lines;
    }
    const float* const c = readable(compact, "compact");
    expect_shape(*filled, "filled", jm, (std::int64_t{im} + 1) / 2);
    float* const into = writable(*filled, "filled");
    if (overlap(*filled, compact) || overlap(*filled, full)) {
        throw py::value_error("filled must share memory with neither compact nor full");
    }
    run(full.size(), [&] { egrid::FILLV_keeping(c, into, f, mode, im, jm, console); });
    return lines;
}

Lines efill(Field field) {
    float* const v = writable(field, "field");
    const std::int32_t ny = extent(field.shape(0), "the rows of field");
    const std::int32_t nx = extent(field.shape(1), "the points per row of field");
    Lines lines;
    auto console = keeping(lines);
    run(field.size(), [&] { egrid::EFILL(v, nx, ny, console); });
    return lines;
}

py::array_t<float> minmax(const Field& field) {
    const float* const v = readable(field, "field");
    const std::int32_t ny = extent(field.shape(0), "the rows of field");
    const std::int32_t nx = extent(field.shape(1), "the points per row of field");
    float vmin = 0.0f, vmax = 0.0f;
    run(field.size(), [&] { egrid::MINMAX(v, nx, ny, vmin, vmax); });
    py::array_t<float> result(2);
    result.mutable_at(0) = vmin;
    result.mutable_at(1) = vmax;
    return result;
}

void clip_negative(Field field) {
    float* const v = writable_values(field, "field");
    run(field.size(), [&] { egrid::clip_negative(v, static_cast<std::int64_t>(field.size())); });
}

// COEFI and COEFJ read four samples from (i, j) on, two points apart along
// a row or a column; every one of them must lie in the field.
py::array_t<float> coefficients(const Field& field, std::int32_t i, std::int32_t j, bool along_row) {
    const float* const v = readable(field, "field");
    const std::int32_t jm = extent(field.shape(0), "the rows of field");
    const std::int32_t im = extent(field.shape(1), "the points per row of field");
    const std::int64_t last_i = std::int64_t{i} + (along_row ? 6 : 0);
    const std::int64_t last_j = std::int64_t{j} + (along_row ? 0 : 6);
    if (i < 1 || last_i > im) throw py::index_error("i outside the field");
    if (j < 1 || last_j > jm) throw py::index_error("j outside the field");
    float a = 0.0f, b = 0.0f, c = 0.0f, d = 0.0f;
    if (along_row) {
        egrid::COEFI(v, im, jm, i, j, a, b, c, d);
    } else {
        egrid::COEFJ(v, im, jm, i, j, a, b, c, d);
    }
    py::array_t<float> result(4);
    result.mutable_at(0) = a;
    result.mutable_at(1) = b;
    result.mutable_at(2) = c;
    result.mutable_at(3) = d;
    return result;
}

// --- Record files ---------------------------------------------------------

// The units that the report names, as the tool's own: 1 for a file read, 92
// for a file written.
constexpr std::int32_t kReadUnit = driver::job::kInputUnit;
constexpr std::int32_t kWriteUnit = driver::job::kOutputUnit;
// Pieces of a record of unknown length, and of a record written.
constexpr std::size_t kFirstPiece = std::size_t{1} << 16;
constexpr std::size_t kLargestPiece = std::size_t{1} << 30;

// What the stop of a context throws: the failure's parts, copied, and the
// whole report.
struct LayerFailure {
    int code;
    std::string operation;
    std::int32_t unit;
    std::optional<std::int64_t> record;
    std::string text;
    int system_error;
    std::string report;
};

PyObject* g_layer_failure = nullptr;  // the Python type of a LayerFailure, made with the module
PyObject* g_lock_warning = nullptr;   // quelbrandt.LockWarning, made with the module

// What one call on a record file hands to the layer's hooks: the file as the
// caller named it, the caller's place, and a Python exception met on the way
// (Ctrl-C in a wait or a long pass over records, a warning made an error),
// which the call raises in place of anything else.
struct Call {
    PyObject* filename;  // borrowed: the caller's argument outlives the call
    unitio::Place place;
    std::optional<py::error_already_set> raised;

    // With the GIL: keeps the exception that is set, unless one is kept already.
    void keep_raised() {
        if (raised) {
            PyErr_Clear();
        } else {
            raised.emplace();
        }
    }
    void raise_kept() {
        if (!raised) return;
        py::error_already_set e = std::move(*raised);
        raised.reset();
        throw e;
    }
};

// Shows a notice of the unit I/O layer (a lock to wait for, or none to be
// had) as a quelbrandt.LockWarning at the caller's place, naming the file.
// When the warnings filters make it an exception, `call` keeps it, and the
// layer, asking next whether to go on, is told no.
void announce(Call& call, std::string_view line) noexcept {
    py::gil_scoped_acquire gil;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    bool shown = false;
    PyObject* warning = nullptr;
    if (PyObject* text = PyUnicode_DecodeFSDefaultAndSize(line.data(), static_cast<Py_ssize_t>(line.size()))) {
        warning = PyObject_CallFunctionObjArgs(g_lock_warning, text, nullptr);
        Py_DECREF(text);
    }
    if (warning != nullptr && PyObject_SetAttrString(warning, "filename", call.filename) == 0) {
        const std::string_view source = call.place.source;
        if (PyObject* where = PyUnicode_DecodeUTF8(source.data(), static_cast<Py_ssize_t>(source.size()), "replace")) {
            shown = PyErr_WarnExplicitObject(g_lock_warning, warning, where, call.place.line, nullptr, nullptr) == 0;
            Py_DECREF(where);
        }
    }
    Py_XDECREF(warning);
    if (!shown) call.keep_raised();
}

// Whether the call goes on, after a notice, a wait interrupted by a signal
// or a stretch of a long pass over records: not when an exception is kept
// already, nor when one of Python's signal handlers raises one (Ctrl-C).
bool go_on(Call& call) noexcept {
    py::gil_scoped_acquire gil;
    if (call.raised) return false;
    if (PyErr_CheckSignals() == 0) return true;
    call.keep_raised();
    return false;
}

// A context of the unit I/O layer for one call on one file, its unit assigned
// the file as the caller named it: read as a reader of record files, under
// the shared lock that waits for a run writing the file; its notices become
// warnings, Ctrl-C ends a wait, and the stop throws. Reports are in English,
// whatever LANG says: the context sees no environment.
class FileContext {
public:
    FileContext(const std::string& path, std::int32_t unit, Call& call) : call_(call) {
        unitio::Context::Settings settings;
        settings.data = this;
        settings.report = [](void* data, std::string_view bytes) { static_cast<FileContext*>(data)->report_ += bytes; };
        settings.stop = [](void* data, const unitio::Failure& failure) {
            auto* self = static_cast<FileContext*>(data);
            self->call_.raise_kept();
            throw LayerFailure{failure.code,
                               std::string(failure.operation),
                               failure.unit,
                               failure.record,
                               std::string(failure.text),
                               failure.system_error,
                               std::move(self->report_)};
        };
        settings.environment = [](void*, const char*) -> const char* { return nullptr; };
        settings.notice = [](void* data, std::string_view line) {
            announce(static_cast<FileContext*>(data)->call_, line);
        };
        settings.interrupted = [](void* data) { return go_on(static_cast<FileContext*>(data)->call_); };
        settings.shared_reading = true;
        context_.emplace(settings);
        context_->assign(unit, path, call.place);
    }
    unitio::Context* operator->() { return &*context_; }
    unitio::Context& operator*() { return *context_; }

private:
    Call& call_;
    std::string report_;
    std::optional<unitio::Context> context_;
};

// Runs body, which gives up the GIL, and raises what it met as Python
// exceptions: a Python exception of the call's own as it is, the layer's
// failures as a LayerFailure holding the failure's parts and its report.
template <class Body>
void raising(Call& call, Body&& body) {
    try {
        body();
    } catch (const LayerFailure& f) {
        // The failure's parts by name, as RecordError takes them.
        py::dict parts;
        parts["code"] = f.code;
        parts["operation"] = f.operation;
        parts["unit"] = f.unit;
        parts["record"] = f.record ? py::object(py::int_(*f.record)) : py::object(py::none());
        parts["text"] = f.text;
        parts["system_error"] = f.system_error;
        parts["report"] = py::bytes(f.report);
        PyErr_SetObject(g_layer_failure, py::make_tuple(parts).ptr());
        throw py::error_already_set();
    }
    call.raise_kept();
}

// A Python int as a 64-bit integer; for one beyond them, `beyond` set and
// -1 below them or +1 above.
std::int64_t as_int64(const py::int_& n, bool& beyond) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    beyond = overflow != 0;
    return beyond ? overflow : value;
}

std::string text_of(py::handle n) { return py::str(n); }

std::int64_t record_index(const py::int_& index) {
    bool beyond = false;
    const std::int64_t n = as_int64(index, beyond);
    const std::string given = "index = " + text_of(index);
    if (n < 0) throw py::value_error(given + ": records are counted from 0");
    if (beyond) throw std::overflow_error(given + ": records are counted in 64 bits, up to 9223372036854775807");
    return n;
}

// A field's shape, rows x points, as one item of a record holds it.
struct Shape {
    std::int64_t rows, points;
    std::int32_t count;
};

Shape field_shape(const py::int_& rows, const py::int_& points) {
    bool rows_beyond = false, points_beyond = false;
    const std::int64_t r = as_int64(rows, rows_beyond), p = as_int64(points, points_beyond);
    if (rows_beyond || points_beyond || r < 0 || p < 0 ||
        (p != 0 && r > std::numeric_limits<std::int32_t>::max() / p)) {
        throw py::value_error("shape (" + text_of(rows) + ", " + text_of(points) +
                              "): a field of 0 to 2147483647 values is one item of a record");
    }
    return {r, p, static_cast<std::int32_t>(r * p)};
}

// How often a pass over records looks for Ctrl-C. A look takes the GIL back,
// which costs more than many records do, and while another thread runs
// Python, a wait of up to its switch interval (5 ms): so the clock allows one
// look in 100 ms, and is itself read once in 64 records.
constexpr auto kBetweenLooks = std::chrono::milliseconds(100);
constexpr std::int64_t kRecordsPerClock = 64;

// Passes over the records before record `index` (from 0). A file may hold
// more of them than a caller cares to wait for (a device of empty records has
// no end), so Ctrl-C ends the pass, between two records.
void skip_records(FileContext& file, Call& call, std::int64_t index) {
    auto last_look = std::chrono::steady_clock::now();
    for (std::int64_t k = 0; k < index; ++k) {
        if (k % kRecordsPerClock == kRecordsPerClock - 1) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_look >= kBetweenLooks) {
                last_look = now;
                if (!go_on(call)) call.raise_kept();
            }
        }
        file->begin_read(kReadUnit, call.place);
        file->end_read();
    }
}

py::bytes read_record(const std::string& path, const py::object& filename, const py::int_& index,
                      const std::string& source, std::int32_t line) {
    const std::int64_t records_before = record_index(index);
    std::string payload;
    Call call{filename.ptr(), unitio::Place{source, line}, {}};
    const unitio::Place& place = call.place;
    raising(call, [&] {
        py::gil_scoped_release released;
        FileContext file(path, kReadUnit, call);
        skip_records(file, call, records_before);
        file->begin_read(kReadUnit, place);
        for (std::size_t piece = kFirstPiece;; piece = std::min(piece * 2, kLargestPiece)) {
            const std::size_t had = payload.size();
            payload.resize(had + piece);
            const std::size_t got = file->read_rest(payload.data() + had, piece);
            payload.resize(had + got);
            if (got < piece) break;
        }
        file->end_read();
        file->close(kReadUnit, place);
    });
    return py::bytes(payload);
}

// The first of `items` fields of rows x points values at the start of record
// `index`, read as the tool reads its input: each field one item, its values
// turned round on a big-endian host; a record with fewer bytes fails (219),
// and the rest of a longer one is passed over unread. Returns the field and,
// when `whole` asks for it, whether the record holds more than the items
// (which then reads one byte more).
py::tuple read_fields(const std::string& path, const py::object& filename, const py::int_& index, const py::int_& rows,
                      const py::int_& points, int items, bool whole, const std::string& source, std::int32_t line) {
    const std::int64_t records_before = record_index(index);
    if (items < 1) throw py::value_error("items must be at least 1");
    const Shape shape = field_shape(rows, points);
    const std::int32_t count = shape.count;
    std::unique_ptr<float[]> first;
    bool more = false;
    Call call{filename.ptr(), unitio::Place{source, line}, {}};
    const unitio::Place& place = call.place;
    raising(call, [&] {
        py::gil_scoped_release released;
        FileContext file(path, kReadUnit, call);
        skip_records(file, call, records_before);
        file->begin_read(kReadUnit, place);
        // A shape that the record cannot hold fails before storage is taken
        // for it; the storage is left unfilled, so that only what the record
        // fills is ever touched.
        file->require(std::int64_t{count} * 4 * items);
        first = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(count));
        // The fields after the first are passed over, as the tool's second
        // field is; all come in one read, as the tool's do.
        std::vector<unitio::Array> arrays(static_cast<std::size_t>(items), unitio::Array{nullptr, count, 4});
        arrays[0].storage = first.get();
        file->read_items({arrays.data(), arrays.size()});
        unsigned char next;
        if (whole) more = file->read_rest(&next, 1) == 1;
        file->end_read();
        file->close(kReadUnit, place);
    });
    const py::capsule owner(first.get(), [](void* v) { delete[] static_cast<float*>(v); });
    float* const values = first.release();
    return py::make_tuple(Field({shape.rows, shape.points}, values, owner), more);
}

// Writes one record of the given items, each the bytes of a buffer, in one
// whole write statement, as the tool writes its record.
void write_record(const std::string& path, const py::object& filename, const std::vector<py::buffer>& items,
                  const std::string& source, std::int32_t line) {
    std::vector<py::buffer_info> infos;
    infos.reserve(items.size());
    for (const py::buffer& item : items) {
        infos.push_back(item.request());
        const py::buffer_info& info = infos.back();
        if (info.ndim != 1 || info.itemsize != 1 || (info.size > 1 && info.strides[0] != 1)) {
            throw py::value_error("each item must be contiguous bytes");
        }
    }
    // Items of at most 1 GiB each, whose count a 32-bit integer holds.
    std::vector<unitio::ConstArray> pieces;
    for (const py::buffer_info& info : infos) {
        const auto* bytes = static_cast<const unsigned char*>(info.ptr);
        const auto size = static_cast<std::size_t>(info.size);
        for (std::size_t at = 0; at < size; at += kLargestPiece)
            pieces.push_back({bytes + at, static_cast<std::int32_t>(std::min(size - at, kLargestPiece)), 1});
    }
    Call call{filename.ptr(), unitio::Place{source, line}, {}};
    const unitio::Place& place = call.place;
    raising(call, [&] {
        py::gil_scoped_release released;
        FileContext file(path, kWriteUnit, call);
        file->write(kWriteUnit, {pieces.data(), pieces.size()}, place);
        file->close(kWriteUnit, place);
    });
}

// --- What a run of the tool makes of a file --------------------------------

// The tool's steps from its input to its console lines, as the driver takes
// them (driver/quelbrandt_prog.cpp): the same statements on the same unit
// with the same places, the same routines with the same arguments, so that
// a file is judged by what a run does with it and a refusal comes with the
// run's own report.

// Runs the tool's steps on `path` as its vurtopo.dat, up to the write of the
// output: open, rewind, the read of two compact fields, close, FILLV, the
// clip pass and the driver's console line. Returns (the heights as read, the
// heights as FILLV left them, the full field, the console lines of the run);
// a file that the run refuses raises its failure.
py::tuple run_on_input(const std::string& path, const py::object& filename, const std::string& source,
                       std::int32_t line) {
    using namespace driver::job;
    Field read({py::ssize_t{JM}, py::ssize_t{IMH}});
    Field filled({py::ssize_t{JM}, py::ssize_t{IMH}});
    Field full({py::ssize_t{JM}, py::ssize_t{IM}});
    float* const heights = read.mutable_data();
    Call call{filename.ptr(), unitio::Place{source, line}, {}};
    raising(call, [&] {
        py::gil_scoped_release released;
        FileContext file(path, kInputUnit, call);
        read_input(*file, path, heights);
    });
    std::copy_n(heights, kCompactCount, filled.mutable_data());
    Lines printed;
    auto console = keeping(printed);
    egrid::FILLV(filled.mutable_data(), full.mutable_data(), kMode, IM, JM, console);
    egrid::clip_negative(full.mutable_data(), kFullCount);
    lines::compose_lines(kSizeLine, [&](std::string_view composed) { printed.emplace_back(composed); });
    return py::make_tuple(read, filled, full, printed);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() =
        "The E-grid routines and the record files of quelbrandt; use the quelbrandt package, which checks "
        "and converts its arguments.";
    g_layer_failure = PyErr_NewException("quelbrandt._core.LayerFailure", nullptr, nullptr);
    if (g_layer_failure == nullptr) throw py::error_already_set();
    m.attr("LayerFailure") = py::reinterpret_borrow<py::object>(g_layer_failure);
    g_lock_warning = PyErr_NewExceptionWithDoc(
        "quelbrandt.LockWarning",
        "A record file's lock that a call waits for, held by another run (or any program), or that cannot be had "
        "where the file system keeps no locks; the call goes on. Its text is the notice that the tool writes in the "
        "same case; filename is the path as given.",
        PyExc_UserWarning, nullptr);
    if (g_lock_warning == nullptr) throw py::error_already_set();
    m.attr("LockWarning") = py::reinterpret_borrow<py::object>(g_lock_warning);
    m.attr("__version__") = QUELBRANDT_VERSION;
    m.attr("WITHOUT_GIL_FROM") = kWithoutGilFrom;
    // The tool's own values, for the package to take rather than repeat.
    m.attr("SPVAL") = egrid::SPVAL;
    m.attr("COMPACT_SHAPE") = py::make_tuple(driver::job::JM, driver::job::IMH);
    m.attr("FULL_SHAPE") = py::make_tuple(driver::job::JM, driver::job::IM);
    py::dict codes;
    for (const unitio::FailureCode& code : unitio::failure_codes()) codes[py::int_(code.number)] = code.english;
    m.attr("FAILURE_CODES") = codes;

    m.def("fillv", &fillv, py::arg("compact").noconvert(), py::arg("full").noconvert(), py::arg("mode"), py::arg("im"),
          py::arg("jm"), py::arg("filled").noconvert() = py::none());
    m.def("efill", &efill, py::arg("field").noconvert());
    m.def("minmax", &minmax, py::arg("field").noconvert());
    m.def("clip_negative", &clip_negative, py::arg("field").noconvert());
    m.def(
        "coefi", [](const Field& field, std::int32_t i, std::int32_t j) { return coefficients(field, i, j, true); },
        py::arg("field").noconvert(), py::arg("i"), py::arg("j"));
    m.def(
        "coefj", [](const Field& field, std::int32_t i, std::int32_t j) { return coefficients(field, i, j, false); },
        py::arg("field").noconvert(), py::arg("i"), py::arg("j"));
    m.def("read_record", &read_record, py::arg("path"), py::arg("filename"), py::arg("index"), py::arg("source"),
          py::arg("line"));
    m.def("read_fields", &read_fields, py::arg("path"), py::arg("filename"), py::arg("index"), py::arg("rows"),
          py::arg("points"), py::arg("items"), py::arg("whole"), py::arg("source"), py::arg("line"));
    m.def("write_record", &write_record, py::arg("path"), py::arg("filename"), py::arg("items"), py::arg("source"),
          py::arg("line"));
    m.attr("RUN_READS") = py::make_tuple(2, driver::job::kCompactCount);  // the heights, then the second field
    m.def("run_on_input", &run_on_input, py::arg("path"), py::arg("filename"), py::arg("source"), py::arg("line"));
}
