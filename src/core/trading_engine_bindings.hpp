// Python class of the trading engine.
#pragma once

#include "core/trading_engine.hpp"
#include "python/class_registry.hpp"

VYR_PY_CLASS(vyr::TradingEngine);
