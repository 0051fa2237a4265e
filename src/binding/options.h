// Reading an options object from JavaScript: its own keys checked against the
// known ones, each value checked against what it accepts. A wrong key or value
// is an InvalidArg failure whose message names the option.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/result.h"

namespace velmora {

// Only a non-null object is read as options; any other value (absent,
// undefined, a number, a function) means none were given.
Result<bool, Failure> isOptionsObject(napi_env env, napi_value value);

// Fails on the first own enumerable string key not among `known`.
Result<void, Failure> checkOptionKeys(napi_env env, napi_value options,
                                      std::initializer_list<std::string_view> known);

// The option's value, or nothing when it is absent or undefined.
Result<std::optional<napi_value>, Failure> optionValue(napi_env env, napi_value options,
                                                       const char* name);

// A string option that must be one of `choices`; yields the index of the one given.
Result<std::optional<std::size_t>, Failure> readChoice(napi_env env, napi_value options, const char* name,
                                                      std::initializer_list<std::string_view> choices);

// A number option within [low, high]; `integer` refuses fractions.
Result<std::optional<double>, Failure> readNumber(napi_env env, napi_value options, const char* name,
                                                  double low, double high, bool integer);

Result<std::optional<bool>, Failure> readBoolean(napi_env env, napi_value options, const char* name);

Failure invalidOption(std::string message);

Result<napi_valuetype, Failure> typeOf(napi_env env, napi_value value);

}  // namespace velmora
