// A value a report states, typed, so that each style renders it its own
// way: JSON as a number, a fixed-width hex string, a token or an object; a
// table as the words a person reads. Libraries state their findings as
// named values of these kinds and never as finished prose; only the report
// printer puts them into sentences.
#ifndef SUPPORT_VALUE_H_
#define SUPPORT_VALUE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace s3wake {

struct Field;

class Value {
 public:
  enum class Kind : std::uint8_t {
    kNull,    // JSON null; a table shows its words, "none" by default
    kBool,    // JSON true/false
    kCount,   // a number of things: JSON number, decimal in a table
    kBytes,   // a size in bytes: JSON number; a table shows decimal, or hex when asked
    kHex,     // an address, a port, a register or byte value: "0x" and a fixed number of digits
    kText,    // free text: a path, a name, an instruction
    kToken,   // one of a fixed set of words: JSON the token, a table its words
    kList,    // JSON array
    kObject,  // JSON object of named values
  };

  Value() = default;
  // `words`: what a table shows instead of the plain form; "" shows nothing.
  using Words = std::optional<std::string>;
  static Value Null(Words words = std::nullopt);
  static Value Bool(bool value, Words words = std::nullopt);
  static Value Count(std::uint64_t value);
  static Value Bytes(std::uint64_t value, bool table_in_hex = false);
  // `digits`: 2 for a byte, 4 for a port or a 16-bit register, 8 for an
  // address, an offset, a status or a 32-bit register.
  static Value Hex(std::uint64_t value, unsigned digits);
  static Value Text(std::string text);
  static Value Token(std::string token, Words words = std::nullopt);
  static Value List(std::vector<Value> items, Words words = std::nullopt);
  static Value Object(std::vector<Field> fields, Words words = std::nullopt);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool AsBool() const { return number_ != 0; }
  std::uint64_t Number() const { return number_; }
  unsigned Digits() const { return digits_; }
  const std::string &String() const { return text_; }  // kText, kToken
  const std::vector<Value> &Items() const { return items_; }
  const std::vector<Field> &Fields() const { return fields_; }
  // What a table shows: the words given, or the value in its plain form.
  std::string TableText() const;
  // The same value with other table words.
  Value Worded(std::string words) const;

  friend bool operator==(const Value &a, const Value &b);
  friend bool operator!=(const Value &a, const Value &b) { return !(a == b); }

 private:
  Kind kind_ = Kind::kNull;
  std::uint64_t number_ = 0;
  unsigned digits_ = 0;
  bool table_in_hex_ = false;
  std::string text_;
  Words words_;
  std::vector<Value> items_;
  std::vector<Field> fields_;
};

// One named value: the key is the JSON key, and the name a table template
// refers to it by.
struct Field {
  std::string Key;
  Value Val;
};

using Fields = std::vector<Field>;

// The value of the field named `key`, or null when there is none.
const Value *Find(const Fields &fields, const std::string &key);

}  // namespace s3wake

#endif  // SUPPORT_VALUE_H_
