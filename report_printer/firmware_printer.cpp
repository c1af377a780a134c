// Firmware reports: what a firmware image holds, the module's firmware file,
// an image placed, PEIMs inserted.
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "report_printer/firmware_printer.h"
#include "report_printer/json_vocabulary.h"
#include "support/text.h"

namespace s3wake::report {
namespace {

std::string Short(std::uint64_t v) { return fmt::format("0x{:X}", v); }

std::string ImageText(const fv::ImageNode &image) {
  if (!image.Malformed.empty()) return "not a PE image the reader takes: " + image.Malformed;
  std::string text = "ImageBase " + Hex(image.ImageBase, 8);
  if (!image.DataAddress) return text + ", data not in place";
  text += ", data at " + Hex(*image.DataAddress, 8);
  return image.RunsHere() ? text : text + ": will not run here";
}

void SectionsTable(std::ostream &os, const std::vector<fv::SectionNode> &sections, const std::string &indent);

void VolumeTable(std::ostream &os, const fv::VolumeNode &v, const std::string &indent) {
  fmt::print(os,
             "{}Volume {} at {} {}: 0x{:X} bytes, erase polarity {}, alignment 0x{:X}, files from 0x{:X}, free 0x{:X} "
             "bytes from 0x{:X}{}\n",
             indent, v.Name ? fv::FormatGuid(*v.Name) : std::string("(no name)"), Short(v.Offset),
             v.InSection ? "in its section" : "in the file", v.Length, v.ErasePolarity ? 1 : 0, v.Alignment,
             v.FilesOffset, v.Length - v.FreeOffset, v.FreeOffset,
             v.Address ? fmt::format(", at address {} by its images", Hex(*v.Address, 8)) : "");
  for (const fv::FileNode &f : v.Files) {
    fmt::print(os, "{}  {:>8}  {:>8}  {:<21} {}{}{}\n", indent, Short(f.Offset), Short(f.Size),
               fv::FileTypeName(f.Type), fv::FormatGuid(f.Name), f.UiName.empty() ? "" : " " + f.UiName,
               f.Deleted ? " (deleted)" : "");
    SectionsTable(os, f.Sections, indent + "            ");
  }
}

void SectionsTable(std::ostream &os, const std::vector<fv::SectionNode> &sections, const std::string &indent) {
  for (const fv::SectionNode &s : sections) {
    std::string what;
    if (s.Image) what = ImageText(*s.Image);
    if (!s.Text.empty()) what = s.Text;
    if (s.Decompressed != 0) what = fmt::format("LZMA: decompresses to 0x{:X} bytes", s.Decompressed);
    const std::string type = what.empty() ? fv::SectionTypeName(s.Type) : fmt::format("{:<21} {}", fv::SectionTypeName(s.Type), what);
    fmt::print(os, "{}{:>8}  {:>8}  {}\n", indent, Short(s.Offset), Short(s.Size), type);
    SectionsTable(os, s.Children, indent + "  ");
    if (s.Nested) VolumeTable(os, *s.Nested, indent + "  ");
  }
}

json SectionsJson(const std::vector<fv::SectionNode> &sections);

json VolumeJson(const fv::VolumeNode &v) {
  json files = json::array();
  for (const fv::FileNode &f : v.Files) files.push_back(FileJson(f));
  return {{"name", v.Name ? json(fv::FormatGuid(*v.Name)) : json(nullptr)},
          {"offset", Short(v.Offset)},
          {"in_section", v.InSection},
          {"length", Short(v.Length)},
          {"erase_polarity", v.ErasePolarity ? 1 : 0},
          {"alignment", Short(v.Alignment)},
          {"files_offset", Short(v.FilesOffset)},
          {"free_offset", Short(v.FreeOffset)},
          {"address", v.Address ? json(Hex(*v.Address, 8)) : json(nullptr)},
          {"files", files}};
}

json SectionsJson(const std::vector<fv::SectionNode> &sections) {
  json out = json::array();
  for (const fv::SectionNode &s : sections) {
    json j = {{"type", fv::SectionTypeName(s.Type)}, {"offset", Short(s.Offset)}, {"size", Short(s.Size)}};
    if (!s.Text.empty()) j["text"] = s.Text;
    if (s.Decompressed != 0) j["decompressed"] = Short(s.Decompressed);
    if (s.Image) {
      const fv::ImageNode &image = *s.Image;
      j["image"] = image.Malformed.empty()
                       ? json{{"image_base", Hex(image.ImageBase, 8)},
                              {"data_address", image.DataAddress ? json(Hex(*image.DataAddress, 8)) : json(nullptr)},
                              // Unknown for data not in place (a bare file): null, as its address.
                              {"runs_here", image.DataAddress ? json(image.RunsHere()) : json(nullptr)}}
                       : json{{"malformed", image.Malformed}};
    }
    if (!s.Children.empty()) j["sections"] = SectionsJson(s.Children);
    if (s.Nested) j["volume"] = VolumeJson(*s.Nested);
    out.push_back(j);
  }
  return out;
}

}  // namespace

json FileJson(const fv::FileNode &f) {
  return {{"name", fv::FormatGuid(f.Name)}, {"type", fv::FileTypeName(f.Type)}, {"offset", Short(f.Offset)},
          {"size", Short(f.Size)},          {"ui_name", f.UiName},               {"deleted", f.Deleted},
          {"sections", SectionsJson(f.Sections)}};
}

void Print(std::ostream &os, const fv::VolumeTree &tree, Style style) {
  if (style == Style::kJson) {
    json volumes = json::array();
    for (const fv::VolumeNode &v : tree.Volumes) volumes.push_back(VolumeJson(v));
    os << json{{"path", tree.Path}, {"volumes", volumes}, {"file", tree.File ? FileJson(*tree.File) : json(nullptr)}}
              .dump()
       << "\n";
    return;
  }
  for (const fv::VolumeNode &v : tree.Volumes) VolumeTable(os, v, "");
  if (tree.File) {
    const fv::FileNode &f = *tree.File;
    fmt::print(os, "File {} ({}), 0x{:X} bytes{}{}\n", fv::FormatGuid(f.Name), fv::FileTypeName(f.Type), f.Size,
               f.UiName.empty() ? "" : ": " + f.UiName, f.Deleted ? " (deleted)" : "");
    SectionsTable(os, f.Sections, "  ");
  }
}

void Print(std::ostream &os, const packaging::FfsReport &r, Style style) {
  if (style == Style::kJson) {
    os << json{{"output", r.Output},
               {"bytes", r.Bytes},
               {"file", fv::FormatGuid(r.Name)},
               {"type", "PEIM"},
               {"pe32_data_offset", Short(r.Pe32DataOffset)},
               {"data_alignment", Short(r.DataAlignment)},
               {"erase_polarity", r.ErasePolarity ? 1 : 0}}
              .dump()
       << "\n";
    return;
  }
  fmt::print(os,
             "Wrote {}: 0x{:X} bytes, file {} (PEIM), PE32 data at 0x{:X}, data alignment 0x{:X}, erase polarity {}\n",
             r.Output, r.Bytes, fv::FormatGuid(r.Name), r.Pe32DataOffset, r.DataAlignment, r.ErasePolarity ? 1 : 0);
}

void Print(std::ostream &os, const placement::PlacementReport &r, Style style) {
  if (style == Style::kJson) {
    os << json{{"image", r.Image}, {"output", r.Output}, {"image_base", Hex(r.NewBase, 8)},
               {"was", Hex(r.OldBase, 8)}, {"placed", r.How}}
              .dump()
       << "\n";
    return;
  }
  fmt::print(os, "Placed {} at {} (was {}): {}\nWrote {}\n", r.Image, Hex(r.NewBase, 8), Hex(r.OldBase, 8), r.How,
             r.Output);
}

void Print(std::ostream &os, const packaging::InsertReport &report, Style style) {
  const fv::InsertResult &r = report.Result;
  if (style == Style::kJson) {
    json landed = json::array();
    for (const fv::LandedFile &f : r.Landed) {
      landed.push_back({{"file", fv::FormatGuid(f.Name)}, {"from", f.Label}, {"fv_offset", Short(f.FvOffset)},
                        {"size", Short(f.Size)}, {"image_base", Hex(f.ImageBase, 8)}, {"placed", f.Placed}});
    }
    os << json{{"output", report.Output},
               {"pei_volume", {{"name", fv::FormatGuid(r.PeiFvName)}, {"address", Hex(r.PeiFvBase, 8)},
                               {"length", Short(r.PeiFvLength)}, {"free_before", Short(r.FreeBefore)},
                               {"free_after", Short(r.FreeAfter)}}},
               {"files", landed},
               {"lzma_bytes", Short(r.DecompressedSize)},
               {"fv_image_file", {{"before", Short(r.FvImageFileBefore)}, {"after", Short(r.FvImageFileAfter)}}},
               {"outer_volume", Short(r.OuterFvLength)}}
              .dump()
       << "\n";
    return;
  }
  fmt::print(os, "PEI volume {} at {}: 0x{:X} bytes, free 0x{:X} before, 0x{:X} after\n", fv::FormatGuid(r.PeiFvName),
             Hex(r.PeiFvBase, 8), r.PeiFvLength, r.FreeBefore, r.FreeAfter);
  fmt::print(os, "  {:<36}  {:<20}  {:>9}  {:>6}  {:<10}  {}\n", "File", "From", "FV offset", "Size", "ImageBase",
             "Placed");
  for (const fv::LandedFile &f : r.Landed) {
    fmt::print(os, "  {}  {:<20}  {:>9}  {:>6}  {}  {}\n", fv::FormatGuid(f.Name),
               std::filesystem::path(f.Label).filename().string(), Short(f.FvOffset), Short(f.Size),
               Hex(f.ImageBase, 8), f.Placed);
  }
  fmt::print(os,
             "LZMA data 0x{:X} bytes; FV_IMAGE file 0x{:X} -> 0x{:X} bytes; outer volume 0x{:X} bytes, as before\n"
             "Wrote {}\n",
             r.DecompressedSize, r.FvImageFileBefore, r.FvImageFileAfter, r.OuterFvLength, report.Output);
}

}  // namespace s3wake::report
