/*
 * Turns the properties of a JavaScript options object into checked C++ values. The readers share
 * one path: optionValue fetches the property, an absent or undefined one ends as an empty
 * optional, and otherwise the type is checked before the value is read, so nothing is coerced.
 * Refusals are InvalidArg failures with a message built here, while a failing Node-API call
 * returns the failure made from its status. The readers don't look for unknown keys;
 * checkOptionKeys does that on its own.
 */
#include "binding/options.h"

#include <cmath>

#include "binding/napi_edge.h"

namespace velmora {
namespace {

std::string quotedList(std::initializer_list<std::string_view> words, std::string_view last) {
  std::string text;
  std::size_t i = 0;
  for (const std::string_view word : words) {
    // `last` brings its own spaces and replaces the comma before the final word: three words with
    // " or " give 'a', 'b' or 'c', and two give 'a' or 'b'.
    if (i > 0) text += i + 1 == words.size() ? std::string(last) : ", ";
    text += "'";
    text += word;
    text += "'";
    ++i;
  }
  return text;
}

std::string numberText(double value) {
  // The cast drops the fraction, so a bound of 100.0 prints as 100 and not as 100.000000.
  std::string text = std::to_string(static_cast<long long>(value));
  return text;
}

}  // namespace

Failure invalidOption(std::string message) { return Failure{Status::InvalidArg, std::move(message)}; }

Result<napi_valuetype, Failure> typeOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  VELMORA_NAPI_CALL(napi_typeof(env, value, &type));
  return type;
}

Result<bool, Failure> isOptionsObject(napi_env env, napi_value value) {
  if (value == nullptr) return false;
  VELMORA_TRY_ASSIGN(type, typeOf(env, value));
  return type == napi_object;
}

Result<void, Failure> checkOptionKeys(napi_env env, napi_value options,
                                      std::initializer_list<std::string_view> known) {
  napi_value keys = nullptr;
  // Index keys are converted to strings and symbols are left out, so readString can take each key:
  // an own key 0 is compared as "0".
  VELMORA_NAPI_CALL(napi_get_all_property_names(env, options, napi_key_own_only,
                                                static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
                                                napi_key_numbers_to_strings, &keys));
  std::uint32_t count = 0;
  VELMORA_NAPI_CALL(napi_get_array_length(env, keys, &count));
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value key = nullptr;
    VELMORA_NAPI_CALL(napi_get_element(env, keys, i, &key));
    VELMORA_TRY_ASSIGN(name, readString(env, key));
    bool found = false;
    for (const std::string_view candidate : known) found = found || candidate == name;
    if (!found) {
      return fail(invalidOption("unknown option '" + name + "'; the options are " + quotedList(known, " and ")));
    }
  }
  return {};
}

Result<std::optional<napi_value>, Failure> optionValue(napi_env env, napi_value options, const char* name) {
  napi_value value = nullptr;
  VELMORA_NAPI_CALL(napi_get_named_property(env, options, name, &value));
  VELMORA_TRY_ASSIGN(type, typeOf(env, value));
  // Null is not undefined: it is returned as a value, and the readers then refuse it by its type.
  if (type == napi_undefined) return std::optional<napi_value>();
  return std::optional(value);
}

Result<std::optional<std::size_t>, Failure> readChoice(napi_env env, napi_value options, const char* name,
                                                      std::initializer_list<std::string_view> choices) {
  VELMORA_TRY_ASSIGN(value, optionValue(env, options, name));
  if (!value) return std::optional<std::size_t>();
  // Built ahead of the checks because a wrong type and an unlisted word get the same message.
  const Failure wrong = invalidOption(std::string(name) + " must be " + quotedList(choices, " or "));
  VELMORA_TRY_ASSIGN(type, typeOf(env, *value));
  if (type != napi_string) return fail(wrong);
  VELMORA_TRY_ASSIGN(text, readString(env, *value));
  std::size_t index = 0;
  for (const std::string_view choice : choices) {
    // The index follows the order of `choices`, so reordering a caller's list changes what its
    // result means.
    if (choice == text) return std::optional(index);
    ++index;
  }
  return fail(wrong);
}

Result<std::optional<double>, Failure> readNumber(napi_env env, napi_value options, const char* name,
                                                  double low, double high, bool integer) {
  VELMORA_TRY_ASSIGN(value, optionValue(env, options, name));
  if (!value) return std::optional<double>();
  const Failure wrong = invalidOption(std::string(name) + " must be " + (integer ? "an integer" : "a number") +
                                      " from " + numberText(low) + " to " + numberText(high));
  VELMORA_TRY_ASSIGN(type, typeOf(env, *value));
  if (type != napi_number) return fail(wrong);
  double number = 0;
  VELMORA_NAPI_CALL(napi_get_value_double(env, *value, &number));
  // Negating the range test also refuses NaN, for which both comparisons are false. With
  // `integer`, 2.5 truncates to 2 and is refused, while 2.0 passes.
  if (!(number >= low && number <= high) || (integer && std::trunc(number) != number)) return fail(wrong);
  return std::optional(number);
}

Result<std::optional<bool>, Failure> readBoolean(napi_env env, napi_value options, const char* name) {
  VELMORA_TRY_ASSIGN(value, optionValue(env, options, name));
  if (!value) return std::optional<bool>();
  VELMORA_TRY_ASSIGN(type, typeOf(env, *value));
  if (type != napi_boolean) return fail(invalidOption(std::string(name) + " must be true or false"));
  bool flag = false;
  VELMORA_NAPI_CALL(napi_get_value_bool(env, *value, &flag));
  return std::optional(flag);
}

}  // namespace velmora
