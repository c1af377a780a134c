// One walk of a report, rendered in a style: the table a person reads or
// the JSON a program reads. Each report's printer walks it once through a
// Writer, in the manner of LLVM's ScopedPrinter; the table and the JSON are
// two writers of the same walk, so a field shown in one is present in the
// other. A table line states its fields in words through a template whose
// "{key}" places name them; the JSON writer puts the same fields, typed,
// under those keys.
#ifndef REPORT_PRINTER_WRITER_H_
#define REPORT_PRINTER_WRITER_H_

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/value.h"
#include "support/value_json.h"

namespace s3wake::report {

enum class Style { kTable, kJson };

// A column of a table of rows: the JSON key of its cells, its heading, its
// width in the table, and whether it is right-aligned.
struct Column {
  std::string Key;
  std::string Heading;
  unsigned Width = 0;
  bool Right = false;
  unsigned Gap = 2;  // spaces before it, after the one before
};

class Writer {
 public:
  virtual ~Writer() = default;

  // A line: `label` (padded as the table wants it), then `text` with each
  // {key} replaced by the table words of the field named `key`. The fields
  // go into the current JSON object, or into its object `key` when given.
  // Every field that is not null must appear in the text, and every {key}
  // in the text must be a field: a line cannot show what the JSON lacks, or
  // hide what it has. A line with no label whose fields are all null prints
  // nothing: the JSON keeps a key whose value is not there.
  virtual void Line(const std::string &label, const std::string &text, const Fields &fields,
                    const std::string &key = "") = 0;
  // A line that shows an object in its own words (a machine, a breach, the
  // registers): the table prints `label` and the object's words, the JSON
  // the object's fields, in the current object or under `key`.
  virtual void Line(const std::string &label, const Value &object, const std::string &key = "") = 0;
  // Words for a person that state no field: headings, blank lines,
  // explanations.
  virtual void Prose(const std::string &text) = 0;
  // Rows under headings: a JSON array of objects under `key`.
  virtual void Rows(const std::string &key, const std::string &indent, const std::vector<Column> &columns,
                    const std::vector<Fields> &rows) = 0;
  // A nested JSON object; the table goes on as it was.
  virtual void BeginObject(const std::string &key) = 0;
  virtual void EndObject() = 0;
  // A JSON array of objects, each item begun and ended.
  virtual void BeginList(const std::string &key) = 0;
  virtual void BeginItem() = 0;
  virtual void EndItem() = 0;
  virtual void EndList() = 0;
};

// The template filled in with the fields' table words. A field missing
// from the text, or a text that names a field that is not there, is a
// printer bug: the tool stops as one (Bug), and any test that prints finds
// it.
std::string Fill(const std::string &text, const Fields &fields);

// A whole report: the walk rendered in `style` to `os`. JSON is one object
// per report, whose first key, "schema", names the schema it follows.
void Render(std::ostream &os, Style style, const char *schema, const std::function<void(Writer &)> &walk);

}  // namespace s3wake::report

#endif  // REPORT_PRINTER_WRITER_H_
