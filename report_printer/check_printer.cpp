// The image contract's report, and recordings: what was recorded, and how an
// image compares with a recording.
#include <fmt/format.h>

#include "support/hex_values.h"
#include "firmware_volume/guid.h"
#include "wake_filter/module_identity.h"
#include "report_printer/check_words.h"
#include "report_printer/model_words.h"
#include "report_printer/printer.h"
#include "report_printer/vocabulary.h"
#include "support/text.h"

namespace s3wake::report {
namespace {

using image_check::Verdict;

// Each tag is four characters wide, so the property names after it line up in a column.
const char *Tag(Verdict v) {
  switch (v) {
    case Verdict::kHolds: return "PASS";
    case Verdict::kFails: return "FAIL";
    case Verdict::kNotRun: return "----";
  }
  return "?";
}

// Keeps the order of r.Properties. Each entry carries the property's token for JSON and its name
// for the table, so one list serves both the summary's words and its field.
std::vector<Value> Names(const image_check::CheckReport &r, Verdict v) {
  std::vector<Value> names;
  for (const image_check::Property &p : r.Properties) {
    if (p.Outcome == v) names.push_back(Value::Token(image_check::PropertyToken(p.Id), PropertyName(p.Id)));
  }
  return names;
}

// Where the module sits in the firmware image the report names: null for
// an image file.
Value SeatValue(const image_check::CheckReport &r) {
  // Null in JSON and empty words in the table; together with the empty label that CheckLines
  // passes, the whole line then disappears.
  if (!r.Seat) return Value::Null().Worded("");
  const image_check::SeatInFirmware &s = *r.Seat;
  // A volume without a name is put into words for the table, while the volume_guid field below is
  // null.
  const std::string volume = s.Volume.empty() ? "a volume without a name" : "volume " + s.Volume;
  // The address is left out of the sentence when it is not known. An unknown data address is
  // treated differently: the sentence says so, because it would otherwise end in the middle of a
  // phrase.
  const std::string address = s.VolumeAddress ? fmt::format(" (at {} by its images)", Hex(*s.VolumeAddress, 8)) : "";
  return Value::Object(
      {{"guid", Value::Text(fv::FormatGuid(module::kFileGuid))},
       {"offset", AddressValue(s.FileOffset)},
       {"volume_guid", s.Volume.empty() ? Value::Null() : Value::Text(s.Volume)},
       {"volume_address", s.VolumeAddress ? AddressValue(*s.VolumeAddress) : Value::Null()},
       {"data_address", s.DataAddress ? AddressValue(*s.DataAddress) : Value::Null()}},
      fmt::format("file {} at 0x{:X} in {}{}, its PE32 data at {}", fv::FormatGuid(module::kFileGuid), s.FileOffset,
                  volume, address, s.DataAddress ? Hex(*s.DataAddress, 8) : "an address not known"));
}

// Prints the image, its seat, one line for each property and then the summary. The summary comes
// last because it is worked out from the same properties that the lines above it show.
void CheckLines(Writer &w, const image_check::CheckReport &r) {
  w.BeginObject("image");
  w.Line("Image:  ", "{path}", {{"path", Value::Text(r.Path)}});
  w.EndObject();
  // A line with no label and a null field prints nothing: an image file.
  w.Line(r.Seat ? "Module: " : "", "{seat}", {{"seat", SeatValue(r)}});
  w.BeginList("properties");
  for (const image_check::Property &p : r.Properties) {
    w.BeginItem();
    // The findings are gathered twice: as values for JSON, and as one string joined with
    // semicolons for the table.
    std::vector<Value> findings;
    std::string words;
    for (const image_check::Finding &f : p.Findings) {
      findings.push_back(FindingValue(f));
      words += (words.empty() ? "" : "; ") + FindingText(f);
    }
    // The verdict's words are empty because the tag at the start of the line already shows it; the
    // field still carries its token for JSON.
    w.Line(std::string(Tag(p.Outcome)) + "  ", "{property}: {findings}{verdict}",
           {{"property", Value::Token(image_check::PropertyToken(p.Id), PropertyName(p.Id))},
            {"verdict", Value::Token(image_check::VerdictToken(p.Outcome), "")},
            {"findings", Value::List(findings, words)}});
    w.EndItem();
  }
  w.EndList();
  const Verdict overall = r.Overall();
  // Both lists are taken whatever the verdict, since a failing image may also have properties that
  // were not run, and JSON gives both lists in each case.
  const std::vector<Value> failing = Names(r, Verdict::kFails), not_run = Names(r, Verdict::kNotRun);
  const std::size_t total = r.Properties.size();
  // The summary in the words of its verdict; the lists it does not name
  // are empty.
  std::string text, failing_words, not_run_words;
  // Each template names the same four fields, so JSON has the same keys for each verdict. A field
  // whose words are left empty leaves no trace in the sentence, which is why some placeholders
  // stand after the full stop.
  switch (overall) {
    case Verdict::kHolds: text = "All {property_count} properties hold: {verdict}.{failing}{not_run}"; break;
    case Verdict::kNotRun:
      text = "{not_run}: {verdict}.{failing}{property_count}";
      not_run_words = fmt::format("{} of {} properties not run ({})", not_run.size(), total,
                                  Value::List(not_run).TableText());
      break;
    // With 12 properties, 2 failing and 1 not run, this reads "2 of 12 properties fail (...), 1
    // not run: <path> breaks the image contract."
    case Verdict::kFails:
      text = "{failing}{not_run}: {verdict}.{property_count}";
      failing_words =
          fmt::format("{} of {} properties fail ({})", failing.size(), total, Value::List(failing).TableText());
      // The leading comma belongs to these words and not to the template, so that nothing is left
      // behind when no property was skipped.
      if (!not_run.empty()) not_run_words = fmt::format(", {} not run", not_run.size());
      break;
  }
  // The image by its path, as the first line names it.
  w.Line("", text,
         {{"verdict", Value::Token(image_check::VerdictToken(overall),
                                   r.Path + (overall == Verdict::kHolds   ? " keeps the image contract"
                                             : overall == Verdict::kFails ? " breaks the image contract"
                                                                          : " is not shown to keep the image contract"))},
          {"property_count", Value::Count(total).Worded(overall == Verdict::kHolds ? fmt::format("{}", total) : "")},
          {"failing", Value::List(failing, failing_words)},
          {"not_run", Value::List(not_run, not_run_words)}});
}

// The sentence gives the size in hex, so a file of 4096 bytes reads "0x1000 bytes".
Value ProvenanceValue(const simulator::Provenance &p) {
  return Value::Object({{"path", Value::Text(p.ImageName)},
                        {"sha256", Value::Text(p.Sha256)},
                        {"file_bytes", Value::Bytes(p.Bytes, true)}},
                       fmt::format("{} (SHA-256 {}, 0x{:X} bytes)", p.ImageName, p.Sha256, p.Bytes));
}

}  // namespace

void Print(std::ostream &os, const image_check::CheckReport &check, Style style) {
  Render(os, style, schema::kCheck, [&](Writer &w) { CheckLines(w, check); });
}

// Gives one line for each failing property, with its first finding only. The result is empty only
// if r.Passed() is true, so a caller can take an empty list as a pass.
std::vector<std::string> FailureLines(const image_check::CheckReport &r) {
  std::vector<std::string> lines;
  for (const image_check::Property &p : r.Properties) {
    if (p.Outcome != Verdict::kFails) continue;
    // A failing property may come without findings; the plain word "fails" then stands in, and
    // front() is not called on an empty list.
    lines.push_back(fmt::format("{}: {}: {}", r.Path, PropertyName(p.Id),
                                p.Findings.empty() ? "fails" : FindingText(p.Findings.front())));
  }
  // Reached when nothing failed and yet the report did not pass. Without this line such an image
  // would give an empty list and look like one that keeps the contract.
  if (lines.empty() && !r.Passed()) {
    lines.push_back(fmt::format("{}: {} not run: nothing shows it keeps the image contract", r.Path,
                                Value::List(Names(r, Verdict::kNotRun)).TableText()));
  }
  return lines;
}

// r.Clean decides the whole wording: which template is used, whether the output is an object or
// null, the verdict, and the closing note that nothing was written.
void Print(std::ostream &os, const simulator::RecordReport &r, Style style) {
  Render(os, style, schema::kRecord, [&](Writer &w) {
    // Nothing is written when a dispatch broke the contract: the output is
    // null, and the table says the file is as it was.
    w.Line("Recorded ",
           r.Clean ? "{dispatch_count} dispatches of {image} in {output} with {tool}; {contract}."
                   : "{dispatch_count} dispatches of {image} with {tool}; {contract}.",
           {{"dispatch_count", Value::Count(r.Dispatches)},
            {"image", Value::Object({{"path", Value::Text(r.ImagePath)},
                                     {"sha256", Value::Text(r.From.Sha256)},
                                     {"file_bytes", Value::Bytes(r.From.Bytes, true)}},
                                    fmt::format("{} (SHA-256 {}, 0x{:X} bytes)", r.ImagePath, r.From.Sha256, r.From.Bytes))},
            {"output", r.Clean ? Value::Object({{"path", Value::Text(r.Output)}}, r.Output) : Value::Null()},
            {"tool", Value::Text(r.From.Tool)},
            {"contract", Value::Object({{"verdict", Value::Token(r.Clean ? "holds" : "fails")}},
                                       r.Clean ? "each kept the contract" : "some broke the contract")}});
    if (!r.Clean) w.Prose(fmt::format("Nothing written: {} is as it was.", r.Output));
  });
}

// Prints the checked image, the recording it is held against, the differences that were kept, and
// a closing count. The differences may be fewer than the count, because Shown is a separate list
// from the Differing total.
void Print(std::ostream &os, const simulator::RecordingComparison &c, Style style) {
  Render(os, style, schema::kCheckAgainst, [&](Writer &w) {
    // Compares the provenance of the two images, not their behaviour: another image may still
    // match each recorded dispatch, and the closing line reports that separately.
    const bool same_image = c.Recorded.SameImage(c.Checked);
    w.BeginObject("image");
    w.Line("Image:     ", "{path}, {sha256}, {file_bytes} bytes",
           {{"path", Value::Text(c.ImagePath)},
            {"sha256", Value::Text(c.Checked.Sha256).Worded("SHA-256 " + c.Checked.Sha256)},
            {"file_bytes", Value::Bytes(c.Checked.Bytes, true)}});
    w.EndObject();
    w.BeginObject("recording");
    w.Line("Recording: ", "{path}, of {image} by {tool}{same_file}{sealed}",
           {{"path", Value::Text(c.Path)},
            {"image", ProvenanceValue(c.Recorded)},
            {"tool", Value::Text(c.Recorded.Tool)},
            {"same_file", Value::Bool(same_image, same_image ? ": this very image" : ": another image than this one")},
            {"sealed", Value::Bool(c.Sealed, c.Sealed ? "" : fmt::format("; not sealed: {} states no count or digest "
                                                                        "of its lines, so one cut short or edited "
                                                                        "is not told from a whole one",
                                                                        c.Schema))}});
    w.EndObject();
    w.BeginList("differences");
    for (const simulator::RecordedDifference &d : c.Shown) {
      w.BeginItem();
      // The labels follow the order of the values in the Parting: "recorded" goes with d.Recorded
      // and "this image" with d.Replayed. Swapping one pair alone would turn the report round.
      w.Line("Line ", "{line} ({machine}): {disagreement}",
             {{"line", Value::Count(d.Line)},
              {"machine", WordedShortMachine(d.Machine)},
              {"disagreement", WordedDisagreement(sweep::Parting(d.Where, d.Recorded, d.Replayed), "recorded", "this image")}});
      w.EndItem();
    }
    w.EndList();
    const bool same = c.Same();
    // The note is for a list that was cut: with MaxReports at 10, 25 differences give " (first 10
    // shown)", while exactly 10 give no note.
    const bool cut = c.Differing > c.MaxReports;
    // When all dispatches match, the words for the difference count are empty, so the sentence
    // does not mention a zero, but the field still holds the number.
    w.Line("", same ? "The image {verdict} all {compared} recorded dispatches{differing}{max_reports}."
                    : "The image {verdict} {differing} of {compared} recorded dispatches{max_reports}.",
           {{"verdict", Value::Token(same ? "holds" : "fails", same ? "matches" : "differs from")},
            {"compared", Value::Count(c.Compared)},
            {"differing", Value::Count(c.Differing).Worded(same ? "" : fmt::format("{}", c.Differing))},
            {"max_reports", Value::Count(c.MaxReports).Worded(cut ? fmt::format(" (first {} shown)", c.MaxReports) : "")}});
  });
}

}  // namespace s3wake::report
