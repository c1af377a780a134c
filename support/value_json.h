// A value as JSON: counts and sizes as numbers, hex at its fixed width, a
// token as its string, lists and objects nested. The one rendering of
// every report's values and of the files the tools write in the same
// vocabulary (recordings).
#ifndef SUPPORT_VALUE_JSON_H_
#define SUPPORT_VALUE_JSON_H_

#include <nlohmann/json.hpp>

#include "support/value.h"

namespace s3wake {

nlohmann::ordered_json ToJson(const Value &value);
// The JSON as a value that renders it again byte for byte: numbers as
// counts, strings as text, so that a piece another room encoded (the
// model's JSON) takes its place in a report's tree, with the words the
// printer gives it.
Value FromJson(const nlohmann::ordered_json &json);

}  // namespace s3wake

#endif  // SUPPORT_VALUE_JSON_H_
