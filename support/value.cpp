/*
 * Builds typed values, renders them for tables and compares them. Each factory starts from a
 * default Value, which is null, and sets the kind and the members that kind uses; the rest keep
 * their defaults, which lets equality compare members without a switch on the kind. TableText
 * recurses through lists and objects, so words given to a nested value show up inside its parent's
 * text. A value and its Worded copy compare equal.
 */
#include "support/value.h"

#include <fmt/format.h>

#include "support/text.h"

namespace s3wake {

Value Value::Null(Words words) {
  Value v;
  v.words_ = std::move(words);
  return v;
}

Value Value::Bool(bool value, Words words) {
  Value v;
  v.kind_ = Kind::kBool;
  v.number_ = value ? 1 : 0;
  v.words_ = std::move(words);
  return v;
}

Value Value::Count(std::uint64_t value) {
  Value v;
  v.kind_ = Kind::kCount;
  v.number_ = value;
  return v;
}

Value Value::Bytes(std::uint64_t value, bool table_in_hex) {
  Value v;
  v.kind_ = Kind::kBytes;
  v.number_ = value;
  v.table_in_hex_ = table_in_hex;
  return v;
}

Value Value::Hex(std::uint64_t value, unsigned digits) {
  Value v;
  v.kind_ = Kind::kHex;
  v.number_ = value;
  v.digits_ = digits;
  return v;
}

Value Value::Text(std::string text) {
  Value v;
  v.kind_ = Kind::kText;
  v.text_ = std::move(text);
  return v;
}

Value Value::Token(std::string token, Words words) {
  Value v;
  v.kind_ = Kind::kToken;
  v.text_ = std::move(token);
  v.words_ = std::move(words);
  return v;
}

Value Value::List(std::vector<Value> items, Words words) {
  Value v;
  v.kind_ = Kind::kList;
  v.items_ = std::move(items);
  v.words_ = std::move(words);
  return v;
}

Value Value::Object(std::vector<Field> fields, Words words) {
  Value v;
  v.kind_ = Kind::kObject;
  v.fields_ = std::move(fields);
  v.words_ = std::move(words);
  return v;
}

std::string Value::TableText() const {
  // Words that are present but empty still win, which is how a table is made to show nothing; only
  // nullopt falls through to the plain form.
  if (words_) return *words_;
  switch (kind_) {
    case Kind::kNull: return "none";
    case Kind::kBool: return number_ != 0 ? "yes" : "no";
    case Kind::kCount: return fmt::format("{}", number_);
    case Kind::kBytes: return table_in_hex_ ? fmt::format("0x{:X}", number_) : fmt::format("{}", number_);
    // Qualified because inside the class Hex means the factory Value::Hex, which returns a Value
    // and not a string.
    case Kind::kHex: return s3wake::Hex(number_, digits_);
    case Kind::kText:
    case Kind::kToken: return text_;
    case Kind::kList: {
      std::string out;
      for (const Value &item : items_) out += (out.empty() ? "" : ", ") + item.TableText();
      // An empty list reads "none", while an object without fields gives an empty string.
      return out.empty() ? "none" : out;
    }
    case Kind::kObject: {
      std::string out;
      for (const Field &f : fields_) out += (out.empty() ? "" : ", ") + f.Key + " " + f.Val.TableText();
      return out;
    }
  }
  return "";
}

Value Value::Worded(std::string words) const {
  Value v = *this;
  v.words_ = std::move(words);
  return v;
}

// The same as JSON sees it: the kind and what it holds, never the words.
bool operator==(const Value &a, const Value &b) {
  // The kind counts too, so Count(5) and Bytes(5) differ though both hold 5. List items recurse
  // into this operator; fields need the loop below because Field has no comparison of its own.
  if (a.kind_ != b.kind_ || a.number_ != b.number_ || a.digits_ != b.digits_ || a.text_ != b.text_ ||
      a.items_ != b.items_ || a.fields_.size() != b.fields_.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.fields_.size(); ++i) {
    if (a.fields_[i].Key != b.fields_[i].Key || a.fields_[i].Val != b.fields_[i].Val) return false;
  }
  return true;
}

const Value *Find(const Fields &fields, const std::string &key) {
  // With duplicate keys the first one wins. The result points into fields, so it must not outlive
  // that vector or a change to it.
  for (const Field &f : fields) {
    if (f.Key == key) return &f.Val;
  }
  return nullptr;
}

}  // namespace s3wake
