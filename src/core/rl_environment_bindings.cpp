/*
 * Exposes the single-asset reinforcement-learning environment and its reward-type enum to Python,
 * and registers them together with the multi-asset environment. Results go back to Python as plain
 * values: step() answers a five-item tuple, reset() a two-item tuple, and the graph observation a
 * dict of nested lists. step() turns the Python action into a desired position, trying an integer
 * first and then a float, before handing it to RLEnvironment::step. RewardType members compare
 * equal to other members and to Python integers that carry the same value.
 */
#include "core/rl_environment_bindings.hpp"

#include <array>
#include <optional>

#include "core/exit_controller_bindings.hpp"
#include "core/multi_asset_rl_environment_bindings.hpp"
#include "core/types_bindings.hpp"
#include "python/constructor.hpp"
#include "python/data_converter_bindings.hpp"
#include "python/dicts.hpp"
#include "python/errors.hpp"
#include "python/module_support.hpp"
#include "python/ref.hpp"

namespace vyr::py {
namespace {

template <class T, std::size_t N>
[[nodiscard]] PyObject* array_to_py(const std::array<T, N>& values) {
    // PyList_New leaves every slot empty, and the loop fills each one before the list is returned;
    // PyList_SET_ITEM takes over the reference that to_py returns, so nothing is released here.
    Ref list(checked(PyList_New(static_cast<Py_ssize_t>(N))));
    for (std::size_t i = 0; i < N; ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(values[i]));
    }
    return list.release();
}

// One inner list per row, so a vector of 3 two-element arrays becomes [[a, b], [c, d], [e, f]].
template <class T>
[[nodiscard]] PyObject* arrays_to_py(const std::vector<T>& rows) {
    Ref list(checked(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), array_to_py(rows[i]));
    }
    return list.release();
}

// The action's desired position: an integer within 32 bits is discrete, any other
// number continuous; nullopt with TypeError pending for anything else.
std::optional<std::int32_t> desired_position(PyObject* action) {
    std::int32_t discrete = 0;
    if (from_py(action, discrete)) {
        return desired_from_discrete(discrete);
    }
    // The failed integer attempt leaves a Python error set, and it has to be cleared before the
    // float attempt. For example, 1 becomes discrete, while 0.5 and an integer wider than 32 bits
    // fall through to the continuous path.
    PyErr_Clear();
    double continuous = 0.0;
    if (from_py(action, continuous)) {
        return desired_from_continuous(continuous);
    }
    // This replaces whatever error the float attempt left, so the caller always sees this
    // TypeError.
    PyErr_SetString(PyExc_TypeError, "Action must be an integer (discrete) or float (continuous)");
    return std::nullopt;
}

// Past the end the action is not looked at; an action is an int or a float, tried in
// that order, so it is taken as the object.
PyObject* step_with_action(RLEnvironment& environment, PyObject* action) {
    // At the end of the data, step(0) runs without the action being converted, so even an action
    // that is not a number raises nothing here.
    if (environment.at_end()) {
        return step_to_py(environment.step(0));
    }
    const auto desired = desired_position(action);
    if (!desired) {
        // desired_position has already set the TypeError, and returning null passes it to the
        // interpreter.
        return nullptr;
    }
    return step_to_py(environment.step(*desired));
}

// ==/!= against members and integers; everything else is left to the interpreter.
PyObject* reward_type_compare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        auto value = Shared<RewardType>::take(self);
        if (!value) {
            PyErr_Clear();
            // Returning NotImplemented lets Python try the other operand's comparison instead of
            // raising from here.
            Py_RETURN_NOTIMPLEMENTED;
        }
        // For ordering operators, Python gets NotImplemented from both sides and then raises
        // TypeError itself.
        if (op != Py_EQ && op != Py_NE) {
            Py_RETURN_NOTIMPLEMENTED;
        }
        bool same = false;
        if (is_instance<RewardType>(other)) {
            same = record_of<RewardType>(other) == *value;
        } else {
            // Only objects that provide __index__ count as integers, so comparing a member with
            // 1.0 or "1" gives NotImplemented, and == falls back to identity (False).
            Ref index(PyIndex_Check(other) ? PyNumber_Index(other) : nullptr);
            if (!index) {
                PyErr_Clear();
                Py_RETURN_NOTIMPLEMENTED;
            }
            int overflow = 0;
            // On overflow this returns -1 without setting an error, and only the overflow flag is
            // set. So 2**70 compares unequal instead of failing.
            const long long number = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            if (number == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                Py_RETURN_NOTIMPLEMENTED;
            }
            // For example, a member whose value is 0 equals 0 and True. Any integer that
            // overflowed never matches.
            same = overflow == 0 && number == static_cast<long long>(*value);
        }
        return to_py(op == Py_EQ ? same : !same);
    });
}

}  // namespace

// node_types is converted by to_py as a whole, while x and edge_index are converted row by row
// into lists of lists.
PyObject* graph_to_py(const GraphObservation& graph) {
    Ref dict(checked(PyDict_New()));
    set_dict_item(dict.get(), "x", arrays_to_py(graph.x));
    set_dict_item(dict.get(), "edge_index", arrays_to_py(graph.edge_index));
    set_dict_item(dict.get(), "node_types", to_py(graph.node_types));
    return dict.release();
}

PyObject* step_to_py(const StepResult& result) {
    Ref observation(to_py(result.observation));
    Ref reward(to_py(result.reward));
    Ref info(checked(PyDict_New()));
    for (const auto& [key, value] : result.info) {
        set_dict_item(info.get(), key, to_py(value));
    }
    // PyTuple_Pack adds its own references, so the Refs still release theirs. The fourth slot is
    // always False.
    return checked(PyTuple_Pack(5, observation.get(), reward.get(), result.terminated ? Py_True : Py_False, Py_False,
                                info.get()));
}

PyObject* reset_to_py(const std::vector<double>& observation) {
    Ref list(to_py(observation));
    Ref info(checked(PyDict_New()));
    // The info dict is always empty.
    return checked(PyTuple_Pack(2, list.get(), info.get()));
}

void raise_rl_failure(const RlFailure& failure) {
    raise_with_text(PyExc_ValueError, rl_error_message(failure));
}

const ClassDescription& PyClass<RLEnvironment>::description() {
    using E = RLEnvironment;
    // The signature shows "..." for the reward_type default. This check stops the build if the
    // default-constructed value ever stops being PortfolioReturn.
    static_assert(RewardType{} == RewardType::PortfolioReturn, "reward_type=... stands for RewardType{}");
    // The constructor's template argument order must match the signature's parameter order, from
    // initial_capital through risk_free_rate.
    static const ClassDescription description{
        .name = "RLEnvironment",
        .signature = "(initial_capital=100000.0, commission=0.0, slippage=0.0, window_size=20, exit_controller=None, "
                     "reward_type=..., reward_multiplier=1.0, risk_free_rate=0.0)",
        .constructor = value_constructor<E, double, double, double, std::uint64_t, std::optional<ExitController>,
                                         RewardType, double, double>,
        .methods =
            {
                method<&E::load_data>({"load_data", "($self, data)", ""}),
                method<&E::get_backtest_result>({"get_backtest_result", "($self)", ""}),
                method<&E::reset, reset_answer>({"reset", "($self)", ""}),
                method<step_with_action>({"step", "($self, action)", ""}),
                method<&E::calculate_reward>({"calculate_reward", "($self, current_return)", ""}),
                method<&E::get_observation>({"get_observation", "($self)", ""}),
                method<&E::get_graph_observation, graph_to_py>(
                    {"get_graph_observation", "($self)",
                     "Get current market state as a graph observation (for GNN agents)\n"
                     "Returns (node_features, edge_index, node_types)"}),
            },
    };
    return description;
}

const ClassDescription& PyClass<RewardType>::description() {
    // The member names come from reward_type_names through the EnumNames specialisation.
    // Comparison goes through reward_type_compare above.
    static const ClassDescription description{
        .name = "RewardType",
        .members = enum_members<RewardType>(),
        .make_member = enum_member<RewardType>,
        .repr = enum_repr<RewardType>,
        .to_int = enum_int<RewardType>,
        .compare = reward_type_compare,
    };
    return description;
}

bool add_rl_environment_classes(PyObject* module) {
    // && stops at the first failure, so the classes after it are not added.
    return add_class<RLEnvironment>(module) && add_class<MultiAssetRLEnvironment>(module) &&
           add_class<RewardType>(module);
}

}  // namespace vyr::py
