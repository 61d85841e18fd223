/*
 * Moves bar and signal data between the engine's records and table-like Python objects and
 * strategies. Incoming tables are read column by column through to_numpy() and checked for element
 * type, contiguity and length. Their NumPy buffers stay referenced in TableBars or SignalColumn,
 * so the engine can read them in place. Outgoing bars are written into fresh NumPy arrays and
 * wrapped in a pandas DataFrame, which is handed to the strategy's generate_enhanced_signals or
 * generate_signals method, and the answer is read back as signals. Failures are reported as
 * nullopt or null, not by C++ exceptions.
 */
#include "python/data_converter.hpp"

#include <array>
#include <cmath>

#include "python/borrow.hpp"
#include "python/convert.hpp"
#include "python/numpy_arrays.hpp"
#include "python/ref.hpp"

namespace vyr::bridge {
namespace {

using py::Ref;
using py::numpy::ArrayView;
using py::numpy::Element;

// Gives the array kind expected when a view fails; the return after the switch covers an Element
// value that matches no case.
const char* kind_name(Element element) {
    switch (element) {
        case Element::Int64: return "one-dimensional int64 array";
        case Element::Int32: return "one-dimensional int32 array";
        case Element::Float64: return "one-dimensional float64 array";
    }
    return "array";
}

void raise_not_contiguous() { PyErr_SetString(PyExc_TypeError, "The given array is not contiguous"); }

// object.to_numpy() for the item of that name; null with the error pending.
Ref column_numpy(PyObject* table, const char* name) {
    // The name becomes a str key so that the lookup table[name] goes through the object's own
    // __getitem__.
    Ref key(PyUnicode_FromString(name));
    if (!key) {
        return Ref();
    }
    Ref column(PyObject_GetItem(table, key.get()));
    if (!column) {
        return Ref();
    }
    // Only the to_numpy() result is returned, so callers keep it referenced for as long as they
    // read its buffer, as table_bars does in arrays_.
    return Ref(PyObject_CallMethod(column.get(), "to_numpy", nullptr));
}

// Checks the element type and dimension (a type error otherwise).
std::optional<ArrayView> typed_view(PyObject* array, Element element) {
    auto view = py::numpy::view(array, element);
    if (!view) {
        // When the view fails, an error naming the expected kind is raised, for example
        // "one-dimensional float64 array", and the caller still gets the empty optional.
        py::raise_class_error(array, kind_name(element));
    }
    return view;
}

std::optional<ArrayView> contiguous_view(PyObject* array, Element element) {
    auto view = typed_view(array, element);
    // A non-contiguous array, such as a strided slice, cannot be read through the plain pointer
    // from as<T>() with [i] indexing, so it is refused.
    if (view && !view->contiguous) {
        raise_not_contiguous();
        return std::nullopt;
    }
    return view;
}

// The "volume" column when it is usable; any failure means no volume.
std::optional<ArrayView> optional_column_array(PyObject* table, Ref& keep) {
    // keep receives the array so its buffer outlives this call. A missing volume column or a
    // failing to_numpy() is cleared instead of reported, because volume is optional.
    keep = column_numpy(table, "volume");
    if (!keep) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Unlike typed_view, this raises no error for a wrong type or dimension; the empty optional
    // alone means there is no volume.
    auto view = py::numpy::view(keep.get(), Element::Float64);
    if (view && !view->contiguous) {
        view->length = 0;  // an unusable volume column reads as empty
    }
    return view;
}

BarVector bars_from_columns(const BarColumns& columns) {
    BarVector bars;
    bars.reserve(columns.size());
    // Each row is copied out through BarColumns' indexing, so the result no longer depends on the
    // table's arrays.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        bars.push_back(columns[i]);
    }
    return bars;
}

SignalVector zip_enhanced_signals(const ArrayView& signal, const ArrayView& take_profit,
                                                 const ArrayView& stop_loss) {
    // The three columns may differ in length, so only the shortest common prefix is zipped:
    // lengths 10, 8 and 9 give 8 signals, and the extra entries are ignored.
    std::size_t n = signal.length;
    n = take_profit.length < n ? take_profit.length : n;
    n = stop_loss.length < n ? stop_loss.length : n;
    SignalVector signals(n);
    const auto* s = signal.as<std::int64_t>();
    const auto* tp = take_profit.as<double>();
    const auto* sl = stop_loss.as<double>();
    for (std::size_t i = 0; i < n; ++i) {
        // Signals are stored in 32 bits, so each int64 value passes through low_32_bits.
        signals[i].signal = low_32_bits(s[i]);
        // A NaN level means no level for that bar, so the field stays as SignalVector(n)
        // initialised it.
        if (!std::isnan(tp[i])) {
            signals[i].take_profit = tp[i];
        }
        if (!std::isnan(sl[i])) {
            signals[i].stop_loss = sl[i];
        }
    }
    return signals;
}

SignalVector signals_without_levels(const ArrayView& signal) {
    SignalVector signals(signal.length);
    const auto* s = signal.as<std::int64_t>();
    for (std::size_t i = 0; i < signal.length; ++i) {
        signals[i].signal = low_32_bits(s[i]);
    }
    return signals;
}

std::optional<SignalVector> read_enhanced_answer(PyObject* answer) {
    // The three required columns and their element types are matched by index; a missing, mistyped
    // or non-contiguous column stops the read with its error pending.
    static constexpr std::array<const char*, 3> names{"signal", "take_profit", "stop_loss"};
    static constexpr std::array<Element, 3> elements{Element::Int64, Element::Float64, Element::Float64};
    // arrays keeps each to_numpy() result referenced until zipping finishes, because the views
    // only point into their buffers.
    std::array<Ref, 3> arrays;
    std::array<ArrayView, 3> views{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        arrays[i] = column_numpy(answer, names[i]);
        if (!arrays[i]) {
            return std::nullopt;
        }
        auto view = contiguous_view(arrays[i].get(), elements[i]);
        if (!view) {
            return std::nullopt;
        }
        views[i] = *view;
    }
    return zip_enhanced_signals(views[0], views[1], views[2]);
}

std::optional<SignalVector> read_plain_answer(PyObject* answer) {
    // A plain answer is a single column-like object rather than a table, so to_numpy() is called
    // on it directly and must yield contiguous int64 data.
    Ref array(PyObject_CallMethod(answer, "to_numpy", nullptr));
    if (!array) {
        return std::nullopt;
    }
    auto view = contiguous_view(array.get(), Element::Int64);
    if (!view) {
        return std::nullopt;
    }
    return signals_without_levels(*view);
}

}  // namespace

std::optional<TableBars> table_bars(PyObject* table) {
    // The row count comes from calling __len__ and is converted as uint64, so a negative or
    // non-integer length fails here; NumPy is loaded before any array view is made.
    Ref length(PyObject_CallMethod(table, "__len__", nullptr));
    std::uint64_t n = 0;
    if (!length || !py::from_py(length.get(), n) || !py::numpy::load()) {
        return std::nullopt;
    }
    static constexpr std::array<const char*, 5> names{"timestamp", "open", "high", "low", "close"};
    TableBars out;
    std::array<ArrayView, 5> views{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        out.arrays_[i] = column_numpy(table, names[i]);
        if (!out.arrays_[i]) {
            return std::nullopt;
        }
        // Column 0, the timestamp, must be int64, and the four price columns must be float64.
        auto view = typed_view(out.arrays_[i].get(), i == 0 ? Element::Int64 : Element::Float64);
        if (!view) {
            return std::nullopt;
        }
        views[i] = *view;
    }
    // Contiguity is checked only after all five columns have been fetched and typed, so a type
    // error in a later column is reported before a layout error in an earlier one.
    for (const ArrayView& view : views) {
        if (!view.contiguous) {
            raise_not_contiguous();
            return std::nullopt;
        }
    }
    // Every required column holds exactly one value per row; the volume may be shorter or longer.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A length that differs from the row count, for example 99 close values in a 100-row
        // table, raises ValueError naming the column.
        if (views[i].length != n) {
            PyErr_Format(PyExc_ValueError, "column '%s' holds %zu values but the table has %llu rows", names[i],
                         views[i].length, static_cast<unsigned long long>(n));
            return std::nullopt;
        }
    }
    // The volume column is read last into the sixth slot; when it is absent, BarColumns gets a
    // null pointer and length 0, while its row count still comes from __len__.
    const auto volume = optional_column_array(table, out.arrays_[5]);
    out.columns_ = BarColumns{views[0].as<std::int64_t>(),
                              views[1].as<double>(),
                              views[2].as<double>(),
                              views[3].as<double>(),
                              views[4].as<double>(),
                              volume ? volume->as<double>() : nullptr,
                              volume ? volume->length : 0,
                              static_cast<std::size_t>(n)};
    return out;
}

std::optional<BarVector> dataframe_to_bars(PyObject* table) {
    auto bars = table_bars(table);
    if (!bars) {
        return std::nullopt;
    }
    // Copying the rows out lets the TableBars and its array references be released when this
    // returns.
    return bars_from_columns(bars->columns());
}

std::optional<SignalColumn> column_to_signals(PyObject* table, const std::string& name) {
    SignalColumn out;
    // The array is kept in array_ so that wide_ or narrow_ can point into its buffer after this
    // returns.
    out.array_ = column_numpy(table, name.c_str());
    if (!out.array_ || !py::numpy::load()) {
        return std::nullopt;
    }
    // int64 is tried before int32, and the first matching type is read in place; an array that
    // matches but is not contiguous is refused rather than converted item by item.
    for (Element element : {Element::Int64, Element::Int32}) {
        if (auto view = py::numpy::view(out.array_.get(), element)) {
            if (!view->contiguous) {
                raise_not_contiguous();
                return std::nullopt;
            }
            out.length_ = view->length;
            if (element == Element::Int64) {
                out.wide_ = view->as<std::int64_t>();
            } else {
                out.narrow_ = view->as<std::int32_t>();
            }
            return out;
        }
    }
    // Any other array or sequence is converted item by item into converted_, each value as a
    // range-checked int32, so 2^31 raises OverflowError and a str column is refused.
    Ref items(py::sequence_items(out.array_.get()));
    if (!items) {
        return std::nullopt;
    }
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.converted_.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!py::from_py(PyList_GET_ITEM(items.get(), i), out.converted_[static_cast<std::size_t>(i)])) {
            return std::nullopt;
        }
    }
    out.array_ = Ref();  // the values are copied out
    return out;
}

std::optional<SignalVector> call_strategy_signals(PyObject* strategy, std::span<const Bar> bars) {
    // pandas is imported on each call; an import failure stays pending.
    Ref pandas(PyImport_ImportModule("pandas"));
    if (!pandas) {
        return std::nullopt;
    }
    Ref frame(bars_to_dataframe(pandas.get(), bars));
    if (!frame) {
        return std::nullopt;
    }
    // A strategy that has generate_enhanced_signals gets the frame and must answer with a table of
    // signal, take_profit and stop_loss columns.
    Ref enhanced(PyObject_GetAttrString(strategy, "generate_enhanced_signals"));
    if (enhanced) {
        Ref answer(PyObject_CallOneArg(enhanced.get(), frame.get()));
        return answer ? read_enhanced_answer(answer.get()) : std::nullopt;
    }
    // Only a missing attribute leads to the fallback; any other error raised while looking the
    // attribute up is reported as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return std::nullopt;
    }
    PyErr_Clear();
    // The fallback's answer is a single int64 column with no levels.
    Ref answer(PyObject_CallMethod(strategy, "generate_signals", "O", frame.get()));
    return answer ? read_plain_answer(answer.get()) : std::nullopt;
}

// The five price columns go into one float block that pandas takes without copying;
// the frame equals one built from a dict of the six columns.
PyObject* bars_to_dataframe(PyObject* pandas, std::span<const Bar> bars) {
    // With no bars, DataFrame([]) gives a frame with no rows and no columns, and NumPy is not
    // needed.
    if (bars.empty()) {
        Ref empty(PyList_New(0));
        return empty ? PyObject_CallMethod(pandas, "DataFrame", "O", empty.get()) : nullptr;
    }
    if (!py::numpy::load()) {
        return nullptr;
    }
    const std::size_t n = bars.size();
    void* raw_timestamps = nullptr;
    void* raw_prices = nullptr;
    Ref timestamps(py::numpy::new_array(Element::Int64, n, &raw_timestamps));
    // The prices matrix is allocated only if the timestamp array was, so one null check covers
    // both.
    Ref prices(timestamps ? py::numpy::new_matrix(Element::Float64, 5, n, &raw_prices) : nullptr);
    if (!prices) {
        return nullptr;
    }
    auto* ts = static_cast<std::int64_t*>(raw_timestamps);
    // The matrix is filled as five consecutive rows of n values: open at 0, high at n, low at 2n,
    // close at 3n and volume at 4n, so with n = 3 the volume of bar 1 sits at index 13.
    auto* open = static_cast<double*>(raw_prices);
    double* high = open + n;
    double* low = high + n;
    double* close = low + n;
    double* volume = close + n;
    for (std::size_t i = 0; i < n; ++i) {
        const Bar& bar = bars[i];
        ts[i] = bar.timestamp;
        open[i] = bar.open;
        high[i] = bar.high;
        low[i] = bar.low;
        close[i] = bar.close;
        volume[i] = bar.volume;
    }
    // Transposing gives the n-by-5 layout that pandas takes as rows of bars, and copy=False asks
    // pandas to wrap this block instead of copying it.
    Ref rows(py::numpy::transpose(prices.get()));
    // Each step runs only if the previous one succeeded, so the single check on frame catches the
    // first failure with its error still pending.
    Ref names(rows ? Py_BuildValue("[sssss]", "open", "high", "low", "close", "volume") : nullptr);
    Ref keywords(names ? Py_BuildValue("{sOsO}", "columns", names.get(), "copy", Py_False) : nullptr);
    Ref constructor(keywords ? PyObject_GetAttrString(pandas, "DataFrame") : nullptr);
    Ref positional(constructor ? PyTuple_Pack(1, rows.get()) : nullptr);
    Ref frame(positional ? PyObject_Call(constructor.get(), positional.get(), keywords.get()) : nullptr);
    if (!frame) {
        return nullptr;
    }
    // The timestamp column is inserted at position 0 afterwards, giving the order timestamp, open,
    // high, low, close, volume; insert's result is used only to detect failure.
    Ref inserted(PyObject_CallMethod(frame.get(), "insert", "isO", 0, "timestamp", timestamps.get()));
    return inserted ? frame.release() : nullptr;
}

}  // namespace vyr::bridge
