#include "tests/backends.h"

#include "host_fake/host_backend.h"

#ifdef S3WAKE_HAVE_EMULATOR
#include "emulator/image_runner.h"
#endif

namespace s3wake::testing {

std::vector<Build> AllBuilds() {
#ifdef S3WAKE_HAVE_EMULATOR
  return {Build::kHost, Build::kImage, Build::kMingwImage};
#else
  return {Build::kHost};
#endif
}

ModuleBackend &BackendFor(Build build) {
  static HostBuildBackend host;
#ifdef S3WAKE_HAVE_EMULATOR
  // One engine for the whole run: loading and mapping once keeps it quick.
  static std::unique_ptr<ImageRunner> image = ImageRunner::LoadOrDie(S3WAKE_IMAGE_PATH);
  static std::unique_ptr<ImageRunner> mingw = ImageRunner::LoadOrDie(S3WAKE_MINGW_IMAGE_PATH);
  if (build == Build::kImage) return *image;
  if (build == Build::kMingwImage) return *mingw;
#endif
  (void)build;
  return host;
}

std::string BuildName(Build build) {
  switch (build) {
    case Build::kHost: return "HostBuild";
    case Build::kImage: return "Image";
    case Build::kMingwImage: return "MingwImage";
  }
  return "?";
}

}  // namespace s3wake::testing
