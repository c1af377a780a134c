/*
 * Gathers the figures that describe an image from its file, running nothing; DescribeImage adds
 * the loading and passes on its error.
 */
#include "simulator/image_summary.h"

#include "support/text.h"

namespace s3wake::simulator {

ImageSummary Summarize(const PeImage &image) {
  const pe::PeFile &f = image.File;
  ImageSummary s;
  s.Path = image.Path();
  s.FileBytes = f.Bytes().size();
  s.CodeBytes = image.CodeSize;
  s.ImageBase = image.ImageBase();
  s.EntryRva = image.EntryRva();
  s.Subsystem = f.Header().Subsystem;
  s.SizeOfImage = f.Header().SizeOfImage;
  s.TimeDateStamp = f.Header().TimeDateStamp;
  // Both lookups use the EntryRva set above. The names come from the file's own bytes, hence
  // Printable, and a failed lookup leaves its field empty.
  if (const pe::Section *code = f.CodeAt(s.EntryRva)) s.EntrySection = Printable(code->Name);
  if (auto symbol = f.SymbolAt(s.EntryRva)) s.EntrySymbol = Printable(*symbol);
  s.Notes = f.Notes();
  return s;
}

llvm::Expected<ImageSummary> DescribeImage(const std::string &path) {
  auto image = LoadPeImage(path);
  if (!image) return image.takeError();
  return Summarize(**image);
}

}  // namespace s3wake::simulator
