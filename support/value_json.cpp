/*
 * Maps a Value to JSON by a switch on its kind, calling itself for the items of lists and the
 * fields of objects.
 */
#include "support/value_json.h"

#include "support/text.h"

namespace s3wake {

nlohmann::ordered_json ToJson(const Value &v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return nullptr;
    case Value::Kind::kBool: return v.AsBool();
    case Value::Kind::kCount:
    case Value::Kind::kBytes: return v.Number();
    case Value::Kind::kHex: return Hex(v.Number(), v.Digits());
    case Value::Kind::kText:
    case Value::Kind::kToken: return v.String();
    case Value::Kind::kList: {
      // Made an array up front, so that an empty list comes out as [] and not as null.
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      for (const Value &item : v.Items()) array.push_back(ToJson(item));
      return array;
    }
    case Value::Kind::kObject: {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      // Fields keep their order; a repeated key stays at its first place and takes the last value.
      for (const Field &f : v.Fields()) object[f.Key] = ToJson(f.Val);
      return object;
    }
  }
  return nullptr;
}

}  // namespace s3wake
