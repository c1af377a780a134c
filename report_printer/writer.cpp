#include "report_printer/writer.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "support/error.h"
#include "support/text.h"
#include "support/value_json.h"

namespace s3wake::report {
namespace {

using ojson = nlohmann::ordered_json;

class TableWriter : public Writer {
 public:
  explicit TableWriter(std::ostream &os) : os_(os) {}
  void Line(const std::string &label, const std::string &text, const Fields &fields, const std::string &) override {
    const std::string filled = Fill(text, fields);
    // A line of nothing but null fields states them for the JSON alone.
    if (label.empty() && filled.empty()) return;
    os_ << label << filled << "\n";
  }
  void Line(const std::string &label, const Value &object, const std::string &) override {
    os_ << label << object.TableText() << "\n";
  }
  void Prose(const std::string &text) override { os_ << text << "\n"; }
  void Rows(const std::string &, const std::string &indent, const std::vector<Column> &columns,
            const std::vector<Fields> &rows) override {
    auto cell = [](const Column &c, const std::string &text, bool last) {
      if (last && !c.Right) return text;
      return c.Right ? fmt::format("{:>{}}", text, c.Width) : fmt::format("{:<{}}", text, c.Width);
    };
    std::string heading = indent;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      heading += (i ? std::string(columns[i].Gap, ' ') : "") + cell(columns[i], columns[i].Heading, i + 1 == columns.size());
    }
    os_ << heading << "\n";
    for (const Fields &row : rows) {
      std::string line = indent;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const Value *v = Find(row, columns[i].Key);
        if (v == nullptr) Bug("row without column " + columns[i].Key);
        line += (i ? std::string(columns[i].Gap, ' ') : "") + cell(columns[i], v->TableText(), i + 1 == columns.size());
      }
      os_ << line << "\n";
    }
  }
  void BeginObject(const std::string &) override {}
  void EndObject() override {}
  void BeginList(const std::string &) override {}
  void BeginItem() override {}
  void EndItem() override {}
  void EndList() override {}

 private:
  std::ostream &os_;
};

class JsonWriter : public Writer {
 public:
  // The schema goes in before the walk starts, and ordered_json keeps insertion order, which is
  // what makes it the first key.
  explicit JsonWriter(const char *schema) { stack_.push_back(&root_); root_["schema"] = schema; }
  const ojson &Root() const { return root_; }

  void Line(const std::string &, const std::string &text, const Fields &fields, const std::string &key) override {
    Fill(text, fields);  // the same check as the table's
    ojson *into = Top();
    if (!key.empty()) {
      if (!into->contains(key) || !(*into)[key].is_object()) (*into)[key] = ojson::object();
      into = &(*into)[key];
    }
    for (const Field &f : fields) (*into)[f.Key] = ToJson(f.Val);
  }
  void Line(const std::string &, const Value &object, const std::string &key) override {
    if (object.kind() != Value::Kind::kObject) Bug("a line of words needs an object");
    Line("", "", {}, key);
    ojson *into = Top();
    if (!key.empty()) into = &(*into)[key];
    for (const Field &f : object.Fields()) (*into)[f.Key] = ToJson(f.Val);
  }
  void Prose(const std::string &) override {}
  void Rows(const std::string &key, const std::string &, const std::vector<Column> &columns,
            const std::vector<Fields> &rows) override {
    ojson array = ojson::array();
    for (const Fields &row : rows) {
      ojson item = ojson::object();
      for (const Column &c : columns) {
        const Value *v = Find(row, c.Key);
        if (v == nullptr) Bug("row without column " + c.Key);
        item[c.Key] = ToJson(*v);
      }
      array.push_back(std::move(item));
    }
    (*Top())[key] = std::move(array);
  }
  void BeginObject(const std::string &key) override {
    ojson *into = Top();
    if (!into->contains(key) || !(*into)[key].is_object()) (*into)[key] = ojson::object();
    stack_.push_back(&(*into)[key]);
  }
  void EndObject() override { stack_.pop_back(); }
  void BeginList(const std::string &key) override {
    (*Top())[key] = ojson::array();
    stack_.push_back(&(*Top())[key]);
  }
  void BeginItem() override {
    ojson *list = Top();
    list->push_back(ojson::object());
    stack_.push_back(&list->back());
  }
  void EndItem() override { stack_.pop_back(); }
  void EndList() override { stack_.pop_back(); }

 private:
  ojson *Top() { return stack_.back(); }
  ojson root_ = ojson::object();
  // Pointers into root_, outermost first. Writes go to the top container alone, so a parent does
  // not grow, and move its children, while one of them is open.
  std::vector<ojson *> stack_;
};

}  // namespace

std::string Fill(const std::string &text, const Fields &fields) {
  std::string out;
  std::vector<bool> used(fields.size(), false);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '{') {
      out += text[i++];
      continue;
    }
    const std::size_t close = text.find('}', i);
    if (close == std::string::npos) Bug("unclosed { in \"" + text + "\"");
    const std::string key = text.substr(i + 1, close - i - 1);
    bool found = false;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].Key != key) continue;
      out += fields[f].Val.TableText();
      used[f] = found = true;
      break;
    }
    if (!found) Bug("\"" + text + "\" names {" + key + "}, which is not a field");
    i = close + 1;
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (!used[f] && !fields[f].Val.IsNull()) {
      Bug("\"" + text + "\" does not show the field " + fields[f].Key);
    }
  }
  return out;
}

void Render(std::ostream &os, Style style, const char *schema, const std::function<void(Writer &)> &walk) {
  if (style == Style::kTable) {
    TableWriter table(os);
    walk(table);
    return;
  }
  JsonWriter json(schema);
  walk(json);
  // Nothing reaches the stream if the walk or dump() throws, as dump() does on a string that is
  // not valid UTF-8.
  os << json.Root().dump() << "\n";
}

}  // namespace s3wake::report
