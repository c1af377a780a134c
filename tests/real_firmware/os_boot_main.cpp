// os_boot: S3 cycles of the test guest on a firmware image, as a person
// reads them (scripts/boot.sh --os runs it; os_story.h says what it prints).
//
// Exit status 0 when every check of the OS boot test holds, 1 when one
// does not (each on its own line on stderr), 2 for bad options.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tests/real_firmware/os_story.h"

using namespace s3wake;
using namespace s3wake::qemu;

int main(int argc, char **argv) {
  CLI::App app("S3 cycles of the test guest on a firmware image, with the module's dispatch in each resume");
  OsCycleConfig config;
  std::string image, figures;
  bool without_module = false, brief = false;
  app.add_option("--firmware", config.Firmware, "the firmware code image")->required()->check(CLI::ExistingFile);
  app.add_option("--vars", config.VarsTemplate, "its variable store template")->check(CLI::ExistingFile);
  app.add_option("--kernel", config.Kernel, "the guest's kernel")->required()->check(CLI::ExistingFile);
  app.add_option("--initrd", config.Initrd, "the guest's initramfs")->required()->check(CLI::ExistingFile);
  app.add_option("--dir", config.Dir, "for the serial log, the vars copy and QEMU's stderr")->required();
  auto *image_option = app.add_option("--image", image, "the module's image, to explain its dispatches")
                           ->check(CLI::ExistingFile);
  app.add_flag("--without-module", without_module, "the firmware has no module: no dispatch may show")
      ->excludes(image_option);
  app.add_option("--cycles", config.Cycles, "suspend/resume cycles")->check(CLI::Range(1, 99));
  app.add_option("--alarm", config.AlarmSeconds, "seconds from the guest's suspend line to its RTC alarm")
      ->check(CLI::Range(1, 60));
  app.add_flag("--brief", brief, "no dispatch tables");
  app.add_option("--figures", figures,
                 "a JSON file for the medians the last lines give, in seconds (null while no cycle has them)");
  try {
    app.parse(argc, argv);
    if (!without_module && image.empty()) throw CLI::ValidationError("--image or --without-module is required");
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "os_boot: error: %s\n", e.what());
    return 2;
  }
  // Long enough for the boot and each cycle at TCG's pace.
  config.Bound = std::chrono::seconds(60 + 15 * config.Cycles);

  std::unique_ptr<ImageRunner> runner;
  if (!without_module) {
    auto loaded = ImageRunner::Load(image);
    if (!loaded) {
      std::fprintf(stderr, "os_boot: error: %s\n", llvm::toString(loaded.takeError()).c_str());
      return 2;
    }
    runner = std::move(*loaded);
  }

  std::cout << OsBootBanner(config) << std::flush;
  const OsRun run = RunOsCycles(config);

  ExplainedDispatches explained;
  DispatchCheck check;
  if (runner) check = ExplainingCheck(*runner, &explained);
  const OsCycleReport report = CheckOsCycles(run, config, check);
  PrintOsStory(std::cout, std::cerr, run, report, config, runner != nullptr, brief ? nullptr : &explained);
  if (!figures.empty()) {
    nlohmann::json medians = nullptr;
    if (const auto m = MedianResumes(report, config)) {
      medians = {{"resume", m->Resume},
                 {"lowest_resume", m->Lowest},
                 {"highest_resume", m->Highest},
                 {"wake_to_running", m->WakeToRunning}};
    }
    std::ofstream file(figures);
    file << nlohmann::json{{"cycles", config.Cycles}, {"medians", medians}}.dump() << "\n";
    if (!file.flush()) {
      std::fprintf(stderr, "os_boot: error: cannot write %s\n", figures.c_str());
      return 1;
    }
  }
  return report.Problems.empty() ? 0 : 1;
}
