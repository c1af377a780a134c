/*
 * Converts report values to JSON and back, recursing through lists and objects. The way back is
 * lossy: JSON has no place for table words or for kinds such as bytes, hex and token, so FromJson
 * rebuilds only the kinds JSON itself can tell apart.
 */
#include "support/value_json.h"

#include "support/error.h"
#include "support/text.h"

namespace s3wake {

nlohmann::ordered_json ToJson(const Value &v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return nullptr;
    case Value::Kind::kBool: return v.AsBool();
    case Value::Kind::kCount:
    // Both become plain numbers, so a size in bytes comes back as a Count.
    case Value::Kind::kBytes: return v.Number();
    // Hex becomes a padded string, 0x400 with 4 digits giving "0x0400", and comes back as Text.
    case Value::Kind::kHex: return Hex(v.Number(), v.Digits());
    case Value::Kind::kText:
    case Value::Kind::kToken: return v.String();
    case Value::Kind::kList: {
      nlohmann::ordered_json array = nlohmann::ordered_json::array();
      for (const Value &item : v.Items()) array.push_back(ToJson(item));
      return array;
    }
    case Value::Kind::kObject: {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      // Fields keep their order, as ordered_json does not sort keys; a repeated key overwrites the
      // earlier value.
      for (const Field &f : v.Fields()) object[f.Key] = ToJson(f.Val);
      return object;
    }
  }
  return nullptr;
}

Value FromJson(const nlohmann::ordered_json &j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return Value::Null();
    case nlohmann::ordered_json::value_t::boolean: return Value::Bool(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_unsigned: return Value::Count(j.get<std::uint64_t>());
    // A signed number that is not negative is still a count; a negative one leaves the switch and
    // reaches Bug.
    case nlohmann::ordered_json::value_t::number_integer:
      if (j.get<std::int64_t>() >= 0) return Value::Count(j.get<std::uint64_t>());
      break;
    case nlohmann::ordered_json::value_t::string: return Value::Text(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      std::vector<Value> items;
      for (const auto &item : j) items.push_back(FromJson(item));
      return Value::List(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      Fields fields;
      for (const auto &item : j.items()) fields.push_back({item.key(), FromJson(item.value())});
      return Value::Object(std::move(fields));
    }
    // Fractions land here too.
    default: break;
  }
  // No report holds a negative or fractional number: rendered as anything
  // else, it would change the report's shape.
  Bug("a report's JSON holds " + j.dump() + ", which no report's words take");
}

}  // namespace s3wake
