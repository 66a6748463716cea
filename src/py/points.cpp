#include "py/points.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/py_error.hpp"

namespace pb = pybind11;

namespace vek::py {
namespace {


// NumPy's reading of a value, before any conversion: its shape places each
// entry, its kind tells numbers from the rest. A ragged list raises here.
pb::array infer(pb::handle value) { return pb::array(pb::reinterpret_borrow<pb::object>(value)); }

// The kinds NumPy infers that convert to float64 keeping their meaning:
// booleans, signed and unsigned integers, floats.
bool is_real_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// Whether one Python object is a real number as NumPy reads it. Objects that
// NumPy keeps as objects count when they convert to a float or an index:
// integers beyond 64 bits, Decimal, Fraction.
bool is_real_number(PyObject* item) {
    pb::array inferred = infer(item);
    if (inferred.ndim() != 0) return false;
    char kind = inferred.dtype().kind();
    if (is_real_kind(kind)) return true;
    PyNumberMethods const* number = Py_TYPE(item)->tp_as_number;
    return kind == 'O' && number && (number->nb_float || number->nb_index);
}

struct NotANumber {
    std::size_t position;  ///< in C order
    std::string type;
};

// The first entry of `value` that is not a real number. Entries are taken as
// the objects the caller wrote: NumPy reads a list of a string and a number as
// strings throughout.
std::optional<NotANumber> first_non_number(pb::handle value) {
    pb::array objects = pb::module_::import("numpy").attr("array")(value, pb::arg("dtype") = "object");
    auto const* entries = static_cast<PyObject* const*>(objects.data());
    for (std::size_t i = 0, n = static_cast<std::size_t>(objects.size()); i < n; ++i)
        if (!is_real_number(entries[i])) return NotANumber{i, Py_TYPE(entries[i])->tp_name};
    return std::nullopt;
}

// `inferred` (NumPy's reading of `value`) as C-contiguous float64, through
// NumPy's own conversion; an array that already is one comes back as itself,
// so nothing is copied. Anything but real numbers is refused: NumPy would
// parse strings, turn None into NaN and drop imaginary parts. `row_name(r)`
// names what row r holds, a symbol or an output.
template <class RowName>
DoubleArray as_real_array(pb::handle value, pb::array inferred, RowName const& row_name) {
    if (!is_real_kind(inferred.dtype().kind())) {
        if (auto bad = first_non_number(value)) {
            auto row = inferred.ndim() == 2 ? bad->position / static_cast<std::size_t>(inferred.shape(1)) : bad->position;
            throw pb::type_error(fmt::format("{}: expected a real number, got {}", row_name(row), bad->type));
        }
    }
    return DoubleArray(std::move(inferred));
}

std::string symbol_name(PyEquation const& eq, std::size_t i) {
    return fmt::format("symbol '{}'", eq.eq.symbol_names[i]);
}

std::string shape_text(pb::array const& array) {
    std::vector<pb::ssize_t> extents(array.shape(), array.shape() + array.ndim());
    return fmt::format("({}{})", fmt::join(extents, ", "), extents.size() == 1 ? "," : "");
}

// The first key of a point dict that names no symbol, for the note of
// unknown_symbol; the caller knows there is one.
std::string unknown_key(PyObject* dict, PyEquation const& eq) {
    for (auto item : pb::reinterpret_borrow<pb::dict>(dict))
        if (!eq.symbol_tuple.contains(item.first)) return pb::repr(item.first).cast<std::string>();
    return "?";
}

// The fast dictionary path: exactly n entries, every one a float or an int
// that fits a double. Returns false, with no Python error set, to fall back.
bool take_scalar_dict(PyObject* dict, PyEquation const& eq, PointBlock& block) {
    std::size_t n = eq.symbol_keys.size();
    if (static_cast<std::size_t>(PyDict_GET_SIZE(dict)) != n) return false;
    block.scalars.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* value = PyDict_GetItemWithError(dict, eq.symbol_keys[i].ptr());
        if (!value) {
            if (PyErr_Occurred()) throw pb::error_already_set();
            return false;
        }
        if (PyFloat_Check(value)) {
            block.scalars[i] = PyFloat_AS_DOUBLE(value);
        } else if (PyLong_Check(value)) {
            double d = PyLong_AsDouble(value);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            block.scalars[i] = d;
        } else {
            return false;
        }
    }
    for (std::size_t i = 0; i < n; ++i) block.columns[i] = &block.scalars[i];
    return true;
}

void take_general_dict(PyObject* dict, PyEquation const& eq, PointBlock& block) {
    std::size_t n = eq.symbol_keys.size();
    small_vector<int, 16> array_of(n, -1);
    std::size_t found = 0;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* value = PyDict_GetItemWithError(dict, eq.symbol_keys[i].ptr());
        if (!value) {
            if (PyErr_Occurred()) throw pb::error_already_set();
            continue;
        }
        pb::array inferred = infer(value);
        if (inferred.ndim() > 1)
            raise(errc::wrong_arity, fmt::format("{}: expected a number or a column of points, got shape {}",
                                                 symbol_name(eq, i), shape_text(inferred)));
        DoubleArray array = as_real_array(value, std::move(inferred), [&](std::size_t) { return symbol_name(eq, i); });
        array_of[i] = static_cast<int>(block.arrays.size());
        block.arrays.push_back(std::move(array));
        ++found;
    }
    if (found != static_cast<std::size_t>(PyDict_GET_SIZE(dict)))
        raise(errc::unknown_symbol, fmt::format("no symbol named {}; the symbols are {}", unknown_key(dict, eq),
                                                fmt::join(eq.eq.symbol_names, ", ")));
    if (found != n) {
        std::size_t missing = std::find(array_of.begin(), array_of.end(), -1) - array_of.begin();
        raise(errc::wrong_arity, fmt::format("no value for {}", symbol_name(eq, missing)));
    }

    std::size_t scalar_entries = 0;
    std::size_t first_column = n;
    for (std::size_t i = 0; i < n; ++i) {
        auto array = pb::reinterpret_borrow<DoubleArray>(block.arrays[array_of[i]]);
        if (array.ndim() == 0) {
            ++scalar_entries;
            continue;
        }
        auto length = static_cast<std::uint64_t>(array.shape(0));
        if (block.batch && length != block.npoints)
            raise(errc::wrong_arity, fmt::format("{} holds {} points, {} holds {}", symbol_name(eq, i), length,
                                                 symbol_name(eq, first_column), block.npoints));
        if (!block.batch) first_column = i;
        block.npoints = length;
        block.batch = true;
    }
    if (block.batch) block.broadcast.resize(scalar_entries * block.npoints);
    double* next_run = block.broadcast.data();
    for (std::size_t i = 0; i < n; ++i) {
        auto array = pb::reinterpret_borrow<DoubleArray>(block.arrays[array_of[i]]);
        if (array.ndim() == 1 || block.npoints == 1) {
            block.columns[i] = array.data();
        } else {
            // A scalar in a batch is repeated for every point.
            std::fill_n(next_run, block.npoints, *array.data());
            block.columns[i] = next_run;
            next_run += block.npoints;
        }
    }
}

// The array form shared by points and weights: `rows` entries per point,
// one dimension for one point, two for a batch of (rows, points). `rows_are()`
// says what the rows are, for the note of a refusal; it is called only then,
// since naming every symbol of a large model costs more than a point's sweep.
template <class RowsAre, class RowName>
void take_array(pb::handle x, std::size_t rows, RowsAre const& rows_are, PointBlock& block,
                RowName const& row_name) {
    pb::array inferred = infer(x);
    auto refuse = [&] {
        raise(errc::wrong_arity, fmt::format("expected shape ({0},) or ({0}, N) for N points, one row per {1}; got {2}",
                                             rows, rows_are(), shape_text(inferred)));
    };
    if (inferred.ndim() == 1) {
        if (static_cast<std::size_t>(inferred.shape(0)) != rows) refuse();
    } else if (inferred.ndim() == 2) {
        if (static_cast<std::size_t>(inferred.shape(0)) != rows) refuse();
        block.npoints = static_cast<std::uint64_t>(inferred.shape(1));
        block.batch = true;
    } else {
        refuse();
    }
    DoubleArray array = as_real_array(x, std::move(inferred), row_name);
    block.columns.resize(rows);
    double const* data = array.data();
    for (std::size_t i = 0; i < rows; ++i) block.columns[i] = data + i * block.npoints;
    block.arrays.push_back(std::move(array));
}

// Read by label like a dict: anything with keys() and item access by name
// that is not an array (a Mapping, a pandas Series or DataFrame). Lists and
// tuples have no keys(), so they stay positional.
bool is_labelled(pb::handle x) {
    return !pb::isinstance<pb::array>(x) && pb::hasattr(x, "keys") && pb::hasattr(x, "__getitem__");
}

// One column of a table as the dict paths read it. A pandas column
// gives its values through to_numpy() in about a microsecond, where NumPy's
// reading of the column takes tens; the result is kept only when it is real
// numbers, so everything else (text, dates, missing values of a nullable
// column) is read from the column itself, as any value is.
pb::object column_values(pb::object item) {
    if (pb::isinstance<pb::array>(item) || !pb::hasattr(item, "to_numpy")) return item;
    pb::object values = item.attr("to_numpy")();
    if (pb::isinstance<pb::array>(values) && is_real_kind(pb::reinterpret_borrow<pb::array>(values).dtype().kind()))
        return values;
    return item;
}

// A labelled object as the plain dict the dict paths read. Each item is kept
// as the object it is: a number, or a column (a DataFrame's items are its
// columns) that NumPy reads through the array protocol, so a frame of N rows
// gives every symbol N points. A label given twice would be read as a column
// of both values (pandas answers a repeated label with all its entries), so it
// is refused before its item is taken. A table (a labelled object of two
// dimensions, a DataFrame) commonly carries more than the model reads: its
// other columns are skipped unread, whatever they hold. (`ndim` rather than
// `columns`: a Series answers an attribute it lacks only after searching its
// labels, which costs more than reading the point.)
pb::dict as_point_dict(pb::handle x, PyEquation const& eq) {
    pb::object const ndim = pb::getattr(x, "ndim", pb::none());
    bool const table = PyLong_Check(ndim.ptr()) && PyLong_AsLong(ndim.ptr()) == 2;
    pb::dict entries;
    for (pb::handle key : x.attr("keys")()) {
        if (table && !eq.symbol_tuple.contains(key)) continue;
        if (entries.contains(key))
            raise(errc::wrong_arity,
                  fmt::format("the label {} is given more than once", pb::repr(key).cast<std::string>()));
        entries[key] = table ? column_values(x[key]) : pb::object(x[key]);
    }
    return entries;
}

void take_dict(PyObject* dict, PyEquation const& eq, PointBlock& block) {
    if (!take_scalar_dict(dict, eq, block)) take_general_dict(dict, eq, block);
}

}  // namespace

void to_point_block(pb::handle x, PyEquation const& eq, PointBlock& block, PointRole role) {
    std::size_t n = eq.symbol_keys.size();
    block.columns.assign(n, nullptr);
    block.npoints = 1;
    block.batch = false;
    try {
        if (PyDict_Check(x.ptr())) return take_dict(x.ptr(), eq, block);
        if (is_labelled(x)) return take_dict(as_point_dict(x, eq).ptr(), eq, block);
        take_array(
            x, n, [&] { return fmt::format("symbol ({})", fmt::join(eq.eq.symbol_names, ", ")); }, block,
            [&](std::size_t row) { return symbol_name(eq, row); });
    } catch (PyError& refusal) {
        // The code's message speaks of the point; when the direction is the
        // argument at fault, the note says so first.
        if (role == PointRole::direction) refusal.note = "the direction, not the point: " + refusal.note;
        throw;
    }
}

void to_weight_block(pb::handle w, PyEquation const& eq, PointBlock& block) {
    block.npoints = 1;
    block.batch = false;
    try {
        take_array(
            w, eq.eq.outputs.size(), [] { return std::string("output"); }, block,
            [](std::size_t row) { return fmt::format("output {}", row); });
    } catch (PyError& refusal) {
        refusal.note = "the weights, not the point: " + refusal.note;
        throw;
    }
}

ResultShape result_shape(std::initializer_list<std::int64_t> base, std::size_t outputs, PointBlock const& block) {
    ResultShape shape;
    auto it = base.begin();
    if (base.size() > 0 && outputs == 1) ++it;
    for (; it != base.end(); ++it) shape.extents[shape.count++] = *it;
    if (block.batch) shape.extents[shape.count++] = static_cast<std::int64_t>(block.npoints);
    return shape;
}

namespace {

std::string shape_text(std::span<pb::ssize_t const> dims) {
    if (dims.size() == 1) return fmt::format("({},)", dims[0]);
    return fmt::format("({})", fmt::join(dims, ", "));
}

/// The bytes an array's elements span, from its first to one past its last.
std::pair<char const*, char const*> byte_range(pb::array const& a) {
    auto const* start = static_cast<char const*>(a.data());
    return {start, start + a.nbytes()};
}

}  // namespace

pb::array_t<double> result_array(ResultShape const& shape, pb::handle out, char const* name) {
    std::vector<pb::ssize_t> dims = shape.dims();
    if (!out || out.is_none()) return pb::array_t<double>(dims);
    constexpr int required = pb::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | pb::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                             pb::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    if (!pb::array_t<double>::check_(out) ||
        (pb::reinterpret_borrow<pb::array>(out).flags() & required) != required) {
        std::string got = Py_TYPE(out.ptr())->tp_name;
        if (pb::isinstance<pb::array>(out)) {
            auto array = pb::reinterpret_borrow<pb::array>(out);
            got = pb::array_t<double>::check_(out) ? "a float64 array that is read-only, not C-contiguous or not aligned"
                                                   : "an array of " + pb::str(array.dtype()).cast<std::string>();
        }
        throw pb::type_error(fmt::format("{}: the result is written into a writable C-contiguous float64 array of "
                                         "shape {}; got {}",
                                         name, shape_text(dims), got));
    }
    auto array = pb::reinterpret_borrow<pb::array_t<double>>(out);
    std::span<pb::ssize_t const> got(array.shape(), static_cast<std::size_t>(array.ndim()));
    if (!std::equal(got.begin(), got.end(), dims.begin(), dims.end()))
        throw pb::value_error(fmt::format("{}: the result has shape {}, the array given has shape {}", name,
                                          shape_text(dims), shape_text(got)));
    return array;
}

void refuse_overlap(std::span<pb::handle const> outs, std::span<PointBlock const* const> inputs) {
    auto overlaps = [](std::pair<char const*, char const*> a, std::pair<char const*, char const*> b) {
        return a.first < b.second && b.first < a.second;
    };
    for (std::size_t i = 0; i < outs.size(); ++i) {
        if (!outs[i] || outs[i].is_none() || !pb::isinstance<pb::array>(outs[i])) continue;
        auto range = byte_range(pb::reinterpret_borrow<pb::array>(outs[i]));
        if (range.first == range.second) continue;
        for (PointBlock const* block : inputs)
            for (double const* column : block->columns) {
                auto const* start = reinterpret_cast<char const*>(column);
                if (overlaps(range, {start, start + block->npoints * sizeof(double)}))
                    throw pb::value_error("out: a result array shares memory with the points (or directions) it "
                                          "is computed from; pass a separate array");
            }
        for (std::size_t j = 0; j < i; ++j)
            if (outs[j] && pb::isinstance<pb::array>(outs[j]) &&
                overlaps(range, byte_range(pb::reinterpret_borrow<pb::array>(outs[j]))))
                throw pb::value_error("out: two result arrays share memory; pass one array per result");
    }
}

ColumnBlock make_column_block(ResultShape const& shape, std::size_t ncolumns, std::uint64_t npoints,
                              pb::handle out) {
    pb::array_t<double> array = result_array(shape, out);
    double* data = array.mutable_data();
    ColumnBlock block{std::move(array), {}};
    block.columns.resize(ncolumns);
    for (std::size_t k = 0; k < ncolumns; ++k) block.columns[k] = data + k * npoints;
    return block;
}

DenseBlock make_dense_block(ResultShape const& shape, std::uint64_t npoints, pb::handle out) {
    pb::array_t<double> array = result_array(shape, out);
    double* data = array.mutable_data();
    return DenseBlock{std::move(array), data, npoints};
}

PatternBlock make_pattern_block(ResultShape const& shape, rt::JacobianPattern const& pattern, std::uint64_t npoints,
                                pb::handle out) {
    pb::array_t<double> array = result_array(shape, out);
    double* data = array.mutable_data();
    PatternBlock block{std::move(array), {}};
    auto const& rows = pattern.pattern.rowptr;
    std::uint64_t n = pattern.pattern.columns;
    block.columns.resize(pattern.pattern.col.size());
    // The kernel writes every cell of the pattern; only the others are zeroed
    // here, so a full pattern (a dense gradient) costs no pass of its own.
    std::vector<bool> written(rows.empty() ? 0 : (rows.size() - 1) * n, false);
    for (std::size_t r = 0; r + 1 < rows.size(); ++r)
        for (auto e = rows[r]; e < rows[r + 1]; ++e) {
            std::uint64_t cell = r * n + pattern.pattern.col[e];
            block.columns[e] = data + cell * npoints;
            written[cell] = true;
        }
    for (std::size_t cell = 0; cell < written.size(); ++cell)
        if (!written[cell]) std::fill_n(data + cell * npoints, npoints, 0.0);
    return block;
}

ScratchBlock make_scratch_block(std::size_t ncolumns, std::uint64_t npoints) {
    ScratchBlock block{std::vector<double>(ncolumns * npoints, 0.0), {}};
    block.columns.resize(ncolumns);
    for (std::size_t k = 0; k < ncolumns; ++k) block.columns[k] = block.buffer.data() + k * npoints;
    return block;
}

}  // namespace vek::py
