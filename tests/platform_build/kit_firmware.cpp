/*
 * Finds files by GUID in a parsed firmware tree, works out where the module's image landed, and
 * lists how two files differ. FindFiles returns pointers into the tree that ReadFirmware built, so
 * that FirmwareImage must outlive them. FindModule starts from a path instead and fills a Landing,
 * which PlacementProblem then judges. Names and Describe turn the list from DifferingFields into
 * text and keep its order.
 */
#include "tests/platform_build/kit_firmware.h"

#include <algorithm>

#include <fmt/format.h>

#include "firmware_volume/peim_ffs.h"
#include "firmware_volume/volume_tree.h"
#include "pe/pe_file.h"
#include "support/error.h"
#include "support/files.h"
#include "wake_filter/module_identity.h"

namespace s3wake::kit {
namespace {

// Declared ahead because the two overloads call each other: volumes hold files, files hold
// sections, and a section may hold another volume.
void FindIn(const fv::Volume &volume, const EFI_GUID &name, std::vector<const fv::File *> *out);

void FindIn(const std::vector<fv::Section> &sections, const EFI_GUID &name, std::vector<const fv::File *> *out) {
  for (const fv::Section &s : sections) {
    if (s.Nested) FindIn(*s.Nested, name, out);
    FindIn(s.Children, name, out);
  }
}

void FindIn(const fv::Volume &volume, const EFI_GUID &name, std::vector<const fv::File *> *out) {
  for (const fv::File &f : volume.Files) {
    // A match does not end the search, so duplicates all come out, each ahead of matches nested
    // inside it.
    if (!f.Deleted && f.Name == name) out->push_back(&f);
    FindIn(f.Sections, name, out);
  }
}

std::string Hex(std::uint64_t value) { return fmt::format("0x{:08X}", value); }

const char *SectionName(std::uint8_t type) { return fv::SectionTypeName(type); }

}  // namespace

llvm::Expected<std::unique_ptr<fv::FirmwareImage>> ReadFirmware(const std::string &path) {
  auto bytes = files::ReadInput(path, std::uint64_t{64} << 20);
  if (!bytes) return bytes.takeError();
  return fv::ReadFirmwareImage(std::move(*bytes), {}, path);
}

std::vector<const fv::File *> FindFiles(const fv::FirmwareImage &image, const EFI_GUID &name) {
  std::vector<const fv::File *> out;
  for (const fv::Volume &v : image.Volumes) FindIn(v, name, &out);
  return out;
}

llvm::Expected<Landing> FindModule(const std::string &firmware_path) {
  auto bytes = files::ReadInput(firmware_path, std::uint64_t{64} << 20);
  if (!bytes) return bytes.takeError();
  auto seat = fv::FindSeatedImage(std::move(*bytes), module::kFileGuid, firmware_path);
  if (!seat) return seat.takeError();
  if (!seat->DataAddress) {
    return BadInput(fmt::format("{}: the volume that holds the module has no address its images agree on",
                                 firmware_path));
  }
  // ImageBase is copied out before Pe32Data is moved into the landing, so the parsed image is not
  // needed after the move.
  auto image = pe::ParsePeFile(seat->Pe32Data, firmware_path + ": the module's PE32");
  if (!image) return image.takeError();
  Landing landing;
  landing.DataAddress = *seat->DataAddress;
  landing.ImageBase = image->Header().ImageBase;
  landing.Pe32Data = std::move(seat->Pe32Data);
  return landing;
}

// With data at 0x00856E20 and a base of 0x00400000 the text names both; equal values give the
// empty string.
std::string PlacementProblem(const Landing &landing) {
  if (landing.ImageBase == landing.DataAddress) return "";
  return fmt::format("ImageBase {}, but its PE32 data sits at {}: not based where it sits",
                     Hex(landing.ImageBase), Hex(landing.DataAddress));
}

std::vector<FieldDifference> DifferingFields(const fv::File &a, const fv::File &b) {
  std::vector<FieldDifference> out;
  // Records only unequal values, zero-padded to at least `digits` hex digits: a size of 0x1A2
  // shows as 0x0001A2.
  auto field = [&out](const std::string &name, std::uint64_t x, std::uint64_t y, int digits = 2) {
    if (x != y) out.push_back({name, fmt::format("0x{:0{}X}", x, digits), fmt::format("0x{:0{}X}", y, digits)});
  };
  // A file too short to hold the offset reads as 0 rather than past its end.
  auto header = [](const fv::File &f, std::size_t offset) { return f.Bytes.size() > offset ? f.Bytes[offset] : 0; };
  if (a.Name != b.Name) out.push_back({"name", fv::FormatGuid(a.Name), fv::FormatGuid(b.Name)});
  field("type", a.Type, b.Type);
  field("attributes", a.Attributes, b.Attributes);
  field("header checksum", header(a, 0x10), header(b, 0x10));
  field("data checksum", header(a, 0x11), header(b, 0x11));
  field("size", a.Size, b.Size, 6);
  field("state", a.State, b.State);

  auto order = [](const fv::File &f) {
    std::string text;
    for (const fv::Section &s : f.Sections) text += std::string(text.empty() ? "" : " ") + SectionName(s.Type);
    return text;
  };
  // A section type that only one file has shows up here alone, since the loop below skips it.
  if (order(a) != order(b)) out.push_back({"sections", order(a), order(b)});

  // The first section of each type both have: its contents and place.
  for (const fv::Section &s : a.Sections) {
    const fv::Section *t = nullptr;
    for (const fv::Section &u : b.Sections) {
      if (u.Type == s.Type) {
        t = &u;
        break;
      }
    }
    if (!t) continue;
    const std::string name = SectionName(s.Type);
    // The first two bytes are a little-endian build number (34 12 gives 0x1234), compared apart
    // from the string so that a new number alone does not report the string as changed. Shorter
    // bodies are compared whole.
    if (s.Type == EFI_SECTION_VERSION && s.Body.size() >= 2 && t->Body.size() >= 2) {
      field(name + " build number", s.Body[0] | s.Body[1] << 8, t->Body[0] | t->Body[1] << 8, 4);
      if (!std::equal(s.Body.begin() + 2, s.Body.end(), t->Body.begin() + 2, t->Body.end())) {
        out.push_back({name + " string", "", ""});
      }
    } else if (!std::equal(s.Body.begin(), s.Body.end(), t->Body.begin(), t->Body.end())) {
      // Only sizes are shown, so equal sizes here still mean different contents.
      out.push_back({name + " data", fmt::format("{} bytes", s.Body.size()), fmt::format("{} bytes", t->Body.size())});
    }
    // Checked even when the contents match, as a longer section earlier in the file can shift this
    // one.
    field(name + " offset", s.Offset, t->Offset, 4);
  }
  return out;
}

std::vector<std::string> Names(const std::vector<FieldDifference> &differences) {
  std::vector<std::string> out;
  for (const FieldDifference &d : differences) out.push_back(d.Field);
  return out;
}

// An entry with an empty A, such as the VERSION string's, prints as its name alone.
std::string Describe(const std::vector<FieldDifference> &differences) {
  std::string out;
  for (const FieldDifference &d : differences) {
    out += (out.empty() ? "" : "; ") + d.Field + (d.A.empty() ? "" : " " + d.A + " / " + d.B);
  }
  return out;
}

}  // namespace s3wake::kit
