/*
 * Turns the simulator's images, registers and dispatches into named values that carry both their
 * data and their words, and hands them to a Writer line by line. A line's template names its
 * fields in braces, so a field's name must be the same in both places. The full and the short form
 * of a dispatch share the code for the outcome, the reason and the contract, so these read alike
 * in both and differ only in their labels. Nothing is kept between calls except in the Writer,
 * whose Begin and End calls must pair and nest.
 */
#include "report_printer/vocabulary.h"

#include <fmt/format.h>

#include "chipset_model/hardware.h"
#include "model_json/model_json.h"
#include "report_printer/model_words.h"
#include "support/hex_values.h"
#include "support/text.h"
#include "support/value_json.h"

namespace s3wake::report {

// Value holds a different thing for each kind: the image's size in the first, the section's RVA in
// the second. Bound is the section alignment in both, and Section is used only by the second.
Value NoteValue(const pe::Note &note) {
  switch (note.What) {
    case pe::Note::Kind::kSizeOfImageOffAlignment:
      return Value::Object({{"note", Value::Token("size_of_image_off_alignment")},
                            {"size_of_image", Value::Bytes(note.Value, true)},
                            {"section_alignment", Value::Bytes(note.Bound, true)}},
                           NoteText(note));
    case pe::Note::Kind::kSectionOffAlignment:
      return Value::Object({{"note", Value::Token("section_off_alignment")},
                            {"section", Value::Text(note.Section)},
                            {"rva", AddressValue(note.Value)},
                            {"section_alignment", Value::Bytes(note.Bound, true)}},
                           NoteText(note));
  }
  return Value::Null();
}

// The image under its own key. A caller that has already opened an item for it, as the diff does
// for each of its two images, calls ImageBody instead.
void ImageLines(Writer &w, const simulator::ImageSummary &i) {
  w.BeginObject("image");
  ImageBody(w, i);
  w.EndObject();
}

void ImageBody(Writer &w, const simulator::ImageSummary &i) {
  w.Line("Image:  ", "{path}", {{"path", Value::Text(i.Path)}});
  w.Line("        ",
         "{file_bytes} bytes, {code_bytes} bytes of code, base {image_base}, entry {entry_address}, subsystem "
         "{subsystem}, SizeOfImage {size_of_image}, TimeDateStamp {time_date_stamp}",
         // Sizes of files, sections and images in hex, as the firmware tables
         // (ffs, fv, insert) give them.
         {{"file_bytes", Value::Bytes(i.FileBytes, true)},
          {"code_bytes", Value::Bytes(i.CodeBytes, true)},
          {"image_base", AddressValue(i.ImageBase)},
          {"entry_address", AddressValue(i.EntryAddress())},
          {"subsystem", Value::Count(i.Subsystem)},
          {"size_of_image", Value::Bytes(i.SizeOfImage, true)},
          {"time_date_stamp", AddressValue(i.TimeDateStamp)}});
  // EntrySection is empty when the entry point lies outside the file data of the code sections;
  // the JSON then has null, and the table says why.
  w.Line("Entry:  ", "RVA {entry_rva}, {entry_section}",
         {{"entry_rva", AddressValue(i.EntryRva)},
          {"entry_section", i.EntrySection ? Value::Text(*i.EntrySection).Worded("in " + *i.EntrySection)
                                           : Value::Null("not in the file data of a code section")}});
  w.Line("Entry:  ", "{entry_symbol}",
         {{"entry_symbol", i.EntrySymbol
                               ? Value::Text(*i.EntrySymbol).Worded("named " + *i.EntrySymbol + " by the file's symbol table")
                               : Value::Null("not named: the file has no symbol for it (check --map names it by the "
                                             "linker's map)")}});
  // The list is written even when the image has no notes, so the key is there for each image.
  w.BeginList("notes");
  for (const pe::Note &note : i.Notes) {
    w.BeginItem();
    w.Line("Note:   ", NoteValue(note));
    w.EndItem();
  }
  w.EndList();
}

namespace {

// The in_s3 words are appended straight after GPE0_EN and only when InS3 is set, so they must
// bring their own leading spaces. They touch the table alone: the record is the same for both
// callers.
Value RegistersWorded(const simulator::Registers &r, const char *in_s3) {
  return Value::Object({{"pm1_sts", RegisterValue(r.Pm1Sts, 16)},
                        {"pm1_en", RegisterValue(r.Pm1En, 16)},
                        {"pm1_cnt", RegisterValue(r.Pm1Cnt, 16)},
                        {"gpe0_sts", RegisterValue(r.Gpe0Sts, 32)},
                        {"gpe0_en", RegisterValue(r.Gpe0En, 32)},
                        {"in_s3", Value::Bool(r.InS3)}},
                       fmt::format("PM1_STS {}  PM1_EN {}  PM1_CNT {}  GPE0_STS {}  GPE0_EN {}{}", Hex(r.Pm1Sts, 4),
                                   Hex(r.Pm1En, 4), Hex(r.Pm1Cnt, 4), Hex(r.Gpe0Sts, 8), Hex(r.Gpe0En, 8),
                                   r.InS3 ? in_s3 : ""));
}

}  // namespace

Value RegistersValue(const simulator::Registers &r) { return RegistersWorded(r, "  (in S3)"); }

// For the registers after a dispatch, where InS3 means that the module itself has put the machine
// back to sleep, not that it was found sleeping.
Value AfterRegistersValue(const simulator::Registers &r) {
  return RegistersWorded(r, "  (entering S3, as the module left them)");
}

// Gives end, status, status_name and afterwards, in that order, for the template from OutcomeText.
// Callers may add fields of their own at the end, as the diff does with the breaches.
Fields OutcomeFields(const DispatchResult &r, bool re_entered_s3) {
  // A status means something only when the module returned, so the name is looked up in that case
  // alone. A null name, for another end or a status without a name, becomes a null value below.
  const char *name = r.End == DispatchEnd::kReturned ? EfiStatusName(r.Status) : nullptr;
  // {end, status, afterwards}, each in its words, and the status's name
  // beside the status.
  const Value outcome = FromJson(model_json::EncodeOutcome(r, re_entered_s3));
  Fields f = outcome.Fields();
  // The fields are reached by position, so this relies on the order EncodeOutcome gives. The
  // rewording must come before the insert, which moves afterwards from index 2 to 3.
  f[0].Val = f[0].Val.Worded(DispatchEndName(r.End));
  if (!f[2].Val.IsNull()) f[2].Val = f[2].Val.Worded(re_entered_s3 ? "re-entered S3" : "boot continues");
  f.insert(f.begin() + 2, {"status_name", name ? Value::Token(name) : Value::Null("no EFI_STATUS name")});
  return f;
}

// A dispatch that did not return has no status to show, so its template names only the end. The
// other fields are still passed with it.
std::string OutcomeText(const DispatchResult &r) {
  return r.End == DispatchEnd::kReturned ? "{end} {status} ({status_name}); {afterwards}" : "{end}";
}

// The first breach is worded from the whole result and the rest one by one, the same split
// ContractLines makes, so the two lists agree.
Value BreachesValue(const DispatchResult &r) {
  std::vector<Value> breaches;
  for (std::size_t i = 0; i < r.Breaches.size(); ++i) {
    if (i == 0) {
      breaches.push_back(WordedFirstBreach(r));
    } else {
      breaches.push_back(WordedBreach(r.Breaches[i]));
    }
  }
  return Value::List(std::move(breaches));
}

namespace {

// Sets what the rule decides for this machine beside what the image did. The words run from the
// inputs to the decision, then add a remark only if the image departed from it.
void RuleLine(Writer &w, const std::string &label, const simulator::DispatchReport &d) {
  const simulator::Decision &rule = d.Rule;
  const DispatchResult &r = d.Result;
  const bool returned = r.End == DispatchEnd::kReturned;
  // An image follows the rule only if it returned and its choice matches: with ReSuspend true and
  // ReEnteredS3 false it does not, and the remark is "; but this image let the boot go on". A run
  // that never returned counts as not following, whatever the rule says.
  const bool follows = returned && d.ReEnteredS3 == rule.ReSuspend;
  std::string follows_words;
  if (!returned) {
    follows_words = r.End == DispatchEnd::kFaulted ? "; this image faulted" : "; this image did not return";
  } else if (!follows) {
    follows_words = d.ReEnteredS3 ? "; but this image re-entered S3" : "; but this image let the boot go on";
  }
  // The flags are worded as the joints of the sentence. S3Resume gives " and" before the board, or
  // a phrase that the byte is not the resume value; the floating note appears only when the byte's
  // port, one above PM1_CNT_BLK, is past the I/O space, as with a base of 0xFFFF.
  w.Line(label,
         "sleep-type byte {sleep_type_byte}{sleep_type_byte_floats}{s3_resume} board {board} {board_allows}: "
         "{re_suspend}{image_follows_rule}",
         {{"sleep_type_byte", ByteValue(rule.SleepTypeByte)},
          {"sleep_type_byte_floats",
           Value::Bool(rule.SleepTypeByteFloats,
                       rule.SleepTypeByteFloats
                           ? fmt::format(" (PM1_CNT_BLK {} + 1 is past {}: the bus floats)", Hex(d.Machine.Pm1CntBase, 4),
                                         Hex(hw::kIoSpaceLast, 4))
                           : std::string())},
          {"s3_resume", Value::Bool(rule.S3Resume, rule.S3Resume
                                                       ? std::string(" and")
                                                       : fmt::format(" is not {} (no resume from S3),",
                                                                     Hex(hw::kS3ResumeSleepTypeByte, 2)))},
          {"board", rule.Board ? ByteValue(*rule.Board)
                               : Value::Token("none", fmt::format("none, the bus reads {}", Hex(hw::kFloatingBus, 2)))},
          {"board_allows", Value::Bool(rule.BoardAllows, rule.BoardAllows ? "(bit 4 clear)" : "(bit 4 set)")},
          {"re_suspend", Value::Bool(rule.ReSuspend, rule.ReSuspend ? "re-suspend" : "boot continues")},
          {"image_follows_rule", Value::Bool(follows, follows_words)}},
         "rule");
}

// The verdict is a line of its own, then one item for each breach. The labels come from the caller
// because the summary form is indented further.
void ContractLines(Writer &w, const std::string &label, const std::string &breach_label, const DispatchResult &r) {
  w.BeginObject("contract");
  const bool kept = r.KeptContract();
  w.Line(label, "{verdict}", {{"verdict", Value::Token(kept ? "holds" : "fails", kept ? "kept" : "broken")}});
  w.BeginList("breaches");
  for (std::size_t i = 0; i < r.Breaches.size(); ++i) {
    w.BeginItem();
    w.Line(breach_label, i == 0 ? WordedFirstBreach(r) : WordedBreach(r.Breaches[i]));
    w.EndItem();
  }
  w.EndList();
  w.EndObject();
}

// One row for each access in the trace: its number counted from 1, the fields EncodeAccess gives,
// and the register it reached.
std::vector<Fields> AccessRows(const simulator::DispatchReport &d) {
  std::vector<Fields> rows;
  for (std::size_t i = 0; i < d.Result.Trace.size(); ++i) {
    const IoAccess &a = d.Result.Trace[i];
    const unsigned width = OpWidthBits(a.Op);
    // Notes run parallel to the trace by index but may be shorter, so the index is checked first;
    // a row past their end gets a null register.
    const std::string target =
        i < d.Notes.size() ? DescribeTarget(d.Notes[i], width) : std::string();
    Fields row{{"number", Value::Count(i + 1)}};
    // Kept in a variable because the begin and the end of its fields are taken in two separate
    // calls below.
    const Value access = FromJson(model_json::EncodeAccess(a));
    row.insert(row.end(), access.Fields().begin(), access.Fields().end());
    // null: the run kept no note of where it landed
    row.push_back({"register", target.empty() ? Value::Null("") : Value::Text(target)});
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

void DispatchLines(Writer &w, const simulator::DispatchReport &d, bool numbered) {
  if (numbered) w.Line("Dispatch ", "{number}", {{"number", Value::Count(d.Number)}});
  w.Line("Machine: ", WordedMachine(d.Machine), "machine");
  w.Line("Before:  ", RegistersValue(d.Before), "before");
  // The column keys must match the field names in AccessRows, where op, width, port and value come
  // from EncodeAccess.
  w.Rows("accesses", "  ",
         {{"number", "#", 3, true},
          {"op", "Operation", 10, false, 2},
          {"width", "Width", 5, true, 1},
          {"port", "Port", 8, false, 2},
          {"value", "Value", 11, false, 1},
          {"register", "Register", 0, false, 1}},
         AccessRows(d));
  w.Line("After:   ", AfterRegistersValue(d.After), "after");
  w.Line("Outcome:      ", OutcomeText(d.Result), OutcomeFields(d.Result, d.ReEnteredS3));
  RuleLine(w, "Reason:       ", d);
  ContractLines(w, "Contract:     ", "  breach:     ", d.Result);
  w.Line("Instructions: ", "{instructions}", {{"instructions", Value::Count(d.Result.Instructions)}});
  w.Line("Stack:        ", "{stack_bytes} bytes", {{"stack_bytes", Value::Bytes(d.Result.StackBytes)}});
}

// The short form, for a timeline without its accesses: the counts stand in for the rows, and the
// machine and the registers before are left out. The outcome, reason, contract and registers after
// are the same fields as in DispatchLines.
void DispatchSummaryLines(Writer &w, const simulator::DispatchReport &d) {
  w.Line("  Dispatch ", "{number}: {access_count}, {instructions}, {stack_bytes} of stack",
         {{"number", Value::Count(d.Number)},
          {"access_count", Value::Count(d.Result.Trace.size()).Worded(Counted(d.Result.Trace.size(), "access", "accesses"))},
          {"instructions",
           Value::Count(d.Result.Instructions).Worded(Counted(d.Result.Instructions, "instruction", "instructions"))},
          {"stack_bytes", Value::Bytes(d.Result.StackBytes).Worded(Counted(d.Result.StackBytes, "byte", "bytes"))}});
  w.Line("  Outcome:  ", OutcomeText(d.Result), OutcomeFields(d.Result, d.ReEnteredS3));
  RuleLine(w, "  Reason:   ", d);
  ContractLines(w, "  Contract: ", "    breach: ", d.Result);
  w.Line("  After:    ", AfterRegistersValue(d.After), "after");
}

}  // namespace s3wake::report
