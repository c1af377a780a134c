#include "tests/backends.h"

#include "host_fake/host_backend.h"

#ifdef S3WAKE_HAVE_EMULATOR
#include "emulator/image_runner.h"
#endif

namespace s3wake::testing {
namespace {

// Stands in for an image that did not load: every dispatch of that build
// fails with the reason, and the other builds' cases run as usual.
class UnloadableImage : public ModuleBackend {
 public:
  UnloadableImage(std::string name, std::string reason)
      : name_(std::move(name)), reason_(std::move(reason)) {}
  std::string Name() const override { return name_; }
  DispatchResult Dispatch(ChipsetModel &) override {
    DispatchResult result;
    // The model is left untouched and the trace empty; the failure shows in End and in the
    // breach's Detail.
    result.End = DispatchEnd::kFaulted;
    Breach unloaded;
    unloaded.Kind = BreachKind::kEmulationStopped;
    unloaded.Detail = "the image did not load: " + reason_;
    result.Breaches.push_back(std::move(unloaded));
    return result;
  }

 private:
  std::string name_, reason_;
};

}  // namespace

std::unique_ptr<ModuleBackend> LoadImageBackend(const std::string &name, const std::string &path) {
#ifdef S3WAKE_HAVE_EMULATOR
  auto runner = ImageRunner::Load(path);
  if (runner) return std::move(*runner);
  return std::make_unique<UnloadableImage>(name, llvm::toString(runner.takeError()));
#else
  return std::make_unique<UnloadableImage>(name, path + ": built without the emulator");
#endif
}

std::vector<Build> AllBuilds() {
#ifdef S3WAKE_HAVE_EMULATOR
  return {Build::kHost, Build::kImage, Build::kMingwImage};
#else
  return {Build::kHost};
#endif
}

std::unique_ptr<ModuleBackend> MakeBackend(Build build) {
#ifdef S3WAKE_HAVE_EMULATOR
  if (build == Build::kImage) return LoadImageBackend(BuildName(build), S3WAKE_IMAGE_PATH);
  if (build == Build::kMingwImage) return LoadImageBackend(BuildName(build), S3WAKE_MINGW_IMAGE_PATH);
#endif
  (void)build;
  // Without the emulator each Build ends up here and gets the host build; AllBuilds then lists
  // only kHost.
  return std::make_unique<HostBuildBackend>();
}

ModuleBackend &BackendFor(Build build) {
  // One engine per build for the whole run: loading and mapping once keeps
  // it quick.
  static std::unique_ptr<ModuleBackend> host = MakeBackend(Build::kHost);
  // The first call makes all three backends, whichever build it asks for. A failed load is kept
  // like a good one and not tried again.
  static std::unique_ptr<ModuleBackend> image = MakeBackend(Build::kImage);
  static std::unique_ptr<ModuleBackend> mingw = MakeBackend(Build::kMingwImage);
  switch (build) {
    case Build::kImage: return *image;
    case Build::kMingwImage: return *mingw;
    case Build::kHost: break;
  }
  return *host;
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
