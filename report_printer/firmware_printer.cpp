// Firmware reports: what a firmware image holds, the module's firmware file,
// an image placed, PEIMs inserted.
#include <filesystem>

#include <fmt/format.h>

#include "support/hex_values.h"
#include "report_printer/firmware_printer.h"
#include "report_printer/model_words.h"
#include "report_printer/vocabulary.h"
#include "support/text.h"

namespace s3wake::report {
namespace {

// Offsets in a file are 32-bit hex like addresses; the table keeps them short.
Value OffsetValue(std::uint64_t v) { return AddressValue(v).Worded(fmt::format("0x{:X}", v)); }
// Sizes in the firmware reports go through this one helper, so that they are shown alike; change
// the flag here and they change together.
Value SizeValue(std::uint64_t v) { return Value::Bytes(v, true); }
Value GuidValue(const EFI_GUID &g) { return Value::Text(fv::FormatGuid(g)); }

Value PlacementValue(const placement::Placement &p, std::uint32_t data_address) {
  using placement::PlacementMethod;
  std::string words;
  switch (p.Method) {
    case PlacementMethod::kAlreadyThere: words = "already at that base"; break;
    case PlacementMethod::kRelocated: words = fmt::format("base relocations applied ({})", p.Count); break;
    case PlacementMethod::kProven:
      words = fmt::format("relocation-free, identical under emulation on {} dispatches", p.Count);
      break;
    case PlacementMethod::kNotPlaced:
      words = fmt::format("not placed (--no-place): its data sits at {}", Hex(data_address, 8));
      break;
  }
  return Value::Object({{"how", Value::Token(placement::PlacementToken(p.Method))},
                        {"relocation_count", p.Method == PlacementMethod::kRelocated ? Value::Count(p.Count) : Value::Null()},
                        {"dispatch_count", p.Method == PlacementMethod::kProven ? Value::Count(p.Count) : Value::Null()}},
                       words);
}

Value Pe32Value(const fv::ImageNode &image) {
  if (!image.Malformed.empty()) {
    return Value::Object({{"malformed", Value::Text(image.Malformed)}},
                         "not a PE image the reader takes: " + image.Malformed);
  }
  std::string words = "ImageBase " + Hex(image.ImageBase, 8);
  if (!image.DataAddress) {
    words += ", data not in place";
  } else {
    words += ", data at " + Hex(*image.DataAddress, 8);
    if (!image.RunsHere()) words += ": not based where it sits";
  }
  return Value::Object({{"image_base", AddressValue(image.ImageBase)},
                        {"data_address", image.DataAddress ? AddressValue(*image.DataAddress) : Value::Null()},
                        // Unknown for data not in place (a bare file): null, as its address.
                        {"runs_here", image.DataAddress ? Value::Bool(image.RunsHere()) : Value::Null()}},
                       words);
}

// Declared ahead because the walk is recursive across three functions: a volume's files hold
// sections, and a section can hold a volume, so VolumeLines, FileFields and SectionsLines call
// each other in a ring.
void VolumeLines(Writer &w, const fv::VolumeNode &v, const std::string &indent);

void SectionsLines(Writer &w, const std::vector<fv::SectionNode> &sections, const std::string &indent) {
  w.BeginList("sections");
  for (const fv::SectionNode &s : sections) {
    w.BeginItem();
    Fields fields{{"offset", OffsetValue(s.Offset)},
                  {"bytes", SizeValue(s.Size)},
                  {"type", Value::Token(fv::SectionTypeName(s.Type))},
                  {"text", s.Text.empty() ? Value::Null() : Value::Text(s.Text)},
                  {"decompressed_bytes", s.Decompressed != 0 ? SizeValue(s.Decompressed).Worded(
                                                                    fmt::format("LZMA: decompresses to 0x{:X} bytes",
                                                                                s.Decompressed))
                                                              : Value::Null()},
                  {"pe32", s.Pe32 ? Pe32Value(*s.Pe32) : Value::Null()}};
    std::string what;
    for (const char *key : {"text", "decompressed_bytes", "pe32"}) {
      if (!Find(fields, key)->IsNull()) what = fmt::format("{{{}}}", key);
    }
    // Columns: offset and size right-aligned in 8, the type padded when words follow.
    const std::string offset = fmt::format("{:>8}", Find(fields, "offset")->TableText());
    const std::string size = fmt::format("{:>8}", Find(fields, "bytes")->TableText());
    const std::string type = what.empty() ? fv::SectionTypeName(s.Type)
                                          : fmt::format("{:<21} ", fv::SectionTypeName(s.Type));
    fields[0].Val = fields[0].Val.Worded(offset);
    fields[1].Val = fields[1].Val.Worded(size);
    fields[2].Val = fields[2].Val.Worded(type);
    w.Line(indent, "{offset}  {bytes}  {type}" + what, fields);
    SectionsLines(w, s.Children, indent + "  ");
    if (s.Nested) {
      w.BeginObject("volume");
      VolumeLines(w, *s.Nested, indent + "  ");
      w.EndObject();
    } else {
      w.Line("", "", {{"volume", Value::Null()}});
    }
    w.EndItem();
  }
  w.EndList();
}

// One set of fields serves two layouts: a row of columns for a file within a volume, and a
// sentence for a file standing alone. The words are first made for the columns and then replaced
// for the sentence, so both give the same values.
void FileFields(Writer &w, const fv::FileNode &f, const std::string &indent, bool in_volume) {
  // The inner format makes the hex text and the outer one pads it, since padding has to count the
  // "0x" as well: 0x48 is four characters and gets four spaces in front.
  Fields fields{{"offset", OffsetValue(f.Offset).Worded(fmt::format("{:>8}", fmt::format("0x{:X}", f.Offset)))},
                {"bytes", SizeValue(f.Size).Worded(fmt::format("{:>8}", fmt::format("0x{:X}", f.Size)))},
                {"type", Value::Token(fv::FileTypeName(f.Type)).Worded(fmt::format("{:<21}", fv::FileTypeName(f.Type)))},
                {"guid", GuidValue(f.Name)},
                {"ui_name", f.UiName.empty() ? Value::Null("") : Value::Text(f.UiName).Worded((in_volume ? " " : ": ") + f.UiName)},
                {"deleted", Value::Bool(f.Deleted, f.Deleted ? " (deleted)" : "")}};
  if (in_volume) {
    w.Line(indent + "  ", "{offset}  {bytes}  {type} {guid}{ui_name}{deleted}", fields);
  } else {
    // Column padding would leave gaps in the middle of a sentence, so these three get plain words
    // again. The indexes follow the order of the list above.
    fields[0].Val = fields[0].Val.Worded(fmt::format("0x{:X}", f.Offset));
    fields[1].Val = fields[1].Val.Worded(fmt::format("0x{:X}", f.Size));
    fields[2].Val = fields[2].Val.Worded(fv::FileTypeName(f.Type));
    w.Line("File ", "{guid} ({type}) at {offset}, {bytes} bytes{ui_name}{deleted}", fields);
  }
  // Twelve spaces put the offsets of the sections under the size column of their file row: two of
  // indent, eight of offset and two between. A file standing alone has no columns to match, and
  // its sections get two spaces whatever indent was passed.
  SectionsLines(w, f.Sections, in_volume ? indent + "            " : "  ");
}

void VolumeLines(Writer &w, const fv::VolumeNode &v, const std::string &indent) {
  // The free space runs from FreeOffset to the end of the volume, so its size is worked out here:
  // a Length of 0x10000 with a FreeOffset of 0xC000 leaves 0x4000 bytes. FreeOffset must not
  // exceed Length for this to hold. A volume without a name or a known address has null for it,
  // with "(no name)" or no words at all in the table.
  w.Line(indent + "Volume ",
         "{guid} at {offset} {in_section}: {bytes} bytes, erase polarity {erase_polarity}, alignment {alignment_bytes}, "
         "files from {files_offset}, free {free_bytes} bytes from {free_offset}{address}",
         {{"guid", v.Name ? GuidValue(*v.Name) : Value::Null("(no name)")},
          {"offset", OffsetValue(v.Offset)},
          {"in_section", Value::Bool(v.InSection, v.InSection ? "in its section" : "in the file")},
          {"bytes", SizeValue(v.Length)},
          {"erase_polarity", Value::Count(v.ErasePolarity ? 1 : 0)},
          {"alignment_bytes", SizeValue(v.Alignment)},
          {"files_offset", OffsetValue(v.FilesOffset)},
          {"free_bytes", SizeValue(v.Length - v.FreeOffset)},
          {"free_offset", OffsetValue(v.FreeOffset)},
          {"address", v.Address ? AddressValue(*v.Address).Worded(", at address " + Hex(*v.Address, 8) + " by its images")
                                : Value::Null("")}});
  w.BeginList("files");
  for (const fv::FileNode &f : v.Files) {
    w.BeginItem();
    FileFields(w, f, indent, true);
    w.EndItem();
  }
  w.EndList();
}

// Each PE32 the reader took but found out of the ordinary, named by its
// file and its section's offset there, in the order the tree shows them.
void NoteLines(Writer &w, const EFI_GUID &file, const std::vector<fv::SectionNode> &sections);
void NoteLines(Writer &w, const fv::VolumeNode &v) {
  for (const fv::FileNode &f : v.Files) NoteLines(w, f.Name, f.Sections);
}
void NoteLines(Writer &w, const EFI_GUID &file, const std::vector<fv::SectionNode> &sections) {
  for (const fv::SectionNode &s : sections) {
    for (const pe::Note &note : s.Pe32 ? s.Pe32->Notes : std::vector<pe::Note>{}) {
      const Value said = NoteValue(note);
      Fields fields{{"guid", GuidValue(file)}, {"offset", OffsetValue(s.Offset)}};
      fields.insert(fields.end(), said.Fields().begin(), said.Fields().end());
      w.BeginItem();
      w.Line("Note:   ",
             Value::Object(std::move(fields), fmt::format("PE32 of file {} at 0x{:X}: {}", fv::FormatGuid(file),
                                                           s.Offset, said.TableText())));
      w.EndItem();
    }
    NoteLines(w, file, s.Children);
    if (s.Nested) NoteLines(w, *s.Nested);
  }
}

}  // namespace

void Print(std::ostream &os, const fv::VolumeTree &tree, Style style) {
  Render(os, style, schema::kFv, [&](Writer &w) {
    w.Line("Firmware: ", "{path}", {{"path", Value::Text(tree.Path)}}, "firmware");
    w.BeginList("volumes");
    for (const fv::VolumeNode &v : tree.Volumes) {
      w.BeginItem();
      VolumeLines(w, v, "");
      w.EndItem();
    }
    w.EndList();
    if (tree.File) {
      w.BeginObject("file");
      FileFields(w, *tree.File, "", false);
      w.EndObject();
    } else {
      w.Line("", "", {{"file", Value::Null()}});
    }
    w.BeginList("notes");
    for (const fv::VolumeNode &v : tree.Volumes) NoteLines(w, v);
    if (tree.File) NoteLines(w, tree.File->Name, tree.File->Sections);
    w.EndList();
  });
}

void Print(std::ostream &os, const packaging::FfsReport &r, Style style) {
  Render(os, style, schema::kFfs, [&](Writer &w) {
    w.BeginObject("image");
    w.Line("Image:  ", "{path}", {{"path", Value::Text(r.ImagePath)}});
    w.EndObject();
    w.BeginObject("output");
    w.Line("Wrote ", "{path}", {{"path", Value::Text(r.Output)}});
    w.EndObject();
    w.Line("", "PE32 data at {pe32_data_offset}, data alignment {data_alignment_bytes}, erase polarity {erase_polarity}",
           {{"pe32_data_offset", OffsetValue(r.Pe32DataOffset)},
            {"data_alignment_bytes", SizeValue(r.DataAlignment)},
            {"erase_polarity", Value::Count(r.ErasePolarity ? 1 : 0)}});
    w.BeginObject("file");
    FileFields(w, r.File, "", false);
    w.EndObject();
  });
}

void Print(std::ostream &os, const placement::PlacementReport &r, Style style) {
  Render(os, style, schema::kPlace, [&](Writer &w) {
    w.BeginObject("image");
    w.Line("Image:  ", "{path}, ImageBase {image_base}",
           {{"path", Value::Text(r.ImagePath)}, {"image_base", AddressValue(r.OldBase)}});
    w.EndObject();
    w.Line("Placed: ", "{placement}", {{"placement", PlacementValue(r.How, r.NewBase)}});
    w.BeginObject("output");
    w.Line("Wrote ", "{path}, ImageBase {image_base}",
           {{"path", Value::Text(r.Output)}, {"image_base", AddressValue(r.NewBase)}});
    w.EndObject();
  });
}

void Print(std::ostream &os, const packaging::InsertReport &report, Style style) {
  const fv::InsertionSizes &r = report.Sizes;
  Render(os, style, schema::kInsert, [&](Writer &w) {
    w.BeginObject("image");
    w.Line("Image:    ", "{path}", {{"path", Value::Text(report.ImagePath)}});
    w.EndObject();
    w.BeginObject("firmware");
    w.Line("Firmware: ", "{path}", {{"path", Value::Text(report.Firmware)}});
    w.EndObject();
    w.Line("PEI volume ",
           "{guid} at {address}: {bytes} bytes, free {free_bytes_before} before, {free_bytes_after} after",
           {{"guid", GuidValue(r.PeiFvName)},
            {"address", AddressValue(r.PeiFvBase)},
            {"bytes", SizeValue(r.PeiFvLength)},
            {"free_bytes_before", SizeValue(r.FreeBefore)},
            {"free_bytes_after", SizeValue(r.FreeAfter)}},
           "pei_volume");
    std::vector<Fields> rows;
    for (const packaging::InsertedFile &inserted : report.Files) {
      const fv::LandedFile &f = inserted.Landed;
      rows.push_back({{"guid", GuidValue(f.Name)},
                      {"path", Value::Text(f.Label).Worded(std::filesystem::path(f.Label).filename().string())},
                      {"offset", OffsetValue(f.FvOffset)},
                      {"bytes", SizeValue(f.Size)},
                      {"image_base", AddressValue(inserted.ImageBase)},
                      {"data_address", AddressValue(f.DataAddress)},
                      {"placement", PlacementValue(inserted.How, f.DataAddress)}});
    }
    w.Rows("files", "  ",
           {{"guid", "File", 36},
            {"path", "From", 20},
            {"offset", "FV offset", 9, true},
            {"bytes", "Size", 6, true},
            {"image_base", "ImageBase", 10},
            {"data_address", "Data at", 10},
            {"placement", "Placed", 0}},
           rows);
    w.Line("", "LZMA data {decompressed_bytes} bytes; FV_IMAGE file {fv_image_file_bytes_before} -> "
               "{fv_image_file_bytes_after} bytes; outer volume {outer_volume_bytes} bytes, as before",
           {{"decompressed_bytes", SizeValue(r.DecompressedSize)},
            {"fv_image_file_bytes_before", SizeValue(r.FvImageFileBefore)},
            {"fv_image_file_bytes_after", SizeValue(report.FvImageFileAfter)},
            {"outer_volume_bytes", SizeValue(r.OuterFvLength)}});
    w.BeginObject("output");
    w.Line("Wrote ", "{path}", {{"path", Value::Text(report.Output)}});
    w.EndObject();
  });
}

std::string PlacementRefusalText(const placement::PlacementRefusal &r) {
  const std::string machine = DescribeMachine(r.Machine);
  switch (r.What) {
    case placement::PlacementRefusal::Kind::kBrokenAtBase:
      return fmt::format("{}: at its own base 0x{:08X} it breaks the PEIM contract ({}): {}", r.ImageName, r.OldBase,
                         machine, FirstBreach(r.AtBase.Result));
    case placement::PlacementRefusal::Kind::kRunsOtherwise:
      return fmt::format("{}: not placed at 0x{:08X}: it does not run there as at 0x{:08X} ({}): {}", r.ImageName,
                         r.NewBase, r.OldBase, machine,
                         DisagreementWords(sweep::Parting(r.Parted, r.There, r.AtBase), "there it",
                                           "at its base it"));
  }
  return "?";
}

}  // namespace s3wake::report
