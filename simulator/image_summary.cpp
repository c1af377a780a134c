#include "simulator/image_summary.h"

#include "image_check/image_check.h"

namespace s3wake::sim {

ImageSummary Summarize(const PeImage &image) {
  ImageSummary s;
  s.Path = image.Path();
  s.FileBytes = image.File.Bytes().size();
  s.CodeBytes = image.CodeSize;
  s.ImageBase = image.ImageBase();
  s.EntryRva = image.EntryRva();
  s.Subsystem = image.File.Header().Subsystem;
  for (const image_check::Property &p : image_check::CheckFile(image.File)) {
    if (p.Id == image_check::PropertyId::kEntryPoint) s.Entry = p.Evidence;
  }
  return s;
}

llvm::Expected<ImageSummary> DescribeImage(const std::string &path) {
  auto image = LoadPeImage(path);
  if (!image) return image.takeError();
  return Summarize(**image);
}

}  // namespace s3wake::sim
