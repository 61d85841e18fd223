// Python classes of the trading records.
#pragma once

#include "core/types.hpp"
#include "python/class_registry.hpp"
#include "python/enumeration.hpp"

VYR_PY_CLASS(vyr::Bar);
VYR_PY_CLASS(vyr::EnhancedSignal);
VYR_PY_CLASS(vyr::ExitReason);
VYR_PY_CLASS(vyr::TradeResult);
VYR_PY_CLASS(vyr::Position);
VYR_PY_CLASS(vyr::DailyReturn);
VYR_PY_CLASS(vyr::BacktestDrawdownPoint);
VYR_PY_CLASS(vyr::BacktestResult);
VYR_PY_CLASS(vyr::StrategyResult);
VYR_PY_CLASS(vyr::MultiStrategyResult);

template <>
struct vyr::py::EnumNames<vyr::ExitReason> {
    static constexpr auto& names = vyr::exit_reason_names;
};
