"""The routines from Python give the C++ library's results bit for bit, whatever the sizes,
modes and values (NaN payloads, -0.0, subnormals, SPVAL); arrays of another byte order or
layout are converted and give the same bits; wrong arguments are refused by name; console
lines come back to the caller; large fields run without the GIL, also from two threads."""

import sys
import threading
import time

import numpy as np
import pytest

import quelbrandt
from conftest import bits, from_bits

SPVAL = np.float32(999999.0)
SPECIALS = from_bits(
    0x00000000, 0x80000000,              # +0.0, -0.0
    0x00000001, 0x807FFFFF, 0x00400000,  # subnormals
    0x00800000, 0xC0400000,              # the smallest normal, -3.0
    0x7F7FFFFF, 0xFF800000,              # the largest float, -infinity
)
NAN_PAYLOADS = from_bits(0x7FC12345, 0x7F812345, 0xFFC00001, 0x7FFFFFFF, 0xFF800001)


def sprinkle(rng, field, values, share):
    flat = field.reshape(-1)
    where = rng.random(flat.size) < share
    flat[where] = rng.choice(values, size=int(where.sum()))
    return field


def scenario(name, shape, seed=0):
    """A field of the given shape whose values make one of EFILL's cases."""
    rng = np.random.default_rng(seed + 7919 * shape[0] + shape[1])
    heights = rng.uniform(-800.0, 3000.0, size=shape).astype(np.float32)
    if name == "mixed":            # no SPVAL: the means and the negative pass
        field = sprinkle(rng, heights, np.concatenate([SPECIALS, NAN_PAYLOADS, from_bits(0x7F800000)]), 0.2)
    elif name == "spval_filled":   # SPVAL among smaller values: filled with their mean
        field = sprinkle(rng, heights, np.concatenate([SPECIALS[:7], NAN_PAYLOADS[:2]]), 0.15)
        field = sprinkle(rng, field, [SPVAL], 0.1)
        field.reshape(-1)[:1] = SPVAL
    elif name == "spval_only":     # nothing to fill with: EFILL's line, values kept
        field = np.full(shape, SPVAL, dtype=np.float32)
        if field.size > 2:
            field.reshape(-1)[1] = NAN_PAYLOADS[0]
    elif name == "spval_and_above":  # a value above SPVAL: nothing is filled
        field = sprinkle(rng, heights, [SPVAL], 0.2)
        field.reshape(-1)[-1:] = np.float32(1.0e7)
    elif name == "negative":       # below zero, -0.0 and subnormals: the modes' work
        field = -np.abs(heights)
        field = sprinkle(rng, field, SPECIALS[:6], 0.4)
    else:
        raise ValueError(name)
    return field


SCENARIOS = ["mixed", "spval_filled", "spval_only", "spval_and_above", "negative"]
# (im, jm): odd sizes, the driver's among them, and even ones, whose outer rows and
# columns keep points that no rule reaches.
FULL_SIZES = [(201, 159), (1, 1), (3, 3), (5, 1), (1, 5), (7, 5), (9, 3),
              (2, 2), (2, 3), (6, 5), (5, 6), (4, 4), (8, 1), (1, 2), (3, 2)]
FIELD_SHAPES = [(159, 101), (1, 1), (3, 4), (4, 3), (0, 5), (5, 0)]


def assert_same_bits(got, expected, what):
    assert got.shape == expected.shape, what
    np.testing.assert_array_equal(bits(got), bits(expected), err_msg=what)


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("im,jm", FULL_SIZES, ids=[f"{im}x{jm}" for im, jm in FULL_SIZES])
def test_fillv_matches_the_library(library, im, jm, name):
    compact = scenario(name, (jm, (im + 1) // 2))
    before = compact.copy()
    for mode in (0, 1, 2, 3):
        filled, full, lines = library.fillv(compact, mode, im)
        # The odd sizes take im from the compact rows, the even ones name it.
        got, got_lines = quelbrandt.fillv(compact, mode) if im % 2 else quelbrandt.fillv(compact, mode, im)
        what = f"mode {mode}"
        assert_same_bits(got, full, what)
        assert got_lines == lines, what
        assert_same_bits(compact, before, f"{what}: the compact field changed")
        inside = compact.copy()
        quelbrandt.fillv(inside, mode, im, in_place=True)
        assert_same_bits(inside, filled, f"{what}, in place")


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("shape", FIELD_SHAPES, ids=[f"{r}x{p}" for r, p in FIELD_SHAPES])
def test_efill_minmax_and_clip_match_the_library(library, shape, name):
    field = scenario(name, shape)
    before = field.copy()
    filled, lines = library.efill(field)
    got, got_lines = quelbrandt.efill(field)
    assert_same_bits(got, filled, "efill")
    assert got_lines == lines
    vmin, vmax = quelbrandt.minmax(field)
    assert isinstance(vmin, np.float32) and isinstance(vmax, np.float32)
    assert_same_bits(np.array([vmin, vmax]), library.minmax(field), "minmax")
    assert_same_bits(quelbrandt.clip_negative(field), library.clip_negative(field), "clip_negative")
    assert_same_bits(field, before, "the field changed")


@pytest.mark.parametrize("values", [
    [1.0, np.nan, 5.0], [3.0, np.nan], [0.0, -0.0], [-0.0, 0.0], [np.nan], [], [SPVAL, -np.inf]])
def test_minmax_order_of_nan_and_zeros_matches_the_library(library, values):
    field = np.array([values], dtype=np.float32).reshape(1, len(values))
    assert_same_bits(np.array(quelbrandt.minmax(field)), library.minmax(field), str(values))


@pytest.mark.parametrize("name", SCENARIOS)
def test_coefi_and_coefj_match_the_library_at_every_place(library, name):
    field = scenario(name, (8, 9))
    jm, im = field.shape
    for routine, places in (("coefi", [(i, j) for i in range(1, im - 5) for j in range(1, jm + 1)]),
                            ("coefj", [(i, j) for i in range(1, im + 1) for j in range(1, jm - 5)])):
        for i, j in places:
            got = getattr(quelbrandt, routine)(field, i, j)
            assert all(isinstance(v, np.float32) for v in got)
            assert_same_bits(np.array(got), library.coefficients(routine, field, i, j), f"{routine}({i}, {j})")


def test_coefficients_count_from_one_along_rows_and_columns():
    # Samples 1, 2, 3, 4 at (2, 3), (4, 3), (6, 3), (8, 3), and at (4, 1), (4, 3), (4, 5),
    # (4, 7) down a column: field[j - 1, i - 1] is point (i, j).
    field = np.zeros((7, 8), dtype=np.float32)
    field[2, 1::2] = [1, 2, 3, 4]
    field[0::2, 3] = [1, 2, 3, 4]
    expected = from_bits(0x35880000, 0, 0x3F7FFFF0, 0)
    assert_same_bits(np.array(quelbrandt.coefi(field, 2, 3)), expected, "coefi")
    assert_same_bits(np.array(quelbrandt.coefj(field, 4, 1)), expected, "coefj")


def big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


def strided(a):
    """The same values as a view that is not contiguous."""
    room = np.full((a.shape[0] * 2 + 1, a.shape[1] * 3 + 2), np.nan, dtype=np.float32)
    view = room[1::2, 2::3]
    view[...] = a
    return view


def misaligned(a):
    """The same values at an address that is not a multiple of 4."""
    out = np.ndarray(a.shape, dtype=np.float32, buffer=np.zeros(a.nbytes + 1, dtype=np.uint8), offset=1)
    out[...] = a
    return out


def column_major(a):
    """The same values stored column by column."""
    return np.array(a, order="F")


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


LAYOUTS = {
    "big_endian": big_endian,
    "column_major": column_major,
    "strided": strided,
    "misaligned": misaligned,
    "read_only": read_only,
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_other_byte_orders_and_layouts_are_converted(library, layout):
    compact = scenario("spval_filled", (159, 101))
    filled, full, lines = library.fillv(compact, 1, 201)
    given = LAYOUTS[layout](compact)
    before = np.array(given, dtype=np.float32)
    got, got_lines = quelbrandt.fillv(given)
    assert_same_bits(got, full, "fillv")
    assert (got_lines, got.dtype, got.flags.c_contiguous) == (lines, np.float32, True)
    assert_same_bits(given, before, "the input changed")
    assert_same_bits(quelbrandt.efill(given)[0], filled, "efill")
    assert_same_bits(quelbrandt.clip_negative(given), library.clip_negative(compact), "clip_negative")
    assert_same_bits(np.array(quelbrandt.minmax(given)), library.minmax(compact), "minmax")
    assert_same_bits(np.array(quelbrandt.coefi(given, 3, 4)), library.coefficients("coefi", compact, 3, 4), "coefi")
    if layout != "read_only":
        quelbrandt.fillv(given, in_place=True)
        assert_same_bits(given, filled, "fillv in place")


@pytest.mark.parametrize("layout", ["native", "big_endian", "strided", "column_major"])
def test_results_land_in_the_arrays_given(library, layout):
    compact = scenario("negative", (5, 4))
    _, full, _ = library.fillv(compact, 2, 7)
    make = (lambda a: a) if layout == "native" else LAYOUTS[layout]
    out = make(np.full((5, 7), np.nan, dtype=np.float32))
    got, _ = quelbrandt.fillv(compact, 2, out=out)
    assert got is out
    assert_same_bits(out, full, "fillv out=")

    native = scenario("spval_filled", (6, 5))
    before = native.copy()
    filled, _ = library.efill(native)
    clipped = library.clip_negative(filled)
    target = make(np.zeros((6, 5), dtype=np.float32))
    assert quelbrandt.efill(native, out=target)[0] is target
    assert_same_bits(target, filled, "efill out=")
    assert_same_bits(native, before, "efill out= changed its input")
    field = make(native)
    assert quelbrandt.efill(field, in_place=True)[0] is field
    assert_same_bits(field, filled, "efill in place")
    assert quelbrandt.clip_negative(field, out=field) is field
    assert_same_bits(field, clipped, "clip_negative out= the field itself")


@pytest.mark.parametrize("name", ["spval_filled", "negative", "spval_only"])
def test_the_compiled_fillv_fills_a_copy_only_when_efill_changes_the_heights(library, name):
    compact = read_only(scenario(name, (5, 4)))
    filled, full, lines = library.fillv(compact, 1, 7)
    into = np.full((5, 4), np.nan, np.float32)
    got = np.empty((5, 7), np.float32)
    assert quelbrandt._core.fillv(compact, got, 1, 7, 5, into) == lines
    assert_same_bits(got, full, "full")
    changes = not np.array_equal(bits(filled), bits(compact))
    assert changes == (name == "spval_filled")
    assert_same_bits(into, filled if changes else np.full((5, 4), np.nan, np.float32), "filled")


@pytest.mark.parametrize("name", ["spval_filled", "negative"])
def test_fillv_out_over_the_heights_storage_gives_the_full_field_of_the_heights(library, name):
    # The heights are only read while out, which holds them, is written: the
    # result still comes from the heights as they were.
    compact = scenario(name, (5, 4))
    _, full, lines = library.fillv(compact, 1, 7)
    storage = np.zeros(5 * 7, np.float32)
    given = storage[3:23].reshape(5, 4)
    given[...] = compact
    out = storage.reshape(5, 7)
    got, got_lines = quelbrandt.fillv(given, out=out)
    assert got is out and got_lines == lines
    assert_same_bits(out, full, "fillv out= over its heights")


class Labelled:
    """An array-like that hands numpy its own storage, as an xarray DataArray does."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None):
        return self.values if dtype is None else self.values.astype(dtype)


ARRAY_LIKES = {
    "labelled": Labelled,
    "list_of_float32": lambda a: [list(row) for row in a],
    "tuple_of_float32": lambda a: tuple(tuple(row) for row in a),
}


@pytest.mark.parametrize("kind", ARRAY_LIKES)
def test_array_likes_give_the_same_bits_and_stay_as_they_were(library, kind):
    compact = scenario("spval_filled", (7, 5))
    filled, full, lines = library.fillv(compact, 1, 9)
    given = ARRAY_LIKES[kind](compact.copy())
    got, got_lines = quelbrandt.fillv(given)
    assert_same_bits(got, full, "fillv")
    assert got_lines == lines
    # EFILL works on a copy: the SPVAL of the array-like's own storage stay.
    assert_same_bits(np.asarray(given), compact, "the array-like changed")
    assert_same_bits(quelbrandt.efill(given)[0], filled, "efill")
    assert_same_bits(np.array(quelbrandt.minmax(given)), library.minmax(compact), "minmax")
    assert_same_bits(quelbrandt.clip_negative(given), library.clip_negative(compact), "clip_negative")
    assert_same_bits(np.array(quelbrandt.coefj(given, 2, 1)), library.coefficients("coefj", compact, 2, 1), "coefj")
    assert_same_bits(np.asarray(given), compact, "the array-like changed")


@pytest.mark.parametrize("shape", [(), (0,), (7,), (2, 3, 4), (1, 2, 1, 3)],
                         ids=["scalar", "empty", "one_dimension", "three_dimensions", "four_dimensions"])
def test_the_clip_takes_any_shape(library, shape):
    values = scenario("negative", (1, int(np.prod(shape))))
    field = values.reshape(shape)
    expected = library.clip_negative(values).reshape(shape)
    assert_same_bits(quelbrandt.clip_negative(field), expected, "a copy")
    if field.ndim > 1:   # and from storage of another order, into it again
        turned = field.transpose()
        assert_same_bits(quelbrandt.clip_negative(turned), expected.transpose(), "transposed")
        assert quelbrandt.clip_negative(turned, in_place=True) is turned
        assert_same_bits(field, expected, "transposed, in place")


def test_console_lines_come_back_and_never_reach_standard_output(capfd):
    compact = np.full((159, 101), SPVAL, dtype=np.float32)
    full, lines = quelbrandt.fillv(compact)
    assert lines == [" dimensions in FILLV           201          159          101",
                     " EFILL:  ALL DATA ON EGRID EQUAL SPVAL"]
    assert (full == SPVAL).all()
    assert quelbrandt.efill(compact)[1] == [" EFILL:  ALL DATA ON EGRID EQUAL SPVAL"]
    assert quelbrandt.efill(np.zeros((2, 2), np.float32))[1] == []
    assert capfd.readouterr() == ("", "")


def zeros(shape=(3, 4)):
    return np.zeros(shape, dtype=np.float32)


def frozen(shape=(3, 4)):
    return read_only(zeros(shape))


ARGUMENT_ERRORS = [
    # call, exception, words the message must hold (the argument's name first)
    ("fillv_list_of_python_floats", lambda: quelbrandt.fillv([[1.0, 2.0]]), TypeError,
     "compact must be an array of float32, not float64: convert it with numpy.asarray(compact).astype(numpy.float32)"),
    ("fillv_text", lambda: quelbrandt.fillv("heights"), TypeError,
     "compact must be a numpy array of float32 or an array-like of numbers, not str"),
    ("fillv_float32_scalar", lambda: quelbrandt.fillv(np.float32(1)), ValueError,
     "compact must have 2 dimensions (rows, points per row), not 0"),
    ("fillv_float64", lambda: quelbrandt.fillv(np.zeros((3, 4))), TypeError,
     "compact must be an array of float32, not float64: convert it with compact.astype(numpy.float32)"),
    ("fillv_in_place_list", lambda: quelbrandt.fillv([[np.float32(1)]], in_place=True), TypeError,
     "compact must be a numpy array to be changed in place, not list"),
    ("fillv_int32", lambda: quelbrandt.fillv(np.zeros((3, 4), np.int32)), TypeError, "compact must be an array of float32"),
    ("fillv_float16", lambda: quelbrandt.fillv(np.zeros((3, 4), np.float16)), TypeError, "compact must be an array of float32"),
    ("fillv_one_dimension", lambda: quelbrandt.fillv(np.zeros(4, np.float32)), ValueError, "compact must have 2 dimensions"),
    ("fillv_three_dimensions", lambda: quelbrandt.fillv(np.zeros((2, 3, 4), np.float32)), ValueError,
     "compact must have 2 dimensions"),
    ("fillv_empty_rows", lambda: quelbrandt.fillv(zeros((3, 0))), ValueError, "compact must hold at least one point"),
    ("fillv_mode_float", lambda: quelbrandt.fillv(zeros(), 1.5), TypeError, "mode must be an integer"),
    ("fillv_mode_str", lambda: quelbrandt.fillv(zeros(), "1"), TypeError, "mode must be an integer"),
    ("fillv_mode_bool", lambda: quelbrandt.fillv(zeros(), True), TypeError, "mode must be an integer"),
    ("fillv_mode_too_large", lambda: quelbrandt.fillv(zeros(), 2 ** 31), ValueError, "mode = 2147483648 is outside"),
    ("fillv_im_too_large", lambda: quelbrandt.fillv(zeros(), 1, 9), ValueError, "im = 9 does not fit compact rows of 4"),
    ("fillv_im_too_small", lambda: quelbrandt.fillv(zeros(), 1, 6), ValueError, "im = 6 does not fit"),
    ("fillv_im_zero", lambda: quelbrandt.fillv(zeros((3, 1)), 1, 0), ValueError, "im = 0 does not fit"),
    ("fillv_im_float", lambda: quelbrandt.fillv(zeros(), 1, 7.0), TypeError, "im must be an integer"),
    ("fillv_out_shape", lambda: quelbrandt.fillv(zeros(), out=zeros((3, 8))), ValueError,
     "out must have the shape (3, 7)"),
    ("fillv_out_float64", lambda: quelbrandt.fillv(zeros(), out=np.zeros((3, 7))), TypeError,
     "out must be an array of float32"),
    ("fillv_out_read_only", lambda: quelbrandt.fillv(zeros(), out=frozen((3, 7))), ValueError, "out is read-only"),
    ("fillv_out_list", lambda: quelbrandt.fillv(zeros(), out=[]), TypeError, "out must be a numpy array"),
    ("fillv_in_place_read_only", lambda: quelbrandt.fillv(frozen(), in_place=True), ValueError,
     "compact is read-only"),
    ("efill_out_and_in_place", lambda: quelbrandt.efill(zeros(), out=zeros(), in_place=True), ValueError,
     "field: give out= or in_place=True, not both"),
    ("efill_out_shape", lambda: quelbrandt.efill(zeros(), out=zeros((4, 3))), ValueError, "out must have the shape"),
    ("clip_in_place_read_only", lambda: quelbrandt.clip_negative(frozen(), in_place=True), ValueError,
     "field is read-only"),
    ("clip_float64", lambda: quelbrandt.clip_negative(np.zeros((2, 2))), TypeError, "field must be an array of float32"),
    ("minmax_not_an_array", lambda: quelbrandt.minmax("heights"), TypeError, "field must be a numpy array"),
    ("minmax_one_dimension", lambda: quelbrandt.minmax(np.zeros(3, np.float32)), ValueError,
     "field must have 2 dimensions"),
    ("coefi_i_zero", lambda: quelbrandt.coefi(zeros((3, 9)), 0, 1), IndexError, "i = 0 is outside 1 to 3"),
    ("coefi_i_past_the_row", lambda: quelbrandt.coefi(zeros((3, 9)), 4, 1), IndexError, "i = 4 is outside 1 to 3"),
    ("coefi_j_zero", lambda: quelbrandt.coefi(zeros((3, 9)), 1, 0), IndexError, "j = 0 is outside 1 to 3"),
    ("coefi_j_past_the_rows", lambda: quelbrandt.coefi(zeros((3, 9)), 1, 4), IndexError, "j = 4 is outside 1 to 3"),
    ("coefi_row_too_short", lambda: quelbrandt.coefi(zeros((3, 6)), 1, 1), IndexError, "i = 1 is outside 1 to 0"),
    ("coefj_i_past_the_row", lambda: quelbrandt.coefj(zeros((9, 3)), 4, 1), IndexError, "i = 4 is outside 1 to 3"),
    ("coefj_j_past_the_rows", lambda: quelbrandt.coefj(zeros((9, 3)), 1, 4), IndexError, "j = 4 is outside 1 to 3"),
    ("coefj_j_negative", lambda: quelbrandt.coefj(zeros((9, 3)), 1, -1), IndexError, "j = -1 is outside"),
    ("coefi_i_float", lambda: quelbrandt.coefi(zeros((3, 9)), 1.0, 1), TypeError, "i must be an integer"),
    ("coefj_j_huge", lambda: quelbrandt.coefj(zeros((9, 3)), 1, 2 ** 40), ValueError, "j = 1099511627776 is outside"),
]


@pytest.mark.parametrize("call,error,words", [c[1:] for c in ARGUMENT_ERRORS], ids=[c[0] for c in ARGUMENT_ERRORS])
def test_wrong_arguments_are_refused_by_name(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).startswith(words)


def test_the_compiled_part_refuses_what_it_cannot_take():
    # The compiled functions convert nothing and check every extent themselves.
    core = quelbrandt._core
    cases = [
        (lambda: core.fillv(zeros((3, 4)), zeros((3, 8)), 1, 7, 3), ValueError),
        (lambda: core.fillv(zeros((3, 4)), zeros((2, 7)), 1, 7, 3), ValueError),
        (lambda: core.fillv(strided(zeros((3, 4))), zeros((3, 7)), 1, 7, 3), TypeError),
        (lambda: core.fillv(big_endian(zeros((3, 4))), zeros((3, 7)), 1, 7, 3), TypeError),
        (lambda: core.fillv(zeros((3, 4)), frozen((3, 7)), 1, 7, 3), ValueError),
        (lambda: core.fillv(zeros((3, 4)), zeros((3, 7)), 1, -7, 3), ValueError),
        (lambda: core.fillv(np.zeros((3, 4)), zeros((3, 7)), 1, 7, 3), TypeError),
        (lambda: core.fillv(zeros((3, 4)), zeros((3, 7)), 1, 2 ** 31, 3), TypeError),
        (lambda: core.efill(misaligned(zeros())), ValueError),
        (lambda: core.clip_negative(frozen()), ValueError),
        (lambda: core.coefi(zeros((3, 9)), 4, 1), IndexError),
        (lambda: core.coefj(zeros((9, 3)), 1, 2 ** 31 - 1), IndexError),
        (lambda: core.minmax(np.zeros(3, np.float32)), ValueError),
    ]
    shared = np.zeros(3 * 4 + 3 * 7, np.float32)
    cases.append((lambda: core.fillv(shared[:12].reshape(3, 4), shared[5:26].reshape(3, 7), 1, 7, 3), ValueError))
    # A field for EFILL's fill, beside heights that are only read: of their shape,
    # writable, and apart from both fields.
    cases += [
        (lambda: core.fillv(zeros((3, 4)), zeros((3, 7)), 1, 7, 3, zeros((3, 5))), ValueError),
        (lambda: core.fillv(zeros((3, 4)), zeros((3, 7)), 1, 7, 3, frozen((3, 4))), ValueError),
        (lambda: core.fillv(zeros((3, 4)), zeros((3, 7)), 1, 7, 3, strided(zeros((3, 4)))), TypeError),
        (lambda: core.fillv(shared[:12].reshape(3, 4), zeros((3, 7)), 1, 7, 3, shared[8:20].reshape(3, 4)),
         ValueError),
        (lambda: core.fillv(zeros((3, 4)), shared[:21].reshape(3, 7), 1, 7, 3, shared[20:32].reshape(3, 4)),
         ValueError),
    ]
    for call, error in cases:
        with pytest.raises(error):
            call()


def test_fields_on_the_threshold_keep_or_give_up_the_gil():
    # With a switch interval far longer than any call, this thread keeps the GIL unless a
    # call gives it up: only then can the ticking thread tick between the two reads.
    ticks, done = [0], threading.Event()

    def tick():
        while not done.is_set():
            ticks[0] += 1
            time.sleep(0)

    def ticked_during(values):
        rows = -(-values // 9)
        compact, full = np.ones((rows, 5), np.float32), np.empty((rows, 9), np.float32)
        for _ in range(50):
            before = ticks[0]
            quelbrandt._core.fillv(compact, full, 1, 9, rows)
            if ticks[0] != before:
                return True
        return False

    interval = sys.getswitchinterval()
    ticker = threading.Thread(target=tick)
    sys.setswitchinterval(60.0)
    try:
        ticker.start()
        while ticks[0] == 0:
            time.sleep(0.001)
        assert ticked_during(quelbrandt.WITHOUT_GIL_FROM * 16), "a large field kept the GIL"
        assert not ticked_during(900), "a small field gave the GIL up"
    finally:
        done.set()
        ticker.join()
        sys.setswitchinterval(interval)


def test_two_threads_at_once_give_the_same_bits(library):
    # Fields above the threshold, so that both threads run inside FILLV at once.
    compacts = [scenario(name, (601, 501), seed=k) for k, name in enumerate(["spval_filled", "mixed"])]
    expected = [library.fillv(c, 1, 1001)[1] for c in compacts]
    failures = []

    def work(k):
        for _ in range(10):
            full, lines = quelbrandt.fillv(compacts[k], 1)
            if not np.array_equal(bits(full), bits(expected[k])) or len(lines) != 1:
                failures.append(k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
