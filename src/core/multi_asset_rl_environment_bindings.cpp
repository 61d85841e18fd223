#include "core/multi_asset_rl_environment_bindings.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/data_converter.hpp"
#include "core/rl_environment_bindings.hpp"
#include "python/constructor.hpp"
#include "python/methods.hpp"

namespace vyr::py {
namespace {

constexpr std::array<MethodDoc, 6> multi_asset_method_docs{{
    {"load_data", "($self, symbol, data)", ""},
    {"reset", "($self)", ""},
    {"step", "($self, actions)", ""},
    {"calculate_reward", "($self, current_return)", ""},
    {"get_observation", "($self)", ""},
    {"get_graph_observation", "($self)", ""},
}};

const MethodDoc& doc(std::string_view name) { return find_doc(multi_asset_method_docs, name); }

PyObject* environment_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        std::vector<std::string> symbols;
        double initial_capital = 100000.0;
        double commission = 0.0;
        double slippage = 0.0;
        std::uint64_t window_size = 20;
        RewardType reward_type = RewardType::PortfolioReturn;
        double reward_multiplier = 1.0;
        double risk_free_rate = 0.0;
        if (!constructor_parameters<MultiAssetRLEnvironment>().parse(args, kwargs, symbols, initial_capital,
                                                                     commission, slippage, window_size, reward_type,
                                                                     reward_multiplier, risk_free_rate)) {
            return nullptr;
        }
        return new_instance(type, MultiAssetRLEnvironment(std::move(symbols), initial_capital, commission,
                                                          slippage, window_size, reward_type, reward_multiplier,
                                                          risk_free_rate));
    });
}

PyObject* environment_load_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("MultiAssetRLEnvironment", doc("load_data"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto environment = Exclusive<MultiAssetRLEnvironment>::take(self);
        std::string symbol;
        PyObject* data = nullptr;
        if (!environment || !parameters.convert(matched, symbol, data)) {
            return nullptr;
        }
        auto bars = bridge::dataframe_to_bars(data);
        if (!bars) {
            return nullptr;
        }
        environment->load_data(symbol, std::move(*bars));
        Py_RETURN_NONE;
    });
}

PyObject* environment_step(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        static const Parameters parameters = method_parameters("MultiAssetRLEnvironment", doc("step"));
        Matched matched;
        if (!parameters.match(args, kwargs, matched)) {
            return nullptr;
        }
        auto environment = Exclusive<MultiAssetRLEnvironment>::take(self);
        std::vector<double> actions;
        if (!environment || !parameters.convert(matched, actions)) {
            return nullptr;
        }
        auto result = environment->step(actions);
        return result ? step_to_py(*result) : raise_rl_failure(result.error());
    });
}

}  // namespace

const ClassDescription& PyClass<MultiAssetRLEnvironment>::description() {
    using E = MultiAssetRLEnvironment;
    static const ClassDescription description{
        .name = "MultiAssetRLEnvironment",
        .signature = "(symbols, initial_capital=100000.0, commission=0.0, slippage=0.0, window_size=20, "
                     "reward_type=..., reward_multiplier=1.0, risk_free_rate=0.0)",
        .constructor = environment_new,
        .methods =
            {
                method_entry(doc("load_data"), as_method(environment_load_data), with_arguments),
                method_entry(doc("reset"), no_argument_method<&E::reset, reset_answer>, METH_NOARGS),
                method_entry(doc("step"), as_method(environment_step), with_arguments),
                method_entry(doc("calculate_reward"), as_method(calculate_reward_method<E>),
                             with_arguments),
                method_entry(doc("get_observation"), no_argument_method<&E::get_observation>, METH_NOARGS),
                method_entry(doc("get_graph_observation"),
                             no_argument_method<&E::get_graph_observation, graph_to_py>,
                             METH_NOARGS),
            },
    };
    return description;
}

}  // namespace vyr::py
