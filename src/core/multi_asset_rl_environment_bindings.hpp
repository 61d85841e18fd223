// Python class of the multi-asset reinforcement-learning environment.
#pragma once

#include "core/multi_asset_rl_environment.hpp"
#include "python/class_registry.hpp"

VYR_PY_CLASS(vyr::MultiAssetRLEnvironment);
